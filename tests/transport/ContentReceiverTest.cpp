// The TCP content reception on loopback, with a raw socket playing the
// peer's content sender: files in one or several packets arrive byte-exact
// with the right acknowledgements and records; repeated, early and pause
// packets; renaming on and off; the name marker; hostile lengths and names;
// disk full and a short write on a small tmpfs; cancel by id and by idle or
// broken connections; two peers sending one name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "transport/ContentTestSupport.h"
#include "transport/TcpTestSupport.h"
#include "transport/base/ContentPacket.h"
#include "transport/base/FileTransferMessage.h"

using namespace zU::Common;
using VESK::Common::APPInfo;
using vesk_test::Ack;
using vesk_test::contentPacket;
using vesk_test::Description;
using vesk_test::firstPart;
using vesk_test::readFile;
using vesk_test::TransferEvents;

namespace {

constexpr int kPort = 20013;
constexpr int kType = 7;
constexpr uint8_t kSenderApp = 1;
constexpr uint8_t kReceiverApp = 2;
const std::string kDir = "/sdcard/recv/";
constexpr uint32_t kProgress = FileTransferMessage::ZU_FTMSG_PROGRESS;
constexpr uint32_t kStart = FileTransferMessage::ZU_FTMSG_START;
constexpr uint32_t kComplete = FileTransferMessage::ZU_FTMSG_COMPLETE;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Descriptors of this process open on path.
int descriptorsOn(const std::string& path) {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
        if (k <= 0) continue;
        target[k] = '\0';
        if (path == target) ++n;
    }
    closedir(dir);
    return n;
}

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

// One peer connection playing a content sender.
class Peer {
public:
    // From source address from (any 127.0.0.0/8 address reaches the receiver).
    explicit Peer(const char* from = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local = vesk_test::ipv4(from, 0);
        sockaddr_in remote = vesk_test::ipv4("127.0.0.1", kPort);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    bool send(const std::vector<uint8_t>& m) { return vesk_test::sendAll(fd, m); }
    Ack ack(size_t nameLen, int timeoutMs = 5000) {
        std::vector<uint8_t> a(nameLen + 20);
        int got = vesk_test::recvExact(fd, a.data(), a.size(), timeoutMs);
        return vesk_test::parseAck(a.data(), static_cast<size_t>(got < 0 ? 0 : got), nameLen);
    }
    // Sends a packet and reads its acknowledgement.
    Ack exchange(const std::vector<uint8_t>& m, size_t nameLen) {
        if (!send(m)) return Ack();
        return ack(nameLen);
    }
    // Sends a whole file content as data packets of at most room bytes:
    // order 0 with the description, 1, 2, ... and -1 with the rest. Every
    // acknowledgement must carry the order sent.
    ::testing::AssertionResult sendFile(const std::string& name, const std::string& data, size_t room,
                                        Description d = Description()) {
        d.size = data.size();
        Ack a = exchange(contentPacket(kSenderApp, kReceiverApp, kType, 0, name, firstPart(d)), name.size());
        if (!a.whole || a.order != 0) return ::testing::AssertionFailure() << "first packet: order " << a.order;
        size_t pos = 0;
        int32_t order = 1;
        while (true) {
            const size_t take = std::min(room, data.size() - pos);
            const bool last = pos + take == data.size() && (take < room || data.empty());
            const int32_t o = last ? ZU_LASTPACKET : order;
            a = exchange(contentPacket(kSenderApp, kReceiverApp, kType, o, name,
                                       vesk_test::bytesOf(data.substr(pos, take))),
                         name.size());
            if (!a.whole || a.order != o)
                return ::testing::AssertionFailure() << "packet " << o << " acknowledged " << a.order << " value "
                                                     << a.value;
            pos += take;
            if (last) return ::testing::AssertionSuccess();
            ++order;
        }
    }
    int fd = -1;
};

// The receiver with its look-up by path open to the tests, under its lock.
class Receiver : public vesk_test::TestReceiver {
public:
    bool hasContent(const std::string& path, const APPInfo* app) {
        VESK::Common::OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
        const bool found = getReceiverContentInfo(path, app) != nullptr;
        VESK::Common::OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
        return found;
    }
};

class ContentReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, table.Start());
        events.install(receiver);
        receiver.setFileInfoFreq(kType, 100);  // a progress record per packet
        APPInfo app;
        app.localAppID = kReceiverApp;
        ASSERT_EQ(1, receiver.setContentDirectory(kDir, kType, &app));
        ASSERT_EQ(1, receiver.Start(kPort, &table));
    }
    void TearDown() override {
        receiver.Stop();
        table.Stop();
        system("rm -rf /sdcard/recv");
    }
    std::vector<uint8_t> first(const std::string& name, uint64_t size, uint32_t requestID = 77, uint32_t type = 0x1000) {
        Description d;
        d.size = size;
        d.requestID = requestID;
        d.type = type;
        return contentPacket(kSenderApp, kReceiverApp, kType, 0, name, firstPart(d));
    }
    std::vector<uint8_t> data(const std::string& name, int32_t order, const std::string& bytes) {
        return contentPacket(kSenderApp, kReceiverApp, kType, order, name, vesk_test::bytesOf(bytes));
    }

    SocketManager table;
    Receiver receiver;
    TransferEvents events;
};

