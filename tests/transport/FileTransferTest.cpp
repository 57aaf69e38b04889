// The file-transfer front end: events read from the workers' transfer
// records (both sides, every end), the event record's copies, the life of a
// send callback over a request of several contents, delivery in order on
// the one event thread, events held for a send call still under way, and
// real transfers over TCP and UDP from this process to its own receiver on
// 127.0.0.1. The ports 20012 and 20013 are fixed: one FileTransfer at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/facade/FileTransfer.h"
#include "transport/facade/NetworkManager.h"
#include "transport/tcp/NetworkSender.h"

using namespace zU::Common;
using VESK::Common::APPInfo;
using VESK::Common::Content;

namespace {

// The cases below write this as the current size of cancel and sender error records, with a total
// of 0, so it is a marker and not a byte count.
constexpr uint64_t kAllOnes = ~0ULL;
// Used both to build the record's address and as the ip a send callback is registered under. The
// callbacks are looked up by id and this text, so it has to be the plain dotted form that comes
// back in the event's ip.
const char kPeer[] = "10.231.7.9";
// The apps of the real transfers.
constexpr int kType = 9;
constexpr uint8_t kSenderApp = 1;
constexpr uint8_t kReceiverApp = 2;

// The memset also clears the padding of sockaddr_in, so the bytes that go into a record are
// defined. Port and address are in network byte order, as the socket structures expect.
sockaddr_in peerAddress() {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(20013);
    inet_pton(AF_INET, kPeer, &a.sin_addr);
    return a;
}

// totalSize is the same odd number in every trailer, different from the sizes the records carry,
// so a test can tell the request's total from the total of the single content.
FileTransferTrailer trailer(uint32_t id, uint32_t index, uint32_t count) {
    FileTransferTrailer t;
    t.requestID = id;
    t.index = index;
    t.count = count;
    t.totalSize = 123456;
    return t;
}

// One record as a worker writes it.
struct Record {
    // Reading a content record hands over and frees its content, so such a record may be parsed
    // once. Progress records hold plain bytes and have no such limit.
    std::vector<char> bytes;
    int len() const { return static_cast<int>(bytes.size()); }
    char* data() { return bytes.data(); }
};

// A receiver's record is written without an own address and a sender's with one; that is how the
// reader tells the sides apart. kSenderLast marks the content's last packet.
enum Side { kReceiver, kSender, kSenderLast };

// The buffer starts at the largest record size and is then cut to the bytes really written, so
// len() is the true record length. The name is a std::string so that it can carry an embedded NUL.
Record progress(uint32_t packetType, Side side, uint64_t current, uint64_t total, const FileTransferTrailer* t,
                const std::string& name = "a.bin") {
    Record r;
    r.bytes.resize(FileTransferMessage::kMaxRecordSize);
    // The last-packet mark travels in the sender's own address and not in the packet type or the
    // counts. With 0x4000 and 1000 of 1000, kSender gives progress (0x20004000) while kSenderLast
    // gives done (0x20002000).
    const sockaddr_in own = FileTransferMessage::senderOwnAddress(20013, side == kSenderLast);
    const size_t n = FileTransferMessage::writeProgressRecord(r.data(), r.bytes.size(), packetType, name, current,
                                                              total, side == kReceiver ? nullptr : &own,
                                                              peerAddress(), t);
    r.bytes.resize(n);
    return r;
}

// Takes over the content: it goes into the record and is freed by whoever reads that. A null
// content is allowed and makes a record the parser must refuse. kSenderLast is treated like
// kSender here, as no last mark is passed.
Record contentRecord(uint32_t packetType, Side side, Content* content, const FileTransferTrailer* t) {
    Record r;
    r.bytes.resize(FileTransferMessage::kMaxRecordSize);
    const sockaddr_in own = FileTransferMessage::senderOwnAddress(20013);
    const size_t n = FileTransferMessage::writeContentRecord(r.data(), r.bytes.size(), packetType, content,
                                                             side == kReceiver ? nullptr : &own, peerAddress(), t);
    r.bytes.resize(n);
    return r;
}

// The caller owns the result. Rotation, user data and custom string get values that are easy to
// recognise, so a copy or a parsed description that loses a field shows up in the checks.
Content* described(const std::string& name, unsigned long long size) {
    Content* c = new Content(name, VESK::Common::ZU_FILETYPE, size);
    c->setRotation(90);
    c->setUserData(77);
    c->setCustomString("custom");
    return c;
}

// Events a callback saw, with the thread it ran on.
class EventLog {
public:
    struct Seen {
        file_transfer_event event;
        std::thread::id thread;
    };

    // Has the shape of a transfer callback, with the log as its user pointer. That pointer is raw,
    // so the log must stay alive for as long as events can still be delivered to it.
    static void record(file_transfer_event event, void* log) { static_cast<EventLog*>(log)->add(std::move(event)); }

    void add(file_transfer_event event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The id is taken inside the callback itself, so it names the thread that delivered the
        // event and not the one that later reads the log.
        m_seen.push_back(Seen{std::move(event), std::this_thread::get_id()});
        // Notifying while the lock is held means a waiter that sees the new event can return only
        // after notify_all has finished with the condition variable.
        m_changed.notify_all();
    }
    // Waits at most ms for pred over the events seen so far.
    bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(m_seen); });
    }
    // Satisfied by n events or more. A test that needs an exact number has to compare the size of
    // seen() as well.
    bool waitForCount(size_t n, int ms = 10000) {
        return waitUntil([n](const std::vector<Seen>& s) { return s.size() >= n; }, ms);
    }
    // Returns a copy, so callers can loop over it without the lock while the event thread goes on
    // adding. Elements copied before later events arrive do not change.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    std::vector<uint32_t> types() {
        std::vector<uint32_t> out;
        for (const Seen& s : seen()) out.push_back(s.event.nEventType);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
};

