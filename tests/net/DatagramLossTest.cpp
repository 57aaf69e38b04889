// Acknowledged datagrams over a lossy link between two simulated devices:
// nftables rules in the device namespaces drop the first copy of a datagram
// and the first acknowledgement (retransmission recovers both, the repeat is
// acknowledged but delivered once), or every acknowledgement (ten attempts,
// then the time-out outcome); and a datagram to a second address of the
// peer, acknowledged from that address. The random back-off is seeded so its
// pauses are known.
#include <gtest/gtest.h>

#include "DatagramNetSupport.h"
#include "support/TestNetwork.h"
#include "transport/base/SharedRandom.h"

using namespace datagram_net;
using namespace zU::Common;
using vesk_test::TestNetwork;

namespace {

// With this seed the back-off after failures 1..10 is 1, 1, 4, 4, 1, 2, 31,
// 2, 4 and 10 steps of 50 ticks: 3000 ticks (about 2.9 s) in all.
constexpr long kSeed = 1084006;

int receiverDevice(Channel& ch) {
    ReportingBroadcast service(ch);
    service.reportTypes({7});
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 10;
    ch.report("ready");
    if (ch.awaitCommand(90000) != "quit") return 11;
    return 0;
}

// Sends `count` acknowledged datagrams to peer, one after the other's
// outcome, and reports each outcome with the time it took.
int senderDevice(Channel& ch, const std::string& peer, int count) {
    seedSharedRandom(kSeed);
    ReportingBroadcast service(ch);
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 20;
    Target target(peer);
    ReportingBroadcast::Label labels[4];
    for (int i = 0; i < count; ++i) {
        labels[i] = ReportingBroadcast::Label{&service, i};
        std::string data = "datagram " + std::to_string(i);
        const long long start = nowMs();
        ch.report("sending label=%d at=%lld", i, start);
        if (service.unicastUDP(&data[0], static_cast<int>(data.size()), &target.info, 7,
                               &ReportingBroadcast::onOutcome, &labels[i]) != 1) {
            return 21;
        }
        while (service.outcomes() <= i && nowMs() - start < 60000) usleep(10000);
    }
    ch.report("done");
    if (ch.awaitCommand(90000) != "quit") return 22;
    return 0;
}

struct LossyPair {
    LossyPair() : net(2) {}
    bool setUp() {
        return net.ok() && nftSetUp(net.namespaceName(0)) && nftSetUp(net.namespaceName(1)) &&
               nftRule(net.namespaceName(1), "in", "udp dport 20012 counter comment \"arrived\"");
    }
    void run(int count, const std::string& peer = "") {
        receiver = net.spawn(1, [this] { return receiverDevice(atReceiver); });
        ASSERT_GT(receiver, 0);
        ASSERT_TRUE(atReceiver.expectPrefix("ready", 15000)) << atReceiver.all();
        const std::string to = peer.empty() ? net.address(1) : peer;
        sender = net.spawn(0, [this, count, to] { return senderDevice(atSender, to, count); });
        ASSERT_GT(sender, 0);
    }
    void finish() {
        atSender.command("quit");
        atReceiver.command("quit");
        EXPECT_EQ(0, net.wait(sender, 15000));
        EXPECT_EQ(0, net.wait(receiver, 15000));
    }
    TestNetwork net;
    Channel atSender;
    Channel atReceiver;
    pid_t sender = -1;
    pid_t receiver = -1;
};

}  // namespace

