// Transfer control through the local protocol between two simulated devices,
// each running the whole server with local apps: a file send from an app of
// device A (started through the transport facade, its owner noted as a send
// handler does) to an app of device B is paused, resumed and cancelled by
// the app that started it, the reception is cancelled by the app it is
// addressed to, and every other app, an unregistered connection and the
// wrong kind of transfer are refused with result 1 and change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "client/LocalClient.h"
#include "common/APPInfo.h"
#include "server/ServerTestSupport.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"
#include "transport/facade/FileTransferEvent.h"
#include "transport/facade/ZUCommonInterface.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::nowMs;
using datagram_net::startsWith;
using VESK::Client::LocalClient;
using VESK::Server::ActionHandler;
using vesk_test::TestNetwork;

namespace {

constexpr int kType = 7;
constexpr uint32_t kSend = zU::Common::ZU_FT_SEND;
constexpr uint32_t kProgress = zU::Common::ZU_FT_PROGRESS;
constexpr uint32_t kEnd = zU::Common::ZU_FT_END;
constexpr uint32_t kError = zU::Common::ZU_FT_ERROR;
constexpr uint32_t kDone = zU::Common::ZU_FT_DONE;
const char* const kInbox = "/sdcard/in";

// The send's events on device A's event thread, one line each.
void onSendEvent(file_transfer_event ev, void* user) {
    static_cast<Channel*>(user)->report("ev id=%u code=%08x cur=%llu", static_cast<unsigned>(ev.id), ev.nEventType,
                                        static_cast<unsigned long long>(ev.currentSize));
}

// Sends req on client and returns the FileTransferCtrlRes's result (-1: none came).
int control(LocalClient& client, int action, uint32_t id) {
    VESK::FileTransferCtrlReq req;
    req.nActionID = action;
    req.nTransferID = id;
    if (!client.send(req)) return -1;
    const long long end = nowMs() + 5000;
    while (nowMs() < end) {
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(client, 1000);
        if (!res || res->nActionID != action) continue;
        const auto* ctrl = static_cast<const VESK::FileTransferCtrlRes*>(res.get());
        return ctrl->nTransferID == id ? ctrl->nResult : -2;
    }
    return -1;
}

void reportInterfaces(Channel& ch, const char* seq, LocalClient& client) {
    if (!client.send(VESK::GetLocalNetworkDeviceReq())) return;
    std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(client);
    if (!res || res->nActionID != VESK::ACT_GET_LOCAL_NETWORK_DEVICE) {
        ch.report("%s result=none", seq);
        return;
    }
    const auto* device = static_cast<const VESK::GetLocalNetworkDeviceRes*>(res.get());
    std::string list;
    for (int i = 0; i < device->nCount; ++i) {
        const auto& e = device->pEntries[i];
        list += std::string(list.empty() ? "" : ",") + e.szIP + "/" + e.szBroadcast + "/" + e.szMac;
    }
    ch.report("%s result=%d count=%d name=%s if=%s", seq, device->nResult, device->nCount,
              device->szDeviceName[0] != '\0' ? "set" : "empty", list.c_str());
}

// A device: the server, apps 0 and 1 of kType (ids 1 and 2; app 0 receives
// files in kInbox) and connection 2 without an app. Commands, each answered
// by a line that starts with its sequence number:
//   <seq> ctrl <client> <action> <id>   "<seq> result=<r>"
//   <seq> send <ip> <bytes>             "<seq> id=<send id>" (app 0 to app 0 of ip)
//   <seq> owned <id>                    "<seq> owned=<0|1>" once the reception is app 0's (15 s at most)
//   <seq> device <client>               "<seq> result= count= name= if=<ip>/<broadcast>/<mac>,..."
//   quit
int device(Channel& ch) {
    if (!vesk_test::startServer()) return 10;
    std::vector<std::unique_ptr<LocalClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new LocalClient());
        if (!clients.back()->connect("127.0.0.1", 20014, nullptr)) return 11;
        if (i < 2 && !vesk_test::registerApp(*clients.back(), kType)) return 12;
    }
    VESK::SetReceiveOptionReq options;
    VESK::copyText(options.szDirectory, kInbox);
    options.fReceiveFileCallBack = 1;
    options.nFileInfoFreq = 5;
    if (!clients[0]->send(options)) return 13;
    std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(*clients[0]);
    if (!res || res->nActionID != VESK::ACT_SET_RECEIVE_OPTION ||
        static_cast<VESK::SetReceiveOptionRes*>(res.get())->nResult != 0) {
        return 14;
    }
    ActionHandler* handler = ActionHandler::peekInstance();
    ch.report("ready");
    const long long end = nowMs() + 150000;
    while (nowMs() < end) {
        const std::string line = ch.awaitCommand(1000);
        if (line.empty()) continue;
        if (line == "quit") break;
        char seq[16] = {0};
        char verb[16] = {0};
        char arg[64] = {0};
        int a = 0;
        int action = 0;
        unsigned long b = 0;
        if (sscanf(line.c_str(), "%15s ctrl %d %d %lu", seq, &a, &action, &b) == 4 && a >= 0 && a < 3) {
            ch.report("%s result=%d", seq, control(*clients[a], action, static_cast<uint32_t>(b)));
        } else if (sscanf(line.c_str(), "%15s %15s %63s %lu", seq, verb, arg, &b) == 4 && std::string(verb) == "send") {
            const std::string path = "/sdcard/out.bin";
            vesk_test::writeFile(path, std::string(b, 'v'));
            VESK::Common::APPInfo info;
            info.localAppID = 1;
            info.remoteAppID = 1;
            info.interactionType = kType;
            const unsigned long id =
                handler->getCommonInterface()->sendFile(path, arg, &onSendEvent, &ch, &info, false, 3);
            handler->transferOwners().add(true, id, kType, 1);
            ch.report("%s id=%lu", seq, id);
        } else if (sscanf(line.c_str(), "%15s owned %lu", seq, &b) == 2) {
            const bool owned = vesk_test::waitFor(
                [&] { return handler->transferOwners().owns(false, b, kType, 1); }, 15000);
            ch.report("%s owned=%d", seq, owned ? 1 : 0);
        } else if (sscanf(line.c_str(), "%15s device %d", seq, &a) == 2 && a >= 0 && a < 3) {
            reportInterfaces(ch, seq, *clients[a]);
        } else {
            ch.report("bad command %s", line.c_str());
        }
    }
    for (auto& c : clients) c->close();
    return vesk_test::stopServer() ? 0 : 15;
}

class LocalRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok()) << net_.error();
        // 8 Mbit/s from A: a few MiB take seconds, so the controls land mid-transfer.
        ASSERT_EQ(0, datagram_net::shell("ip netns exec " + net_.namespaceName(0) +
                                         " tc qdisc add dev eth0 root tbf rate 8mbit burst 16kb latency 400ms"));
        for (int i = 0; i < 2; ++i) {
            pids_[i] = net_.spawn(i, [this, i] { return device(ch_[i]); });
            ASSERT_TRUE(ch_[i].expectPrefix("ready", 20000)) << i << "\n" << ch_[i].all();
        }
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            ch_[i].command("quit");
            EXPECT_EQ(net_.wait(pids_[i], 30000), 0) << i;
        }
    }

    // Runs a command on device d and returns the value of its answer's key.
    std::string ask(int d, const std::string& command, const char* key, int timeoutMs = 20000) {
        const std::string seq = "c" + std::to_string(++seq_);
        ch_[d].command(seq + " " + command);
        std::string line;
        if (!ch_[d].expectPrefix(seq + " ", timeoutMs, &line)) return "none";
        return field(line, key);
    }
    int ctrl(int d, int client, int action, uint32_t id) {
        const std::string result = ask(
            d, "ctrl " + std::to_string(client) + " " + std::to_string(action) + " " + std::to_string(id), "result");
        return result == "none" ? -9 : std::stoi(result);
    }
    std::vector<std::string> events(uint32_t id) {
        return ch_[0].lines("ev id=" + std::to_string(id) + " ");
    }
    bool awaitEvent(uint32_t id, const std::function<bool(uint32_t)>& code, int timeoutMs) {
        return ch_[0].expect(
            [&](const std::string& l) {
                return startsWith(l, "ev id=" + std::to_string(id) + " ") &&
                       code(static_cast<uint32_t>(std::stoul(field(l, "code"), nullptr, 16)));
            },
            timeoutMs);
    }
    static bool ends(uint32_t code) { return (code & (kEnd | kError)) != 0 || code == (kSend | kDone); }

    TestNetwork net_{2};
    Channel ch_[2];
    pid_t pids_[2] = {-1, -1};
    int seq_ = 0;
};