// Polls for state that has no condition variable to wait on, such as the number of send callbacks.
// pred is tried at least once, and the steady clock keeps the limit unaffected by changes to the
// wall clock.
bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// ---- the event record -------------------------------------------------------------

TEST(FileTransferEventTest, CopiesOwnTheirDescriptionAndAppInfoAndKeepTheFortyByteFront) {
    file_transfer_event a;
    // Eight different byte values, so the checks on the encoded front can see both the place and
    // the byte order: 0x08 must come first and 0x01 last.
    a.currentSize = 0x0102030405060708ULL;
    a.totalSize = 9;
    a.totalContentSize = 10;
    a.id = 0x11223344;
    a.fileIndex = 2;
    a.fileCount = 3;
    a.nEventType = ZU_FT_RECEIVE | ZU_FT_DONE;
    a.name = "n";
    a.ip = "127.0.0.1";
    a.content = described("/sdcard/x.bin", 9);
    a.content->setCustomString("c");
    a.appInfo = new APPInfo();
    a.appInfo->interactionType = 7;

    // The pointers must differ while the values match: a copy that shared them would leave two
    // events owning one description and one app record.
    file_transfer_event b(a);
    ASSERT_NE(b.content, nullptr);
    ASSERT_NE(b.appInfo, nullptr);
    EXPECT_NE(b.content, a.content);
    EXPECT_NE(b.appInfo, a.appInfo);
    EXPECT_EQ(b.content->getName(), "/sdcard/x.bin");
    EXPECT_EQ(b.content->getSize(), 9u);
    EXPECT_EQ(b.content->getRotation(), 90);
    EXPECT_EQ(b.content->getUserData(), 77u);
    EXPECT_EQ(b.content->getCustomString(), "c");
    EXPECT_EQ(b.appInfo->interactionType, 7);
    EXPECT_EQ(b.ip, "127.0.0.1");

    file_transfer_event c;
    c.content = described("/sdcard/old", 1);  // freed by the assignment (the sanitizer build sees a leak)
    c = b;
    // An assignment that freed its own description before copying the source's would read freed
    // memory here.
    c = c;  // self-assignment keeps everything
    ASSERT_NE(c.content, nullptr);
    EXPECT_EQ(c.content->getName(), "/sdcard/x.bin");
    ASSERT_NE(c.appInfo, nullptr);
    delete a.content;  // the copies live on without the source's
    // The event owns its content, so the pointer is cleared after the delete; otherwise the
    // event's end would free it a second time.
    a.content = nullptr;
    EXPECT_EQ(b.content->getSize(), 9u);

    // The front is the action server's 40 bytes, little-endian.
    uint8_t wire[FileTransferEventHeader::kWireSize];
    c.front().encode(wire);
    // The offsets follow from the field widths: three 64-bit sizes at 0, 8 and 16, then id at 24,
    // index at 28, count at 32 and the type at 36, which makes 40 bytes. The id 0x11223344
    // therefore puts 0x44 at 24 and 0x11 at 27.
    EXPECT_EQ(wire[0], 0x08);
    EXPECT_EQ(wire[7], 0x01);
    EXPECT_EQ(wire[8], 9);
    EXPECT_EQ(wire[16], 10);
    EXPECT_EQ(wire[24], 0x44);
    EXPECT_EQ(wire[27], 0x11);
    EXPECT_EQ(wire[28], 2);
    EXPECT_EQ(wire[32], 3);
    EXPECT_EQ(FileTransferEventHeader::decode(wire).nEventType, ZU_FT_RECEIVE | ZU_FT_DONE);
}

// ---- records to events ---------------------------------------------------------

TEST(FileTransferParseTest, ProgressRecordsOfBothSidesGiveTheirEventCodes) {
    const FileTransferTrailer t = trailer(4242, 2, 3);
    struct Case {
        const char* what;
        uint32_t packetType;
        Side side;
        uint64_t current;
        uint64_t total;
        uint32_t expected;
    };
    // An expected code is the side (0x1... receiver, 0x2... sender) plus the kind of event plus
    // the error number from the low bits of the packet type. So 0x4003 from a receiver becomes
    // 0x10010003. An error number decides by itself, even with a current size of 0 instead of all
    // ones. Without one, all ones means cancelled. Equal counts do not mean done on either side.
    const Case cases[] = {
        {"receiver progress", 0x4000, kReceiver, 500, 1000, 0x10004000},
        {"receiver cancel", 0x4000, kReceiver, kAllOnes, 0, 0x10008000},
        {"receiver cancel with error 3", 0x4003, kReceiver, kAllOnes, 0, 0x10010003},
        {"receiver content not rebuilt, error 6", 0x4006, kReceiver, 0, 0, 0x10010006},
        {"receiver progress that reaches the size", 0x4000, kReceiver, 1000, 1000, 0x10004000},
        {"sender progress", 0x4000, kSender, 500, 1000, 0x20004000},
        {"sender progress that reaches the size before the last packet", 0x4000, kSender, 1000, 1000, 0x20004000},
        {"sender progress beyond the size", 0x4000, kSender, 1200, 1000, 0x20004000},
        {"sender last packet", 0x4000, kSenderLast, 1000, 1000, 0x20002000},
        {"sender last packet of an empty content", 0x4000, kSenderLast, 0, 0, 0x20002000},
        {"sender cancel", 0x4000, kSender, kAllOnes, 0, 0x20008000},
        {"sender error 1", 0x4001, kSender, kAllOnes, 0, 0x20010001},
        {"sender error 6", 0x4006, kSender, kAllOnes, 0, 0x20010006},
    };
    APPInfo app;
    app.localAppID = 3;
    app.interactionType = 9;
    for (const Case& c : cases) {
        Record r = progress(c.packetType, c.side, c.current, c.total, &t);
        file_transfer_event e;
        ASSERT_TRUE(FileTransfer::makeEvent(r.data(), r.len(), &app, &e)) << c.what;
        EXPECT_EQ(e.nEventType, c.expected) << std::hex << c.what;
        // The counts are passed through as they are, so a cancel event still carries all ones as
        // its current size. A callback has to look at the type before it treats the count as
        // bytes.
        EXPECT_EQ(e.currentSize, c.current) << c.what;
        EXPECT_EQ(e.totalSize, c.total) << c.what;
        EXPECT_EQ(e.name, "a.bin") << c.what;
        EXPECT_EQ(e.ip, kPeer) << c.what;
        EXPECT_EQ(e.id, 4242u) << c.what;
        EXPECT_EQ(e.fileIndex, 2u) << c.what;
        EXPECT_EQ(e.fileCount, 3u) << c.what;
        // Comes from the trailer and covers the whole request, while totalSize comes from the
        // record and covers this one content.
        EXPECT_EQ(e.totalContentSize, 123456u) << c.what;
        EXPECT_EQ(e.content, nullptr) << c.what;
        ASSERT_NE(e.appInfo, nullptr) << c.what;
        EXPECT_EQ(e.appInfo->localAppID, 3) << c.what;
    }
}

