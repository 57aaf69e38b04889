// TCP transfer notifications: which packets are reported, the record each
// one becomes, and who frees the Content it carries.
#include "transport/base/TransferProgressStep.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "transport/base/ContentPacket.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/tcp/NetworkUnicast.h"

using namespace zU::Common;
using VESK::Common::Content;
using vesk_test::readFile;
using vesk_test::writeFile;

namespace {

constexpr int kMaxPacket = 8192;
// Where the payload starts in the packet buffer; tests put their bytes at buf + kOff.
constexpr int kOff = 40;

// One delivered record, with ownership of its content taken over.
struct Seen {
    // After collect() the record's raw content pointer still names the object that the content
    // member owns, so it is valid only as long as this entry is.
    FileTransferRecord record;
    int length = 0;
    void* classPointer = nullptr;
    void* appInfo = nullptr;
    std::unique_ptr<Content> content;
};

// The callback is a plain function and can't capture the fixture, so it finds the current test's
// list through this pointer.
std::vector<Seen>* g_seen = nullptr;

// Stands in for an application's callback: it parses the record while the data is at hand and
// keeps the pointers passed with it, so tests can check that they arrive unchanged.
void collect(char* data, int len, void* classPointer, void* appInfo) {
    Seen s;
    s.length = len;
    s.classPointer = classPointer;
    s.appInfo = appInfo;
    EXPECT_TRUE(FileTransferMessage::read(data, static_cast<size_t>(len), &s.record));
    // The receiver of a record must free its Content; clearing the list or ending the test does so
    // here.
    s.content.reset(s.record.content);
    g_seen->push_back(std::move(s));
}

sockaddr_in peerAddress() {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(20013);
    inet_pton(AF_INET, "10.231.7.9", &a.sin_addr);
    return a;
}

// Gives each field its own value so that a mixed-up field shows. A count of 0 makes a record
// without a trailer.
content_packet_s description(uint32_t type, uint64_t size, uint32_t count = 1) {
    content_packet_s p;
    memset(&p, 0, sizeof p);
    p.userData = 77;
    p.size = size;
    // Differs from size on purpose: the records' total must come from size, the single content,
    // and not from this sum.
    p.totalSize = size * 2;
    p.count = count;
    p.index = 1;
    p.requestID = 4242;
    p.type = type;
    p.x = 1;
    p.y = 2;
    p.width = 3;
    p.height = 4;
    p.rotation = 90;
    return p;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Drives callCallBack() directly on a worker that is never started, so no socket or peer is
// involved and each call's result can be checked at once.
class TransferNotificationsTest : public testing::Test {
protected:
    void SetUp() override {
        g_seen = &seen;
        worker.setCallBack(ZU_INTERACTION_FILETRANSFER, collect, &classPointer);
        // The result is ignored because the directory may remain from an earlier test.
        mkdir("/sdcard/tn", 0777);
        // The filler lets a test notice any byte that the worker writes into the caller's packet.
        buf.assign(kMaxPacket + 64, '\x33');
    }
    // The list dies with the fixture, so the global must not keep pointing at it.
    void TearDown() override { g_seen = nullptr; }

    // Returns what callCallBack() returns: 1 when a record was delivered, 0 when none was. The
    // defaults describe an ordinary file without an error.
    int call(long order, const content_packet_s& packet, bool send, const std::string& name = "/sdcard/tn/a.bin",
             int nError = 0, ZUInteractionType type = 7) {
        // callCallBack() takes the description through a non-const pointer; the copy keeps the
        // test's own one unchanged for later calls and comparisons.
        content_packet_s copy = packet;
        return worker.callCallBack(order, kOff, buf.data(), peerAddress(), type, nError, send, name, &copy,
                                   "custom", kMaxPacket, &app);
    }

    NetworkUnicast worker;
    int classPointer = 0;
    APPInfo app{};
    std::vector<Seen> seen;
    std::vector<char> buf;
};

// Collects the reported orders from 1 to 299 for a content of the given number of 1000-byte
// packets. The range may run past that number, since the step alone decides and doesn't stop at
// the last packet.
std::set<long> reportedOrders(uint64_t packets, int freq) {
    TransferProgressStep step = TransferProgressStep::make(packets * 1000, 1000, freq);
    std::set<long> out;
    for (long k = 1; k < 300; ++k)
        if (step.reportsOrder(k)) out.insert(k);
    return out;
}

}  // namespace

// With t = packets * freq, the step is t / 100 but at least 1, and the remainder is t % 100,
// dropped to 0 unless it is below the step. For 201 packets at 5, t = 1005 gives step 10 and
// remainder 5; for 50 packets, t = 250 gives step 2, and the remainder 50 is dropped.
TEST(TransferProgressStepTest, StepAndRemainderFollowThePacketCountAndFrequency) {
    struct Case {
        uint64_t packets;
        int freq;
        uint32_t step;
        uint32_t rem;
    } cases[] = {
        {100, 5, 5, 0},    // t = 500
        {10, 5, 1, 0},     // t = 50: step 0 becomes 1
        {201, 5, 10, 5},   // t = 1005
        {50, 5, 2, 0},     // t = 250: rem 50 >= 2 becomes 0
        {0, 5, 1, 0},      // empty content
        {100, 0, 5, 0},    // an unset frequency counts as 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packets << " packets, freq " << c.freq);
        TransferProgressStep s = TransferProgressStep::make(c.packets * 1000, 1000, c.freq);
        EXPECT_EQ(s.packetsPerPercent, c.step);
        EXPECT_EQ(s.rem, c.rem);
    }
    TransferProgressStep none = TransferProgressStep::make(1 << 20, 0, 5);
    EXPECT_EQ(none.packetsPerPercent, 1u) << "no data bytes per packet: no division by zero";
}

// An order is reported when it lies a whole number of steps beyond the remainder. With step 10 and
// remainder 5 that means 15, 25 and so on, but neither 5 nor 20.
TEST(TransferProgressStepTest, ReportedOrdersMatchTheStep) {
    std::set<long> every5 = reportedOrders(100, 5);
    EXPECT_EQ(every5.count(5), 1u);
    EXPECT_EQ(every5.count(95), 1u);
    EXPECT_EQ(every5.count(7), 0u);
    EXPECT_EQ(every5.size(), 59u);  // 5, 10, ..., 295

    std::set<long> all = reportedOrders(10, 5);
    EXPECT_EQ(all.size(), 299u) << "every positive order";

    std::set<long> t1005 = reportedOrders(201, 5);
    EXPECT_EQ(t1005.count(5), 0u) << "the remainder itself is not reported";
    EXPECT_EQ(t1005.count(15), 1u);
    EXPECT_EQ(t1005.count(25), 1u);
    EXPECT_EQ(t1005.count(20), 0u);

    std::set<long> even = reportedOrders(50, 5);
    EXPECT_EQ(even.count(2), 1u);
    EXPECT_EQ(even.count(3), 0u);
    EXPECT_EQ(even.count(298), 1u);
}

// Plays a whole send in order: packet 0 gives the start record, every fifth packet a progress
// record, and the separate last-packet order the final one, which makes 1 + 20 + 1 = 22 records.
TEST_F(TransferNotificationsTest, ASendOfOneHundredPacketsReportsStartEveryFifthPacketAndTheEnd) {
    // Payload bytes per full packet, 8192 - 40 - 11 = 8141. It must match the worker's own
    // calculation, or the step and the sizes below no longer fit.
    const long per = kMaxPacket - kOff - 11;
    // The 10 extra bytes don't fill a packet, so the count stays 100 and the step 5, while the
    // size is no multiple of the payload.
    const content_packet_s p = description(VESK::Common::ZU_FILETYPE, 100 * per + 10);
    std::vector<long> delivered;
    for (long order = 0; order <= 100; ++order)
        if (call(order, p, true) == 1) delivered.push_back(order);
    if (call(ZU_LASTPACKET, p, true) == 1) delivered.push_back(ZU_LASTPACKET);
    std::vector<long> want{0};
    for (long k = 5; k <= 100; k += 5) want.push_back(k);
    want.push_back(ZU_LASTPACKET);
    EXPECT_EQ(delivered, want);
    ASSERT_EQ(seen.size(), want.size());

    const Seen& start = seen.front();
    EXPECT_EQ(start.record.packetType, FileTransferMessage::ZU_FTMSG_START);
    EXPECT_EQ(static_cast<size_t>(start.length), FileTransferMessage::contentRecordLength(true, true));
    EXPECT_TRUE(start.record.fromSender);
    EXPECT_EQ(start.classPointer, &classPointer);
    EXPECT_EQ(start.appInfo, &app);
    ASSERT_NE(start.content, nullptr);
    EXPECT_EQ(start.content->getName(), "/sdcard/tn/a.bin");
    EXPECT_EQ(start.content->getSize(), p.size);
    EXPECT_EQ(start.content->getType(), VESK::Common::ZU_FILETYPE);
    EXPECT_EQ(start.content->getRotation(), 90);
    EXPECT_EQ(start.content->getUserData(), 77u);
    EXPECT_EQ(start.content->getCustomString(), "custom");
    EXPECT_EQ(start.record.trailer.requestID, 4242u);

    const Seen& fifth = seen[1];
    EXPECT_EQ(fifth.record.packetType, FileTransferMessage::ZU_FTMSG_PROGRESS);
    // Progress is worked out from the order, 5 * 8141 = 40705 bytes, and not from a running total.
    EXPECT_EQ(fifth.record.currentSize, static_cast<uint64_t>(5 * per));
    EXPECT_EQ(fifth.record.totalSize, p.size);
    EXPECT_EQ(static_cast<size_t>(fifth.length), 16u + 53u + 20u);
    EXPECT_FALSE(fifth.record.lastPacket);

    const Seen& last = seen.back();
    // The final record gives the exact size, including the 10 bytes that order * payload would
    // miss.
    EXPECT_EQ(last.record.currentSize, p.size);
    EXPECT_EQ(last.record.totalSize, p.size);
    EXPECT_EQ(ntohs(last.record.ownAddress.sin_port), 0) << "the worker was never started: port 0";
    EXPECT_TRUE(last.record.lastPacket) << "the sender's last record is marked as such";
}

// Covers the receiving side with a count of 0: the start record is shorter, and a cancelled
// transfer carries its error in the packet type, 0x4000 + 6 = 0x4006.
TEST_F(TransferNotificationsTest, ReceiverRecordsUseTheReceiverLayoutAndNoTrailerWhenCountIsZero) {
    const content_packet_s p = description(VESK::Common::ZU_FILETYPE, 50000, 0);
    ASSERT_EQ(call(0, p, false), 1);
    ASSERT_EQ(call(ZU_CANCELPACKET, p, false, "/sdcard/tn/a.bin", 6), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(static_cast<size_t>(seen[0].length), FileTransferMessage::contentRecordLength(false, false));
    EXPECT_FALSE(seen[0].record.fromSender);
    EXPECT_FALSE(seen[0].record.hasTrailer);
    EXPECT_EQ(seen[1].record.packetType, 0x4006u);
    // All bits set marks a cancel; an unreadable data file, which also ends with an error type,
    // reports 0 here instead.
    EXPECT_EQ(seen[1].record.currentSize, ~0ULL);
    EXPECT_EQ(seen[1].record.totalSize, 0u);
    EXPECT_EQ(static_cast<size_t>(seen[1].length), 16u + 37u);
    EXPECT_EQ(seen[1].record.peerAddress.sin_addr.s_addr, peerAddress().sin_addr.s_addr);
}

// The last packet of a received file yields a complete record whose Content refers to the file
// under its path, with position and custom string taken from the description.
TEST_F(TransferNotificationsTest, ReceivedFileCompletesWithAContentMeasuredOnDisk) {
    const std::string path = "/sdcard/tn/got.bin";
    writeFile(path, std::string(1234, 'f'));
    const content_packet_s p = description(VESK::Common::ZU_FILETYPE, 1234);
    ASSERT_EQ(call(ZU_LASTPACKET, p, false, path), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].record.packetType, FileTransferMessage::ZU_FTMSG_COMPLETE);
    ASSERT_NE(seen[0].content, nullptr);
    EXPECT_EQ(seen[0].content->getSize(), 1234u);
    EXPECT_EQ(seen[0].content->getX(), 1);
    EXPECT_EQ(seen[0].content->getCustomString(), "custom");
    // A received file belongs to the user and stays on disk, unlike the temporary file of a
    // ZU_DATAFILETYPE content.
    EXPECT_TRUE(exists(path));
}

// In-memory data has neither a start nor a cancel record on the receiving side; the application
// first hears of it when the bytes are complete.
TEST_F(TransferNotificationsTest, InMemoryDataIsReportedOnlyAtItsLastPacketWithItsBytes) {
    const content_packet_s p = description(VESK::Common::ZU_DATATYPE, 5);
    memcpy(buf.data() + kOff, "hello", 5);
    EXPECT_EQ(call(0, p, false, "note"), 0);
    EXPECT_EQ(call(ZU_CANCELPACKET, p, false, "note"), 0);
    ASSERT_EQ(call(ZU_LASTPACKET, p, false, "note"), 1);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(seen[0].content, nullptr);
    EXPECT_EQ(seen[0].content->getType(), VESK::Common::ZU_DATATYPE);
    ASSERT_NE(seen[0].content->getData(), nullptr);
    EXPECT_EQ(memcmp(seen[0].content->getData(), "hello", 5), 0);
    // Looks at the byte just behind the payload, where a terminator written in place would land.
    EXPECT_EQ(buf[kOff + 5], '\x33') << "the caller's packet is left as it was";
    EXPECT_EQ(buf[0], '\x33');

    ASSERT_EQ(call(ZU_LASTPACKET, p, true, "note"), 1);
    // The sender already has the data, so its last packet gives a plain progress record of 5 out
    // of 5 bytes, not a complete one.
    EXPECT_EQ(seen[1].record.packetType, FileTransferMessage::ZU_FTMSG_PROGRESS);
    EXPECT_EQ(seen[1].record.currentSize, 5u);
    EXPECT_EQ(seen[1].record.totalSize, 5u);
}

// The file starts with one byte for the name's length, then the name, then the data. Here 1 + 4 +
// 8 = 13 bytes become a content named "memo" with the 8 bytes left over, and the type changes to
// ZU_DATATYPE.
TEST_F(TransferNotificationsTest, TemporaryDataFileBecomesANamedInMemoryContentAndIsDeleted) {
    const std::string path = "/sdcard/tn/data.tmp";
    const std::string body = std::string(1, '\x04') + "memo" + "payload!";
    writeFile(path, body);
    const content_packet_s p = description(VESK::Common::ZU_DATAFILETYPE, body.size());
    ASSERT_EQ(call(ZU_LASTPACKET, p, false, path), 1);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(seen[0].content, nullptr);
    EXPECT_EQ(seen[0].content->getName(), "memo");
    EXPECT_EQ(seen[0].content->getType(), VESK::Common::ZU_DATATYPE);
    EXPECT_EQ(seen[0].content->getSize(), 8u);
    EXPECT_EQ(memcmp(seen[0].content->getData(), "payload!", 8), 0);
    EXPECT_FALSE(exists(path));
}

// Each malformed file must still end the transfer with exactly one record, of type 0x4000 + 9 and
// with both sizes 0, so that the application isn't left waiting. The third case declares a 5-byte
// name, which needs 6 bytes, in a size of 3.
TEST_F(TransferNotificationsTest, UnreadableDataFileIsReportedAsAnEndedTransfer) {
    struct Case {
        const char* what;
        std::string body;
        uint64_t size;
    } cases[] = {
        {"empty name", std::string(1, '\0') + "data", 5},
        {"shorter than its size", std::string(1, '\x02') + "ab" + "xy", 100},
        {"size below its name", std::string(1, '\x05') + "abcde", 3},
        // A peer's size far beyond what arrived takes no memory for it.
        {"size of a TiB", std::string(1, '\x02') + "ab" + "xy", 1ULL << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        const std::string path = "/sdcard/tn/bad.tmp";
        writeFile(path, c.body);
        const content_packet_s p = description(VESK::Common::ZU_DATAFILETYPE, c.size);
        ASSERT_EQ(call(ZU_LASTPACKET, p, false, path, 9), 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].record.packetType, 0x4009u);
        EXPECT_EQ(seen[0].record.currentSize, 0u);
        EXPECT_EQ(seen[0].record.totalSize, 0u);
        // With no usable name inside the file, the record falls back to the file's path.
        EXPECT_EQ(seen[0].record.name, path);
        EXPECT_FALSE(exists(path));
    }
    seen.clear();
    const content_packet_s p = description(VESK::Common::ZU_DATAFILETYPE, 10);
    // A file that can't be opened at all takes the same route as a malformed one.
    ASSERT_EQ(call(ZU_LASTPACKET, p, false, "/sdcard/tn/missing.tmp", 9), 1);
    EXPECT_EQ(seen[0].record.packetType, 0x4009u);
}

// Covers the calls that must return 0: no description, a start for a content that isn't a file,
// and no registered callback.
TEST_F(TransferNotificationsTest, NothingIsDeliveredWithoutDescriptionOrCallbackAndNoContentLeaks) {
    EXPECT_EQ(worker.callCallBack(0, kOff, buf.data(), peerAddress(), 7, 0, false, "x", nullptr, "", kMaxPacket, &app),
              0);
    EXPECT_EQ(call(0, description(0x4000, 10), false), 0) << "no start record for a non-file content";

    worker.clearCallBack(ZU_INTERACTION_FILETRANSFER);
    EXPECT_EQ(call(0, description(VESK::Common::ZU_FILETYPE, 10), false), 0);
    const std::string path = "/sdcard/tn/orphan.tmp";
    writeFile(path, std::string(1, '\x01') + "n" + "d");
    // Reading and deleting the file doesn't depend on a listener; otherwise such files would pile
    // up on disk.
    EXPECT_EQ(call(ZU_LASTPACKET, description(VESK::Common::ZU_DATAFILETYPE, 3), false, path), 0);
    EXPECT_FALSE(exists(path)) << "the temporary file is consumed even when nobody listens";
    EXPECT_TRUE(seen.empty());
}

// makeContent() hands its result to the caller, hence the unique_ptr. The bytes are taken from the
// buffer at the given offset.
TEST_F(TransferNotificationsTest, MakeContentRebuildsEachKindWithItsDescription) {
    const content_packet_s mem = description(0x0, 3);
    memcpy(buf.data() + kOff, "abc", 3);
    content_packet_s copy = mem;
    std::unique_ptr<Content> c(NetworkUnicast::makeContent("m", &copy, kOff, buf.data()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getSize(), 3u);
    EXPECT_EQ(c->getHeight(), 4);

    // With size 0 the buffer is not needed: a null one still gives a Content, whose data is null.
    content_packet_s empty = description(VESK::Common::ZU_DATATYPE, 0);
    c.reset(NetworkUnicast::makeContent("e", &empty, kOff, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getData(), nullptr);

    EXPECT_EQ(NetworkUnicast::makeContent("x", nullptr, 0, buf.data()), nullptr);
}
