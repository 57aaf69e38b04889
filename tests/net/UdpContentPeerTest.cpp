// The UDP content receiver against a foreign sender (udp_content_peer.py)
// on its own simulated device: cumulative and duplicate acknowledgements of
// packets that arrive out of order, the negative acknowledgement of an idle
// reception, the doubled final acknowledgement and the cancel answer for an
// unknown task; the file holds the packets in order. A sender that falls
// silent gets "zUNak" while the reception waits, then its cancel
// acknowledgement; the part received stays on disk. A receive directory
// that fills up cancels the reception at once, and nothing beyond what was
// written is acknowledged. The files of a directory send arrive in their
// subdirectories, and a name that would leave the receive directory, or
// lie below a file, is refused at once.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include "net/UdpContentNetSupport.h"
#include "support/TestNetwork.h"

using namespace udp_content_net;
using datagram_net::field;
using vesk_test::TestNetwork;

namespace {

// The receiving device and the peer program in one of its modes on the other.
struct PeerRun {
    // nakIdle and receiveTimeOut as receiverDevice takes them; inboxBytes,
    // when not 0, the size of a file system of its own for the receive
    // directory.
    void run(const char* mode, long nakIdle = 0, long receiveTimeOut = 0, int inboxBytes = 0) {
        ASSERT_TRUE(net.ok()) << net.error();
        receiver = net.spawn(1, [&] {
            if (slowFinalAcks) zU::Common::NetworkBroadcast::setFinalAcksHookForTest(&pauseAfterFinalAcks);
            if (inboxBytes > 0) {
                mkdir(kInbox, 0777);
                const std::string size = "size=" + std::to_string(inboxBytes);
                if (mount("vesk-inbox", kInbox, "tmpfs", 0, size.c_str()) != 0) return 30;
            }
            return receiverDevice(atReceiver, true, nakIdle, receiveTimeOut);
        });
        ASSERT_GT(receiver, 0);
        ASSERT_TRUE(atReceiver.expectPrefix("ready", 15000)) << atReceiver.all();
        const pid_t peer = net.spawnProgram(0, {"python3", VESK_UDP_CONTENT_PEER, mode, net.address(1)});
        ASSERT_GT(peer, 0);
        EXPECT_EQ(0, net.wait(peer, 60000));
    }
    // Holds each reception's thread a while right after its final
    // acknowledgements left: the peer's next first packet then comes while
    // the completed reception is still in the table.
    bool slowFinalAcks = false;
    static void pauseAfterFinalAcks() { usleep(300 * 1000); }
    // The one file received: its size and digest checked against the
    // peer's 100-byte chunks 1 to count.
    static std::string chunks(int from, int to) {
        std::string out;
        for (int i = from; i <= to; ++i) {
            for (int k = 0; k < 100; ++k) out += static_cast<char>((i * 31 + k) & 0xFF);
        }
        return out;
    }
    void expectFile(int count) {
        const std::string expected = chunks(1, count);
        atReceiver.command("files");
        ASSERT_TRUE(atReceiver.expectPrefix("files end", 10000));
        const auto files = atReceiver.lines("file name=");
        ASSERT_EQ(1u, files.size()) << atReceiver.all();
        EXPECT_EQ("p.bin", field(files[0], "name"));
        EXPECT_EQ(std::to_string(expected.size()), field(files[0], "size"));
        EXPECT_EQ(datagram_net::digest(expected), field(files[0], "data"));
    }
    // The receiver's ends once its reception is gone (asked again until
    // then, for at most about 10 s).
    std::string endsWhenDone() {
        std::string ends;
        for (size_t asked = 1; asked <= 100; ++asked) {
            atReceiver.command("ends");
            if (!atReceiver.expect([&](const std::string&) { return atReceiver.lines("ends").size() >= asked; },
                                   10000)) {
                break;
            }
            ends = atReceiver.lines("ends").back();
            if (field(ends, "tasks") == "0") break;
            usleep(100 * 1000);
        }
        return ends;
    }
    // The receiver's files once none is left (asked again until then, for
    // at most about 10 s).
    std::vector<std::string> filesWhenGone() {
        std::vector<std::string> files;
        for (size_t asked = 1; asked <= 100; ++asked) {
            atReceiver.command("files");
            if (!atReceiver.expect(
                    [&](const std::string&) { return atReceiver.lines("files end").size() >= asked; }, 10000)) {
                break;
            }
            const auto all = atReceiver.lines("file");
            // The lines of this answer: after the previous "files end".
            files.clear();
            size_t ends = 0;
            for (const std::string& l : all) {
                if (l == "files end") {
                    if (++ends == asked) break;
                    files.clear();
                } else {
                    files.push_back(l);
                }
            }
            if (files.empty()) break;
            usleep(100 * 1000);
        }
        return files;
    }
    ~PeerRun() {
        if (receiver <= 0) return;
        atReceiver.command("quit");
        EXPECT_EQ(0, net.wait(receiver, 20000));
    }

