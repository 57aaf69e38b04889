// The TCP receiver on loopback, with raw sockets as peers: framing,
// confirmation before delivery, the record handed to the type's callback,
// refusal of hostile input, Stop, and the receive directories.
#include "transport/tcp/NetworkReceiver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "transport/TcpTestSupport.h"
#include "transport/base/ReceivedDataRecord.h"

using namespace zU::Common;
using VESK::Common::APPInfo;
using vesk_test::CapturedLog;
using vesk_test::confirmationFor;
using vesk_test::dataMessage;

namespace {

// Every receiver started in this file listens on this one fixed port, so two of these tests cannot
// run at the same time on one machine.
constexpr int kPort = 20013;
constexpr int kType = 7;

struct Delivery {
    uint32_t kind = 0;
    std::string payload;
    sockaddr_in from{};
    int len = 0;
    APPInfo app;
};

// Shared between the receiver's threads, which run the callback, and the test thread, which polls.
// The counter and the hold flag are atomic; the vector is guarded by the lock. Records pile up for
// the life of the object, so a test that runs several cases must compare against an earlier count.
struct Deliveries {
    std::mutex lock;
    std::vector<Delivery> got;
    std::atomic<bool> hold{false};     // the callback waits while set
    std::atomic<int> entered{0};

    static void callback(char* data, int len, void* self, void* appInfo) {
        Deliveries* d = static_cast<Deliveries*>(self);
        // Counted before the wait below, so a test can tell that a callback is running while
        // nothing has been stored yet.
        ++d->entered;
        while (d->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Delivery one;
        const char* payload = nullptr;
        int n = 0;
        ReceivedDataRecord::read(data, len, &one.kind, &payload, &n, &one.from);
        one.payload.assign(payload, static_cast<size_t>(n));
        one.len = len;
        one.app = *static_cast<APPInfo*>(appInfo);
        // Taken only after the hold loop and the parsing, so take() never has to wait for a
        // callback that is being held.
        std::lock_guard<std::mutex> guard(d->lock);
        d->got.push_back(one);
    }
    std::vector<Delivery> take() {
        std::lock_guard<std::mutex> guard(lock);
        return got;
    }
    // Polls every 5 ms, 600 times for the default 3000 ms, then looks once more. It is satisfied
    // by more records than asked for, so a test that needs an exact number must check the size
    // itself.
    bool waitFor(size_t count, int timeoutMs = 3000) {
        for (int i = 0; i < timeoutMs / 5; ++i) {
            if (take().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return take().size() >= count;
    }
};

class ReceiverTest : public ::testing::Test {
protected:
    // Callbacks are installed before the receiver starts, so no connection can come in ahead of
    // them. The two Start methods report success differently: the table returns 0, the receiver 1.
    void SetUp() override {
        ASSERT_EQ(0, table.Start());
        // Type 4 gets a callback too, so that when its data messages are not delivered this is a
        // refusal and not just the lack of a callback. 254 is the highest type not refused as out
        // of range.
        for (int type : {kType, 4, 255 - 1}) receiver.setCallBack(type, &Deliveries::callback, &deliveries);
        ASSERT_EQ(1, receiver.Start(kPort, &table));
    }
    // Reverse order of SetUp, because the receiver was given a pointer to the table. A test may
    // already have stopped the receiver itself, so Stop has to bear being called twice.
    void TearDown() override {
        receiver.Stop();
        table.Stop();
    }
    int connect() { return vesk_test::connectTo("127.0.0.1", kPort); }
    // Waits until no reader is left.
    bool readersGone() {
        // Gives up after 600 waits of 5 ms, about 3 seconds, so a stuck reader fails the check
        // instead of hanging the test.
        for (int i = 0; i < 600 && receiver.readerCount() > 0; ++i) usleep(5000);
        return receiver.readerCount() == 0;
    }
    // The vector is cut down to the bytes that really came, so a short answer fails a comparison
    // and silence gives an empty vector.
    std::vector<uint8_t> readAnswer(int fd, size_t len, int timeoutMs = 2000) {
        std::vector<uint8_t> got(len);
        got.resize(static_cast<size_t>(vesk_test::recvExact(fd, got.data(), len, timeoutMs)));
        return got;
    }

    // Members are destroyed from the last to the first: the receiver goes before the deliveries
    // its callbacks write to and before the table it points to.
    SocketManager table;
    Deliveries deliveries;
    vesk_test::TestReceiver receiver;
};

}  // namespace

TEST_F(ReceiverTest, ConnectionCheckIsConfirmedWithSixteenBytesAndNotDelivered) {
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUChk", 5, 1, 3, kType, std::string(5, '\0'))));
    // The ids byte holds the local app id in its low four bits and the remote one in its high
    // four: local 5 and remote 1 give 0x15.
    EXPECT_EQ(confirmationFor(0x15, 3, kType), readAnswer(fd, 16));
    // Nothing more comes, and nothing is delivered.
    EXPECT_EQ(0u, readAnswer(fd, 1, 200).size());
    EXPECT_TRUE(deliveries.take().empty());
    close(fd);
}

TEST_F(ReceiverTest, MessageOfVersionOneIsDeliveredWithoutAnswer) {
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUUni", 2, 1, 1, kType, "quiet")));
    ASSERT_TRUE(deliveries.waitFor(1));
    // The next answer on the connection belongs to the next message.
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUChk", 9, 1, 3, kType, std::string(5, '\0'))));
    // Had the first message been confirmed as well, that confirmation would be read here first,
    // with the ids of the first message instead of 0x19.
    EXPECT_EQ(confirmationFor(0x19, 3, kType), readAnswer(fd, 16));
    EXPECT_EQ("quiet", deliveries.take()[0].payload);
    close(fd);
}

TEST_F(ReceiverTest, DeliveredRecordCarriesKindPayloadAndSenderAddress) {
    struct Case {
        const char* tag;
        uint32_t kind;
    } cases[] = {{"zUUni", ZU_PACKET_UNICAST}, {"zUSin", ZU_PACKET_SEARCH_VESK}};
    int fd = connect();
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    socklen_t selfLen = sizeof self;
    // The client socket was never bound to a chosen port, so the address the receiver will see as
    // the sender has to be asked from the kernel.
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen);
    for (const Case& c : cases) {
        const std::string payload = std::string("to app 1 via ") + c.tag;
        ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage(c.tag, 2, 1, 3, kType, payload)));
        EXPECT_EQ(confirmationFor(0x12, 3, kType), readAnswer(fd, 16)) << c.tag;
    }
    // The confirmation goes out ahead of the callback, so having read both answers does not yet
    // mean that both records are stored.
    ASSERT_TRUE(deliveries.waitFor(2));
    std::vector<Delivery> got = deliveries.take();
    for (size_t i = 0; i < 2; ++i) {
        const std::string payload = std::string("to app 1 via ") + cases[i].tag;
        EXPECT_EQ(cases[i].kind, got[i].kind);
        EXPECT_EQ(payload, got[i].payload);
        // The record is 20 bytes longer than its payload. For "to app 1 via zUUni", 18 characters,
        // that is 11 + 18 + 9 = 38.
        EXPECT_EQ(static_cast<int>(11 + payload.size() + 9), got[i].len);
        // Compares the whole structure, padding included. This works because self starts zeroed,
        // and it requires the delivered address to have zeroed padding too.
        EXPECT_EQ(0, memcmp(&self, &got[i].from, sizeof self));
        EXPECT_EQ(2, got[i].app.localAppID);
        EXPECT_EQ(1, got[i].app.remoteAppID);
        EXPECT_EQ(3, got[i].app.version);
        EXPECT_EQ(kType, got[i].app.interactionType);
    }
    close(fd);
}

