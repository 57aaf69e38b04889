// What peers send reaches the local apps: between two simulated devices,
// every request through the local protocol, a TCP data message reaches only
// the app it addresses, datagrams and large datagrams every app of the type
// that asked for received data, and files over TCP and UDP give their
// receive events to the addressed app when it asked for them; each event
// names the sending app as the receiver's peer list knows it. The sender's
// outcome events of notified messages work from its first send on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "LocalAppNetSupport.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::digest;
using datagram_net::field;
using datagram_net::startsWith;
using local_app_net::expectCount;
using local_app_net::hugePayload;
using local_app_net::kAnswerMs;
using local_app_net::kChat;
using local_app_net::macText;
using local_app_net::payload;
using vesk_test::TestNetwork;

namespace {

constexpr int kFoundMs = 15000;

bool isDataFor(const std::string& line, int app) {
    return startsWith(line, "data ") && field(line, "app") == std::to_string(app);
}

// Device 0 runs the sending app (id 1); device 1 three apps of the same
// type: app 0 (id 1) asks for received data and files, app 1 (id 2) for
// data only, app 2 (id 3) for neither.
class LocalReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok()) << net_.error();
        receiver_ = net_.spawn(1, [&] { return local_app_net::device(ch1_, {"alpha", "beta", "gamma"}); });
        ASSERT_TRUE(ch1_.expectPrefix("ready", kAnswerMs)) << ch1_.all();
        sender_ = net_.spawn(0, [&] { return local_app_net::device(ch0_, {"sender"}); });
        ASSERT_TRUE(ch0_.expectPrefix("ready", kAnswerMs)) << ch0_.all();
    }
    void TearDown() override {
        for (Channel* ch : {&ch0_, &ch1_}) ch->command("quit");
        for (pid_t p : {sender_, receiver_}) {
            if (p > 0) {
                EXPECT_EQ(net_.wait(p, 60000), 0);
            }
        }
    }
    // The receiver's options, and the sender known in its peer list (so
    // that its events can name it; the newest app of the type hears of it).
    void setOptions() {
        ch1_.command("@0 recvopt 1 1 /sdcard/in");
        ch1_.command("@1 recvopt 0 1 /sdcard/inb");
        for (int app : {0, 1}) {
            ASSERT_TRUE(ch1_.expect(
                [&](const std::string& l) {
                    return startsWith(l, "frame action=15") && field(l, "app") == std::to_string(app);
                },
                kAnswerMs))
                << ch1_.all();
        }
        ASSERT_TRUE(ch1_.expect(
            [&](const std::string& l) {
                return startsWith(l, "event kind=added") && field(l, "ip") == ip(0) && field(l, "id") == "1";
            },
            kFoundMs))
            << ch1_.all();
    }
    // Sends the command from device 0 and waits for the answer of action.
    std::string answer(const std::string& command, int action) { return local_app_net::answer(ch0_, command, action); }
    // A request of receiver app index and its answer: every event queued for
    // that app before has arrived by then.
    void barrier(int app) {
        const size_t before = ch1_.lines("frame action=44").size();
        ch1_.command("@" + std::to_string(app) + " search");
        ASSERT_TRUE(expectCount(ch1_, [](const std::string& l) { return startsWith(l, "frame action=44"); },
                                before + 1, kAnswerMs))
            << ch1_.all();
    }
    // The data events of receiver app index, in order.
    std::vector<std::string> dataOf(int app) const {
        std::vector<std::string> out;
        for (const std::string& l : ch1_.lines("data ")) {
            if (isDataFor(l, app)) out.push_back(l);
        }
        return out;
    }
    // Waits for the n-th line of device ch that satisfies match.
    static std::string nth(Channel& ch, const std::function<bool(const std::string&)>& match, size_t n) {
        std::string line;
        EXPECT_TRUE(expectCount(ch, match, n, kAnswerMs, &line)) << ch.all();
        return line;
    }
    // The sending app as the receiver's events must name it.
    void expectSender(const std::string& line) const {
        EXPECT_EQ(field(line, "result"), "0") << line;
        EXPECT_EQ(field(line, "ip"), ip(0)) << line;
        EXPECT_EQ(field(line, "id"), "1") << line;
        EXPECT_EQ(field(line, "type"), std::to_string(kChat)) << line;
        EXPECT_EQ(field(line, "name"), "sender") << line;
        EXPECT_EQ(field(line, "mac"), macText(net_, 0)) << line;
        EXPECT_EQ(field(line, "local"), "0") << line;
    }
    std::string ip(int device) const { return net_.address(device); }

    TestNetwork net_{2};
    Channel ch0_, ch1_;
    pid_t sender_ = -1, receiver_ = -1;
};