    TestNetwork net{2};
    Channel atReceiver;
    pid_t receiver = -1;
};

}  // namespace

TEST(UdpContentPeer, OutOfOrderPacketsAreAcknowledgedCumulativelyAndWrittenInOrder) {
    PeerRun r;
    r.run("reorder");
    r.expectFile(4);
    r.atReceiver.command("ends");
    std::string ends;
    ASSERT_TRUE(r.atReceiver.expectPrefix("ends", 10000, &ends));
    EXPECT_EQ("1", field(ends, "complete")) << r.atReceiver.all();
}

TEST(UdpContentPeer, ASilentSenderIsGivenUpAndThePartReceivedStays) {
    PeerRun r;
    // The silences shortened from 4999 and 240000 ticks to 300 and 1500.
    r.run("silent", 300, 1500);
    Channel& atReceiver = r.atReceiver;
    // The reception ends (its thread removes it) right after its answer.
    const std::string ends = r.endsWhenDone();
    EXPECT_EQ("0", field(ends, "tasks")) << atReceiver.all();
    EXPECT_EQ("0", field(ends, "complete"));
    EXPECT_EQ("1", field(ends, "cancelled")) << "one end without success: " << atReceiver.all();
    r.expectFile(2);
}

TEST(UdpContentPeer, AFullReceiveDirectoryCancelsAtOnceAndNothingUnwrittenIsAcknowledged) {
    PeerRun r;
    r.run("fill", 0, 0, 64 * 1024);
    const std::string ends = r.endsWhenDone();
    EXPECT_EQ("0", field(ends, "tasks")) << r.atReceiver.all();
    EXPECT_EQ("1", field(ends, "cancelled")) << r.atReceiver.all();
    EXPECT_TRUE(r.filesWhenGone().empty()) << "a cancelled reception leaves no file: " << r.atReceiver.all();
}

TEST(UdpContentPeer, FilesOfADirectoryArriveInTheirSubdirectoriesAndNoNameLeavesTheReceiveDirectory) {
    PeerRun r;
    r.slowFinalAcks = true;
    r.run("tree");
    r.atReceiver.command("files");
    ASSERT_TRUE(r.atReceiver.expectPrefix("files end", 10000));
    std::vector<std::string> got;
    for (const std::string& l : r.atReceiver.lines("file name=")) got.push_back(l.substr(5));
    const std::vector<std::string> expected = {
        "name=tree/b.bin size=100 data=" + datagram_net::digest(PeerRun::chunks(2, 2)),
        "name=tree/sub/a.bin size=100 data=" + datagram_net::digest(PeerRun::chunks(1, 1)),
    };
    EXPECT_EQ(expected, got) << r.atReceiver.all();
    for (const char* outside : {"/sdcard/up.bin", "/sdcard/up2.bin"}) {
        r.atReceiver.command(std::string("exists ") + outside);
        std::string line;
        ASSERT_TRUE(r.atReceiver.expectPrefix(std::string("exists path=") + outside, 10000, &line));
        EXPECT_EQ("0", field(line, "found")) << line;
    }
    const std::string ends = r.endsWhenDone();
    EXPECT_EQ("2", field(ends, "complete")) << r.atReceiver.all();
    EXPECT_EQ("0", field(ends, "cancelled")) << "refused first packets make no reception: " << r.atReceiver.all();
}
