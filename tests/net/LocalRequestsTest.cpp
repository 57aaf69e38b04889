// Transfer control through the local protocol between two simulated devices,
// each running the whole server with local apps: a file send that an app of
// device A starts with its own request (over TCP, and over UDP) to an app of
// device B reports its progress to that app, and the reception reports its
// own to the addressed app, both under the send's id. The send is paused,
// resumed and cancelled by the app that started it, the reception is
// cancelled by the app it is addressed to, and every other app, a
// connection without an app and the wrong kind of transfer are refused with
// result 1 and change nothing. Each device also reports its interface to a
// registered app and failure to a connection without one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "LocalAppNetSupport.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"
#include "transport/facade/FileTransferEvent.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::startsWith;
using local_app_net::answer;
using local_app_net::kAnswerMs;
using vesk_test::TestNetwork;

namespace {

constexpr uint32_t kSend = zU::Common::ZU_FT_SEND;
constexpr uint32_t kReceive = zU::Common::ZU_FT_RECEIVE;
constexpr uint32_t kStart = zU::Common::ZU_FT_START;
constexpr uint32_t kProgress = zU::Common::ZU_FT_PROGRESS;
constexpr uint32_t kDone = zU::Common::ZU_FT_DONE;
constexpr uint32_t kEnd = zU::Common::ZU_FT_END;
constexpr uint32_t kError = zU::Common::ZU_FT_ERROR;
// The connections of each device: the owner (id 1: the sender on A, the
// addressed app on B), another app of the type (id 2), no app.
constexpr int kOwner = 0;
constexpr int kOtherApp = 1;
constexpr int kNoApp = 2;
const char* const kSource = "/sdcard/out.bin";
constexpr unsigned long kFileBytes = 4ul << 20;
constexpr int kEventMs = 30000;

uint32_t code(const std::string& line) { return static_cast<uint32_t>(std::stoul(field(line, "event"), nullptr, 16)); }
bool cancelled(uint32_t c) { return (c & (kEnd | kError)) != 0; }
bool ends(uint32_t c) { return cancelled(c) || (c & kDone) != 0; }

class LocalRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok()) << net_.error();
        // 8 Mbit/s from A: a few MiB take seconds, so the controls land mid-transfer.
        ASSERT_EQ(0, datagram_net::shell("ip netns exec " + net_.namespaceName(0) +
                                         " tc qdisc add dev eth0 root tbf rate 8mbit burst 16kb latency 400ms"));
        for (int i = 0; i < 2; ++i) {
            pids_[i] = net_.spawn(i, [this, i] { return local_app_net::device(ch_[i], {"owner", "other"}, 1); });
            ASSERT_TRUE(ch_[i].expectPrefix("ready", 20000)) << i << "\n" << ch_[i].all();
        }
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            ch_[i].command("quit");
            EXPECT_EQ(net_.wait(pids_[i], 30000), 0) << i;
        }
    }

    // The answer of connection `client` on device d to the transfer control
    // action for id: its result, -1 when none came.
    int ctrl(int d, int client, int action, uint32_t id) {
        std::string line;
        const std::string result =
            answer(ch_[d], "@" + std::to_string(client) + " ctrl " + std::to_string(action) + " " + std::to_string(id),
                   action, &line);
        if (result.empty()) return -1;
        EXPECT_EQ(field(line, "app"), std::to_string(client)) << line;
        EXPECT_EQ(field(line, "transfer"), std::to_string(id)) << line;
        return std::stoi(result);
    }
    // The send's events at its app on A, the reception's on B (any app).
    std::vector<std::string> sendEvents(uint32_t id) const {
        return ch_[0].lines("file id=" + std::to_string(id) + " ");
    }
    std::vector<std::string> receiveEvents(uint32_t id) const {
        std::vector<std::string> out;
        for (const std::string& l : ch_[1].lines("received ")) {
            if (field(l, "transfer") == std::to_string(id)) out.push_back(l);
        }
        return out;
    }
    // Waits until n events of the send (device 0) or of its reception
    // (device 1) have a code that satisfies match.
    bool awaitEvent(int d, uint32_t id, const std::function<bool(uint32_t)>& match, size_t n = 1) {
        return local_app_net::expectCount(
            ch_[d],
            [&](const std::string& l) {
                const bool mine = d == 0 ? startsWith(l, "file id=" + std::to_string(id) + " ")
                                         : startsWith(l, "received ") && field(l, "transfer") == std::to_string(id);
                return mine && match(code(l));
            },
            n, kEventMs);
    }
    // Reads what both devices reported within ms.
    void collect(int ms) {
        ch_[0].collect(ms);
        ch_[1].collect(50);
    }
    // Waits until neither end has reported an event of the transfer for
    // half a second (what was under way when it paused has arrived); false
    // when events kept coming for kEventMs.
    bool settle(uint32_t id) {
        size_t seen = 0;
        const long long end = datagram_net::nowMs() + kEventMs;
        for (long long quietSince = datagram_net::nowMs(); datagram_net::nowMs() < end;) {
            collect(100);
            const size_t now = sendEvents(id).size() + receiveEvents(id).size();
            if (now != seen) quietSince = datagram_net::nowMs();
            seen = now;
            if (datagram_net::nowMs() - quietSince >= 500) return true;
        }
        return false;
    }
    // The owner on A sends the file to the owner on B; the send's id (0 on failure).
    uint32_t startSend(int action) {
        std::string line;
        EXPECT_EQ(answer(ch_[0], "@0 file " + std::to_string(action) + " " + net_.address(1) + " " + kSource + " 1",
                         action, &line),
                  "0")
            << ch_[0].all();
        EXPECT_EQ(field(line, "app"), "0") << line;
        const std::string id = field(line, "transfer");
        return id.empty() ? 0 : static_cast<uint32_t>(std::stoul(id));
    }
    // Every event of the transfer at its app, with a rising progress.
    void expectEventsAtTheOwners(uint32_t id) {
        for (int d = 0; d < 2; ++d) {
            SCOPED_TRACE(d == 0 ? "send" : "reception");
            const std::vector<std::string> lines = d == 0 ? sendEvents(id) : receiveEvents(id);
            unsigned long long first = 0;
            unsigned long long last = 0;
            int progress = 0;
            for (const std::string& l : lines) {
                EXPECT_EQ(field(l, "app"), std::to_string(kOwner)) << l;
                EXPECT_EQ(code(l) & (kSend | kReceive), d == 0 ? kSend : kReceive) << l;
                if ((code(l) & kProgress) == 0) continue;
                const unsigned long long cur = std::stoull(field(l, "cur"));
                EXPECT_GE(cur, last) << l;
                if (progress++ == 0) first = cur;
                last = cur;
            }
            EXPECT_GE(progress, 2) << ch_[d].all();
            EXPECT_GT(last, first) << ch_[d].all();
            EXPECT_LT(last, kFileBytes) << ch_[d].all();
        }
    }

    void pauseResumeAndCancel(int action);

    TestNetwork net_{2};
    Channel ch_[2];
    pid_t pids_[2] = {-1, -1};
};

