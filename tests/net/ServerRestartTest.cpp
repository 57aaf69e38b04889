// A server stops and starts again among three simulated devices, each
// running the whole server with one local app of one type, every request
// through the local protocol: the apps find each other, the stopping
// server's byebyes remove its app from the other devices, and once it runs
// again in the same process its app registers with id 1 again, the three
// find each other again, and data messages pass both ways between the
// restarted device and another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "LocalAppNetSupport.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::startsWith;
using local_app_net::expectCount;
using local_app_net::kAnswerMs;
using vesk_test::TestNetwork;

namespace {

constexpr int kDevices = 3;
constexpr int kRestarting = 2;
constexpr int kFoundMs = 15000;
// Byebyes remove at once; the liveness check would take minutes.
constexpr int kByebyeMs = 5000;

std::string appName(int device) { return "chat" + std::to_string(device); }

class ServerRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok()) << net_.error();
        for (int d = 0; d < kDevices; ++d) {
            pids_[d] = net_.spawn(d, [this, d] { return local_app_net::device(ch_[d], {appName(d)}); });
            ASSERT_TRUE(ch_[d].expectPrefix("ready", kAnswerMs)) << ch_[d].all();
            EXPECT_EQ(ch_[d].lines("registered id=1 app=0").size(), 1u) << ch_[d].all();
        }
    }
    void TearDown() override {
        for (int d = 0; d < kDevices; ++d) ch_[d].command("quit");
        for (int d = 0; d < kDevices; ++d) {
            if (pids_[d] > 0) {
                EXPECT_EQ(net_.wait(pids_[d], 30000), 0) << d;
            }
        }
    }

    // Whether a line of device d tells its app that the app of device peer
    // (id 1) was added or removed.
    std::function<bool(const std::string&)> about(const char* kind, int peer) const {
        const std::string prefix = std::string("event kind=") + kind + " ";
        const std::string ip = net_.address(peer);
        return [=](const std::string& l) {
            return startsWith(l, prefix) && field(l, "ip") == ip && field(l, "id") == "1" && field(l, "app") == "0";
        };
    }
    size_t count(int d, const char* kind, int peer) const {
        size_t n = 0;
        for (const std::string& l : ch_[d].lines("event ")) n += about(kind, peer)(l) ? 1 : 0;
        return n;
    }
    // Waits until device d's app has heard of the app of device peer n times.
    void expectHeard(int d, const char* kind, int peer, size_t n, int timeoutMs) {
        std::string line;
        ASSERT_TRUE(expectCount(ch_[d], about(kind, peer), n, timeoutMs, &line))
            << "device " << d << " " << kind << " " << peer << " x" << n << "\n"
            << ch_[d].all();
        EXPECT_EQ(field(line, "name"), appName(peer)) << line;
        EXPECT_EQ(field(line, "mac"), local_app_net::macText(net_, peer)) << line;
        EXPECT_EQ(field(line, "local"), "0") << line;
    }
    // How often each app has heard of the addition of each app.
    using Additions = std::vector<std::vector<size_t>>;
    Additions additions() const {
        Additions heard(kDevices, std::vector<size_t>(kDevices, 0));
        for (int d = 0; d < kDevices; ++d) {
            for (int peer = 0; peer < kDevices; ++peer) heard[d][peer] = count(d, "added", peer);
        }
        return heard;
    }
    // Every app hears one more addition of each app of the other devices
    // than it had heard `before` (with `device`, only that device's app and
    // the apps about it).
    void expectFound(const Additions& before, int device = -1) {
        for (int d = 0; d < kDevices; ++d) {
            for (int peer = 0; peer < kDevices; ++peer) {
                if (peer != d && (device < 0 || d == device || peer == device)) {
                    expectHeard(d, "added", peer, before[d][peer] + 1, kFoundMs);
                }
            }
        }
    }
    // A data message from device d's app to device peer's app, which gets it.
    void expectMessage(int d, int peer, int len) {
        EXPECT_EQ(local_app_net::answer(ch_[d], "tcp " + net_.address(peer) + " 1 1 " + std::to_string(len) + " 40000",
                                        VESK::ACT_SEND_DATA),
                  "0")
            << ch_[d].all();
        std::string line;
        EXPECT_TRUE(ch_[peer].expect(
            [&](const std::string& l) { return startsWith(l, "data ") && field(l, "len") == std::to_string(len); },
            kAnswerMs, &line))
            << ch_[peer].all();
        EXPECT_EQ(field(line, "kind"), "1000") << line;
        EXPECT_EQ(field(line, "bytes"), datagram_net::digest(local_app_net::payload(len))) << line;
        EXPECT_EQ(field(line, "ip"), net_.address(d)) << line;
        EXPECT_EQ(field(line, "id"), "1") << line;
        EXPECT_EQ(field(line, "app"), "0") << line;
    }

    TestNetwork net_{kDevices};
    Channel ch_[kDevices];
    pid_t pids_[kDevices] = {-1, -1, -1};
};

TEST_F(ServerRestartTest, AStoppedServerIsRemovedEverywhereAndFoundAgainWhenItStartsAgain) {
    expectFound(Additions(kDevices, std::vector<size_t>(kDevices, 0)));

    // C stops with its app connected: its app hears that every peer is
    // gone, and its byebyes remove its app from the other devices at once.
    ch_[kRestarting].command("stop");
    std::string line;
    ASSERT_TRUE(ch_[kRestarting].expectPrefix("stopped ", kAnswerMs, &line)) << ch_[kRestarting].all();
    EXPECT_EQ(field(line, "ok"), "1") << line;
    for (int peer = 0; peer < kDevices; ++peer) {
        if (peer != kRestarting) {
            EXPECT_EQ(count(kRestarting, "removed", peer), 1u) << ch_[kRestarting].all();
        }
    }
    for (int d = 0; d < kDevices; ++d) {
        if (d != kRestarting) expectHeard(d, "removed", kRestarting, 1, kByebyeMs);
    }

    // C starts again in the same process: its ports are free and its app
    // registers with id 1 again.
    const Additions beforeRestart = additions();
    ch_[kRestarting].command("start");
    ASSERT_TRUE(expectCount(ch_[kRestarting], [](const std::string& l) { return startsWith(l, "ready"); }, 2,
                            kAnswerMs))
        << ch_[kRestarting].all();
    EXPECT_EQ(ch_[kRestarting].lines("registered id=1 app=0").size(), 2u) << ch_[kRestarting].all();
    // At once, while discovery is still under way: a message from A (which
    // may still hold its connection to C's former server) reaches C's app.
    for (int d : {kRestarting, 0}) {
        ch_[d].command("recvopt 0 1");
        ASSERT_TRUE(ch_[d].expectPrefix("frame action=15", kAnswerMs)) << ch_[d].all();
    }
    expectMessage(0, kRestarting, 21);
    // The three find each other again, and C's app answers A's.
    expectFound(beforeRestart, kRestarting);
    expectMessage(kRestarting, 0, 22);

    // Nothing else left anybody's list.
    for (int d = 0; d < kDevices; ++d) {
        for (int peer = 0; peer < kDevices; ++peer) {
            if (peer != d && peer != kRestarting && d != kRestarting) {
                EXPECT_EQ(count(d, "removed", peer), 0u) << ch_[d].all();
            }
        }
    }
}

}  // namespace