// The message carries remote id 0 and the type's handler app is 3. The replacement must show in
// both places: the confirmation has ids 0x32 (remote 3, local 2), and the delivered record names
// remote app 3.
TEST_F(ReceiverTest, RemoteAppIdZeroStandsForTheTypesHandlerApp) {
    ASSERT_EQ(1, receiver.setHandlerAppID(kType, 3));
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUUni", 2, 0, 3, kType, "old peer")));
    EXPECT_EQ(confirmationFor(0x32, 3, kType), readAnswer(fd, 16));
    ASSERT_TRUE(deliveries.waitFor(1));
    EXPECT_EQ(3, deliveries.take()[0].app.remoteAppID);
    close(fd);
}

TEST_F(ReceiverTest, MessagesLargerThanTheBufferArriveWholeAndSmallOnesStillFollow) {
    int fd = connect();
    ASSERT_GE(fd, 0);
    // With the 11-byte header, 8181 makes a message of exactly 8192 bytes and 8182 one of 8193,
    // the two sides of the buffer limit. 65535 is the most a two-byte length field can state. The
    // short message last shows that the reader is back in step after the large ones.
    std::string sizes[] = {std::string(8181, 'a'), std::string(8182, 'b'), std::string(65535, 'c'), "small"};
    for (const std::string& payload : sizes) {
        ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUUni", 2, 1, 3, kType, payload)));
        EXPECT_EQ(16u, readAnswer(fd, 16).size());
    }
    ASSERT_TRUE(deliveries.waitFor(4));
    std::vector<Delivery> got = deliveries.take();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], got[i].payload) << i;
    close(fd);
}