TEST_F(ContentReceiver, FilesOfEverySizeAroundOnePacketArriveByteExactWithTheirRecords) {
    // D: the data room of one 8192-byte packet with this name.
    const std::string name = "photo.bin";
    const size_t room = 8192 - 16 - name.size();
    const size_t sizes[] = {0, 1, room - 1, room, room + 1, 3 * room + 17};
    uint32_t requestID = 77;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        events.clear();
        const std::string file = "f" + std::to_string(size);
        const std::string bytes = pattern(size, static_cast<unsigned>(size));
        Peer peer;
        // A request of its own per file, as a sender numbers them: the
        // receiver forgets a request only after it has answered its last
        // packet, so the same id at once could still find the old one.
        Description d;
        d.requestID = requestID;
        ASSERT_TRUE(peer.sendFile(file, bytes, room, d));
        EXPECT_EQ(bytes, readFile(kDir + file));
        ASSERT_TRUE(events.waitFor(kComplete, 1, 2000));
        ASSERT_EQ(1u, events.of(kStart).size());
        EXPECT_EQ(kDir + file, events.of(kStart)[0].name);
        EXPECT_EQ(size, events.of(kStart)[0].contentSize);
        EXPECT_EQ(size, events.of(kComplete)[0].contentSize);
        EXPECT_EQ(requestID, events.of(kComplete)[0].requestID);
        EXPECT_FALSE(events.of(kComplete)[0].fromSender);
        ++requestID;
    }
}

TEST_F(ContentReceiver, AcknowledgementsFollowTheOrderTable) {
    const std::string name = "seq.txt";
    Peer peer;
    Ack a = peer.exchange(first(name, 6), name.size());
    ASSERT_TRUE(a.whole);
    EXPECT_EQ(0, a.order);
    EXPECT_EQ(8192, a.value);  // the packet size offered
    EXPECT_EQ((kSenderApp & 0xF) | (kReceiverApp << 4), a.appByte);
    EXPECT_EQ(kType, a.type);
    a = peer.exchange(data(name, 1, "abc"), name.size());
    EXPECT_EQ(1, a.order);
    // Repeated: acknowledged with its own order, not written again.
    a = peer.exchange(data(name, 1, "abc"), name.size());
    EXPECT_EQ(1, a.order);
    // Beyond the next: acknowledged with order 0, not written.
    a = peer.exchange(data(name, 5, "zzz"), name.size());
    EXPECT_EQ(0, a.order);
    EXPECT_EQ(0, a.value);
    // Pause: acknowledged, nothing written.
    a = peer.exchange(data(name, ZU_PAUSEPACKET, ""), name.size());
    EXPECT_EQ(ZU_PAUSEPACKET, a.order);
    a = peer.exchange(data(name, 2, "def"), name.size());
    EXPECT_EQ(2, a.order);
    a = peer.exchange(data(name, ZU_LASTPACKET, ""), name.size());
    EXPECT_EQ(ZU_LASTPACKET, a.order);
    EXPECT_EQ("abcdef", readFile(kDir + name));
    // The content is gone: a further packet is refused with status 3.
    a = peer.exchange(data(name, 3, "x"), name.size());
    EXPECT_EQ(ZU_CANCELPACKET, a.order);
    EXPECT_EQ(3, a.value);
}

