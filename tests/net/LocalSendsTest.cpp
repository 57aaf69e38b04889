// Data sends of local apps between simulated devices, every request through
// the local protocol on 127.0.0.1:20014 of the sending device: TCP data
// messages timed, untimed and asynchronous with their answers and outcome
// events, acknowledged and single datagrams, large datagrams and broadcasts
// to an address and to every known peer. A third device is a bare peer: its
// TCP port 20013 takes messages and never confirms them, and its UDP port
// 20012 reports every datagram it gets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::nowMs;
using datagram_net::startsWith;
using vesk_test::TestNetwork;

namespace {

constexpr int kChat = 7;
constexpr int kChildMs = 120000;
constexpr int kAnswerMs = 15000;

bool serverUp() {
    const long long end = nowMs() + 10000;
    while (nowMs() < end) {
        VESK::Client::LocalClient probe;
        if (probe.connect("127.0.0.1", 20014, nullptr)) return true;
        usleep(10000);
    }
    return false;
}

std::string payload(int len) {
    std::string data(static_cast<size_t>(len), '\0');
    for (int i = 0; i < len; ++i) data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    return data;
}

void reportFrame(Channel& ch, const VESK::ReqResBase& res) {
    switch (res.nActionID) {
        case VESK::ACT_REGISTER:
            ch.report("registered id=%d", static_cast<const VESK::RegisterRes&>(res).nAppID);
            break;
        case VESK::ACT_INTER_APP_CHANGE: {
            const auto& e = static_cast<const VESK::InterAppChangeRes&>(res);
            ch.report("event kind=%s ip=%s id=%d", e.nEventType == VESK::APP_CHANGE_ADDED ? "added" : "removed",
                      e.interApp.szIP, e.interApp.nAppID);
            break;
        }
        case VESK::ACT_SEND_DATA:
            ch.report("res action=18 result=%d", static_cast<const VESK::SendDataRes&>(res).nResult);
            break;
        case VESK::ACT_SEND_UDP_DATA:
            ch.report("res action=48 result=%d", static_cast<const VESK::SendUDPDataRes&>(res).nResult);
            break;
        case VESK::ACT_SEND_UDP_HUGE_DATA:
            ch.report("res action=50 result=%d", static_cast<const VESK::SendUDPHugeDataRes&>(res).nResult);
            break;
        case VESK::ACT_BROADCAST:
            ch.report("res action=16 result=%d", static_cast<const VESK::BroadcastRes&>(res).nResult);
            break;
        case VESK::ACT_SEND_UDP_DATA_STATUS:
        case VESK::ACT_SEND_TCP_DATA_STATUS: {
            const auto& s = res.nActionID == VESK::ACT_SEND_UDP_DATA_STATUS
                                ? static_cast<const VESK::DataStatusFields&>(
                                      static_cast<const VESK::SendUDPDataStatusRes&>(res))
                                : static_cast<const VESK::DataStatusFields&>(
                                      static_cast<const VESK::SendTCPDataStatusRes&>(res));
            ch.report("status action=%d result=%d ip=%s event=%x local=%d remote=%d type=%d", res.nActionID,
                      s.nResult, s.szPeerIP, s.nEventType, s.appInfo.localAppID, s.appInfo.remoteAppID,
                      s.appInfo.interactionType);
            break;
        }
        case VESK::ACT_SEND_FILE:
        case VESK::ACT_SEND_FILE_UDP: {
            const auto& r = static_cast<const VESK::SendFileRes&>(res);
            ch.report("res action=%d transfer=%u result=%d", r.nActionID, r.nTransferID, r.nResult);
            break;
        }
        case VESK::ACT_SEND_FILE_STATUS: {
            const auto& e = static_cast<const VESK::SendFileStatusRes&>(res);
            ch.report("file id=%u event=%x index=%u count=%u ip=%s local=%d type=%d", e.nTransferID, e.nEventType,
                      e.fileIndex, e.fileCount, e.interApp.szIP, e.appInfo.localAppID, e.appInfo.interactionType);
            break;
        }
        default:
            ch.report("frame action=%d", res.nActionID);
            break;
    }
}

// The request of a command "<kind> <ip> <peer id> <flag> <length> [timeout]",
// "file <action> <ip> <path>[,<path>...]" or "recvdir <directory>".
std::unique_ptr<VESK::ReqResBase> requestOf(const std::string& command) {
    if (startsWith(command, "recvdir ")) {
        std::unique_ptr<VESK::SetReceiveOptionReq> r(new VESK::SetReceiveOptionReq());
        VESK::copyText(r->szDirectory, command.substr(8).c_str());
        return r;
    }
    if (startsWith(command, "file ")) {
        char ip[32] = {0};
        char list[1024] = {0};
        int action = 0;
        if (sscanf(command.c_str(), "file %d %31s %1023s", &action, ip, list) != 3) return nullptr;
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
        r->interApp.nAppID = 1;
        r->appInfo.localAppID = 1;
        r->appInfo.remoteAppID = 1;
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
    const std::string data = payload(len);
    const std::string k = kind;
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

// A device with the server and one registered app of kChat that asked for
// app-change events; every frame it gets is reported, every command is a
// request it sends ("quit" ends).
int device(Channel& ch) {
    if (VESK::Server::ServerManager::getInstance()->startVESKServerInThread() != 1 || !serverUp()) return 10;
    VESK::Client::LocalClient app;
    if (!app.connect("127.0.0.1", 20014, nullptr)) return 11;
    VESK::RegisterReq reg;
    reg.nInteractionType = kChat;
    VESK::copyText(reg.szName, "chat");
    reg.fAppChangeCallBack = 1;
    if (!app.send(reg)) return 12;
    ch.report("ready");
    const long long end = nowMs() + kChildMs;
    std::vector<uint8_t> body;
    while (nowMs() < end) {
        while (app.readFrame(&body, 5) == 1) {
            std::unique_ptr<VESK::ReqResBase> res = VESK::Client::parseResponse(body);
            if (res) reportFrame(ch, *res);
        }
        const std::string command = ch.awaitCommand(10);
        if (command.empty()) continue;
        if (command == "quit") break;
        std::unique_ptr<VESK::ReqResBase> req = requestOf(command);
        if (!req || !app.send(*req)) return 13;
    }
    app.close();
    return VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1 ? 0 : 14;
}

int bind20xx(int type, int port) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The bare peer: TCP messages are read and never confirmed; every datagram
// is reported with its tag and size.
int barePeer(Channel& ch) {
    const int listener = bind20xx(SOCK_STREAM, 20013);
    const int udp = bind20xx(SOCK_DGRAM, 20012);
    if (listener < 0 || udp < 0) return 20;
    std::vector<int> conns;
    ch.report("ready");
    const long long end = nowMs() + kChildMs;
    char buf[70000];
    while (nowMs() < end) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {udp, POLLIN, 0}};
        for (int c : conns) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 10) > 0) {
            if (fds[0].revents & POLLIN) {
                const int c = accept(listener, nullptr, nullptr);
                if (c >= 0) conns.push_back(c);
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = recv(udp, buf, sizeof buf, 0);
                if (n >= 5) ch.report("udp tag=%.5s size=%zd", buf, n);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) && recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                    close(fds[i].fd);
                    conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
                }
            }
        }
        if (ch.awaitCommand(1) == "quit") break;
    }
    for (int c : conns) close(c);
    close(listener);
    close(udp);
    return 0;
}