TEST_F(ReceiverTest, RefusedOrBrokenInputEndsTheConnectionWithoutWrongAnswerOrDelivery) {
    auto junk = [](const std::string& tag) {
        std::vector<uint8_t> m = dataMessage(tag.c_str(), 2, 1, 3, kType, "");
        return m;
    };
    // The first message states a length of 0, so it is complete after its header and is confirmed
    // and delivered with an empty payload. The bytes behind it are then taken as a new header,
    // whose tag XXXXX is unknown, and that ends the connection.
    std::vector<uint8_t> shorterLength = dataMessage("zUUni", 2, 1, 3, kType, "");
    std::vector<uint8_t> next = junk("XXXXX");
    shorterLength.insert(shorterLength.end(), next.begin(), next.end());
    std::vector<uint8_t> closedMidHeader = {'z', 'U', 'U'};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool peerEnds;  // the peer shuts its side down after sending
        std::vector<uint8_t> answer;
        size_t delivered;
    } cases[] = {
        {"unknown tag", junk("zUXyz"), false, {}, 0},
        {"interaction type above 254", dataMessage("zUUni", 2, 1, 3, 255, "x"), false, {}, 0},
        {"interaction type far above 254", dataMessage("zUUni", 2, 1, 3, 0x1007, "x"), false, {}, 0},
        {"data message for the file-transfer channel", dataMessage("zUUni", 2, 1, 3, 4, "x"), false, {}, 0},
        {"search message for the file-transfer channel", dataMessage("zUSin", 2, 1, 3, 4, "x"), false, {}, 0},
        {"length field longer than the bytes before the peer closes",
         dataMessage("zUUni", 2, 1, 3, kType, "only these", 500), true, {}, 0},
        {"peer closes inside the header", closedMidHeader, true, {}, 0},
        {"length field shorter: the rest is read as the next message", shorterLength, false,
         confirmationFor(0x12, 3, kType), 1},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        // The fixture's deliveries are not cleared between cases, so each case is judged by how
        // many it adds.
        const size_t before = deliveries.take().size();
        int fd = connect();
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(vesk_test::sendAll(fd, c.bytes)) << c.name;
        // Closes the sending direction only: the receiver sees the end of the stream, while this
        // side can still read an answer. In the other cases the connection stays open, so the
        // receiver has to be the one that ends it.
        if (c.peerEnds) shutdown(fd, SHUT_WR);
        // Asks for 64 bytes, more than the 16 of a confirmation, so the read goes on until the
        // receiver closes or 3 seconds pass, and surplus bytes would show up in the comparison.
        std::vector<uint8_t> answer = readAnswer(fd, 64, 3000);
        EXPECT_EQ(c.answer, answer) << c.name;
        // Checked before the deliveries are counted: with no reader left, no callback can still
        // add one.
        EXPECT_TRUE(readersGone()) << c.name;
        EXPECT_EQ(before + c.delivered, deliveries.take().size()) << c.name;
        EXPECT_EQ(0, table.size()) << c.name;
        close(fd);
    }
}