TEST_F(LocalRequests, OnlyTheSendingAppPausesResumesAndCancelsItsSendAndOnlyTheAddressedAppCancelsItsReception) {
    const std::string sent = ask(0, "send " + net_.address(1) + " " + std::to_string(4u << 20), "id");
    ASSERT_NE(sent, "0");
    ASSERT_NE(sent, "none") << ch_[0].all();
    const uint32_t id = static_cast<uint32_t>(std::stoul(sent));
    ASSERT_TRUE(awaitEvent(id, [](uint32_t c) { return c == (kSend | kProgress); }, 30000)) << ch_[0].all();
    ASSERT_EQ(ask(1, "owned " + sent, "owned"), "1") << ch_[1].all();

    // Device, connection, action: every one refused, the transfer untouched.
    struct Refusal {
        int device;
        int client;  // 0 the owner (sender on A, receiver on B), 1 another app of the type, 2 no app
        int action;
    };
    for (const Refusal& r : {Refusal{0, 1, VESK::ACT_PAUSE}, Refusal{0, 2, VESK::ACT_PAUSE},
                             Refusal{0, 1, VESK::ACT_CANCEL_SEND}, Refusal{0, 2, VESK::ACT_CANCEL_SEND},
                             Refusal{0, 0, VESK::ACT_CANCEL_RECEIVE}, Refusal{1, 1, VESK::ACT_CANCEL_RECEIVE},
                             Refusal{1, 2, VESK::ACT_CANCEL_RECEIVE}, Refusal{1, 0, VESK::ACT_PAUSE},
                             Refusal{1, 0, VESK::ACT_CANCEL_SEND}}) {
        EXPECT_EQ(ctrl(r.device, r.client, r.action, id), 1)
            << "device " << r.device << " client " << r.client << " action " << r.action;
    }
    ch_[0].collect(200);
    ASSERT_FALSE(ends(static_cast<uint32_t>(std::stoul(field(events(id).back(), "code"), nullptr, 16))))
        << ch_[0].all();

    // The owner pauses: after what was under way, nothing moves.
    EXPECT_EQ(ctrl(0, 0, VESK::ACT_PAUSE, id), 0);
    ch_[0].collect(1000);
    const size_t paused = events(id).size();
    ch_[0].collect(1000);
    EXPECT_EQ(events(id).size(), paused) << ch_[0].all();
    // Resumed, it moves on.
    EXPECT_EQ(ctrl(0, 0, VESK::ACT_RESUME, id), 0);
    EXPECT_TRUE(ch_[0].expect(
        [&](const std::string&) { return events(id).size() > paused; }, 15000))
        << ch_[0].all();

    // The addressed app cancels the reception: the send ends without
    // success, and neither side serves the id any more.
    EXPECT_EQ(ctrl(1, 0, VESK::ACT_CANCEL_RECEIVE, id), 0);
    ASSERT_TRUE(awaitEvent(id, [](uint32_t c) { return (c & (kEnd | kError)) != 0; }, 30000)) << ch_[0].all();
    EXPECT_EQ(ctrl(0, 0, VESK::ACT_CANCEL_SEND, id), 1);
    EXPECT_EQ(ctrl(1, 0, VESK::ACT_CANCEL_RECEIVE, id), 1);

    // A second send, cancelled by its owner.
    const std::string second = ask(0, "send " + net_.address(1) + " " + std::to_string(4u << 20), "id");
    ASSERT_NE(second, "0");
    const uint32_t id2 = static_cast<uint32_t>(std::stoul(second));
    ASSERT_TRUE(awaitEvent(id2, [](uint32_t c) { return c == (kSend | kProgress); }, 30000)) << ch_[0].all();
    EXPECT_EQ(ctrl(0, 0, VESK::ACT_CANCEL_SEND, id2), 0);
    EXPECT_TRUE(awaitEvent(id2, [](uint32_t c) { return (c & (kEnd | kError)) != 0; }, 30000)) << ch_[0].all();
}

TEST_F(LocalRequests, EachDeviceReportsItsInterfaceToARegisteredAppAndFailureToAConnectionWithoutOne) {
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        std::string mac = net_.mac(d);
        for (char& c : mac) c = c == ':' ? '-' : c;
        // The answer line of a "device" command on client.
        auto interfaces = [&](int client) {
            const std::string seq = "c" + std::to_string(seq_ + 1);
            ask(d, "device " + std::to_string(client), "result");
            const std::vector<std::string> answer = ch_[d].lines(seq + " ");
            return answer.size() == 1 ? answer[0] : std::string("none");
        };
        const std::string listed = interfaces(1);
        EXPECT_EQ(field(listed, "result"), "0") << listed;
        EXPECT_EQ(field(listed, "count"), "1") << listed;
        EXPECT_EQ(field(listed, "name"), "set") << listed;
        EXPECT_EQ(field(listed, "if"), net_.address(d) + "/" + TestNetwork::broadcastAddress() + "/" + mac);
        const std::string refused = interfaces(2);
        EXPECT_EQ(field(refused, "result"), "1") << refused;
        EXPECT_EQ(field(refused, "count"), "0") << refused;
        EXPECT_EQ(field(refused, "name"), "empty") << refused;
    }
}

}  // namespace
