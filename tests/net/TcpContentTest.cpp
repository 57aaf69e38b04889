// TCP content transfer between simulated devices: files around one packet's
// data room and of 10 MiB arrive byte-exact with the records on both sides;
// a directory tree with an empty subdirectory; in-memory data in one packet
// and as a temporary file; two senders of one name to a third device; the
// receiver cancelling and being killed; 16 requests at once; priorities;
// pause, resume and cancel by id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/ChildCheck.h"
#include "net/ContentNetSupport.h"
#include "support/TestNetwork.h"
#include "transport/base/TickClock.h"

using namespace vesk_test;
using zU::Common::FileTransferMessage;

namespace {

constexpr uint32_t kStart = FileTransferMessage::ZU_FTMSG_START;
constexpr uint32_t kComplete = FileTransferMessage::ZU_FTMSG_COMPLETE;
constexpr uint32_t kProgress = FileTransferMessage::ZU_FTMSG_PROGRESS;

int digits(unsigned long v) { return static_cast<int>(std::to_string(v).size()); }

// Events of a side whose name ends in suffix.
std::vector<TransferEvent> named(const std::vector<TransferEvent>& all, const std::string& suffix) {
    std::vector<TransferEvent> out;
    for (const TransferEvent& e : all)
        if (e.name.size() >= suffix.size() && e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e);
    return out;
}

// A progress record inside a content, past its first data.
bool isMidway(const TransferEvent& e) { return e.packetType == kProgress && e.current > 0 && e.current < e.total; }

bool sentWhole(const std::vector<TransferEvent>& events, const std::string& name, uint64_t size) {
    for (const TransferEvent& e : named(events, name))
        if (e.packetType == kProgress && e.current == size && e.total == size) return true;
    return false;
}

// Whether done() holds within timeoutMs, looked at every 10 ms.
template <typename Done>
bool eventually(Done done, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs && !done(); waited += 10) usleep(10 * 1000);
    return done();
}

// One device of a transfer test. The holds come before the device, so that
// they outlive every record its workers make.
struct Side {
    RecordHold holds[2];
    ContentDevice device{false};
};

// Device 1 receives and device 0 sends, each through a Side of its own.
// arm runs on the receiving side before it listens (a hold set there is in
// place before the first packet); receive and send are the devices' bodies
// and return 0 or the code of their failed check. The sender must end with
// 0, the receiver with receiverStatus.
void runPair(const std::function<void(Side&)>& arm, const std::function<int(Side&)>& receive,
             const std::function<int(Side&, const std::string& receiverIp)>& send, int timeoutMs,
             int receiverStatus = 0) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string receiverIp = net.address(1);
    pid_t receiver = net.spawn(1, [&] {
        Side side;
        if (arm) arm(side);
        side.device.startListening();
        CHECK(side.device.listening, 10);
        return receive(side);
    });
    ASSERT_GT(receiver, 0);
    const int rc = net.runOn(
        0,
        [&] {
            Side side;
            CHECK(waitForTcpListener(receiverIp), 20);
            return send(side, receiverIp);
        },
        timeoutMs);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(receiverStatus, net.wait(receiver, timeoutMs));
}

// The request list of a sender empties soon after its last content ended.
bool requestsEnd(ContentDevice& device) {
    return eventually([&] { return device.sender.getRequestCount() == 0; }, 5000);
}

// Whether a sender's records of name come to hold a cancel or give-up
// record (isEndWithoutSuccess), each with the progress type plus error.
bool endsWithError(TransferEvents& events, uint32_t error, const std::string& name = "") {
    const bool ended = events.waitUntil(
        [&](TransferEvents& e) {
            for (const TransferEvent& x : named(e.all(), name))
                if (isEndWithoutSuccess(x)) return true;
            return false;
        },
        60000);
    if (!ended) return false;
    for (const TransferEvent& x : named(events.all(), name))
        if (isEndWithoutSuccess(x) && x.packetType != kProgress + error) return false;
    return true;
}

}  // namespace