// Calls the message handler directly, without a connection. The message is 11 + 5 = 16 bytes long:
// a stated length of 20 is more than its length field allows, 5 does not even cover the header,
// and only 16 is accepted and returned.
TEST_F(ReceiverTest, DataMessageWhoseLengthFieldDisagreesWithItsLengthIsRefused) {
    char buf[64 + 16] = {0};
    std::vector<uint8_t> m = dataMessage("zUUni", 2, 1, 3, kType, "12345");
    memcpy(buf, m.data(), m.size());
    sockaddr_in peer = vesk_test::ipv4("10.0.0.9", 4000);
    EXPECT_EQ(-1, receiver.processSendDataPacket(buf, 20, peer, -1, 8192));
    EXPECT_EQ(-1, receiver.processSendDataPacket(buf, 5, peer, -1, 8192));
    EXPECT_EQ(static_cast<int>(m.size()), receiver.processSendDataPacket(buf, static_cast<int>(m.size()), peer, -1, 8192));
    // No waiting is needed here, because the callback has run on this thread before the call
    // returned.
    ASSERT_EQ(1u, deliveries.take().size());
    EXPECT_EQ("12345", deliveries.take()[0].payload);
}

TEST_F(ReceiverTest, StopEndsIdleConnectionsAtOnce) {
    CapturedLog log;
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUChk", 1, 1, 3, kType, std::string(5, '\0'))));
    // Reading the confirmation proves that the reader is up and has finished the message, so Stop
    // meets an idle connection and not one still being set up.
    ASSERT_EQ(16u, readAnswer(fd, 16).size());
    receiver.Stop();
    // A reader may still be on its way out when Stop returns.
    EXPECT_TRUE(readersGone());
    EXPECT_EQ(0, vesk_test::waitForEnd(fd, 1000));
    EXPECT_TRUE(log.contains("NetworkReceiver stopped."));
    // This line is logged when Stop gives up waiting for its readers, so its absence shows that
    // the idle reader left in time.
    EXPECT_FALSE(log.contains("Break after 10s..."));
    EXPECT_LT(vesk_test::connectTo("127.0.0.1", kPort), 0);
    close(fd);
}

TEST_F(ReceiverTest, QuietConnectionClosedByAnotherThreadEndsItsReaderWithinASecond) {
    // The reader blocks in its read between messages; a close under the I/O
    // lock does not wake that read, so the read's own time-out must.
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUChk", 1, 1, 3, kType, std::string(5, '\0'))));
    ASSERT_EQ(16u, readAnswer(fd, 16).size());
    SocketInfo* entry = table.getRecvSocket();
    ASSERT_NE(nullptr, entry);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, table.closeNormalSocket(entry));
    // Comes after the close because the entry is still needed for that call; the test does not
    // touch the entry afterwards.
    entry->finishUsing();
    EXPECT_TRUE(readersGone());
    // Well above the one second in the test's name, to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_NE(ETIMEDOUT, vesk_test::waitForEnd(fd, 1000));
    close(fd);
}