TEST_F(ContentReceiver, InMemoryDataInOnePacketIsReportedWithItsData) {
    const std::string name = "note";
    Description d;
    d.type = VESK::Common::ZU_DATATYPE;
    d.size = 5;
    std::vector<uint8_t> rest = firstPart(d, "custom");
    for (char c : std::string("hello")) rest.push_back(static_cast<uint8_t>(c));
    Peer peer;
    Ack a = peer.exchange(contentPacket(kSenderApp, kReceiverApp, kType, ZU_FINALPACKET, name, rest), name.size());
    EXPECT_EQ(ZU_LASTPACKET, a.order);
    ASSERT_TRUE(events.waitFor(kComplete, 1, 2000));
    EXPECT_EQ("hello", events.of(kComplete)[0].contentData);
    EXPECT_EQ("custom", events.of(kComplete)[0].customString);

    // Data that the packet does not hold is refused, never read beyond it.
    d.size = 500;
    rest = firstPart(d);
    rest.push_back('x');
    a = peer.exchange(contentPacket(kSenderApp, kReceiverApp, kType, ZU_FINALPACKET, "big", rest), 3);
    EXPECT_EQ(ZU_CANCELPACKET, a.order);
    EXPECT_EQ(3, a.value);
    EXPECT_FALSE(exists(kDir + "big"));
}

TEST_F(ContentReceiver, RenamingOnGivesAFreeNameAndOffOverwrites) {
    const size_t room = 8000;
    {
        Peer peer;
        ASSERT_TRUE(peer.sendFile("same.txt", "first", room));
        ASSERT_TRUE(peer.sendFile("same.txt", "second", room));
    }
    EXPECT_EQ("first", readFile(kDir + "same.txt"));
    EXPECT_EQ("second", readFile(kDir + "same(2).txt"));
    receiver.setRenamedReceiveOption(false, kType);
    {
        Peer peer;
        Description d;
        d.requestID = 78;  // a new request: the last one may still be on its way out
        ASSERT_TRUE(peer.sendFile("same.txt", "third", room, d));
    }
    EXPECT_EQ("third", readFile(kDir + "same.txt"));
    EXPECT_FALSE(exists(kDir + "same(3).txt"));
}

TEST_F(ContentReceiver, TheSendersMarkerIsCutAtItsLastOccurrenceOnlyForPeersWithAppIds) {
    const struct {
        uint8_t local;
        std::string sent;
        std::string stored;
    } cases[] = {
        {kSenderApp, "a_$ZU$_b.txt_$ZU$_123", "a_$ZU$_b.txt"},
        {kSenderApp, "_$ZU$_lead", "_$ZU$_lead"},
        {0, "old.txt_$ZU$_5", "old.txt_$ZU$_5"},
    };
    APPInfo app;
    app.localAppID = kReceiverApp;
    receiver.setHandlerAppID(kType, kReceiverApp);
    uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Peer peer;
        Description d;
        d.size = 2;
        d.requestID = ++id;
        Ack a = peer.exchange(contentPacket(c.local, kReceiverApp, kType, 0, c.sent, firstPart(d)), c.sent.size());
        ASSERT_EQ(0, a.order);
        a = peer.exchange(contentPacket(c.local, kReceiverApp, kType, ZU_LASTPACKET, c.sent, vesk_test::bytesOf("ok")),
                          c.sent.size());
        ASSERT_EQ(ZU_LASTPACKET, a.order);
        EXPECT_EQ("ok", readFile(kDir + c.stored));
    }
}