TEST_F(LocalReceiveTest, ATcpDataMessageReachesOnlyTheAddressedApp) {
    setOptions();
    struct Case {
        int peer;      // the addressed app id on device 1
        int len;       // tells the messages apart
        int receiver;  // the app index that gets it, -1 none
    };
    const std::vector<Case> cases = {
        {1, 11, 0},
        {2, 12, 1},
        {3, 13, -1},  // registered, did not ask for data
        {9, 14, -1},  // not registered
        {1, 1, 0},
        {2, 65535, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer("tcp " + ip(1) + " " + std::to_string(c.peer) + " 1 " + std::to_string(c.len) + " 40000", 18),
                  "0")
            << c.peer << "\n" << ch0_.all();
    }
    // The last message to each app that gets some has arrived; then nothing
    // else is on its way to any app.
    ASSERT_TRUE(ch1_.expect([](const std::string& l) { return isDataFor(l, 0) && field(l, "len") == "1"; },
                            kAnswerMs))
        << ch1_.all();
    ASSERT_TRUE(ch1_.expect([](const std::string& l) { return isDataFor(l, 1) && field(l, "len") == "65535"; },
                            kAnswerMs))
        << ch1_.all();
    for (int app : {0, 1, 2}) barrier(app);

    for (int app : {0, 1, 2}) {
        std::vector<std::string> expected;
        for (const Case& c : cases) {
            if (c.receiver == app) expected.push_back(std::to_string(c.len));
        }
        const std::vector<std::string> got = dataOf(app);
        ASSERT_EQ(got.size(), expected.size()) << "app " << app << "\n" << ch1_.all();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(field(got[i], "kind"), "1000") << got[i];
            EXPECT_EQ(field(got[i], "len"), expected[i]) << got[i];
            EXPECT_EQ(field(got[i], "bytes"), digest(payload(std::stoi(expected[i])))) << got[i];
            expectSender(got[i]);
        }
    }
}

TEST_F(LocalReceiveTest, DatagramsReachEveryAppOfTheTypeThatAsked) {
    setOptions();
    struct Case {
        std::string command;
        const char* kind;
        std::string bytes;
    };
    // The addressed app id does not matter for datagrams.
    const std::vector<Case> cases = {
        {"udp " + ip(1) + " 3 0 40", "8000", payload(40)},
        {"udp " + ip(1) + " 2 1 1", "8000", payload(1)},
        // A large datagram's event keeps the request id and packet order in front.
        {"huge " + ip(1) + " 1 0 3000", "8101", hugePayload(3000, 0)},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int action = startsWith(c.command, "huge") ? 50 : 48;
        EXPECT_EQ(answer(c.command, action), "0") << c.command << "\n" << ch0_.all();
        for (int app : {0, 1}) {
            std::string line;
            ASSERT_TRUE(expectCount(ch1_, [&](const std::string& l) { return isDataFor(l, app); }, i + 1, kAnswerMs,
                                    &line))
                << c.command << " app " << app << "\n" << ch1_.all();
            EXPECT_EQ(field(line, "kind"), c.kind) << line;
            EXPECT_EQ(field(line, "len"), std::to_string(c.bytes.size())) << line;
            EXPECT_EQ(field(line, "bytes"), digest(c.bytes)) << line;
            expectSender(line);
        }
    }
    for (int app : {0, 1, 2}) barrier(app);
    EXPECT_EQ(dataOf(0).size(), cases.size()) << ch1_.all();
    EXPECT_EQ(dataOf(1).size(), cases.size()) << ch1_.all();
    EXPECT_TRUE(dataOf(2).empty()) << ch1_.all();
}