void LocalRequests::pauseResumeAndCancel(int action) {
    ch_[0].command(std::string("mkfile ") + kSource + " " + std::to_string(kFileBytes));
    ASSERT_TRUE(ch_[0].expectPrefix("made ok=1", kAnswerMs)) << ch_[0].all();
    // B's owner takes files, with an event per 5 % of a content.
    ch_[1].command("@0 recvopt 1 0 /sdcard/in 5");
    ASSERT_TRUE(ch_[1].expectPrefix("frame action=15", kAnswerMs)) << ch_[1].all();

    const uint32_t id = startSend(action);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(awaitEvent(0, id, [](uint32_t c) { return c == (kSend | kProgress); })) << ch_[0].all();
    // The reception's start notes its app as the owner before it is reported.
    ASSERT_TRUE(awaitEvent(1, id, [](uint32_t c) { return c == (kReceive | kStart); })) << ch_[1].all();

    // Device, connection, action: every one refused, the transfer untouched.
    struct Refusal {
        int device;
        int client;
        int action;
    };
    for (const Refusal& r : {Refusal{0, kOtherApp, VESK::ACT_PAUSE}, Refusal{0, kNoApp, VESK::ACT_PAUSE},
                             Refusal{0, kOtherApp, VESK::ACT_RESUME}, Refusal{0, kOtherApp, VESK::ACT_CANCEL_SEND},
                             Refusal{0, kNoApp, VESK::ACT_CANCEL_SEND}, Refusal{0, kOwner, VESK::ACT_CANCEL_RECEIVE},
                             Refusal{1, kOtherApp, VESK::ACT_CANCEL_RECEIVE},
                             Refusal{1, kNoApp, VESK::ACT_CANCEL_RECEIVE}, Refusal{1, kOwner, VESK::ACT_PAUSE},
                             Refusal{1, kOwner, VESK::ACT_CANCEL_SEND}}) {
        EXPECT_EQ(ctrl(r.device, r.client, r.action, id), 1)
            << "device " << r.device << " client " << r.client << " action " << r.action;
    }
    collect(200);
    for (const std::string& l : sendEvents(id)) ASSERT_FALSE(ends(code(l))) << ch_[0].all();
    for (const std::string& l : receiveEvents(id)) ASSERT_FALSE(ends(code(l))) << ch_[1].all();

    // The owner pauses: after what was under way, nothing moves on either side.
    EXPECT_EQ(ctrl(0, kOwner, VESK::ACT_PAUSE, id), 0);
    ASSERT_TRUE(settle(id)) << ch_[0].all() << ch_[1].all();
    const size_t sent = sendEvents(id).size();
    const size_t received = receiveEvents(id).size();
    collect(1500);
    EXPECT_EQ(sendEvents(id).size(), sent) << ch_[0].all();
    EXPECT_EQ(receiveEvents(id).size(), received) << ch_[1].all();
    // Resumed, it moves on at both ends.
    EXPECT_EQ(ctrl(0, kOwner, VESK::ACT_RESUME, id), 0);
    EXPECT_TRUE(ch_[0].expect([&](const std::string&) { return sendEvents(id).size() > sent; }, kEventMs))
        << ch_[0].all();
    EXPECT_TRUE(ch_[1].expect([&](const std::string&) { return receiveEvents(id).size() > received; }, kEventMs))
        << ch_[1].all();

    // The addressed app cancels the reception: both ends end without
    // success, and neither side serves the id any more.
    EXPECT_EQ(ctrl(1, kOwner, VESK::ACT_CANCEL_RECEIVE, id), 0);
    ASSERT_TRUE(awaitEvent(1, id, cancelled)) << ch_[1].all();
    ASSERT_TRUE(awaitEvent(0, id, cancelled)) << ch_[0].all();
    EXPECT_EQ(ctrl(0, kOwner, VESK::ACT_CANCEL_SEND, id), 1);
    EXPECT_EQ(ctrl(1, kOwner, VESK::ACT_CANCEL_RECEIVE, id), 1);
    expectEventsAtTheOwners(id);

    // A second send, cancelled by its owner: both ends end without success.
    const uint32_t second = startSend(action);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, id);
    ASSERT_TRUE(awaitEvent(0, second, [](uint32_t c) { return c == (kSend | kProgress); }, 2)) << ch_[0].all();
    ASSERT_TRUE(awaitEvent(1, second, [](uint32_t c) { return c == (kReceive | kProgress); }, 2)) << ch_[1].all();
    EXPECT_EQ(ctrl(0, kOwner, VESK::ACT_CANCEL_SEND, second), 0);
    EXPECT_TRUE(awaitEvent(0, second, cancelled)) << ch_[0].all();
    EXPECT_TRUE(awaitEvent(1, second, cancelled)) << ch_[1].all();
    expectEventsAtTheOwners(second);
}