// The deliveries, the table and the release thread are declared outside the inner scope, so they
// outlive the receiver. The held callback goes on using the deliveries until the receiver's
// destructor has seen its reader leave.
TEST(ReceiverStop, ReaderHeldUpInACallbackOutlivesStopSafely) {
    CapturedLog log;
    SocketManager table;
    ASSERT_EQ(0, table.Start());
    Deliveries deliveries;
    deliveries.hold = true;
    int fd = -1;
    std::thread release;
    {
        vesk_test::TestReceiver receiver;
        receiver.shortenStopWait(2);
        receiver.setCallBack(kType, &Deliveries::callback, &deliveries);
        ASSERT_EQ(1, receiver.Start(kPort, &table));
        fd = vesk_test::connectTo("127.0.0.1", kPort);
        ASSERT_GE(fd, 0);
        // A version 1 message gets no confirmation, so the test waits on the entered counter to
        // know that the reader is inside the callback.
        ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUUni", 2, 1, 1, kType, "held")));
        while (deliveries.entered.load() == 0) usleep(1000);
        receiver.Stop();
        // The text is fixed: it says 10s although the wait was shortened above.
        EXPECT_TRUE(log.contains("Break after 10s..."));
        EXPECT_EQ(1, receiver.readerCount());
        // Has to be a separate thread, since this one is about to block in the receiver's
        // destructor and could not clear the flag. The 200 ms pause gives the destructor time to
        // start waiting first.
        release = std::thread([&] {
            usleep(200 * 1000);
            deliveries.hold = false;
        });
        // Leaving the scope destroys the receiver, which waits for its last
        // reader before it frees what that reader uses.
    }
    release.join();
    // Needs no polling: the destructor returned only after the held reader had finished, and with
    // it the callback that stores the record.
    EXPECT_EQ(1u, deliveries.take().size());
    table.Stop();
    close(fd);
}

// The holder occupies the port, so Start must return 0 and log the bind error. Stop is tried in
// both states without a running listener, never started and failed to start, and must return from
// each.
TEST(ReceiverStart, FailsAtOnceOnAPortInUseAndStopWithoutStartDoesNothing) {
    CapturedLog log;
    SocketManager table;
    ASSERT_EQ(0, table.Start());
    int holder = vesk_test::listenOn("0.0.0.0", kPort);
    ASSERT_GE(holder, 0);
    vesk_test::TestReceiver idle;
    idle.Stop();
    {
        vesk_test::TestReceiver receiver;
        EXPECT_EQ(0, receiver.Start(kPort, &table));
        EXPECT_TRUE(log.contains("[ZUCOMMON] Network unicast bind error:"));
        receiver.Stop();
    }
    close(holder);
    table.Stop();
}

namespace {

// Stands in for the thread creator: it reports failure through a nonzero result and never runs the
// function it is given.
int failingCreate(long*, VESK::Common::OSALThreadFunc, void*) { return 1; }

}  // namespace

TEST(ReceiverStart, ConnectionWhoseReaderCannotBeStartedIsClosedAndTheListenerGoesOn) {
    CapturedLog log;
    SocketManager table;
    ASSERT_EQ(0, table.Start());
    Deliveries deliveries;
    // On the heap: a receiver that still counts a reader would wait for it
    // for ever when destroyed; a failing check must end the test, not hang it.
    vesk_test::TestReceiver* receiver = new vesk_test::TestReceiver();
    receiver->setCallBack(kType, &Deliveries::callback, &deliveries);
    ASSERT_EQ(1, receiver->Start(kPort, &table));
    // The creator is set on the class, not on one receiver, so it would also affect later tests;
    // it is put back with nullptr below.
    NetworkReceiver::setReaderThreadCreator(&failingCreate);
    int refused = vesk_test::connectTo("127.0.0.1", kPort);
    // Connecting succeeds even though no reader will serve the connection, because the kernel
    // completes the handshake by itself. The refusal shows only when the connection ends.
    ASSERT_GE(refused, 0);
    // Must come before the creator is put back: the end of the connection proves that the listener
    // has already tried, and failed, to start a reader.
    EXPECT_EQ(0, vesk_test::waitForEnd(refused, 2000));
    NetworkReceiver::setReaderThreadCreator(nullptr);
    EXPECT_TRUE(log.contains("[ZUCOMMON] Receiver Thread cannot created"));
    // Waits up to 2 seconds for both traces of the failed connection to go: its entry in the table
    // and its place in the reader count.
    for (int i = 0; i < 400 && (table.size() > 0 || receiver->readerCount() > 0); ++i) usleep(5000);
    EXPECT_EQ(0, table.size());
    const bool readersGone = receiver->readerCount() == 0;
    EXPECT_TRUE(readersGone);
    int fd = vesk_test::connectTo("127.0.0.1", kPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, dataMessage("zUChk", 1, 1, 3, kType, std::string(5, '\0'))));
    std::vector<uint8_t> answer(16);
    EXPECT_EQ(16, vesk_test::recvExact(fd, answer.data(), 16, 2000));
    close(fd);
    close(refused);
    receiver->Stop();
    if (readersGone) delete receiver;  // else left behind on purpose
    table.Stop();
}