TEST_F(LocalReceiveTest, AReceivedFileIsReportedToTheAddressedAppWhenItAsked) {
    setOptions();
    const vesk_test::ScratchDir dir("vesk-receive");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/note.txt";
    ASSERT_NO_FATAL_FAILURE(vesk_test::writeFile(file, payload(5000)));

    auto isReceivedBy = [](const std::string& l, int app, const char* event) {
        return startsWith(l, "received ") && field(l, "app") == std::to_string(app) && field(l, "event") == event;
    };
    // Beta (id 2) did not ask for file events: its receptions come first,
    // so that alpha's later ones show that they would have arrived by then.
    struct Case {
        int action;  // 13 TCP, 51 UDP
        int peer;
    };
    const std::vector<Case> cases = {{13, 2}, {51, 2}, {13, 1}, {51, 1}};
    size_t sent = 0;
    size_t alphaDone = 0;
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.action) + " to id " + std::to_string(c.peer);
        EXPECT_EQ(answer("file " + std::to_string(c.action) + " " + ip(1) + " " + file + " " + std::to_string(c.peer),
                         c.action),
                  "0")
            << what << "\n" << ch0_.all();
        // The sender's completion of this send.
        nth(ch0_, [](const std::string& l) { return startsWith(l, "file ") && field(l, "event") == "20002000"; },
            ++sent);
        if (c.peer != 1) continue;
        const std::string done = nth(ch1_, [&](const std::string& l) { return isReceivedBy(l, 0, "10002000"); },
                                     ++alphaDone);
        EXPECT_EQ(field(done, "size"), "5000") << done;
        EXPECT_EQ(field(done, "index"), "1") << done;
        EXPECT_EQ(field(done, "count"), "1") << done;
        EXPECT_EQ(field(done, "from"), "1") << done;  // the received APPInfo: the sender's view
        EXPECT_EQ(field(done, "to"), "1") << done;
        const std::string name = field(done, "file");
        EXPECT_EQ(name.substr(name.rfind('/') + 1).substr(0, 4), "note") << done;
        expectSender(done);
        // Its start came before, with the same transfer id.
        const std::vector<std::string> lines = ch1_.lines("received ");
        bool started = false;
        for (const std::string& l : lines) {
            if (l == done) break;
            started = started || (isReceivedBy(l, 0, "10001000") && field(l, "transfer") == field(done, "transfer"));
        }
        EXPECT_TRUE(started) << what << "\n" << ch1_.all();
    }
    EXPECT_EQ(alphaDone, 2u);
    for (int app : {0, 1, 2}) barrier(app);
    for (const std::string& l : ch1_.lines("received ")) EXPECT_EQ(field(l, "app"), "0") << l;
}

TEST_F(LocalReceiveTest, NotifiedMessagesReportTheirOutcomeFromTheFirstSendAfterRegistration) {
    auto isStatus = [](const std::string& l) { return startsWith(l, "status action=54"); };
    for (int round = 1; round <= 2; ++round) {
        // The app's first request since it registered.
        ch0_.command("async " + ip(1) + " 1 1 16");
        const std::string line = nth(ch0_, isStatus, static_cast<size_t>(round));
        EXPECT_EQ(field(line, "event"), "30001000") << line;
        EXPECT_EQ(field(line, "ip"), ip(1)) << line;
        EXPECT_EQ(field(line, "local"), "1") << line;
        if (round == 2) break;
        // The only app of the device leaves, which removes the type's
        // callbacks, and registers again.
        ch0_.command("unregister");
        ASSERT_TRUE(ch0_.expectPrefix("frame action=2", kAnswerMs)) << ch0_.all();
        ch0_.command("register sender");
        nth(ch0_, [](const std::string& l) { return startsWith(l, "registered id=1"); }, 2);
    }
}

}  // namespace
