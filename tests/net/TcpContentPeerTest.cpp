// The TCP content transfer against a foreign peer (tcp_content_peer.py) on
// its own simulated device: a receiver that offers 4096-byte packets gets
// no longer packet after its first acknowledgement, a late acknowledgement
// in pieces is waited for and read whole, and hostile names and
// lengths from a foreign sender are refused without a file outside the
// receive directory.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/ChildCheck.h"
#include "net/ContentNetSupport.h"
#include "support/TestNetwork.h"

using namespace vesk_test;

namespace {
const char* const kPeer = VESK_TCP_CONTENT_PEER;

// Entries of dir other than "." and "..".
int entries(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
    return n;
}

// Device 0 sends bytes as a file to the foreign peer started on device 1
// with mode and its argument, until the sender's records are done; the
// sender and the peer must both end with 0.
void sendToPeer(const std::string& mode, const std::string& argument, const std::string& bytes,
                const std::function<bool(const std::vector<TransferEvent>&)>& done) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string peerIp = net.address(1);
    pid_t peer = net.spawnProgram(1, {"python3", kPeer, mode, "20013", argument});
    ASSERT_GT(peer, 0);
    int rc = net.runOn(
        0,
        [&] {
            ContentDevice device(false);
            CHECK(waitForTcpListener(peerIp), 10);
            CHECK(writeBytes("/sdcard/p.bin", bytes), 11);
            CHECK(device.sendPath(peerIp, "/sdcard/p.bin") != 0, 12);
            CHECK(device.sentEvents.waitUntil([&](TransferEvents& e) { return done(e.all()); }, 30000), 13);
            return 0;
        },
        60000);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, net.wait(peer, 30000));
}
}  // namespace

// Sends a file of size pattern bytes to the foreign peer in mode; the
// sender must report it sent whole.
void sendWholeFileToPeer(const std::string& mode, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    sendToPeer(mode, std::to_string(size), bytes, [&](const std::vector<TransferEvent>& all) {
        for (const TransferEvent& x : all)
            if (x.packetType == zU::Common::FileTransferMessage::ZU_FTMSG_PROGRESS && x.current == size &&
                x.total == size)
                return true;
        return false;
    });
}

TEST(TcpContentPeer, APacketSizeOf4096OfferedByTheReceiverBoundsEveryLaterPacket) {
    sendWholeFileToPeer("receiver-4096", 100000);
}

// The sender's wait for an acknowledgement is made of one-second reads: one
// that comes later than that, and in pieces, is still taken whole, and no
// packet goes twice.
TEST(TcpContentPeer, AnAcknowledgementLaterThanOneReadStepAndInPiecesIsTakenWhole) {
    sendWholeFileToPeer("receiver-slow", 30000);
}

TEST(TcpContentPeer, HostileNamesAndLengthsFromAForeignSenderAreRefused) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    pid_t receiver = net.spawn(1, [&] {
        ContentDevice device(true);
        CHECK(device.listening, 10);
        CHECK(device.receivedEvents.waitFor(zU::Common::FileTransferMessage::ZU_FTMSG_COMPLETE, 1, 30000), 11);
        CHECK(readFile("/sdcard/in/good.txt") == "hello", 12);
        // /sdcard holds the receive directory and nothing beside it.
        CHECK(entries("/sdcard") == 1 || (entries("/sdcard") == 2 && fileExists("/sdcard/VESK")), 13);
        CHECK(entries("/sdcard/in") == 1, 14);
        return 0;
    });
    ASSERT_GT(receiver, 0);
    pid_t peer = net.spawnProgram(0, {"python3", kPeer, "sender-hostile", net.address(1), "20013"});
    ASSERT_GT(peer, 0);
    EXPECT_EQ(0, net.wait(peer, 30000));
    EXPECT_EQ(0, net.wait(receiver, 30000));
}

TEST(TcpContentPeer, AReceiversCancelNumberThatDoesNotFitBesideTheProgressBitIsReportedAsAProtocolError) {
    // The sender's end record carries the receiver's number beside the
    // progress bit; a number outside 0 to 0x3FFF would lose that bit (and
    // with it the end of the request) or the error bit of its event.
    const struct {
        int value;
        uint32_t packetType;
    } cases[] = {{3, 0x4003}, {-1, 0x4007}, {0x10000, 0x4007}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sendToPeer("receiver-cancel", std::to_string(c.value), std::string(20000, 'c'),
                   [&](const std::vector<TransferEvent>& all) {
                       for (const TransferEvent& x : all)
                           if (x.total == 0 && x.current == ~0ULL) return x.packetType == c.packetType;
                       return false;
                   });
    }
}