// Waits until n lines (those read before included) satisfy match.
bool expectCount(Channel& ch, const std::function<bool(const std::string&)>& match, size_t n, int timeoutMs,
                 std::string* found = nullptr) {
    size_t seen = 0;
    return ch.expect([&](const std::string& l) { return match(l) && ++seen >= n; }, timeoutMs, found);
}

bool isResult(const std::string& line, int action) {
    return startsWith(line, "res action=" + std::to_string(action) + " ");
}

class LocalSendsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok()) << net_.error();
        d0_ = net_.spawn(0, [&] { return device(ch0_); });
        d1_ = net_.spawn(1, [&] { return device(ch1_); });
        bare_ = net_.spawn(2, [&] { return barePeer(ch2_); });
        ASSERT_TRUE(ch0_.expectPrefix("ready", 15000)) << ch0_.all();
        ASSERT_TRUE(ch1_.expectPrefix("ready", 15000)) << ch1_.all();
        ASSERT_TRUE(ch2_.expectPrefix("ready", 15000)) << ch2_.all();
        ASSERT_TRUE(ch0_.expectPrefix("registered id=1", 15000)) << ch0_.all();
        ASSERT_TRUE(ch1_.expectPrefix("registered id=1", 15000)) << ch1_.all();
    }
    void TearDown() override {
        for (Channel* ch : {&ch0_, &ch1_, &ch2_}) ch->command("quit");
        for (pid_t p : {d0_, d1_, bare_}) {
            if (p > 0) {
                EXPECT_EQ(net_.wait(p, 60000), 0);
            }
        }
    }
    // Sends the command from device 0 and waits for the answer of action.
    std::string answer(const std::string& command, int action) {
        const size_t before = ch0_.lines("res action=" + std::to_string(action) + " ").size();
        ch0_.command(command);
        std::string line;
        expectCount(ch0_, [&](const std::string& l) { return isResult(l, action); }, before + 1, kAnswerMs, &line);
        return field(line, "result");
    }
    std::string ip(int device) const { return net_.address(device); }

    TestNetwork net_{3};
    Channel ch0_, ch1_, ch2_;
    pid_t d0_ = -1, d1_ = -1, bare_ = -1;
};