TEST(TcpContent, FilesAroundOnePacketAndOf10MiBArriveByteExactWithTheirRecords) {
    runPair(
        nullptr,
        [](Side& side) {
            ContentDevice& device = side.device;
            CHECK(device.receivedEvents.waitFor(kComplete, 6, 60000), 11);
            for (const TransferEvent& e : device.receivedEvents.of(kComplete)) {
                const std::string name = e.name.substr(e.name.rfind('/') + 1);
                const size_t size = static_cast<size_t>(std::stoull(name.substr(1)));
                CHECK(e.contentSize == size, 12);
                CHECK(readFile(kInbox + name) == filePattern(size, static_cast<unsigned>(size)), 13);
                CHECK(e.requestID != 0 && e.count == 1 && e.index == 1, 14);
            }
            CHECK(device.receivedEvents.of(kStart).size() == 6, 15);
            for (const TransferEvent& e : device.receivedEvents.all()) CHECK(!isEndWithoutSuccess(e), 16);
            return 0;
        },
        [](Side& side, const std::string& receiverIp) {
            ContentDevice& device = side.device;
            mkdir("/sdcard/out", 0777);
            std::vector<size_t> sizes = {0, 1};
            // D, the data room of one packet, for a name "f<size>.bin"-like
            // "f" + digits plus the marker and the request id.
            const int idDigits = digits(static_cast<unsigned long>(zU::Common::getCurrentMilliSeconds()));
            for (int delta : {-1, 0, 1}) {
                // The name's own length depends on D: settle it in two steps.
                size_t d = 8192 - 16 - (1 + 4 + 6 + idDigits);
                const size_t size = d + delta;
                d = 8192 - 16 - (1 + std::to_string(size).size() + 6 + idDigits);
                sizes.push_back(d + delta);
            }
            sizes.push_back(10u << 20);
            for (size_t size : sizes) {
                const std::string path = "/sdcard/out/f" + std::to_string(size);
                CHECK(writeBytes(path, filePattern(size, static_cast<unsigned>(size))), 21);
                const unsigned long id = device.sendPath(receiverIp, path);
                CHECK(id != 0, 22);
                CHECK(digits(id) == idDigits, 23);
                CHECK(device.sentEvents.waitUntil([&](TransferEvents& e) { return sentWhole(e.all(), path, size); },
                                                  60000),
                      24);
            }
            const std::vector<TransferEvent> sent = device.sentEvents.all();
            for (const TransferEvent& e : sent) CHECK(!isEndWithoutSuccess(e) && e.fromSender, 25);
            CHECK(device.sentEvents.of(kStart).size() == sizes.size(), 26);
            // About one progress record per 5 % of the large file.
            size_t progress = 0;
            for (const TransferEvent& e : named(sent, "f" + std::to_string(10u << 20)))
                if (e.packetType == kProgress && e.current < e.total) ++progress;
            CHECK(progress >= 10 && progress <= 30, 27);
            // One connection served every request.
            CHECK(device.table.size() == 1, 28);
            return 0;
        },
        90000);
}

TEST(TcpContent, ADirectoryTreeWithAnEmptySubdirectoryAndInMemoryDataArrive) {
    const std::string big = filePattern(900, 9);
    runPair(
        nullptr,
        [&](Side& side) {
            ContentDevice& device = side.device;
            CHECK(device.receivedEvents.waitFor(kComplete, 5, 30000), 11);
            CHECK(readFile("/sdcard/in/tree/a.txt") == "alpha", 12);
            CHECK(readFile("/sdcard/in/tree/sub/b.txt") == "beta", 13);
            CHECK(fileExists("/sdcard/in/tree/empty/empty_EmptyFolder"), 14);
            std::vector<std::string> data;
            for (const TransferEvent& e : device.receivedEvents.of(kComplete))
                if (!e.contentData.empty()) data.push_back(e.contentData);
            std::sort(data.begin(), data.end());
            CHECK(data.size() == 2, 15);
            CHECK((data[0] == "small data" && data[1] == big) || (data[1] == "small data" && data[0] == big), 16);
            return 0;
        },
        [&](Side& side, const std::string& receiverIp) {
            ContentDevice& device = side.device;
            mkdir("/sdcard/tree", 0777);
            mkdir("/sdcard/tree/sub", 0777);
            mkdir("/sdcard/tree/empty", 0777);
            CHECK(writeBytes("/sdcard/tree/a.txt", "alpha") && writeBytes("/sdcard/tree/sub/b.txt", "beta"), 21);
            const unsigned long tree = device.sendPath(receiverIp, "/sdcard/tree");
            CHECK(tree != 0, 22);
            CHECK(device.sentEvents.waitUntil(
                      [](TransferEvents& e) { return sentWhole(e.all(), "empty_EmptyFolder", 0); }, 30000),
                  23);
            // Three files counted, the marker among them, and gone again.
            CHECK(device.sentEvents.waitUntil([](TransferEvents& e) { return e.of(kStart).size() == 3; }, 5000), 24);
            for (const TransferEvent& e : device.sentEvents.of(kStart)) CHECK(e.count == 3, 25);
            CHECK(eventually([] { return !fileExists("/sdcard/tree/empty/empty_EmptyFolder"); }, 10000), 26);
            // 900 bytes under a 40-character name exceed the 892 of one packet.
            CHECK(device.sendData(receiverIp, "small.dat", "small data") != 0, 27);
            CHECK(device.sendData(receiverIp, std::string(36, 'n') + ".dat", big) != 0, 28);
            CHECK(device.sentEvents.waitUntil([](TransferEvents& e) { return e.of(kProgress).size() >= 5; }, 30000),
                  29);
            for (const TransferEvent& e : device.sentEvents.all()) CHECK(!isEndWithoutSuccess(e), 30);
            return 0;
        },
        60000);
}

