// Local apps on simulated devices for the tests of the local protocol: a
// device child that runs the server with local apps of one type, sends the
// requests the test names as commands and reports every frame an app gets
// as a line ("<what> field=value ... app=<index>"), and the waits on those
// lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "client/LocalClient.h"
#include "server/ServerTestSupport.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"

namespace local_app_net {

using datagram_net::Channel;
using datagram_net::startsWith;

constexpr int kChat = 7;
constexpr int kChildMs = 120000;
constexpr int kAnswerMs = 15000;

inline std::string payload(int len) {
    std::string data(static_cast<size_t>(len), '\0');
    for (int i = 0; i < len; ++i) data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    return data;
}

// A large datagram's payload: request id = len and packet order (u32 and
// i32, little-endian), then payload(len) bytes from the ninth on.
inline std::string hugePayload(int len, int order) {
    std::string data = payload(len);
    for (size_t i = 0; i < 4 && i + 4 < data.size(); ++i) {
        data[i] = static_cast<char>(static_cast<uint32_t>(len) >> (8 * i));
        data[i + 4] = static_cast<char>(static_cast<uint32_t>(order) >> (8 * i));
    }
    return data;
}

// The MAC text discovery carries for device i.
inline std::string macText(const vesk_test::TestNetwork& net, int device) {
    std::string mac = net.mac(device);
    for (char& c : mac) c = c == ':' ? '-' : c;
    return mac;
}

inline std::string describe(const InteractionApp& a) {
    char text[400];
    snprintf(text, sizeof text, "ip=%s id=%d type=%d local=%d mac=%s name=%s", a.szIP, a.nAppID, a.nInteractionType,
             a.fLocalDevice, a.szMac, a.szName);
    return text;
}

// "ip/id/type/local" of every app of a search answer, joined by ",".
inline std::string searchEntries(const VESK::SearchAppRes& search) {
    std::string entries;
    for (int i = 0; i < search.nCount; ++i) {
        const InteractionApp& a = search.pInterApp[i];
        entries += std::string(entries.empty() ? "" : ",") + a.szIP + "/" + std::to_string(a.nAppID) + "/" +
                   std::to_string(a.nInteractionType) + "/" + std::to_string(a.fLocalDevice);
    }
    return entries;
}

// The report line of a response or event.
inline std::string frameLine(const VESK::ReqResBase& res) {
    char text[1024];
    switch (res.nActionID) {
        case VESK::ACT_REGISTER:
            snprintf(text, sizeof text, "registered id=%d", static_cast<const VESK::RegisterRes&>(res).nAppID);
            break;
        case VESK::ACT_INTER_APP_CHANGE: {
            const auto& e = static_cast<const VESK::InterAppChangeRes&>(res);
            snprintf(text, sizeof text, "event kind=%s %s", e.nEventType == VESK::APP_CHANGE_ADDED ? "added" : "removed",
                     describe(e.interApp).c_str());
            break;
        }
        case VESK::ACT_SEND_DATA:
            snprintf(text, sizeof text, "res action=18 result=%d", static_cast<const VESK::SendDataRes&>(res).nResult);
            break;
        case VESK::ACT_SEND_UDP_DATA:
            snprintf(text, sizeof text, "res action=48 result=%d",
                     static_cast<const VESK::SendUDPDataRes&>(res).nResult);
            break;
        case VESK::ACT_SEND_UDP_HUGE_DATA:
            snprintf(text, sizeof text, "res action=50 result=%d",
                     static_cast<const VESK::SendUDPHugeDataRes&>(res).nResult);
            break;
        case VESK::ACT_BROADCAST:
            snprintf(text, sizeof text, "res action=16 result=%d", static_cast<const VESK::BroadcastRes&>(res).nResult);
            break;
        case VESK::ACT_SEND_UDP_DATA_STATUS:
        case VESK::ACT_SEND_TCP_DATA_STATUS: {
            const auto& s = res.nActionID == VESK::ACT_SEND_UDP_DATA_STATUS
                                ? static_cast<const VESK::DataStatusFields&>(
                                      static_cast<const VESK::SendUDPDataStatusRes&>(res))
                                : static_cast<const VESK::DataStatusFields&>(
                                      static_cast<const VESK::SendTCPDataStatusRes&>(res));
            snprintf(text, sizeof text, "status action=%d result=%d ip=%s event=%x local=%d remote=%d type=%d",
                     res.nActionID, s.nResult, s.szPeerIP, s.nEventType, s.appInfo.localAppID, s.appInfo.remoteAppID,
                     s.appInfo.interactionType);
            break;
        }
        case VESK::ACT_SEND_FILE:
        case VESK::ACT_SEND_FILE_UDP: {
            const auto& r = static_cast<const VESK::SendFileRes&>(res);
            snprintf(text, sizeof text, "res action=%d transfer=%u result=%d", r.nActionID, r.nTransferID, r.nResult);
            break;
        }
        case VESK::ACT_SEND_FILE_STATUS: {
            const auto& e = static_cast<const VESK::SendFileStatusRes&>(res);
            snprintf(text, sizeof text, "file id=%u event=%x cur=%llu size=%llu index=%u count=%u ip=%s local=%d type=%d",
                     e.nTransferID, e.nEventType, static_cast<unsigned long long>(e.currentSize),
                     static_cast<unsigned long long>(e.totalSize), e.fileIndex, e.fileCount, e.interApp.szIP,
                     e.appInfo.localAppID, e.appInfo.interactionType);
            break;
        }
        case VESK::ACT_RECEIVE_DATA: {
            const auto& e = static_cast<const VESK::ReceiveDataRes&>(res);
            const std::string data(e.pData == nullptr ? "" : std::string(e.pData, static_cast<size_t>(e.nDataLen)));
            snprintf(text, sizeof text, "data kind=%x result=%d len=%d bytes=%s %s", e.nKind, e.nResult, e.nDataLen,
                     datagram_net::digest(data).c_str(), describe(e.interApp).c_str());
            break;
        }
        case VESK::ACT_RECEIVE_FILE: {
            const auto& e = static_cast<const VESK::ReceiveFileRes&>(res);
            snprintf(text, sizeof text,
                     "received result=%d transfer=%u event=%x cur=%llu index=%u count=%u size=%llu file=%s from=%d "
                     "to=%d %s",
                     e.nResult, e.nTransferID, e.nEventType, static_cast<unsigned long long>(e.currentSize),
                     e.fileIndex, e.fileCount, static_cast<unsigned long long>(e.totalSize), e.szFileName,
                     e.appInfo.localAppID,
                     e.appInfo.remoteAppID, describe(e.interApp).c_str());
            break;
        }
        case VESK::ACT_PAUSE:
        case VESK::ACT_RESUME:
        case VESK::ACT_CANCEL_RECEIVE:
        case VESK::ACT_CANCEL_SEND: {
            const auto& r = static_cast<const VESK::FileTransferCtrlRes&>(res);
            snprintf(text, sizeof text, "res action=%d transfer=%u result=%d", r.nActionID, r.nTransferID, r.nResult);
            break;
        }
        case VESK::ACT_GET_LOCAL_NETWORK_DEVICE: {
            const auto& d = static_cast<const VESK::GetLocalNetworkDeviceRes&>(res);
            std::string list;
            for (int i = 0; i < d.nCount; ++i) {
                const auto& e = d.pEntries[i];
                list += std::string(list.empty() ? "" : ",") + e.szIP + "/" + e.szBroadcast + "/" + e.szMac;
            }
            snprintf(text, sizeof text, "res action=17 result=%d count=%d name=%s if=%s", d.nResult, d.nCount,
                     d.szDeviceName[0] != '\0' ? "set" : "empty", list.c_str());
            break;
        }
        case VESK::ACT_SEARCH_APP: {
            const auto& s = static_cast<const VESK::SearchAppRes&>(res);
            snprintf(text, sizeof text, "frame action=44 count=%d entries=%s", s.nCount, searchEntries(s).c_str());
            break;
        }
        default:
            snprintf(text, sizeof text, "frame action=%d", res.nActionID);
            break;
    }
    return text;
}

// The request of a command:
//   "<tcp|async|udp|huge|bcast> <ip> <peer id> <flag> <length> [timeout]"
//       (a large datagram's payload starts with request id = length and
//       packet order = flag)
//   "file <action> <ip> <path>[,<path>...] [peer id]"
//   "recvdir <directory>"  "recvopt <file events> <data events> [directory [progress step]]"
//       (the step, in percent of a content, is 50 unless given)
//   "search"  "unregister"  "register <name>" (with app-change events)
//   "ctrl <action> <transfer id>" (pause 9, resume 10, cancel reception 11, cancel send 12)
//   "device" (the local network interfaces)
inline std::unique_ptr<VESK::ReqResBase> requestOf(const std::string& command) {
    if (startsWith(command, "recvdir ") || startsWith(command, "recvopt ")) {
        std::unique_ptr<VESK::SetReceiveOptionReq> r(new VESK::SetReceiveOptionReq());
        int files = 0;
        int data = 0;
        char dir[260] = {0};
        int step = 50;
        if (startsWith(command, "recvdir ")) {
            VESK::copyText(r->szDirectory, command.substr(8).c_str());
        } else if (sscanf(command.c_str(), "recvopt %d %d %259s %d", &files, &data, dir, &step) >= 2) {
            r->fReceiveFileCallBack = static_cast<uint8_t>(files);
            r->fReceiveDataCallBack = static_cast<uint8_t>(data);
            VESK::copyText(r->szDirectory, dir);
            r->nFileInfoFreq = dir[0] != '\0' ? step : 0;
        } else {
            return nullptr;
        }
        return r;
    }
    if (command == "search") return std::unique_ptr<VESK::ReqResBase>(new VESK::SearchAppReq());
    if (command == "device") return std::unique_ptr<VESK::ReqResBase>(new VESK::GetLocalNetworkDeviceReq());
    unsigned long transfer = 0;
    int control = 0;
    if (sscanf(command.c_str(), "ctrl %d %lu", &control, &transfer) == 2) {
        std::unique_ptr<VESK::FileTransferCtrlReq> r(new VESK::FileTransferCtrlReq());
        r->nActionID = control;
        r->nTransferID = static_cast<uint32_t>(transfer);
        return r;
    }
    if (command == "unregister") return std::unique_ptr<VESK::ReqResBase>(new VESK::UnregisterReq());
    if (startsWith(command, "register ")) {
        std::unique_ptr<VESK::RegisterReq> r(new VESK::RegisterReq());
        r->nInteractionType = kChat;
        VESK::copyText(r->szName, command.substr(9).c_str());
        r->fAppChangeCallBack = 1;
        return r;
    }
    if (startsWith(command, "file ")) {
        char ip[32] = {0};
        char list[1024] = {0};
        int action = 0;
        int peer = 1;
        if (sscanf(command.c_str(), "file %d %31s %1023s %d", &action, ip, list, &peer) < 3) return nullptr;
        std::vector<std::string> paths;
        for (std::string rest = list;;) {
            const size_t comma = rest.find(',');
            paths.push_back(rest.substr(0, comma));
            if (comma == std::string::npos) break;
            rest = rest.substr(comma + 1);
        }
        std::vector<const char*> names;
        for (const std::string& p : paths) names.push_back(p.c_str());
        std::unique_ptr<VESK::SendFileReq> r(new VESK::SendFileReq(action));
        r->setFileNames(names.data(), static_cast<int32_t>(names.size()));
        VESK::copyText(r->interApp.szIP, ip);
        r->interApp.nAppID = peer;
        r->appInfo.localAppID = 1;
        r->appInfo.remoteAppID = static_cast<uint8_t>(peer);
        r->nPriority = 3;  // below the lowest one listed, 1, a TCP send waits for the others
        return r;
    }
    char kind[16] = {0};
    char ip[32] = {0};
    int id = 0;
    int flag = 0;
    int len = 0;
    int timeout = 0;
    if (sscanf(command.c_str(), "%15s %31s %d %d %d %d", kind, ip, &id, &flag, &len, &timeout) < 5) return nullptr;
    const std::string k = kind;
    const std::string data = k == "huge" ? hugePayload(len, flag) : payload(len);
    auto peer = [&](InteractionApp& a) {
        VESK::copyText(a.szIP, ip);
        a.nAppID = id;
        a.nInteractionType = kChat;
    };
    if (k == "tcp") {
        std::unique_ptr<VESK::SendDataReq> r(new VESK::SendDataReq());
        peer(r->interApp);
        r->fConfirm = static_cast<uint8_t>(flag);
        r->nTimeout = timeout;
        r->setData(data.data(), len);
        return r;
    }
    if (k == "async") {
        std::unique_ptr<VESK::AsynSendDataReq> r(new VESK::AsynSendDataReq());
        peer(r->interApp);
        r->fNotifyStatus = static_cast<uint8_t>(flag);
        r->setData(data.data(), len);
        return r;
    }
    if (k == "udp") {
        std::unique_ptr<VESK::SendUDPDataReq> r(new VESK::SendUDPDataReq());
        peer(r->interApp);
        r->fAcknowledge = static_cast<uint8_t>(flag);
        r->setData(data.data(), len);
        return r;
    }
    if (k == "huge") {
        std::unique_ptr<VESK::SendUDPHugeDataReq> r(new VESK::SendUDPHugeDataReq());
        peer(r->interApp);
        r->setData(data.data(), len);
        return r;
    }
    if (k == "bcast") {
        std::unique_ptr<VESK::BroadcastReq> r(new VESK::BroadcastReq());
        peer(r->interApp);
        r->fMulticast = static_cast<uint8_t>(flag);
        r->setData(data.data(), len);
        return r;
    }
    return nullptr;
}

// Reports every frame that reached app index.
inline void reportFrames(Channel& ch, VESK::Client::LocalClient& app, int index) {
    std::vector<uint8_t> body;
    while (app.readFrame(&body, 5) == 1) {
        std::unique_ptr<VESK::ReqResBase> res = VESK::Client::parseResponse(body);
        if (res) ch.report("%s app=%d", frameLine(*res).c_str(), index);
    }
}

// Starts the server, connects one app of kChat per name and registers it
// with app-change events (one at a time, so that the ids 1, 2, ... follow
// the order of the names; each answer is reported), then connects `bare`
// connections that register nothing, and reports "ready". 0, or the code of
// the step that failed.
inline int startApps(Channel& ch, const std::vector<std::string>& names, int bare,
                     std::vector<std::unique_ptr<VESK::Client::LocalClient>>* apps) {
    if (!vesk_test::startServer()) return 10;
    for (size_t i = 0; i < names.size() + static_cast<size_t>(bare); ++i) {
        apps->emplace_back(new VESK::Client::LocalClient());
        VESK::Client::LocalClient& app = *apps->back();
        if (!app.connect("127.0.0.1", 20014, nullptr)) return 11;
        if (i >= names.size()) continue;
        VESK::RegisterReq reg = vesk_test::registerRequest(kChat, names[i].c_str());
        reg.fAppChangeCallBack = 1;
        if (!app.send(reg)) return 12;
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(app, kAnswerMs);
        if (!res || res->nActionID != VESK::ACT_REGISTER) return 12;
        ch.report("%s app=%d", frameLine(*res).c_str(), static_cast<int>(i));
    }
    ch.report("ready");
    return 0;
}

// A device with the server, one registered app of kChat per name (ids 1,
// 2, ... in that order; app indexes 0, 1, ...), each asking for app-change
// events, and `bare` connections without an app behind them (the next
// indexes). It reports "ready" once they are connected; every frame a
// connection gets is reported ("app=<index>"). A command is a request
// ("@<index> <request>" for connection index, else 0), or
//   "mkfile <path> <bytes>"  writes payload(bytes) there: "made ok=<0|1>"
//   "stop"   stops the server with the connections open, reports what they
//            get meanwhile and "stopped ok=<0|1>", then closes them
//   "start"  starts the server and connects the apps again as at first
//   "quit"   ends.
inline int device(Channel& ch, const std::vector<std::string>& names = {"chat"}, int bare = 0) {
    std::vector<std::unique_ptr<VESK::Client::LocalClient>> apps;
    int failed = startApps(ch, names, bare, &apps);
    if (failed != 0) return failed;
    bool running = true;
    const long long end = datagram_net::nowMs() + kChildMs;
    while (datagram_net::nowMs() < end) {
        for (size_t i = 0; i < apps.size(); ++i) reportFrames(ch, *apps[i], static_cast<int>(i));
        std::string command = ch.awaitCommand(10);
        if (command.empty()) continue;
        if (command == "quit") break;
        char path[260] = {0};
        unsigned long bytes = 0;
        if (sscanf(command.c_str(), "mkfile %259s %lu", path, &bytes) == 2) {
            const std::string data = payload(static_cast<int>(bytes));
            FILE* f = fopen(path, "wb");
            const bool written = f != nullptr && fwrite(data.data(), 1, data.size(), f) == data.size();
            if (f != nullptr) fclose(f);
            ch.report("made ok=%d", written ? 1 : 0);
            continue;
        }
        if (command == "stop" && running) {
            const bool stopped = vesk_test::stopServer();
            for (size_t i = 0; i < apps.size(); ++i) reportFrames(ch, *apps[i], static_cast<int>(i));
            ch.report("stopped ok=%d", stopped ? 1 : 0);
            for (auto& app : apps) app->close();
            apps.clear();
            running = false;
            continue;
        }
        if (command == "start" && !running) {
            if ((failed = startApps(ch, names, bare, &apps)) != 0) return failed;
            running = true;
            continue;
        }
        size_t index = 0;
        if (startsWith(command, "@")) {
            index = static_cast<size_t>(atoi(command.c_str() + 1));
            command = command.substr(command.find(' ') + 1);
        }
        std::unique_ptr<VESK::ReqResBase> req = requestOf(command);
        if (index >= apps.size() || !req || !apps[index]->send(*req)) return 13;
    }
    for (auto& app : apps) app->close();
    return !running || vesk_test::stopServer() ? 0 : 14;
}

// Waits until n lines (those read before included) satisfy match.
inline bool expectCount(Channel& ch, const std::function<bool(const std::string&)>& match, size_t n, int timeoutMs,
                        std::string* found = nullptr) {
    size_t seen = 0;
    return ch.expect([&](const std::string& l) { return match(l) && ++seen >= n; }, timeoutMs, found);
}

inline bool isResult(const std::string& line, int action) {
    return startsWith(line, "res action=" + std::to_string(action) + " ");
}

// Sends the command on the device and waits for its next answer of action;
// the answer's result ("" when none came), its whole line in *line.
inline std::string answer(Channel& ch, const std::string& command, int action, std::string* line = nullptr) {
    const size_t before = ch.lines("res action=" + std::to_string(action) + " ").size();
    ch.command(command);
    std::string found;
    expectCount(ch, [&](const std::string& l) { return isResult(l, action); }, before + 1, kAnswerMs, &found);
    if (line != nullptr) *line = found;
    return datagram_net::field(found, "result");
}

}  // namespace local_app_net