TEST_F(LocalSendsTest, DataMessagesAreAnsweredByTheirOutcome) {
    struct Case {
        const char* what;
        std::string command;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"timed, confirmed by the peer device", "tcp " + ip(1) + " 1 1 16 1000", "0"},
        {"without time-out", "tcp " + ip(1) + " 1 1 16 40000", "0"},
        {"the longest payload one message carries", "tcp " + ip(1) + " 1 1 65535 40000", "0"},
        {"without confirmation", "tcp " + ip(1) + " 1 0 16 1000", "0"},
        {"timed, never confirmed", "tcp " + ip(2) + " 1 1 16 1000", "1106"},
        // Shorter than the send-data thread's first pause: it is still sent.
        {"time-out shorter than the send's start", "tcp " + ip(1) + " 1 1 16 40", "1106"},
        {"without time-out, nobody at the address", "tcp 10.231.7.99 1 1 16 40000", "1450"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.command, 18), c.result) << c.what << "\n" << ch0_.all();
}

// A send whose waiter gave up before its thread had the outcome: that late
// outcome must not become the answer of the next send.
TEST_F(LocalSendsTest, ALateOutcomeIsNeverTakenForTheNextSend) {
    // A negative time-out that ends the wait at once while its thread keeps
    // its outcome: the peer device confirms it some 100 ms later.
    EXPECT_EQ(answer("tcp " + ip(1) + " 1 1 16 -10", 18), "1106") << ch0_.all();
    // The next send goes to the peer that never confirms.
    EXPECT_EQ(answer("tcp " + ip(2) + " 1 1 16 1000", 18), "1106") << ch0_.all();
}

TEST_F(LocalSendsTest, AsynchronousMessagesReportTheirOutcomeOnlyWhenAsked) {
    ch0_.command("async " + ip(1) + " 1 0 16");
    ch0_.command("async " + ip(1) + " 1 1 16");
    std::string line;
    ASSERT_TRUE(ch0_.expectPrefix("status action=54", kAnswerMs, &line)) << ch0_.all();
    EXPECT_EQ(field(line, "event"), "30001000") << line;
    EXPECT_EQ(field(line, "ip"), ip(1)) << line;
    EXPECT_EQ(field(line, "local"), "1") << line;
    EXPECT_EQ(field(line, "remote"), "1") << line;
    EXPECT_EQ(field(line, "type"), std::to_string(kChat)) << line;
    // To a peer that never confirms: the outcome is a time-out.
    ch0_.command("async " + ip(2) + " 1 1 16");
    ASSERT_TRUE(ch0_.expect(
        [&](const std::string& l) { return startsWith(l, "status action=54") && field(l, "ip") == ip(2); }, 30000,
        &line))
        << ch0_.all();
    EXPECT_NE(field(line, "event"), "30001000") << line;
    // A barrier through the same request thread: the unnotified send has
    // long been handed over, and it reported nothing.
    EXPECT_EQ(answer("tcp " + ip(1) + " 1 1 16 40000", 18), "0");
    EXPECT_EQ(ch0_.lines("status action=54").size(), 2u) << ch0_.all();
}