TEST(TcpContent, TwoRequestsOfOneTreeBothSendItsEmptyFolder) {
    // The two requests share the folder's marker file: the first one done
    // must not delete it under the second, which then failed to send it.
    const std::string marker = "/sdcard/tree/empty/empty_EmptyFolder";
    runPair(
        nullptr,
        [&](Side& side) {
            CHECK(side.device.receivedEvents.waitFor(kComplete, 2, 30000), 11);
            CHECK(fileExists("/sdcard/in/tree/empty/empty_EmptyFolder"), 12);
            return 0;
        },
        [&](Side& side, const std::string& receiverIp) {
            ContentDevice& device = side.device;
            mkdir("/sdcard/tree", 0777);
            mkdir("/sdcard/tree/empty", 0777);
            const unsigned long a = device.sendPath(receiverIp, "/sdcard/tree");
            CHECK(a != 0, 21);
            device.sender.pauseSendID(a, true);
            // A holds its marker before its first packet.
            CHECK(eventually([&] { return fileExists(marker); }, 10000), 22);
            // B's walk reads the folder while A's marker is in it.
            const int watch = inotify_init1(IN_NONBLOCK);
            CHECK(watch >= 0 && inotify_add_watch(watch, "/sdcard/tree/empty", IN_OPEN) >= 0, 23);
            const unsigned long b = device.sendPath(receiverIp, "/sdcard/tree");
            CHECK(b != 0, 24);
            device.sender.pauseSendID(b, true);
            char event[512];
            bool opened = false;
            CHECK(eventually([&] { return opened || (opened = read(watch, event, sizeof event) > 0); }, 10000), 25);
            close(watch);
            auto whole = [&](unsigned long id) {
                return [id](TransferEvents& e) {
                    for (const TransferEvent& x : named(e.all(), "empty_EmptyFolder"))
                        if (x.requestID == id && x.packetType == kProgress && x.current == 0 && x.total == 0) return true;
                    return false;
                };
            };
            device.sender.pauseSendID(a, false);
            CHECK(device.sentEvents.waitUntil(whole(a), 20000), 26);
            device.sender.pauseSendID(b, false);
            CHECK(device.sentEvents.waitUntil(whole(b), 20000), 27);
            for (const TransferEvent& e : device.sentEvents.all()) CHECK(!isEndWithoutSuccess(e), 28);
            CHECK(eventually([&] { return !fileExists(marker); }, 10000), 29);
            CHECK(requestsEnd(device), 30);
            return 0;
        },
        60000);
}

