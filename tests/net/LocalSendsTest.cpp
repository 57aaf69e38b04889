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
#include "LocalAppNetSupport.h"
#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::nowMs;
using datagram_net::startsWith;
using vesk_test::TestNetwork;

namespace {

using local_app_net::device;
using local_app_net::expectCount;
using local_app_net::kAnswerMs;
using local_app_net::kChat;
using local_app_net::kChildMs;
using local_app_net::payload;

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
    std::string answer(const std::string& command, int action) { return local_app_net::answer(ch0_, command, action); }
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
    const vesk_test::ScratchDir dir("vesk-sends");
    ASSERT_FALSE(dir.path().empty());
    const std::string& base = dir.path();
    const std::string received = base + "/received";
    ASSERT_EQ(mkdir(received.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/tree/sub").c_str(), 0755), 0);
    for (const std::string& name :
         {base + "/one.txt", base + "/two.txt", base + "/tree/leaf.txt", base + "/tree/sub/deep.txt"}) {
        ASSERT_NO_FATAL_FAILURE(vesk_test::writeFile(name, payload(5000)));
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
        {"one directory over TCP", 13, base + "/tree", 2},
        {"one missing path over TCP", 13, base + "/missing", 0},
        {"one missing path over UDP", 51, base + "/missing", 0},
        // The directory's files, one content each, in their subdirectories.
        {"one directory over UDP", 51, base + "/tree", 2},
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
    // (renaming is off there, so a second copy over TCP replaces the first;
    // over UDP it takes a free name).
    for (const char* name : {"one.txt", "two.txt", "tree/leaf.txt", "tree/sub/deep.txt", "tree/leaf(2).txt",
                             "tree/sub/deep(2).txt"}) {
        const std::string path = received + "/" + name;
        struct stat info;
        const long long end = nowMs() + kAnswerMs;
        while (!(stat(path.c_str(), &info) == 0 && info.st_size == 5000) && nowMs() < end) usleep(10000);
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_size, 5000) << path;
        EXPECT_EQ(vesk_test::readFile(path), payload(5000)) << path;
    }
}

}  // namespace