TEST(FileTransferParseTest, StartAndCompletionRecordsCarryADescriptionOnlyForTheReceiver) {
    const FileTransferTrailer t = trailer(77, 1, 1);
    struct Case {
        const char* what;
        uint32_t packetType;
        Side side;
        uint32_t expected;
        uint64_t current;
        bool description;
    };
    // These records hold no progress counts, so the sizes come from the content: 5000 as total,
    // and a current size of 0 at a start and 5000 at completion. The sender's start uses its
    // content for name and size but leaves the event without a description.
    const Case cases[] = {
        {"reception starts", FileTransferMessage::ZU_FTMSG_START, kReceiver, 0x10001000, 0, true},
        {"reception complete", FileTransferMessage::ZU_FTMSG_COMPLETE, kReceiver, 0x10002000, 5000, true},
        {"send starts", FileTransferMessage::ZU_FTMSG_START, kSender, 0x20001000, 0, false},
    };
    for (const Case& c : cases) {
        // The record's content passes to the reader, which frees it.
        Record r = contentRecord(c.packetType, c.side, described("/sdcard/in/a.bin", 5000), &t);
        file_transfer_event e;
        ASSERT_TRUE(FileTransfer::makeEvent(r.data(), r.len(), nullptr, &e)) << c.what;
        EXPECT_EQ(e.nEventType, c.expected) << std::hex << c.what;
        EXPECT_EQ(e.name, "/sdcard/in/a.bin") << c.what;
        EXPECT_EQ(e.currentSize, c.current) << c.what;
        EXPECT_EQ(e.totalSize, 5000u) << c.what;
        EXPECT_EQ(e.ip, kPeer) << c.what;
        EXPECT_EQ(e.id, 77u) << c.what;
        EXPECT_EQ(e.appInfo, nullptr) << c.what;
        // ASSERT and not EXPECT, since the block below follows the pointer when a description is
        // expected.
        ASSERT_EQ(e.content != nullptr, c.description) << c.what;
        if (c.description) {
            EXPECT_EQ(e.content->getSize(), 5000u);
            EXPECT_EQ(e.content->getRotation(), 90);
            EXPECT_EQ(e.content->getCustomString(), "custom");
        }
    }
}

TEST(FileTransferParseTest, RecordsWithoutTrailerGiveIdZeroAndNamesStopAtANul) {
    // The explicit length of 5 keeps the bytes after the NUL; built from the bare literal, the
    // string would end at "ab" and the record would hold nothing to cut off. A null trailer is
    // legal and gives zeros instead of a refused record.
    Record r = progress(0x4000, kSender, 1, 2, nullptr, std::string("ab\0cd", 5));
    file_transfer_event e;
    ASSERT_TRUE(FileTransfer::makeEvent(r.data(), r.len(), nullptr, &e));
    EXPECT_EQ(e.id, 0u);
    EXPECT_EQ(e.fileIndex, 0u);
    EXPECT_EQ(e.fileCount, 0u);
    EXPECT_EQ(e.totalContentSize, 0u);
    EXPECT_EQ(e.name, "ab");
}

TEST(FileTransferParseTest, UnknownMalformedAndContentlessRecordsGiveNoEvent) {
    const FileTransferTrailer t = trailer(1, 1, 1);
    Record unknown = progress(0x4000, kReceiver, 1, 2, &t);
    // Overwrites just the packet type at the front of an otherwise valid record, so the type alone
    // is the reason for the refusal.
    FileTransferMessage::putU32(unknown.data(), 0x8000);
    Record truncated = progress(0x4000, kSender, 1, 2, &t);
    // A record that was written with a trailer and lost its last three bytes is refused as a
    // whole; it is not read as one without a trailer, which would give an event with id 0.
    truncated.bytes.resize(truncated.bytes.size() - 3);
    Record noContent = contentRecord(FileTransferMessage::ZU_FTMSG_START, kReceiver, nullptr, &t);
    // A record too short for its addresses still hands over its content,
    // which is freed (the sanitizer build sees a leak otherwise).
    Record shortStart = contentRecord(FileTransferMessage::ZU_FTMSG_COMPLETE, kReceiver, described("x", 1), &t);
    shortStart.bytes.resize(FileTransferMessage::kContentAddressOffset + 4);
    // With no bytes, data() may be null, so the parser has to check the length before it reads the
    // packet type.
    Record empty;
    const struct {
        const char* what;
        Record* record;
    } cases[] = {{"packetType 0x8000", &unknown},
                 {"cut short", &truncated},
                 {"start without a content", &noContent},
                 {"completion without its addresses", &shortStart},
                 {"empty", &empty}};
    for (const auto& c : cases) {
        file_transfer_event e;
        EXPECT_FALSE(FileTransfer::makeEvent(c.record->data(), c.record->len(), nullptr, &e)) << c.what;
    }
}