TEST(DatagramLoss, RetransmissionRecoversALostDatagramAndALostAcknowledgement) {
    LossyPair pair;
    ASSERT_TRUE(pair.setUp()) << pair.net.error();
    // The first copy that reaches the receiver, and the first acknowledgement
    // that reaches the sender, are dropped.
    ASSERT_TRUE(nftRule(pair.net.namespaceName(1), "in", "udp dport 20012 numgen inc mod 1000000 0 drop"));
    ASSERT_TRUE(nftRule(pair.net.namespaceName(0), "in", "udp sport 20012 numgen inc mod 1000000 0 drop"));
    pair.run(2);
    ASSERT_TRUE(pair.atSender.expectPrefix("done", 30000)) << pair.atSender.all();

    const auto outcomes = pair.atSender.lines("outcome");
    ASSERT_EQ(2u, outcomes.size()) << pair.atSender.all();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(std::to_string(i), field(outcomes[i], "label"));
        EXPECT_EQ(std::to_string(i), field(outcomes[i], "id"));
        EXPECT_EQ("30001000", field(outcomes[i], "code"));
    }
    // Datagram 0 went three times (lost, then its acknowledgement lost, then
    // acknowledged); datagram 1 once.
    EXPECT_EQ(4, nftCounter(pair.net.namespaceName(1), "arrived"));
    pair.atReceiver.collect(300);
    const auto got = pair.atReceiver.lines("got");
    ASSERT_EQ(2u, got.size()) << "the repeat is acknowledged, not delivered again\n" << pair.atReceiver.all();
    EXPECT_EQ(digest("datagram 0"), field(got[0], "data"));
    EXPECT_EQ(digest("datagram 1"), field(got[1], "data"));
    pair.finish();
}

TEST(DatagramLoss, TenAttemptsWithoutAcknowledgementEndInTheTimeOutOutcome) {
    LossyPair pair;
    ASSERT_TRUE(pair.setUp()) << pair.net.error();
    ASSERT_TRUE(nftRule(pair.net.namespaceName(0), "in", "udp sport 20012 drop"));
    pair.run(1);
    ASSERT_TRUE(pair.atSender.expectPrefix("done", 40000)) << pair.atSender.all();

    std::string sending;
    std::string outcome;
    ASSERT_TRUE(pair.atSender.expectPrefix("sending", 0, &sending));
    ASSERT_TRUE(pair.atSender.expectPrefix("outcome", 0, &outcome));
    EXPECT_EQ("30010000", field(outcome, "code"));
    EXPECT_EQ("0", field(outcome, "id"));
    EXPECT_EQ(pair.net.address(1), field(outcome, "ip"));
    EXPECT_EQ(10, nftCounter(pair.net.namespaceName(1), "arrived"));
    // Ten 1 s waits and the seeded back-off of about 2.9 s.
    const long long took = std::stoll(field(outcome, "at")) - std::stoll(field(sending, "at"));
    EXPECT_GE(took, 12500);
    EXPECT_LT(took, 17000);
    pair.atReceiver.collect(300);
    EXPECT_EQ(1u, pair.atReceiver.lines("got").size()) << pair.atReceiver.all();
    pair.finish();
}

TEST(DatagramLoss, DatagramToASecondAddressOfThePeerIsAcknowledgedFromIt) {
    LossyPair pair;
    ASSERT_TRUE(pair.setUp()) << pair.net.error();
    const std::string second = "10.231.7.202";
    ASSERT_EQ(0, shell("ip -n " + pair.net.namespaceName(1) + " addr add " + second + "/24 dev eth0"));
    pair.run(1, second);
    ASSERT_TRUE(pair.atSender.expectPrefix("done", 40000)) << pair.atSender.all();
    std::string sending;
    std::string outcome;
    ASSERT_TRUE(pair.atSender.expectPrefix("sending", 0, &sending));
    ASSERT_TRUE(pair.atSender.expectPrefix("outcome", 0, &outcome));
    EXPECT_EQ("30001000", field(outcome, "code")) << pair.atSender.all();
    EXPECT_EQ(second, field(outcome, "ip"));
    EXPECT_EQ(1, nftCounter(pair.net.namespaceName(1), "arrived")) << "acknowledged at the first attempt";
    pair.atReceiver.collect(300);
    EXPECT_EQ(1u, pair.atReceiver.lines("got").size()) << pair.atReceiver.all();
    pair.finish();
}