TEST_F(ContentReceiver, HostileFirstPacketsAreRefusedWithStatusThreeAndWriteNothing) {
    Description d;
    d.size = 4;
    std::vector<uint8_t> noDescription;
    vesk_test::putBe(noDescription, 0, 4);
    noDescription.resize(30, 0);  // 30 of the 68 bytes a description needs
    const struct {
        const char* what;
        std::string name;
        std::vector<uint8_t> rest;
    } cases[] = {
        {"custom length beyond the message", "c1", firstPart(d, "ab", 0x7FFFFFF0)},
        {"custom length just past the description", "c2", firstPart(d, "ab", 3)},
        {"description cut short", "c3", noDescription},
        {"no custom-string length", "c4", {0, 0}},
        {"parent component", "../escape.txt", firstPart(d)},
        {"absolute name", "/sdcard/abs.txt", firstPart(d)},
        {"parent inside", "sub/../../x.txt", firstPart(d)},
        {"empty name", "", firstPart(d)},
    };
    for (bool rename : {true, false}) {
        receiver.setRenamedReceiveOption(rename, kType);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (rename ? " (renaming on)" : " (renaming off)"));
            Peer peer;
            Ack a = peer.exchange(contentPacket(kSenderApp, kReceiverApp, kType, 0, c.name, c.rest), c.name.size());
            ASSERT_TRUE(a.whole);
            EXPECT_EQ(ZU_CANCELPACKET, a.order);
            EXPECT_EQ(3, a.value);
        }
    }
    EXPECT_FALSE(exists("/sdcard/escape.txt"));
    EXPECT_FALSE(exists("/sdcard/abs.txt"));
    EXPECT_FALSE(exists("/sdcard/x.txt"));
    EXPECT_TRUE(events.all().empty());

    // A name length beyond the message: refused the same way.
    std::vector<uint8_t> m = contentPacket(kSenderApp, kReceiverApp, kType, 0, "abc", {});
    m[15] = 200;
    Peer peer;
    ASSERT_TRUE(peer.send(m));
    Ack a = peer.ack(200);
    EXPECT_EQ(ZU_CANCELPACKET, a.order);
    EXPECT_EQ(3, a.value);
}