TEST(TcpContent, TwoSendersOfOneNameGiveTheThirdDeviceTwoFiles) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string receiverIp = net.address(2);
    pid_t receiver = net.spawn(2, [&] {
        ContentDevice device(true);
        CHECK(device.listening, 10);
        CHECK(device.receivedEvents.waitFor(kComplete, 2, 60000), 11);
        const std::string one = readFile("/sdcard/in/same.bin");
        const std::string two = readFile("/sdcard/in/same(2).bin");
        const std::string a = filePattern(3 << 20, 1);
        const std::string b = filePattern(3 << 20, 2);
        CHECK((one == a && two == b) || (one == b && two == a), 12);
        return 0;
    });
    ASSERT_GT(receiver, 0);
    std::vector<pid_t> senders;
    for (int device = 0; device < 2; ++device) {
        senders.push_back(net.spawn(device, [&, device] {
            ContentDevice self(false);
            CHECK(waitForTcpListener(receiverIp), 20);
            CHECK(writeBytes("/sdcard/same.bin", filePattern(3 << 20, static_cast<unsigned>(device + 1))), 21);
            CHECK(self.sendPath(receiverIp, "/sdcard/same.bin") != 0, 22);
            CHECK(self.sentEvents.waitUntil([](TransferEvents& e) { return sentWhole(e.all(), "same.bin", 3 << 20); },
                                            60000),
                  23);
            return 0;
        }));
        ASSERT_GT(senders.back(), 0);
    }
    for (pid_t s : senders) EXPECT_EQ(0, net.wait(s, 90000));
    EXPECT_EQ(0, net.wait(receiver, 90000));
}

TEST(TcpContent, AReceiverCancelDeletesThePartialFileAndEndsTheSendersRequest) {
    runPair(
        // The reader stands still inside the content while it is cancelled.
        [](Side& side) { side.holds[0].arm(side.device.receivedEvents, isMidway); },
        [](Side& side) {
            ContentDevice& device = side.device;
            CHECK(side.holds[0].waitHeld(30000), 11);
            const uint32_t id = device.receivedEvents.of(kProgress)[0].requestID;
            CHECK(device.receiver.cancelReceiveID(id) == 1, 12);
            side.holds[0].release();
            CHECK(device.receivedEvents.waitUntil(
                      [](TransferEvents& e) {
                          for (const TransferEvent& x : e.all())
                              if (x.packetType == kProgress && x.total == 0) return true;  // the cancel record
                          return false;
                      },
                      30000),
                  13);
            CHECK(!fileExists("/sdcard/in/big.bin"), 14);
            CHECK(device.receivedEvents.of(kComplete).empty(), 15);
            return 0;
        },
        [](Side& side, const std::string& receiverIp) {
            CHECK(writeBytes("/sdcard/big.bin", filePattern(64 << 20, 3)), 21);
            CHECK(side.device.sendPath(receiverIp, "/sdcard/big.bin") != 0, 22);
            CHECK(endsWithError(side.device.sentEvents, 0), 23);
            CHECK(requestsEnd(side.device), 24);
            return 0;
        },
        90000);
}

TEST(TcpContent, AReceiverKilledMidTransferMakesTheSenderGiveUpWithAnError) {
    runPair(
        // Held inside the content, which so cannot end before the kill.
        [](Side& side) { side.holds[0].arm(side.device.receivedEvents, isMidway); },
        [](Side& side) {
            if (!side.holds[0].waitHeld(30000)) return 11;
            kill(getpid(), SIGKILL);  // killed: no stop, no cancel, no exit handlers
            return 10;
        },
        [](Side& side, const std::string& receiverIp) {
            CHECK(writeBytes("/sdcard/big.bin", filePattern(64 << 20, 4)), 21);
            CHECK(side.device.sendPath(receiverIp, "/sdcard/big.bin") != 0, 22);
            CHECK(endsWithError(side.device.sentEvents, 1), 23);  // error number 1, the network
            CHECK(requestsEnd(side.device), 25);
            return 0;
        },
        90000, 128 + SIGKILL);
}

