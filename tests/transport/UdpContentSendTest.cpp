// The UDP content sender against a scripted receiver on loopback: an
// acknowledgement that the receiver makes up must not open the send window,
// or the sender reads the whole file into its resend store and sends it at
// once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <string>

#include "common/Aggregate.h"
#include "common/Content.h"
#include "support/TestFiles.h"
#include "transport/FakeDatagramPeer.h"
#include "transport/base/NetworkInfo.h"
#include "transport/datagram/NetworkBroadcast.h"

using namespace datagram_test;

namespace {

constexpr uint16_t kType = 7;
// The sender's service listens here; its datagrams go to port 20012, where
// the scripted receiver is.
constexpr int kServicePort = 20112;

std::string contentAck(uint32_t task, int32_t order) {
    return header("zUCak", 8, 0x21, 3, kType) + be32(task) + be32(static_cast<uint32_t>(order));
}

// Task id and order of a "zUCon" datagram (little-endian after the header).
uint32_t le32At(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

TEST(UdpContentSend, AMadeUpNegativeAcknowledgementLeavesTheWindowClosed) {
    for (int32_t madeUp : {INT32_MIN, INT32_MIN + 5, -1000000}) {
        SCOPED_TRACE(madeUp);
        mkdir("/sdcard/out", 0777);
        const std::string path = "/sdcard/out/window.bin";
        vesk_test::writeFile(path, std::string(4u << 20, 'w'));
        std::atomic<int> dataPackets{0};
        std::atomic<bool> answered{false};
        const sockaddr_in service = address("127.0.0.1", kServicePort);
        // Acknowledges the first packet, then sends the made-up order and
        // nothing more.
        FakePeer receiver("127.0.0.2", [&](FakePeer& peer, const FakePeer::Got& got, int) {
            if (got.bytes.size() < 20 || got.bytes.compare(0, 5, "zUCon") != 0) return;
            const uint32_t task = le32At(got.bytes, 11);
            const int32_t order = static_cast<int32_t>(le32At(got.bytes, 15));
            if (order == 0 && !answered.exchange(true)) {
                peer.reply(contentAck(task, 0), service);
                usleep(20 * 1000);
                peer.reply(contentAck(task, madeUp), service);
            } else if (order > 0) {
                ++dataPackets;
            }
        });
        ASSERT_TRUE(receiver.bound());
        zU::Common::NetworkBroadcast sender;
        ASSERT_EQ(1, sender.Start(kServicePort));
        VESK::Common::APPInfo app;
        app.localAppID = 1;
        app.remoteAppID = 2;
        app.interactionType = kType;
        zU::Common::NetworkInfo target("default", "127.0.0.2", &app);
        target.broadcastAddr = "127.0.0.2";
        VESK::Common::Aggregate contents;
        contents.attach(new VESK::Common::Content(path, VESK::Common::ZU_FILETYPE));
        const unsigned long id = sender.sendContents(&contents, &target, kType, 1);
        contents.clearAllObject();
        ASSERT_NE(0u, id);
        ASSERT_TRUE(waitUntil([&] { return answered.load(); }, 10000));
        // Without further acknowledgements only the window's few packets,
        // their probes and resends may go; the file has about 2900.
        usleep(2000 * 1000);
        EXPECT_LE(dataPackets.load(), 64);
        EXPECT_EQ(1, sender.cancelSendContent(id));
        sender.Stop();
    }
}