TEST(FileTransferParseTest, ARequestEndsAtItsLastContentOrAtAnyFailureOfATcpRequest) {
    struct Case {
        const char* what;
        uint32_t type;
        uint32_t index;
        int mode;
        bool ends;
    };
    // Mode 0 is TCP and 1 is UDP. A done ends the request when index equals count, and progress
    // does not end it even there. A failure ends a TCP request at once, but a UDP request only at
    // the last content: the cancel at 2 of 3 gives false, at 3 of 3 true.
    const Case cases[] = {
        {"done of content 2 of 3", ZU_FT_SEND | ZU_FT_DONE, 2, 0, false},
        {"done of content 3 of 3", ZU_FT_SEND | ZU_FT_DONE, 3, 0, true},
        {"progress of content 3 of 3", ZU_FT_SEND | ZU_FT_PROGRESS, 3, 0, false},
        {"tcp error of content 2 of 3", ZU_FT_SEND | ZU_FT_ERROR | 6, 2, 0, true},
        {"tcp cancel of content 1 of 3", ZU_FT_SEND | ZU_FT_END, 1, 0, true},
        {"udp cancel of content 2 of 3: content 3 is still tried", ZU_FT_SEND | ZU_FT_END, 2, 1, false},
        {"udp cancel of content 3 of 3", ZU_FT_SEND | ZU_FT_END, 3, 1, true},
        {"udp done of content 3 of 3", ZU_FT_SEND | ZU_FT_DONE, 3, 1, true},
    };
    for (const Case& c : cases) {
        file_transfer_event e;
        e.nEventType = c.type;
        e.fileIndex = c.index;
        e.fileCount = 3;
        EXPECT_EQ(FileTransfer::endsRequest(e, c.mode), c.ends) << c.what;
    }
}

// ---- the front end with its network manager -----------------------------------------

namespace {

class FileTransferTest : public ::testing::Test {
protected:
    // The receive callback is in place before a test feeds or sends anything. FileTransfer is
    // built anew for each test and deleted in TearDown, which frees the fixed ports for the next
    // one.
    void SetUp() override {
        ft = new FileTransfer();
        ft->addReceiveCallBack(&EventLog::record, &received);
    }
    // Runs before the fixture's members are destroyed, so the received log outlives the event
    // thread's use of it. Objects local to a test body are gone by now, so a test has to be
    // finished with its own logs and callbacks before it returns.
    void TearDown() override { delete ft; }

    // Hands over the record on the calling thread, as a worker would, so several threads may call
    // it at once. Delivery happens later on the event thread, which is why the tests wait before
    // they look at a log.
    void feed(Record r) { FileTransfer::processFileTransferMessage(r.data(), r.len(), ft, nullptr); }
    // A receive event behind everything fed so far: once it is delivered,
    // the event thread has looked at every earlier event.
    void barrier() {
        // The count is read before the feed; read afterwards, it could already include the barrier
        // event and the wait would be for one that does not come.
        const size_t before = received.seen().size();
        feed(progress(0x4000, kReceiver, 1, 2, nullptr, "barrier"));
        ASSERT_TRUE(received.waitForCount(before + 1));
    }

    // The receiving app's directory /sdcard/in, the sending app addressing
    // it, and /sdcard/out for the files to send.
    void prepareApps() {
        // The result is not checked, because the directory may be there already from an earlier
        // test.
        mkdir("/sdcard/out", 0777);
        receiverApp.localAppID = kReceiverApp;
        receiverApp.interactionType = kType;
        ASSERT_EQ(ft->setReceiveDirectory("/sdcard/in", &receiverApp), 1);
        senderApp.localAppID = kSenderApp;
        // The sender's remote id and type match the receiver's local id and type (2 and 9), and
        // this match is what brings the files to /sdcard/in.
        senderApp.remoteAppID = kReceiverApp;
        senderApp.interactionType = kType;
    }

    FileTransfer* ft = nullptr;
    EventLog received;
    APPInfo receiverApp;
    APPInfo senderApp;
};

}  // namespace

TEST_F(FileTransferTest, SendCallbackLivesUntilTheLastContentOfItsRequest) {
    EventLog sent;
    ft->addSendCallBack(500, kPeer, &EventLog::record, &sent, 0);
    for (uint32_t i = 1; i <= 3; ++i) {
        const FileTransferTrailer t = trailer(500, i, 3);
        feed(progress(0x4000, kSender, 10, 20, &t));
        feed(progress(0x4000, kSenderLast, 20, 20, &t));
        // Each content gives two events, so after content i the log must hold 2 * i of them: its
        // done has been delivered before the callback is looked up.
        ASSERT_TRUE(sent.waitForCount(2 * i));
        if (i < 3) {
            EXPECT_NE(ft->getSendCallBack(500, kPeer), nullptr) << "after content " << i;
        }
    }
    // Polled, because the callback is removed after it has returned from the last event, and so
    // possibly later than the wait on the log ends.
    EXPECT_TRUE(waitFor([&] { return ft->getSendCallBack(500, kPeer) == nullptr; }));
    const std::vector<uint32_t> want = {0x20004000, 0x20002000, 0x20004000, 0x20002000, 0x20004000, 0x20002000};
    EXPECT_EQ(sent.types(), want);
}