TEST(TcpContent, SixteenRequestsAtOnceSendFifteenAndTheLastWaits) {
    runPair(
        nullptr,
        [](Side& side) {
            ContentDevice& device = side.device;
            CHECK(device.receivedEvents.waitFor(kComplete, 16, 120000), 11);
            for (int i = 0; i < 16; ++i)
                CHECK(readFile("/sdcard/in/r" + std::to_string(i)) == filePattern(64 << 10, static_cast<unsigned>(i)),
                      12);
            return 0;
        },
        [](Side& side, const std::string& receiverIp) {
            ContentDevice& device = side.device;
            for (int i = 0; i < 16; ++i)
                CHECK(writeBytes("/sdcard/r" + std::to_string(i), filePattern(64 << 10, static_cast<unsigned>(i))), 21);
            // A top-priority request, paused (the order is kept while it
            // waits), keeps every other request on pause packets: they hold
            // their sending slots without ending. Its worker may start it
            // before the pause comes: it is large enough to be still on its
            // way then, and only the other requests' starts are counted.
            CHECK(writeBytes("/sdcard/top", filePattern(64 << 20, 99)), 21);
            const unsigned long top = device.sendPath(receiverIp, "/sdcard/top", 5);
            CHECK(top != 0 && device.sender.pauseSendID(top, true) == 1, 22);
            auto othersStarted = [](TransferEvents& e) {
                const std::vector<TransferEvent> starts = e.of(kStart);
                return starts.size() - named(starts, "/top").size();
            };
            for (int i = 0; i < 16; ++i) CHECK(device.sendPath(receiverIp, "/sdcard/r" + std::to_string(i)) != 0, 22);
            CHECK(device.sentEvents.waitUntil([&](TransferEvents& e) { return othersStarted(e) >= 15; }, 20000), 23);
            usleep(300 * 1000);  // a waiting request would have started by now
            CHECK(device.sender.getSenderThreadCount() == 15, 24);
            CHECK(device.sender.getRequestCount() == 17, 24);
            CHECK(othersStarted(device.sentEvents) == 15, 24);
            CHECK(device.sender.cancelSendID(top) == 1, 24);
            int most = 0;
            for (int i = 0; i < 60000 && device.sender.getRequestCount() > 0; ++i) {
                most = std::max(most, device.sender.getSenderThreadCount());
                usleep(1000);
            }
            CHECK(most <= 15, 23);
            CHECK(othersStarted(device.sentEvents) == 16, 25);
            return 0;
        },
        150000);
}

// Requests in a row run on the thread of the one before, which waits for
// the next request; a sender that ends wakes such waiting threads, so it is
// gone at once, not after their idle time (10 s).
TEST(TcpContent, RequestsInARowArriveAndASenderWithWaitingThreadsEndsAtOnce) {
    runPair(
        nullptr,
        [](Side& side) {
            CHECK(side.device.receivedEvents.waitFor(kComplete, 4, 60000), 11);
            for (int i = 0; i < 4; ++i)
                CHECK(readFile("/sdcard/in/row" + std::to_string(i)) ==
                          filePattern(100000, static_cast<unsigned>(i + 40)),
                      12);
            return 0;
        },
        [](Side& side, const std::string& receiverIp) {
            ContentDevice& device = side.device;
            auto sendRow = [&](int i, zU::Common::NetworkSender& sender, TransferEvents& events) {
                const std::string path = "/sdcard/row" + std::to_string(i);
                if (!writeBytes(path, filePattern(100000, static_cast<unsigned>(i + 40)))) return false;
                zU::Common::NetworkInfo t = ContentDevice::target(receiverIp);
                VESK::Common::Content c(path, VESK::Common::ZU_FILETYPE);
                return sender.sendcontent(&c, &t, kTcpType, 3) != 0 &&
                       events.waitUntil([&](TransferEvents& e) { return sentWhole(e.all(), path, 100000); }, 30000);
            };
            for (int i = 0; i < 3; ++i) CHECK(sendRow(i, device.sender, device.sentEvents), 21);
            CHECK(requestsEnd(device), 22);
            TransferEvents events;  // outlives the sender that records into it
            std::unique_ptr<zU::Common::NetworkSender> other(new zU::Common::NetworkSender());
            events.install(*other);
            CHECK(other->Start(kTcpPort, &device.table) == 1, 23);
            CHECK(sendRow(3, *other, events), 24);
            CHECK(eventually([&] { return other->getRequestCount() == 0; }, 5000), 25);
            const auto start = std::chrono::steady_clock::now();
            other.reset();
            CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(5), 26);
            return 0;
        },
        90000);
}