TEST_F(LocalSendsTest, DatagramsAreAnsweredAndAcknowledgedOnesReportTheirOutcome) {
    // Acknowledged, to the peer device: the answer at once, the outcome later.
    EXPECT_EQ(answer("udp " + ip(1) + " 1 1 16", 48), "0");
    std::string line;
    ASSERT_TRUE(ch0_.expectPrefix("status action=52", kAnswerMs, &line)) << ch0_.all();
    EXPECT_EQ(field(line, "event"), "30001000") << line;
    EXPECT_EQ(field(line, "ip"), ip(1)) << line;
    EXPECT_EQ(field(line, "local"), "1") << line;

    // Single datagrams, large datagrams and broadcasts to the bare peer,
    // which sees each of them whole; payloads one datagram cannot carry are
    // refused and never reach the wire cut.
    struct Case {
        std::string command;
        int action;
        const char* result;
        const char* tag;  // what the bare peer gets, nullptr nothing
    };
    const std::vector<Case> cases = {
        {"udp " + ip(2) + " 1 0 100", 48, "0", "zUBrd"},
        {"udp " + ip(2) + " 1 0 20000", 48, "1", nullptr},
        {"bcast " + ip(2) + " 1 0 100", 16, "0", "zUBrd"},
        {"bcast " + ip(2) + " 1 0 20000", 16, "1", nullptr},
        {"huge " + ip(2) + " 1 0 20000", 50, "1", nullptr},
        {"huge " + ip(2) + " 1 0 3000", 50, "0", "zUHpt"},
    };
    auto barrier = [](const std::string& l) { return startsWith(l, "udp tag=zUBrd size=16"); };
    size_t barriers = 0;
    for (const Case& c : cases) {
        const size_t seenBefore = ch2_.lines("udp ").size();
        EXPECT_EQ(answer(c.command, c.action), c.result) << c.command << "\n" << ch0_.all();
        // A one-byte datagram afterwards: what the case sent arrives before it.
        EXPECT_EQ(answer("udp " + ip(2) + " 1 0 1", 48), "0");
        ASSERT_TRUE(expectCount(ch2_, barrier, ++barriers, kAnswerMs)) << ch2_.all();
        std::vector<std::string> got = ch2_.lines("udp ");
        got.erase(got.begin(), got.begin() + static_cast<long>(seenBefore));
        bool arrived = false;
        for (const std::string& l : got) {
            if (field(l, "tag") == "zUSin" || barrier(l)) continue;
            ASSERT_NE(c.tag, nullptr) << c.command << " reached the wire: " << l;
            EXPECT_EQ(field(l, "tag"), c.tag) << l;
            arrived = true;
        }
        EXPECT_EQ(arrived, c.tag != nullptr) << c.command << "\n" << ch2_.all();
    }
}