TEST_F(FileTransferTest, AFailedContentEndsATcpRequestAndItsCallbackWhateverContentFailed) {
    // Content 2 of 3 fails: the sender stops there. The callback goes, so a
    // later request that gets the same id is not served by the old one.
    EventLog first;
    EventLog second;
    ft->addSendCallBack(600, kPeer, &EventLog::record, &first, 0);
    const FileTransferTrailer one = trailer(600, 1, 3);
    const FileTransferTrailer two = trailer(600, 2, 3);
    feed(progress(0x4000, kSenderLast, 20, 20, &one));
    // Error 6 on content 2 of 3 gives 0x20010006, which ends a mode 0 request though content 3 was
    // never reported. The done of content 1 before it ends nothing.
    feed(progress(0x4006, kSender, kAllOnes, 0, &two));
    ASSERT_TRUE(first.waitForCount(2));
    // The old entry has to be gone before id 600 is registered again, or its pending removal and
    // the new registration would get mixed up.
    EXPECT_TRUE(waitFor([&] { return ft->getSendCallBackCount() == 0; }));

    ft->addSendCallBack(600, kPeer, &EventLog::record, &second, 0);
    const FileTransferTrailer again = trailer(600, 1, 1);
    feed(progress(0x4000, kSenderLast, 5, 5, &again));
    ASSERT_TRUE(second.waitForCount(1));
    EXPECT_EQ(first.seen().size(), 2u);
    // The callback is removed after it has returned from its last event.
    EXPECT_TRUE(waitFor([&] { return ft->getSendCallBackCount() == 0; }));
}

TEST_F(FileTransferTest, AUdpRequestKeepsItsCallbackThroughAFailedContentThatIsNotItsLast) {
    EventLog sent;
    ft->addSendCallBack(700, kPeer, &EventLog::record, &sent, 1);
    const FileTransferTrailer two = trailer(700, 2, 3);
    const FileTransferTrailer three = trailer(700, 3, 3);
    // In mode 1 this cancel of content 2 leaves the callback in place, so the done of content 3
    // still reaches it and then ends the request.
    feed(progress(0x4000, kSender, kAllOnes, 0, &two));
    feed(progress(0x4000, kSenderLast, 9, 9, &three));
    ASSERT_TRUE(sent.waitForCount(2));
    EXPECT_EQ(sent.types(), (std::vector<uint32_t>{0x20008000, 0x20002000}));
    EXPECT_TRUE(waitFor([&] { return ft->getSendCallBackCount() == 0; }));
}

TEST_F(FileTransferTest, EventsArriveInOrderOnTheOneEventThread) {
    // Three workers report at once; each request's events come in its order,
    // and every callback runs on the same thread, none of the workers'.
    constexpr int kRequests = 3;
    constexpr uint32_t kSteps = 50;
    EventLog sent;
    // Registered before the workers start, so no event can come up without a callback to go to.
    for (int r = 0; r < kRequests; ++r) ft->addSendCallBack(800 + r, kPeer, &EventLog::record, &sent, 0);
    std::vector<std::thread> workers;
    std::vector<std::thread::id> workerIds;
    for (int r = 0; r < kRequests; ++r) {
        workers.emplace_back([this, r] {
            const FileTransferTrailer t = trailer(800 + r, 1, 1);
            // Steps 1 to 49 are progress and step 50 is the last packet, so each request gives 50
            // send events and the three together 150. The receiver record that follows goes to the
            // fixture's log and adds three there.
            for (uint32_t k = 1; k < kSteps; ++k) feed(progress(0x4000, kSender, k, kSteps, &t));
            feed(progress(0x4000, kSenderLast, kSteps, kSteps, &t));
            feed(progress(0x4000, kReceiver, static_cast<uint64_t>(r), 10, &t));
        });
        // Taken before the join, since a joined std::thread no longer reports the id it had.
        workerIds.push_back(workers.back().get_id());
    }
    for (std::thread& w : workers) w.join();
    ASSERT_TRUE(sent.waitForCount(kRequests * kSteps));
    ASSERT_TRUE(received.waitForCount(kRequests));
    // One counter per request, starting at 1 like the workers' steps. Requests may interleave
    // freely; within one request a lost, repeated or swapped event breaks the count.
    std::vector<uint64_t> next(kRequests, 1);
    const std::vector<EventLog::Seen> all = sent.seen();
    const std::thread::id eventThread = all.front().thread;
    for (const EventLog::Seen& s : all) {
        const int r = static_cast<int>(s.event.id) - 800;
        ASSERT_TRUE(r >= 0 && r < kRequests);
        EXPECT_EQ(s.event.currentSize, next[r]++) << "request " << r;
        EXPECT_EQ(s.thread, eventThread);
    }
    for (const EventLog::Seen& s : received.seen()) EXPECT_EQ(s.thread, eventThread);
    for (const std::thread::id& w : workerIds) EXPECT_NE(eventThread, w);
    EXPECT_NE(eventThread, std::this_thread::get_id());
    // Holds whichever request finishes last, because a request's own done comes after all its
    // progress.
    EXPECT_EQ(all.back().event.nEventType, 0x20002000u);
    EXPECT_EQ(sent.seen().size(), static_cast<size_t>(kRequests * kSteps)) << "each event once";
}