TEST(TcpContent, PrioritiesPauseResumeAndCancelById) {
    runPair(
        nullptr,
        [](Side& side) {
            ContentDevice& device = side.device;
            // low, high and paused arrive; cancelled does not.
            CHECK(device.receivedEvents.waitFor(kComplete, 3, 120000), 11);
            std::vector<std::string> order;
            for (const TransferEvent& e : device.receivedEvents.of(kComplete))
                order.push_back(e.name.substr(e.name.rfind('/') + 1));
            CHECK(order.size() == 3, 12);
            // The higher-priority request overtook the lower one that started first.
            CHECK(std::find(order.begin(), order.end(), "high") < std::find(order.begin(), order.end(), "low"), 13);
            CHECK(readFile("/sdcard/in/low") == filePattern(16 << 20, 1), 14);
            CHECK(readFile("/sdcard/in/high") == filePattern(2 << 20, 2), 15);
            CHECK(readFile("/sdcard/in/paused") == filePattern(2 << 20, 3), 16);
            CHECK(eventually([] { return !fileExists("/sdcard/in/cancelled"); }, 10000), 17);
            return 0;
        },
        [](Side& side, const std::string& receiverIp) {
            // Each request is held inside its content while the test acts
            // on it, so that none can end first.
            ContentDevice& device = side.device;
            RecordHold& lowMidway = side.holds[0];
            RecordHold& cancelledMidway = side.holds[1];
            CHECK(writeBytes("/sdcard/low", filePattern(16 << 20, 1)), 21);
            CHECK(writeBytes("/sdcard/high", filePattern(2 << 20, 2)), 21);
            CHECK(writeBytes("/sdcard/paused", filePattern(2 << 20, 3)), 21);
            CHECK(writeBytes("/sdcard/cancelled", filePattern(64 << 20, 4)), 21);
            lowMidway.arm(device.sentEvents,
                          [](const TransferEvent& e) { return isMidway(e) && named({e}, "/low").size() == 1; });
            const unsigned long low = device.sendPath(receiverIp, "/sdcard/low", 3);
            CHECK(low != 0, 22);
            CHECK(lowMidway.waitHeld(30000), 23);
            CHECK(device.sendPath(receiverIp, "/sdcard/high", 4) != 0, 24);
            lowMidway.release();
            CHECK(device.sentEvents.waitUntil([](TransferEvents& e) { return sentWhole(e.all(), "/high", 2 << 20); },
                                              60000),
                  25);
            CHECK(device.sentEvents.waitUntil([](TransferEvents& e) { return sentWhole(e.all(), "/low", 16 << 20); },
                                              60000),
                  26);
            // From the higher request's start to its end the lower one sent
            // pause packets only: no progress of it in between.
            {
                const std::vector<TransferEvent> all = device.sentEvents.all();
                size_t highStart = all.size(), highEnd = all.size();
                for (size_t i = 0; i < all.size(); ++i) {
                    const bool high = named({all[i]}, "/high").size() == 1;
                    if (high && all[i].packetType == kStart && highStart == all.size()) highStart = i;
                    if (high && all[i].packetType == kProgress && all[i].current == all[i].total) highEnd = i;
                }
                CHECK(highStart < highEnd && highEnd < all.size(), 37);
                for (size_t i = highStart; i < highEnd; ++i) CHECK(named({all[i]}, "/low").empty(), 38);
                size_t lowAfter = 0;
                for (size_t i = highEnd; i < all.size(); ++i) lowAfter += named({all[i]}, "/low").size();
                CHECK(lowAfter > 0, 39);
            }

            // Paused: no progress for a while, then resumed to the end.
            const unsigned long paused = device.sendPath(receiverIp, "/sdcard/paused", 3);
            CHECK(paused != 0, 27);
            CHECK(device.sender.pauseSendID(paused, true) == 1, 28);
            usleep(500 * 1000);
            const size_t before = named(device.sentEvents.all(), "/paused").size();
            usleep(1500 * 1000);
            CHECK(named(device.sentEvents.all(), "/paused").size() == before, 29);
            CHECK(device.sender.pauseSendID(paused, false) == 1, 30);
            CHECK(device.sentEvents.waitUntil([](TransferEvents& e) { return sentWhole(e.all(), "/paused", 2 << 20); },
                                              60000),
                  31);

            // Cancelled in the middle: the sender's cancel is acknowledged.
            cancelledMidway.arm(device.sentEvents, [](const TransferEvent& e) {
                return isMidway(e) && named({e}, "/cancelled").size() == 1;
            });
            const unsigned long cancelled = device.sendPath(receiverIp, "/sdcard/cancelled", 3);
            CHECK(cancelled != 0, 32);
            CHECK(cancelledMidway.waitHeld(30000), 33);
            CHECK(device.sender.cancelSendID(cancelled) == 1, 34);
            cancelledMidway.release();
            CHECK(endsWithError(device.sentEvents, 0, "/cancelled"), 35);
            CHECK(device.sender.cancelSendID(cancelled) == 0 || device.sender.getRequestCount() <= 1, 36);
            return 0;
        },
        150000);
}