TEST_F(ContentReceiver, BrokenFramingEndsTheConnection) {
    const struct {
        const char* what;
        std::vector<uint8_t> m;
    } cases[] = {
        {"type above 254", contentPacket(kSenderApp, kReceiverApp, 300, 0, "t", firstPart(Description()))},
        {"shorter than its order", {'z', 'U', 'C', 'o', 'n', 0, 2, 0x21, 3, 0, 7, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer;
        ASSERT_TRUE(peer.send(c.m));
        EXPECT_NE(ETIMEDOUT, vesk_test::waitForEnd(peer.fd, 5000));
    }
}

TEST_F(ContentReceiver, CancelByIdDeletesThePartialFileAndTellsTheSender) {
    const std::string name = "part.bin";
    Peer peer;
    ASSERT_EQ(0, peer.exchange(first(name, 100, 4242), name.size()).order);
    ASSERT_EQ(1, peer.exchange(data(name, 1, "0123456789"), name.size()).order);
    EXPECT_TRUE(exists(kDir + name));
    EXPECT_EQ(0, receiver.cancelReceiveID(999));
    EXPECT_EQ(1, receiver.cancelReceiveID(4242));
    Ack a = peer.exchange(data(name, 2, "more"), name.size());
    EXPECT_EQ(ZU_CANCELPACKET, a.order);
    EXPECT_EQ(0, a.value);
    EXPECT_FALSE(exists(kDir + name));
    ASSERT_TRUE(events.waitFor(kProgress, 1, 2000));
    EXPECT_EQ(0u, events.of(kComplete).size());
    // The record is gone.
    a = peer.exchange(data(name, 3, "x"), name.size());
    EXPECT_EQ(3, a.value);

    // The sender's own cancel: acknowledged with status 0, file deleted.
    ASSERT_EQ(0, peer.exchange(first("own.bin", 100, 4243), 7).order);
    ASSERT_EQ(1, peer.exchange(data("own.bin", 1, "abc"), 7).order);
    a = peer.exchange(data("own.bin", ZU_CANCELPACKET, ""), 7);
    EXPECT_EQ(ZU_CANCELPACKET, a.order);
    EXPECT_EQ(0, a.value);
    EXPECT_FALSE(exists(kDir + "own.bin"));
}

TEST_F(ContentReceiver, CancelByPathNeedsTheWholePathAndTheAppIdsWhenGiven) {
    const std::string name = "bypath.bin";
    const std::string path = kDir + name;
    receiver.listContentInfo();  // none yet
    Peer peer;
    ASSERT_EQ(0, peer.exchange(first(name, 100, 4250), name.size()).order);
    ASSERT_EQ(1, peer.exchange(data(name, 1, "0123"), name.size()).order);
    receiver.listContentInfo();
    APPInfo pair;  // as the packets carry it
    pair.localAppID = kSenderApp;
    pair.remoteAppID = kReceiverApp;
    APPInfo swapped;
    swapped.localAppID = kReceiverApp;
    swapped.remoteAppID = kSenderApp;
    EXPECT_TRUE(receiver.hasContent(path, nullptr));
    EXPECT_TRUE(receiver.hasContent(path, &pair));
    EXPECT_FALSE(receiver.hasContent(path, &swapped));
    EXPECT_FALSE(receiver.hasContent(name, nullptr));
    EXPECT_EQ(0, receiver.cancelReceivecontent(path, &swapped));
    EXPECT_EQ(0, receiver.cancelReceivecontent(name, nullptr));
    EXPECT_EQ(2, peer.exchange(data(name, 2, "45"), name.size()).order);  // not cancelled
    EXPECT_EQ(1, receiver.cancelReceivecontent(path, &pair));
    Ack a = peer.exchange(data(name, 3, "67"), name.size());
    EXPECT_EQ(ZU_CANCELPACKET, a.order);
    EXPECT_EQ(0, a.value);
    EXPECT_FALSE(exists(path));
    // The record goes right after the answer.
    for (int i = 0; i < 500 && receiver.hasContent(path, nullptr); ++i) usleep(10000);
    EXPECT_FALSE(receiver.hasContent(path, nullptr));
    EXPECT_EQ(0, receiver.cancelReceivecontent(path, nullptr));
}

TEST_F(ContentReceiver, TwoPeersSendingOneNameWriteTwoFiles) {
    const std::string name = "shared.txt";
    Peer a("127.0.0.1");
    Peer b("127.0.0.2");
    ASSERT_EQ(0, a.exchange(first(name, 6, 5), name.size()).order);
    ASSERT_EQ(0, b.exchange(first(name, 6, 5), name.size()).order);
    ASSERT_EQ(1, a.exchange(data(name, 1, "AAA"), name.size()).order);
    ASSERT_EQ(1, b.exchange(data(name, 1, "bbb"), name.size()).order);
    ASSERT_EQ(2, a.exchange(data(name, 2, "AAA"), name.size()).order);
    ASSERT_EQ(2, b.exchange(data(name, 2, "bbb"), name.size()).order);
    ASSERT_EQ(ZU_LASTPACKET, a.exchange(data(name, ZU_LASTPACKET, ""), name.size()).order);
    ASSERT_EQ(ZU_LASTPACKET, b.exchange(data(name, ZU_LASTPACKET, ""), name.size()).order);
    EXPECT_EQ("AAAAAA", readFile(kDir + "shared.txt"));
    EXPECT_EQ("bbbbbb", readFile(kDir + "shared(2).txt"));
}

TEST_F(ContentReceiver, ASenderRetryingOnANewConnectionContinuesItsContent) {
    const std::string name = "retry.bin";
    {
        Peer first;
        ASSERT_EQ(0, first.exchange(this->first(name, 6, 88), name.size()).order);
        ASSERT_EQ(1, first.exchange(data(name, 1, "abc"), name.size()).order);
    }  // closed plainly: the content stays
    Peer again;
    // The packet that may not have arrived is sent again, then the rest.
    EXPECT_EQ(1, again.exchange(data(name, 1, "abc"), name.size()).order);
    EXPECT_EQ(2, again.exchange(data(name, 2, "def"), name.size()).order);
    EXPECT_EQ(ZU_LASTPACKET, again.exchange(data(name, ZU_LASTPACKET, ""), name.size()).order);
    EXPECT_EQ("abcdef", readFile(kDir + name));
}

TEST_F(ContentReceiver, AContentWhoseConnectionEndedPlainlyHoldsNoDescriptorTillItGoesOnOrEnds) {
    // A peer that starts contents and leaves would otherwise use up the
    // process's descriptors, one per content, until Stop.
    struct Next {
        const char* name;
        std::function<void(const std::string&)> act;
        const char* file;  // what is left of the file: its bytes, or nullptr for none
    };
    const Next cases[] = {
        {"goes on", [this](const std::string& name) {
             Peer again;
             EXPECT_EQ(2, again.exchange(data(name, 2, "def"), name.size()).order);
             EXPECT_EQ(ZU_LASTPACKET, again.exchange(data(name, ZU_LASTPACKET, ""), name.size()).order);
         }, "abcdef"},
        {"sender cancels", [this](const std::string& name) {
             Peer again;
             EXPECT_EQ(ZU_CANCELPACKET, again.exchange(data(name, ZU_CANCELPACKET, ""), name.size()).order);
         }, nullptr},
        {"receiver stops", [this](const std::string&) { receiver.Stop(); }, nullptr},
    };
    uint32_t requestID = 90;
    for (const Next& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("parked-") + std::to_string(requestID) + ".bin";
        {
            Peer first;
            ASSERT_EQ(0, first.exchange(this->first(name, 6, requestID++), name.size()).order);
            ASSERT_EQ(1, first.exchange(data(name, 1, "abc"), name.size()).order);
        }  // closed plainly
        for (int i = 0; i < 250 && descriptorsOn(kDir + name) > 0; ++i) usleep(20000);
        EXPECT_EQ(0, descriptorsOn(kDir + name));
        EXPECT_EQ("abc", readFile(kDir + name));
        c.act(name);
        for (int i = 0; i < 250 && c.file == nullptr && exists(kDir + name); ++i) usleep(20000);
        if (c.file != nullptr) {
            EXPECT_EQ(c.file, readFile(kDir + name));
        } else {
            EXPECT_FALSE(exists(kDir + name));
        }
    }
}

TEST_F(ContentReceiver, APacketOnASecondConnectionWaitsUntilTheFirstReaderIsDoneWithTheContent) {
    const std::string name = "two.bin";
    vesk_test::RecordHold inPacketOne;  // the first reader, answered, still on packet 1
    inPacketOne.arm(events, [](const vesk_test::TransferEvent& e) { return e.packetType == kProgress && e.current > 0; });
    Peer first;
    ASSERT_EQ(0, first.exchange(this->first(name, 6, 89), name.size()).order);
    ASSERT_EQ(1, first.exchange(data(name, 1, "abc"), name.size()).order);
    ASSERT_TRUE(inPacketOne.waitHeld(5000));
    Peer second;
    ASSERT_TRUE(second.send(data(name, 2, "def")));
    EXPECT_FALSE(second.ack(name.size(), 300).whole);  // not while the first reader is on the content
    inPacketOne.release();
    EXPECT_EQ(2, second.ack(name.size()).order);
    EXPECT_EQ(ZU_LASTPACKET, second.exchange(data(name, ZU_LASTPACKET, ""), name.size()).order);
    EXPECT_EQ("abcdef", readFile(kDir + name));
}

TEST_F(ContentReceiver, ABrokenConnectionCancelsItsContents) {
    const std::string name = "cut.bin";
    {
        Peer peer;
        ASSERT_EQ(0, peer.exchange(first(name, 100, 61), name.size()).order);
        ASSERT_EQ(0, peer.exchange(first("cut2.bin", 100, 62), name.size() + 1).order);
        ASSERT_EQ(1, peer.exchange(data(name, 1, "abc"), name.size()).order);
        // Broken framing: the reader ends the connection and cancels what it
        // carried.
        std::vector<uint8_t> bad = data(name, 2, "x");
        bad[9] = 0x10;  // type 0x1007
        ASSERT_TRUE(peer.send(bad));
        // Cancel acknowledgements for both before the connection ends.
        Ack first = peer.ack(name.size());
        EXPECT_EQ(ZU_CANCELPACKET, first.order);
    }
    ASSERT_TRUE(events.waitFor(kProgress + 0, 2, 3000));
    for (int i = 0; i < 100 && (exists(kDir + name) || exists(kDir + "cut2.bin")); ++i) usleep(20000);
    EXPECT_FALSE(exists(kDir + name));
    EXPECT_FALSE(exists(kDir + "cut2.bin"));
}

TEST_F(ContentReceiver, DiskFullIsRefusedWithStatusTwoAndAShortWriteCancelsTheContent) {
    const std::string small = "/sdcard/small/";
    mkdir(small.c_str(), 0777);
    if (mount("vesk-small", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    APPInfo app;
    app.localAppID = kReceiverApp;
    ASSERT_EQ(1, receiver.setContentDirectory(small, kType, &app));
    {
        Peer peer;
        Ack a = peer.exchange(first("huge.bin", 1ULL << 30, 1), 8);
        EXPECT_EQ(ZU_CANCELPACKET, a.order);
        EXPECT_EQ(2, a.value);
        EXPECT_FALSE(exists(small + "huge.bin"));
        // Announced small, but more arrives than the disk holds.
        ASSERT_EQ(0, peer.exchange(first("liar.bin", 100, 2), 8).order);
        const std::string chunk = pattern(8000);
        int32_t order = 1;
        Ack last;
        for (; order < 40; ++order) {
            last = peer.exchange(data("liar.bin", order, chunk), 8);
            if (last.order != order) break;
        }
        // Either a write already failed, or the final close finds it out.
        if (last.order == order) last = peer.exchange(data("liar.bin", ZU_LASTPACKET, ""), 8);
        EXPECT_EQ(ZU_CANCELPACKET, last.order);
        EXPECT_EQ(3, last.value);
        EXPECT_FALSE(exists(small + "liar.bin"));
    }
    receiver.Stop();
    umount(small.c_str());
}

}  // namespace

// The record collector the transfer tests wait on: a record made after the
// waiter found its condition false, but before it slept, still wakes it (it
// once slept to its time-out and the waiting test gave up).
TEST_F(ContentReceiver, ARecordMadeWhileTheWaiterLooksStillWakesIt) {
    content_packet_s d{};
    d.type = VESK::Common::ZU_FILETYPE;
    d.size = 1;
    const int timeoutMs = 20000;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int looks = 0;
    EXPECT_TRUE(events.waitUntil(
        [&](TransferEvents& e) {
            if (++looks == 1) {
                receiver.callCallBack(ZU_LASTPACKET, 0, nullptr, vesk_test::ipv4("127.0.0.1", kPort), kType, 0, true,
                                      "x", &d, "", 8192, nullptr);
                return false;
            }
            return !e.all().empty() && std::chrono::steady_clock::now() < end;
        },
        timeoutMs));
}

namespace {

// Whether a cancel record (progress at ~0) of that path has come.
std::function<bool(vesk_test::TransferEvents&)> cancelRecordOf(const std::string& path) {
    return [path](vesk_test::TransferEvents& e) {
        for (const vesk_test::TransferEvent& one : e.of(kProgress)) {
            if (one.name == path && one.current == ~0ULL) return true;
        }
        return false;
    };
}

TEST_F(ContentReceiver, StopWhileAContentArrivesCancelsItWithARecord) {
    // The reader waits in a read that Stop's shutdown wakes; it must end as
    // a cancel, so that the app hears of the content it will not get.
    const std::string name = "stopped.bin";
    Peer peer;
    ASSERT_EQ(0, peer.exchange(first(name, 100, 64), name.size()).order);
    ASSERT_EQ(1, peer.exchange(data(name, 1, "abc"), name.size()).order);
    ASSERT_TRUE(events.waitFor(kProgress, 1, 2000));
    receiver.Stop();
    EXPECT_TRUE(events.waitUntil(cancelRecordOf(kDir + name), 3000));
    EXPECT_FALSE(exists(kDir + name));
}

TEST_F(ContentReceiver, StopBetweenTwoPacketsStillCancelsTheContentWithARecord) {
    // The reader is held in packet 1's record until Stop has closed the
    // peer's connection; it then finds the stop before its next wait, which
    // must end the connection as cancelled too (it once ended it plainly,
    // and the app never heard of the content).
    const std::string name = "between.bin";
    vesk_test::RecordHold inPacketOne;
    inPacketOne.arm(events, [](const vesk_test::TransferEvent& e) { return e.packetType == kProgress && e.current > 0; });
    Peer peer;
    ASSERT_EQ(0, peer.exchange(first(name, 100, 66), name.size()).order);
    ASSERT_TRUE(peer.send(data(name, 1, "abc")));
    ASSERT_TRUE(inPacketOne.waitHeld(5000));
    std::thread stopping([this] { receiver.Stop(); });
    EXPECT_EQ(0, vesk_test::waitForEnd(peer.fd, 10000));  // Stop has closed the reader's connection
    inPacketOne.release();
    stopping.join();
    EXPECT_TRUE(events.waitUntil(cancelRecordOf(kDir + name), 5000));
    EXPECT_FALSE(exists(kDir + name));
}

}  // namespace