TEST_F(FileTransferTest, EventsOfASendStillStartingWaitForItsCallbackThenTheRestAreDropped) {
    // The workers report before the send call has returned its id: the
    // events wait, in order, for the call and go to the callback it leaves.
    EventLog sent;
    // From here until endSendCall, events with an id that has no callback are kept, as they may
    // belong to this call. The returned number identifies the call when it is closed.
    const uint64_t call = ft->beginSendCall();
    const FileTransferTrailer t = trailer(900, 1, 1);
    feed(progress(0x4000, kSender, 1, 4, &t));
    feed(progress(0x4000, kSender, 2, 4, &t));
    // Without this, the empty log could just mean that the event thread had not yet got to the two
    // records.
    barrier();
    EXPECT_TRUE(sent.seen().empty());
    // Registers the callback under the now known id 900 and lets the held events go to it first,
    // so current sizes 1 and 2 arrive before the last packet fed below.
    ft->endSendCall(call, 900, kPeer, &EventLog::record, &sent, 0);
    ASSERT_TRUE(sent.waitForCount(2));
    feed(progress(0x4000, kSenderLast, 4, 4, &t));
    ASSERT_TRUE(sent.waitForCount(3));
    EXPECT_EQ(sent.types(), (std::vector<uint32_t>{0x20004000, 0x20004000, 0x20002000}));
    const std::vector<EventLog::Seen> seen = sent.seen();
    EXPECT_EQ(seen[0].event.currentSize, 1u);
    EXPECT_EQ(seen[1].event.currentSize, 2u);

    // A call that failed leaves no callback: its held events are dropped,
    // and the front end does not wait for it any more.
    const uint64_t failed = ft->beginSendCall();
    const FileTransferTrailer lost = trailer(901, 1, 1);
    feed(progress(0x4000, kSender, 1, 4, &lost));
    barrier();
    // Id 0 says that the send failed, so no callback is left even though one is passed in. It uses
    // the same log as the others, so a wrongly delivered event of 901 would make five events
    // instead of four.
    ft->endSendCall(failed, 0, kPeer, &EventLog::record, &sent, 0);
    // Later events of other sends are still delivered.
    ft->addSendCallBack(902, kPeer, &EventLog::record, &sent, 0);
    const FileTransferTrailer later = trailer(902, 1, 1);
    feed(progress(0x4000, kSenderLast, 4, 4, &later));
    ASSERT_TRUE(sent.waitForCount(4));
    EXPECT_EQ(sent.seen().back().event.id, 902u);
    EXPECT_EQ(sent.seen().size(), 4u);
}

TEST_F(FileTransferTest, ASlowSendCallDoesNotHoldBackTheEventsOfOtherRequests) {
    EventLog sent;
    const uint64_t slow = ft->beginSendCall();  // stays under way
    ft->addSendCallBack(950, kPeer, &EventLog::record, &sent, 0);
    const FileTransferTrailer t = trailer(950, 1, 1);
    feed(progress(0x4000, kSenderLast, 4, 4, &t));
    // The event has a callback, so it must arrive while the other call is still open. If delivery
    // waited for open calls, this would run into the time limit.
    ASSERT_TRUE(sent.waitForCount(1));
    // Closes the call as a failed one, so the null callback is not registered.
    ft->endSendCall(slow, 0, kPeer, nullptr, nullptr, 0);
}

TEST_F(FileTransferTest, FileInfoFreqTakesOneToOneHundred) {
    NetworkManager* manager = ft->getNetworkManager();
    ASSERT_NE(manager, nullptr);
    APPInfo app;
    app.interactionType = 9;
    EXPECT_EQ(ft->setFileInfoFreq(20, &app), 1);
    // 0 and 101 lie just outside the range and are refused with 0. The check further down that
    // type 9 still has 20 shows that a refused value changes nothing.
    EXPECT_EQ(ft->setFileInfoFreq(0, &app), 0);
    EXPECT_EQ(ft->setFileInfoFreq(101, &app), 0);
    EXPECT_EQ(manager->pSender->getFileInfoFreq(9), 20);
    // Without an app the setting goes to the transport's own type, in the TCP sender and in the
    // UDP side alike, and type 9 keeps its own value.
    EXPECT_EQ(ft->setFileInfoFreq(100, nullptr), 1);
    EXPECT_EQ(manager->pSender->getFileInfoFreq(ZU_INTERACTION_FILETRANSFER), 100);
    EXPECT_EQ(manager->pBroadcast->getFileInfoFreq(ZU_INTERACTION_FILETRANSFER), 100);
    EXPECT_EQ(manager->pSender->getFileInfoFreq(9), 20);
}

// ---- real transfers to this process's own receiver -------------------------------------

namespace {

// 131 and 251 have no common factor, so the bytes run through 0 to 250 in a mixed order (0, 131,
// 11, ...) and repeat after 251. That period does not divide a power-of-two block, so shifted or
// swapped blocks show up in a comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) % 251);
    return s;
}

// Compares the whole code, so an error event with a number in its low bits is not found by passing
// side and kind alone.
bool has(const std::vector<EventLog::Seen>& seen, uint32_t type) {
    for (const EventLog::Seen& s : seen) {
        if (s.event.nEventType == type) return true;
    }
    return false;
}

size_t count(const std::vector<EventLog::Seen>& seen, uint32_t type) {
    size_t n = 0;
    for (const EventLog::Seen& s : seen) n += s.event.nEventType == type ? 1 : 0;
    return n;
}

}  // namespace