TEST_F(LocalSendsTest, ABroadcastToEveryKnownPeerSkipsTheSender) {
    // Both entries of the type known, the app's own and device 1's: an
    // acknowledged datagram goes to device 1's app alone.
    ASSERT_TRUE(ch0_.expect(
        [&](const std::string& l) {
            return startsWith(l, "event kind=added") && field(l, "ip") == ip(1) && field(l, "id") == "1";
        },
        15000))
        << ch0_.all();
    ASSERT_TRUE(ch0_.expect(
        [&](const std::string& l) {
            return startsWith(l, "event kind=added") && field(l, "ip") == ip(0) && field(l, "id") == "1";
        },
        15000))
        << ch0_.all();
    EXPECT_EQ(answer("bcast 0.0.0.0 1 1 16", 16), "0");
    std::string line;
    ASSERT_TRUE(ch0_.expectPrefix("status action=52", kAnswerMs, &line)) << ch0_.all();
    EXPECT_EQ(field(line, "ip"), ip(1)) << line;
    EXPECT_EQ(field(line, "event"), "30001000") << line;
    // A second round: its outcome comes after the first's, and still only
    // one event per round.
    EXPECT_EQ(answer("bcast 0.0.0.0 1 1 16", 16), "0");
    ASSERT_TRUE(expectCount(ch0_, [](const std::string& l) { return startsWith(l, "status action=52"); }, 2,
                            kAnswerMs))
        << ch0_.all();
    EXPECT_EQ(answer("tcp " + ip(1) + " 1 1 16 40000", 18), "0");
    EXPECT_EQ(ch0_.lines("status action=52").size(), 2u) << ch0_.all();
}

TEST_F(LocalSendsTest, FilesAndDirectoriesAreSentWithTheirProgressEvents) {
    char dir[] = "/tmp/vesk-sends-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    struct Removal {
        std::string path;
        ~Removal() {
            const std::string command = "rm -rf " + path;
            if (system(command.c_str()) != 0) perror("rm");
        }
    } removal{base};
    const std::string received = base + "/received";
    ASSERT_EQ(mkdir(received.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/tree").c_str(), 0755), 0);
    for (const std::string& name : {base + "/one.txt", base + "/two.txt", base + "/tree/leaf.txt"}) {
        FILE* f = fopen(name.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(payload(5000).c_str(), f);
        fclose(f);
    }
    ch1_.command("recvdir " + received);
    ASSERT_TRUE(ch1_.expectPrefix("frame action=15", kAnswerMs)) << ch1_.all();

    struct Case {
        const char* what;
        int action;
        std::string paths;
        unsigned count;  // contents of the send, 0 refused
    };
    const std::vector<Case> cases = {
        {"one file over UDP", 51, base + "/one.txt", 1},
        {"one file over TCP", 13, base + "/one.txt", 1},
        {"three paths over TCP, one missing", 13, base + "/one.txt," + base + "/missing," + base + "/two.txt", 2},
        {"one directory over TCP", 13, base + "/tree", 1},
        {"one missing path over TCP", 13, base + "/missing", 0},
        {"one missing path over UDP", 51, base + "/missing", 0},
    };
    for (const Case& c : cases) {
        const std::string result = answer("file " + std::to_string(c.action) + " " + ip(1) + " " + c.paths, c.action);
        std::string line = ch0_.lines("res action=" + std::to_string(c.action) + " ").back();
        EXPECT_EQ(result, c.count == 0 ? "1" : "0") << c.what << "\n" << ch0_.all();
        const std::string id = field(line, "transfer");
        if (c.count == 0) {
            EXPECT_EQ(id, "0") << c.what;
            continue;
        }
        EXPECT_NE(id, "0") << c.what;
        // The send's events carry its id; the last content's completion ends them.
        ASSERT_TRUE(ch0_.expect(
            [&](const std::string& l) {
                return startsWith(l, "file ") && field(l, "id") == id && field(l, "event") == "20002000" &&
                       field(l, "index") == std::to_string(c.count);
            },
            10000, &line))
            << c.what << "\n" << ch0_.all();
        EXPECT_EQ(field(line, "count"), std::to_string(c.count)) << line;
        EXPECT_EQ(field(line, "ip"), ip(1)) << line;
        EXPECT_EQ(field(line, "local"), "1") << line;
        EXPECT_EQ(field(line, "type"), std::to_string(kChat)) << line;
    }
    // Every content arrived at device 1's receive directory under its name
    // (renaming is off there, so a second copy replaces the first).
    for (const char* name : {"one.txt", "two.txt", "tree/leaf.txt"}) {
        const std::string path = received + "/" + name;
        struct stat info;
        const long long end = nowMs() + kAnswerMs;
        while (!(stat(path.c_str(), &info) == 0 && info.st_size == 5000) && nowMs() < end) usleep(10000);
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_size, 5000) << path;
    }
}

}  // namespace