TEST_F(ReceiverTest, PeerThatStopsOrTricklesInsideAMessageIsEnded) {
    // Each pause inside a message may last 300 ms, the whole message 800 ms.
    receiver.shortenReadLimits(300, 800);
    // 51 bytes in all, 11 of header and 40 of payload. At a byte every 200 ms it would take about
    // 10 seconds; no single pause reaches 300 ms, so only the 800 ms limit on the whole message
    // can end that case.
    const std::vector<uint8_t> message = dataMessage("zUUni", 2, 1, 3, kType, std::string(40, 'm'));
    struct Case {
        const char* name;
        size_t sentAtOnce;  // bytes written at once, then nothing (0: trickle)
        int trickleMs;      // one more byte each this many ms
    } cases[] = {
        {"stops after the tag and the length", 7, 0},
        {"stops inside the header", 3, 0},
        {"stops inside the payload", 20, 0},
        {"trickles a byte every 200 ms", 0, 200},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        int fd = connect();
        ASSERT_GE(fd, 0) << c.name;
        // Tells the trickling writer to stop once the connection has been seen to end.
        std::atomic<bool> ended{false};
        std::thread writer([&] {
            if (c.sentAtOnce > 0) {
                vesk_test::sendAll(fd, message.data(), c.sentAtOnce);
                return;
            }
            for (size_t i = 0; i < message.size() && !ended.load(); ++i) {
                if (!vesk_test::sendAll(fd, message.data() + i, 1)) break;
                usleep(static_cast<useconds_t>(c.trickleMs) * 1000);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        // An orderly close and a reset both count as an end. Linux sends a reset when a socket is
        // closed with unread input, which can happen while the writer is still sending.
        EXPECT_NE(ETIMEDOUT, vesk_test::waitForEnd(fd, 3000)) << c.name;
        ended = true;
        const auto took = std::chrono::steady_clock::now() - start;
        // The writer uses the descriptor and the loop's variables by reference, so it must be
        // finished before the close and the next round.
        writer.join();
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.name;
        EXPECT_TRUE(readersGone()) << c.name;
        EXPECT_TRUE(deliveries.take().empty()) << c.name;
        close(fd);
    }
    // A message whose parts arrive within the limits still gets through.
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, message.data(), 7));
    // Half of the 300 ms allowed for a pause, and far below the 800 ms for the message.
    usleep(150 * 1000);
    ASSERT_TRUE(vesk_test::sendAll(fd, message.data() + 7, message.size() - 7));
    EXPECT_EQ(confirmationFor(0x12, 3, kType), readAnswer(fd, 16));
    EXPECT_TRUE(deliveries.waitFor(1));
    close(fd);
}

TEST_F(ReceiverTest, MessagesThatArriveTogetherAreEachConfirmedAndDeliveredInOrder) {
    // Several messages in one write: the reader takes what the stream holds
    // and must cut it into the same messages as when they come one by one.
    std::vector<uint8_t> burst;
    // The second message, 9011 bytes with its header, is larger than the 8192-byte buffer, so it
    // has to be put together between two small ones. The last is a header alone. The whole burst
    // is 16 + 9011 + 16 + 11 = 9054 bytes.
    const std::string payloads[] = {"first", std::string(9000, 's'), "third", ""};
    for (const std::string& p : payloads) {
        std::vector<uint8_t> m = dataMessage("zUUni", 2, 1, 3, kType, p);
        burst.insert(burst.end(), m.begin(), m.end());
    }
    int fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(vesk_test::sendAll(fd, burst));
    // The four confirmations are identical, so they prove the number of messages; the order is
    // proved by the payloads below.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(confirmationFor(0x12, 3, kType), readAnswer(fd, 16)) << i;
    ASSERT_TRUE(deliveries.waitFor(4));
    std::vector<Delivery> got = deliveries.take();
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(payloads[i], got[i].payload) << i;
    close(fd);
}

// The receiver is never started: directories and the renaming option are plain settings that work
// without a listener.
TEST(ReceiveDirectories, FollowTheSlotRule) {
    // Creates the parent, so that setContentDirectory has just the last part to make. The result
    // is ignored because the directory may be there already.
    mkdir("/sdcard/rx", 0777);
    NetworkReceiver receiver;
    APPInfo app2;
    app2.localAppID = 2;
    APPInfo app5;
    app5.localAppID = 5;
    // A directory without separator gets '/'; the handler app's also serves
    // older peers in slot 0.
    ASSERT_EQ(1, receiver.setHandlerAppID(kType, 2));
    EXPECT_EQ(1, receiver.setContentDirectory("/sdcard/rx/two", kType, &app2));
    EXPECT_EQ("/sdcard/rx/two/", receiver.getContentDirectory(kType, &app2));
    EXPECT_EQ("/sdcard/rx/two/", receiver.getContentDirectory(kType, nullptr));
    struct stat info;
    EXPECT_EQ(0, stat("/sdcard/rx/two", &info));
    // App 5 is not the handler app of the type, so its directory must leave the one for older
    // peers unchanged.
    EXPECT_EQ(1, receiver.setContentDirectory("/sdcard/rx/five/", kType, &app5));
    EXPECT_EQ("/sdcard/rx/five/", receiver.getContentDirectory(kType, &app5));
    EXPECT_EQ("/sdcard/rx/two/", receiver.getContentDirectory(kType, nullptr));
    // A trailing backslash also counts as a separator, so no '/' is added.
    EXPECT_EQ(1, receiver.setContentDirectory("C:\\in\\", 8, nullptr));
    EXPECT_EQ("C:\\in\\", receiver.getContentDirectory(8, nullptr));
    EXPECT_EQ(1, receiver.setContentDirectory("", 9, nullptr));
    EXPECT_EQ("", receiver.getContentDirectory(9, nullptr));
    // Out of range: refused, nothing indexed.
    APPInfo app16;
    // An app id has four bits in the ids byte, so 15 is the largest and 16 the first to be
    // refused.
    app16.localAppID = 16;
    EXPECT_EQ(0, receiver.setContentDirectory("/sdcard/rx/x", kType, &app16));
    EXPECT_EQ(0, receiver.setContentDirectory("/sdcard/rx/x", 255, nullptr));
    EXPECT_EQ("", receiver.getContentDirectory(-1, nullptr));
    receiver.clearContentDirectories(kType);
    EXPECT_EQ("", receiver.getContentDirectory(kType, &app2));
    // Renaming is on for every type until switched off.
    EXPECT_TRUE(receiver.getRenamedReceiveOption(kType));
    receiver.setRenamedReceiveOption(false, kType);
    EXPECT_FALSE(receiver.getRenamedReceiveOption(kType));
    // The default of true holds for valid types; one out of range reads as false.
    EXPECT_FALSE(receiver.getRenamedReceiveOption(300));
}