TEST_F(FileTransferTest, FilesSentOverTcpAndUdpToThisDeviceReportOnBothSidesWithOneIdAndAddress) {
    // A failed ASSERT inside prepareApps leaves just that helper; this wrapper makes the test stop
    // as well, so it does not send with half-prepared apps.
    ASSERT_NO_FATAL_FAILURE(prepareApps());
    const struct {
        const char* what;
        int mode;
    } modes[] = {{"tcp", 0}, {"udp", 1}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.what);
        const std::string path = std::string("/sdcard/out/") + m.what + ".bin";
        const std::string body = pattern(100000);
        vesk_test::writeFile(path, body);
        NetworkInfo target("default", "127.0.0.1", &senderApp);
        EventLog sent;
        // The fixture's log is shared by both passes, so the events of this pass start at this
        // index. Together with the id check it keeps the TCP completion from satisfying the UDP
        // wait.
        const size_t receivedBefore = received.seen().size();
        const unsigned long id = ft->sendFile(path, &target, &EventLog::record, &sent, m.mode, 3);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(sent.waitUntil([](const std::vector<EventLog::Seen>& s) { return has(s, 0x20002000); }, 30000));
        // Sender and receiver finish independently, so both ends are awaited before the logs are
        // compared.
        ASSERT_TRUE(received.waitUntil(
            [&](const std::vector<EventLog::Seen>& s) {
                for (size_t i = receivedBefore; i < s.size(); ++i) {
                    if (s[i].event.nEventType == 0x10002000 && s[i].event.id == id) return true;
                }
                return false;
            },
            30000));
        EXPECT_TRUE(waitFor([&] { return ft->getSendCallBackCount() == 0; })) << "the request's callback is dropped";

        const std::vector<EventLog::Seen> out = sent.seen();
        EXPECT_EQ(out.front().event.nEventType, 0x20001000u);
        EXPECT_EQ(out.back().event.nEventType, 0x20002000u);
        EXPECT_EQ(count(out, 0x20002000), 1u);
        for (const EventLog::Seen& s : out) {
            EXPECT_EQ(s.event.id, id);
            EXPECT_EQ(s.event.ip, "127.0.0.1");
            EXPECT_EQ(s.event.fileIndex, 1u);
            EXPECT_EQ(s.event.fileCount, 1u);
            // The request has a single content, so the request's total equals the size of that
            // file.
            EXPECT_EQ(s.event.totalContentSize, body.size());
            EXPECT_EQ(s.event.content, nullptr);
            EXPECT_EQ(s.thread, out.front().thread);
        }
        std::vector<EventLog::Seen> in = received.seen();
        in.erase(in.begin(), in.begin() + static_cast<long>(receivedBefore));
        ASSERT_FALSE(in.empty());
        EXPECT_EQ(in.front().event.nEventType, 0x10001000u);
        EXPECT_EQ(in.back().event.nEventType, 0x10002000u);
        for (const EventLog::Seen& s : in) {
            EXPECT_EQ(s.event.id, id);
            EXPECT_EQ(s.event.ip, "127.0.0.1");
            EXPECT_EQ(s.thread, out.front().thread) << "sends and receptions share the one event thread";
        }
        const file_transfer_event& done = in.back().event;
        EXPECT_EQ(done.currentSize, body.size());
        EXPECT_EQ(done.totalSize, body.size());
        ASSERT_NE(done.content, nullptr);
        EXPECT_EQ(done.content->getSize(), body.size());
        ASSERT_NE(done.appInfo, nullptr);
        // rfind with position 0 is a starts-with test. The completion event names the file as
        // saved by the receiver, so it can be opened directly to compare its contents.
        EXPECT_EQ(done.name.rfind("/sdcard/in/", 0), 0u) << done.name;
        EXPECT_EQ(vesk_test::readFile(done.name), body);
    }
}

TEST_F(FileTransferTest, AProgressCountThatReachesTheSizeBeforeTheLastPacketIsNoDone) {
    // A file of exactly ten TCP packets: with a progress step of 100 the
    // tenth packet's record counts the whole size, yet the content is done
    // only with the (empty) last packet after it. The sending app has no id
    // of its own, so the wire name, and with it the packet's room, is fixed.
    ASSERT_NO_FATAL_FAILURE(prepareApps());
    // The step is kept per interaction type. Both apps use type 9, so setting it through the
    // receiving app also governs what this sender reports.
    ASSERT_EQ(ft->setFileInfoFreq(100, &receiverApp), 1);
    senderApp.localAppID = 0;
    const std::string name = "exact.bin";
    // With the nine characters of "exact.bin" this is ZU_MAX_PACKET - 25 bytes of file data per
    // packet. The sum must follow the packet layout: if the room is off, ten packets no longer add
    // up to the file size and the case is not reached.
    const size_t room = NetworkSender::ZU_MAX_PACKET - 11 - (5 + name.size());
    const std::string body = pattern(10 * room);
    vesk_test::writeFile("/sdcard/out/" + name, body);
    NetworkInfo target("default", "127.0.0.1", &senderApp);
    EventLog sent;
    const unsigned long id = ft->sendFile("/sdcard/out/" + name, &target, &EventLog::record, &sent, 0, 3);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(sent.waitUntil([](const std::vector<EventLog::Seen>& s) { return has(s, 0x20002000); }, 30000));
    EXPECT_TRUE(waitFor([&] { return ft->getSendCallBackCount() == 0; }));
    const std::vector<EventLog::Seen> out = sent.seen();
    // Must be an ASSERT, as the index out.size() - 2 below would wrap around with fewer than two
    // events.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(count(out, 0x20002000), 1u);
    EXPECT_EQ(out.back().event.nEventType, 0x20002000u);
    const file_transfer_event& beforeLast = out[out.size() - 2].event;
    EXPECT_EQ(beforeLast.nEventType, 0x20004000u);
    EXPECT_EQ(beforeLast.currentSize, body.size()) << "the tenth packet's progress counts the whole size";
}

