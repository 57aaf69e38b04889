// The TCP messaging against a foreign peer (tests/net/tcp_peer.py) on its
// own simulated device, which checks the exact bytes on the wire: the layout
// of messages and of the "zUEco" confirmation, the version byte 1 of an
// unconfirmed message, a peer that never confirms, and broken input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "net/TcpNetSupport.h"
#include "support/TestNetwork.h"

using vesk_test::TcpDevice;
using vesk_test::TestNetwork;

namespace {

const char* const kPeer = VESK_TCP_PEER;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(TcpPeer, SenderWritesTheBytesAForeignPeerExpects) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string peerIp = net.address(1);
    pid_t peer = net.spawnProgram(1, {"python3", kPeer, "receiver-bytes", "20013"});
    ASSERT_GT(peer, 0);
    int rc = net.runOn(0, [&] {
        TcpDevice device(false, 0);
        if (!vesk_test::waitForTcpListener(peerIp)) return 10;
        // Confirmed; unconfirmed (version byte 1, no wait); confirmed again on
        // the same connection, whose confirmation is the one read.
        if (device.send(peerIp, "confirmed", true) != 1) return 11;
        if (device.send(peerIp, "unconfirmed", false) != 1) return 12;
        if (device.send(peerIp, "after", true) != 1) return 13;
        return device.table.size() == 1 ? 0 : 14;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, net.wait(peer, 20000));
}

TEST(TcpPeer, PeerThatNeverConfirmsFailsASynchronousSendAfterTwoWaitsAndSeesTheMessageTwice) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string peerIp = net.address(1);
    pid_t peer = net.spawnProgram(1, {"python3", kPeer, "receiver-silent", "20013"});
    ASSERT_GT(peer, 0);
    int rc = net.runOn(
        0,
        [&] {
            TcpDevice device(false, 0);
            if (!vesk_test::waitForTcpListener(peerIp)) return 10;
            const long long start = nowMs();
            if (device.send(peerIp, "never confirmed", true) != 0) return 11;
            const long long took = nowMs() - start;
            // Two waits of more than 4 whole seconds each.
            if (took < 8000 || took > 14000) {
                fprintf(stderr, "the failed send took %lld ms\n", took);
                return 12;
            }
            return device.table.size() == 0 ? 0 : 13;
        },
        40000);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, net.wait(peer, 40000));
}

TEST(TcpPeer, ReceiverAnswersAForeignSenderExactlyAndRefusesBrokenInput) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string senderIp = net.address(0);
    pid_t receiver = net.spawn(1, [&] {
        TcpDevice device(true);
        if (!device.listening) return 10;
        const bool ended = device.waitUntil(
            [](const std::vector<vesk_test::TcpDelivery>& d) { return !d.empty() && d.back().payload == "END"; },
            30000);
        if (!ended) return 11;
        // The refused and broken messages were never delivered, the check is
        // confirmed but not delivered, and every delivery names the sender.
        const std::vector<std::string> expected = {"exact", "no answer", "version two", "END"};
        std::vector<vesk_test::TcpDelivery> got = device.deliveries();
        if (got.size() != expected.size()) return 12;
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].payload != expected[i]) return 13;
            if (got[i].kind != zU::Common::ZU_PACKET_UNICAST) return 14;
            if (vesk_test::addressText(got[i].from) != senderIp) return 15;
        }
        return 0;
    });
    ASSERT_GT(receiver, 0);
    pid_t peer = net.spawnProgram(0, {"python3", kPeer, "sender-hostile", net.address(1), "20013"});
    ASSERT_GT(peer, 0);
    EXPECT_EQ(0, net.wait(peer, 60000));
    EXPECT_EQ(0, net.wait(receiver, 60000));
}