TEST_F(LocalRequests, OnlyTheSendingAppPausesResumesAndCancelsItsSendAndOnlyTheAddressedAppCancelsItsReception) {
    pauseResumeAndCancel(VESK::ACT_SEND_FILE);
}

TEST_F(LocalRequests, TheSameHoldsForASendOverUdp) { pauseResumeAndCancel(VESK::ACT_SEND_FILE_UDP); }

TEST_F(LocalRequests, EachDeviceReportsItsInterfaceToARegisteredAppAndFailureToAConnectionWithoutOne) {
    for (int d = 0; d < 2; ++d) {
        SCOPED_TRACE("device " + std::to_string(d));
        std::string listed;
        EXPECT_EQ(answer(ch_[d], "@" + std::to_string(kOtherApp) + " device", VESK::ACT_GET_LOCAL_NETWORK_DEVICE,
                         &listed),
                  "0")
            << listed;
        EXPECT_EQ(field(listed, "count"), "1") << listed;
        EXPECT_EQ(field(listed, "name"), "set") << listed;
        EXPECT_EQ(field(listed, "if"), net_.address(d) + "/" + TestNetwork::broadcastAddress() + "/" +
                                           local_app_net::macText(net_, d));
        std::string refused;
        EXPECT_EQ(answer(ch_[d], "@" + std::to_string(kNoApp) + " device", VESK::ACT_GET_LOCAL_NETWORK_DEVICE,
                         &refused),
                  "1")
            << refused;
        EXPECT_EQ(field(refused, "count"), "0") << refused;
        EXPECT_EQ(field(refused, "name"), "empty") << refused;
    }
}

}  // namespace
