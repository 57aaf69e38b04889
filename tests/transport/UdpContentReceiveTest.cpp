// The UDP content receiver, fed datagrams without a socket: a reception
// whose last packet is written is whole, and a cancel or a stop that comes
// in the moment before its task is gone (the app's own completion record,
// or a byebye of the sending device) leaves the file as it was reported.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "ContentTestSupport.h"
#include "DatagramTestSupport.h"
#include "support/TestFiles.h"

using namespace datagram_test;
using vesk_test::TransferEvent;
using vesk_test::TransferEvents;
using zU::Common::FileTransferMessage;

namespace {

constexpr uint32_t kTask = 77;
constexpr uint16_t kType = 7;
const char* const kSender = "10.231.7.9";

// A "zUCon" datagram from app 1 to app 2: task id and order little-endian,
// the name with its length byte, then the description or the data.
std::string contentDatagram(int32_t order, const std::string& name, const std::string& rest) {
    const std::string body = le32(kTask) + le32(static_cast<uint32_t>(order)) + char(name.size()) + name + rest;
    return header("zUCon", static_cast<uint16_t>(body.size()), 0x21, 3, kType) + body;
}

std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

// The 64-byte description of a one-file content of size bytes.
std::string description(uint64_t size) {
    std::string d = be64(0) + be64(size) + be64(size) + be32(1) + be32(1) + be32(kTask) + be32(0x1000);
    d += std::string(64 - d.size(), '\0');
    return d;
}

class Receiver : public RecordingBroadcast {
public:
    ~Receiver() override {
        stopAllUDPTask();
        Stop();
    }
};

struct LateEnd {
    const char* name;
    std::function<int(Receiver&)> act;
    int result;  // what act returns for a whole reception
};

TEST(UdpContentReceive, AWholeReceptionKeepsItsFileThroughALateCancelOrStop) {
    const LateEnd cases[] = {
        {"cancel by id", [](Receiver& r) { return r.cancelRecvContent(kTask); }, 0},
        {"stop for the sender's address", [](Receiver& r) { r.stopUDPTask(kSender); return 0; }, 0},
    };
    for (const LateEnd& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::ScratchDir dir("udp-whole");
        ASSERT_FALSE(dir.path().empty());
        Receiver receiver;
        // Running, as in a server: a stop then only marks the receptions.
        ASSERT_EQ(1, receiver.Start(zU::Common::ZU_BROADCAST_PORT));
        VESK::Common::APPInfo app;
        app.localAppID = 2;
        ASSERT_EQ(1, receiver.setContentDirectory(dir.path() + "/", kType, &app));
        TransferEvents events;
        events.install(receiver);
        std::atomic<int> acted{-1};
        // On the task's thread, right after the completion record was made.
        events.setOnRecord([&](const TransferEvent& e) {
            if (e.packetType == FileTransferMessage::ZU_FTMSG_COMPLETE) acted = c.act(receiver);
        });
        const sockaddr_in from = address(kSender, 40123);
        const std::string data(100, 'w');
        receiver.feed(contentDatagram(0, "whole.bin", description(data.size())), from);
        receiver.feed(contentDatagram(1 | zU::Common::ZU_LASTPACKET_FLAG, "whole.bin", data), from);

        ASSERT_TRUE(events.waitFor(FileTransferMessage::ZU_FTMSG_COMPLETE, 1, 10000));
        for (int i = 0; i < 1000 && receiver.getContentTaskCount(false) > 0; ++i) usleep(10000);
        ASSERT_EQ(0, receiver.getContentTaskCount(false));
        EXPECT_EQ(c.result, acted.load());
        EXPECT_EQ(data, vesk_test::readFile(dir.path() + "/whole.bin"));
        EXPECT_TRUE(events.of(FileTransferMessage::ZU_FTMSG_PROGRESS).empty() ||
                    events.of(FileTransferMessage::ZU_FTMSG_PROGRESS).back().current != ~0ULL)
            << "no cancel record after the completion";
    }
}

}  // namespace