TEST_F(FileTransferTest, ATargetWithoutAnAddressedAppIsSentAsTheTransportsOwnTypeAndModeTwoIsRefused) {
    mkdir("/sdcard/out", 0777);
    // Type 4 without a handler app: the directory of app id 0.
    APPInfo own;
    own.interactionType = ZU_INTERACTION_FILETRANSFER;
    ASSERT_EQ(ft->setReceiveDirectory("/sdcard/own", &own), 1);
    // A null app asks for the transport's own type, and the directory comes back with a slash
    // added to the "/sdcard/own" that was set.
    EXPECT_EQ(ft->getReceiveDirectory(nullptr), "/sdcard/own/");
    const std::string body = pattern(3000);
    vesk_test::writeFile("/sdcard/out/plain.bin", body);
    APPInfo unaddressed;
    unaddressed.localAppID = kSenderApp;
    unaddressed.interactionType = kType;  // no remote app: sent as type 4
    NetworkInfo target("default", "127.0.0.1", &unaddressed);
    EventLog sent;
    // The refusal is reported by the return value 0 alone. The same log is used for the real send
    // after it.
    EXPECT_EQ(ft->sendFile("/sdcard/out/plain.bin", &target, &EventLog::record, &sent, 2, 3), 0u);
    EXPECT_EQ(ft->getSendCallBackCount(), 0u) << "a refused send registers nothing";
    const unsigned long id = ft->sendFile("/sdcard/out/plain.bin", &target, &EventLog::record, &sent, 0, 5);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(received.waitUntil([](const std::vector<EventLog::Seen>& s) { return has(s, 0x10002000); }, 30000));
    const std::vector<EventLog::Seen> in = received.seen();
    const file_transfer_event& done = in.back().event;
    EXPECT_EQ(done.id, id);
    ASSERT_NE(done.appInfo, nullptr);
    EXPECT_EQ(done.appInfo->interactionType, ZU_INTERACTION_FILETRANSFER);
    EXPECT_EQ(done.name.rfind("/sdcard/own/", 0), 0u) << done.name;
    EXPECT_EQ(vesk_test::readFile(done.name), body);
    // The completion above is the receiver's. This waits for the sender's own done too, so that
    // the send is over before its log goes out of scope.
    EXPECT_TRUE(sent.waitUntil([](const std::vector<EventLog::Seen>& s) { return has(s, 0x20002000); }));
}

namespace {

// Logs a side's events and, when it cancels, cancels its side of the
// transfer from the event thread at the start event: the send, or the
// reception.
struct Canceller {
    // The order of the fields matters, since the tests fill the struct by position. The pointers
    // are borrowed: front end and log must outlive the callback's registration.
    FileTransfer* ft = nullptr;
    bool cancels = false;
    EventLog* log = nullptr;

    static void onEvent(file_transfer_event event, void* self) {
        Canceller* c = static_cast<Canceller*>(self);
        // The cancel is made from inside the callback and before the event is logged, so once the
        // start event shows up in the log the cancel has already been asked for. The event is
        // moved away only after its id has been read.
        if (c->cancels && (event.nEventType & ZU_FT_START) != 0) {
            if ((event.nEventType & ZU_FT_SEND) != 0) {
                c->ft->cancelSendID(event.id);
            } else {
                c->ft->cancelReceiveID(event.id);
            }
        }
        c->log->add(std::move(event));
    }
};

// A cancel is compared as a whole code, but an error carries its number in the low bits and needs
// a mask: 0x20010006 masked with side and error bits leaves 0x20010000. The side is part of both
// tests, so the other side's failures do not count.
bool endsWithoutSuccess(uint32_t type, uint32_t side) {
    return type == (side | ZU_FT_END) || (type & (side | ZU_FT_ERROR)) == (side | ZU_FT_ERROR);
}

}  // namespace

TEST_F(FileTransferTest, CancelsFromEitherSideEndBothSidesAndDropTheSendCallback) {
    ASSERT_NO_FATAL_FAILURE(prepareApps());
    // Large enough that the transfer is still running when the cancel,
    // given at its first event, takes effect.
    const std::string body = pattern(32u << 20);
    vesk_test::writeFile("/sdcard/out/big.bin", body);
    const struct {
        const char* what;
        int mode;
        bool fromReceiver;
    } cases[] = {{"tcp, sender cancels", 0, false},
                 {"tcp, receiver cancels", 0, true},
                 {"udp, sender cancels", 1, false},
                 {"udp, receiver cancels", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventLog sent;
        EventLog inbound;
        // Exactly one of the two cancels in each case; the other just logs how the cancel reaches
        // it.
        Canceller sender{ft, !c.fromReceiver, &sent};
        Canceller receiver{ft, c.fromReceiver, &inbound};
        // Takes the place of the fixture's callback and must do so before the send, or the
        // reception's start event, at which the receiver cancels, could be missed.
        ft->addReceiveCallBack(&Canceller::onEvent, &receiver);
        NetworkInfo target("default", "127.0.0.1", &senderApp);
        const unsigned long id = ft->sendFile("/sdcard/out/big.bin", &target, &Canceller::onEvent, &sender, c.mode, 3);
        ASSERT_NE(id, 0u);
        // Looks at the newest event, and accepts a cancel or an error as the end of the request.
        EXPECT_TRUE(sent.waitUntil(
            [](const std::vector<EventLog::Seen>& s) {
                return !s.empty() && endsWithoutSuccess(s.back().event.nEventType, ZU_FT_SEND);
            },
            30000));
        EXPECT_TRUE(waitFor([&] { return ft->getSendCallBackCount() == 0; })) << "the cancelled request is over";
        // Leaves out a single case, the UDP send cancelled by its sender, where the receiver may
        // not have logged anything to wait for.
        if (c.fromReceiver || c.mode == 0) {
            // A reception that had started ends too (a UDP sender's cancel
            // may reach the receiver before its first data).
            EXPECT_TRUE(inbound.waitUntil(
                [](const std::vector<EventLog::Seen>& s) {
                    return !s.empty() && endsWithoutSuccess(s.back().event.nEventType, ZU_FT_RECEIVE);
                },
                30000));
        }
        EXPECT_FALSE(has(sent.seen(), ZU_FT_SEND | ZU_FT_DONE));
        EXPECT_FALSE(has(inbound.seen(), ZU_FT_RECEIVE | ZU_FT_DONE));
        for (const EventLog::Seen& s : sent.seen()) EXPECT_EQ(s.event.id, id);
        // Back to the fixture's log; once an event has reached it, no call
        // into this case's receiver is still running.
        ft->addReceiveCallBack(&EventLog::record, &received);
        barrier();
    }
}
