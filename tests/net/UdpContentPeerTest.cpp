// The UDP content receiver against a foreign sender (udp_content_peer.py)
// on its own simulated device: cumulative and duplicate acknowledgements of
// packets that arrive out of order, the negative acknowledgement of an idle
// reception, the doubled final acknowledgement and the cancel answer for an
// unknown task; the file holds the packets in order.
#include <gtest/gtest.h>

#include "net/UdpContentNetSupport.h"
#include "support/TestNetwork.h"

using namespace udp_content_net;
using datagram_net::field;
using vesk_test::TestNetwork;

TEST(UdpContentPeer, OutOfOrderPacketsAreAcknowledgedCumulativelyAndWrittenInOrder) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    Channel atReceiver;
    const pid_t receiver = net.spawn(1, [&] { return receiverDevice(atReceiver); });
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(atReceiver.expectPrefix("ready", 15000)) << atReceiver.all();
    const pid_t peer = net.spawnProgram(0, {"python3", VESK_UDP_CONTENT_PEER, "reorder", net.address(1)});
    ASSERT_GT(peer, 0);
    EXPECT_EQ(0, net.wait(peer, 60000));
    std::string expected;
    for (int i = 1; i <= 4; ++i) {
        for (int k = 0; k < 100; ++k) expected += static_cast<char>((i * 31 + k) & 0xFF);
    }
    atReceiver.command("files");
    ASSERT_TRUE(atReceiver.expectPrefix("files end", 10000));
    const auto files = atReceiver.lines("file name=");
    ASSERT_EQ(1u, files.size()) << atReceiver.all();
    EXPECT_EQ("p.bin", field(files[0], "name"));
    EXPECT_EQ(datagram_net::digest(expected), field(files[0], "data"));
    atReceiver.command("ends");
    std::string ends;
    ASSERT_TRUE(atReceiver.expectPrefix("ends", 10000, &ends));
    EXPECT_EQ("1", field(ends, "complete")) << atReceiver.all();
    atReceiver.command("quit");
    EXPECT_EQ(0, net.wait(receiver, 20000));
}
