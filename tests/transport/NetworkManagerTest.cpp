// The network manager in the test's own namespace (only lo): the per-type
// settings it keeps in step across its workers, the refusals of a stopped
// manager, its start and stop, real routing of messages, datagrams and
// contents to 127.0.0.1 through the started manager, and repeated
// bring-up and tear-down without leaked threads or descriptors.
//
// The manager's ports are fixed (20012, 20013): one manager at a time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "common/Content.h"
#include "support/TestFiles.h"
#include "transport/base/ReceivedDataRecord.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/facade/NetworkManager.h"
#include "transport/tcp/NetworkReceiver.h"
#include "transport/tcp/NetworkSender.h"
#include "transport/tcp/SocketManager.h"

using namespace zU::Common;
using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::Content;

namespace {

constexpr ZUInteractionType kType = 7;
constexpr int kWaitMs = 10000;

// Polls cond every 5 ms until it holds or ms have passed.
bool waitFor(const std::function<bool()>& cond, int ms = kWaitMs) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        // The condition is asked once more after the deadline, so one that came true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The empty callbacks serve as distinguishable addresses: the tests that register them compare
// pointers and never start the manager.
void noteCallBack(char*, int, void*, void*) {}
void otherCallBack(char*, int, void*, void*) {}
void noteOutcome(data_transfer_event, void*) {}

APPInfo app(int local, int remote) {
    APPInfo a;
    a.localAppID = static_cast<uint8_t>(local);
    a.remoteAppID = static_cast<uint8_t>(remote);
    a.version = 3;
    a.interactionType = kType;
    return a;
}

// A target on this device: app 1 sends to app 2.
struct Target {
    // Members are initialised in the order of declaration, so appInfo must stay declared before
    // info, which is built from it. The broadcast address is set to loopback so that broadcast
    // datagrams come back to this process.
    Target() : appInfo(app(1, 2)), info("default", "127.0.0.1", &appInfo) { info.broadcastAddr = "127.0.0.1"; }
    APPInfo appInfo;
    NetworkInfo info;
};

struct Delivery {
    uint32_t kind;
    std::string payload;
};

// What the type's message callback received, and, while closed, a gate that
// holds up the thread delivering a payload "hold".
class Inbox {
public:
    // Matches the plain function type of the message callback; the user pointer given at
    // registration comes back as self. Data that ReceivedDataRecord::read refuses is ignored, so a
    // test waiting for it runs into its time limit.
    static void record(char* data, int len, void* self, void*) {
        Inbox* inbox = static_cast<Inbox*>(self);
        uint32_t kind = 0;
        const char* payload = nullptr;
        int n = 0;
        if (!ReceivedDataRecord::read(data, len, &kind, &payload, &n, nullptr)) return;
        // A unique_lock is needed because the gate below waits on it: the wait releases the lock,
        // and the test thread can then call waitFor or open while this delivery is held up.
        std::unique_lock<std::mutex> hold(inbox->m_lock);
        inbox->m_got.push_back(Delivery{kind, std::string(payload, static_cast<size_t>(n))});
        // Waiters are woken before the gate, so a test can see that "hold" has arrived while the
        // delivering thread is still stuck in it.
        inbox->m_changed.notify_all();
        if (inbox->m_got.back().payload == "hold") {
            inbox->m_changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [inbox] { return inbox->m_open; });
        }
    }
    // The counterpart for transfer outcomes, also called with the inbox as user pointer. It keeps
    // just the event code, in a list apart from the messages.
    static void outcome(data_transfer_event event, void* self) {
        Inbox* inbox = static_cast<Inbox*>(self);
        std::lock_guard<std::mutex> guard(inbox->m_lock);
        inbox->m_outcomes.push_back(event.nEventType);
        inbox->m_changed.notify_all();
    }
    // Waits until a delivery of kind and payload came.
    bool waitFor(uint32_t kind, const std::string& payload) {
        // Deliveries are never removed, so one that came before the call counts as well. A test
        // that sends the same payload twice must tell the two apart by kind, or the second wait
        // would succeed at once.
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
            for (const Delivery& d : m_got)
                if (d.kind == kind && d.payload == payload) return true;
            return false;
        });
    }
    bool waitForOutcome(uint32_t code) {
        // Looks through past outcomes too: once a success is recorded, later waits for that code
        // return true immediately.
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
            for (uint32_t c : m_outcomes)
                if (c == code) return true;
            return false;
        });
    }
    // Closed, the gate holds up the delivery of "hold" until open (or 10 s).
    void close() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = false;
    }
    void open() {
        std::lock_guard<std::mutex> guard(m_lock);
        // The flag changes under the lock and the notice follows, so a delivery waiting at the
        // gate goes on at once instead of after its 10 seconds.
        m_open = true;
        m_changed.notify_all();
    }

private:
    // Guards all the members below, which the delivering threads and the test thread share.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivery> m_got;
    std::vector<uint32_t> m_outcomes;
    // Open from the start, so a payload "hold" passes straight through unless a test has called
    // close.
    bool m_open = true;
};

// Names that begin with a dot are skipped, and -1 means that the directory could not be opened.
// For /proc/self/fd the descriptor of this very listing is counted too, which cancels out when two
// counts are compared.
int countEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The record the sender, the receiver and the UDP engine hold for a type.
struct Records {
    InteractionCallBack sender, receiver, broadcast;
};

// Copies the type's record out of each of the three workers, so a test can check that a setting
// made through the manager reached them all.
Records recordsOf(NetworkManager& m, ZUInteractionType type) {
    Records r{};
    m.pSender->getInteractionCallBack(type, &r.sender);
    m.pReceiver->getInteractionCallBack(type, &r.receiver);
    m.pBroadcast->getInteractionCallBack(type, &r.broadcast);
    return r;
}

}  // namespace

TEST(NetworkManagerSettings, TheFirstRegisteredHandlerWinsAndOnlyItCanBeUnregistered) {
    // The manager is never started in this test: handler registration works on the workers' tables
    // alone.
    NetworkManager m;
    // 1 means that the setting was taken and 0 that it was refused. The ids read back afterwards
    // show which app really holds the place.
    EXPECT_EQ(1, m.registerHandlerAppID(kType, 2));
    EXPECT_EQ(0, m.registerHandlerAppID(kType, 3)) << "the first registered app stays the handler";
    EXPECT_EQ(2, m.pSender->getHandleOldLocalID(kType));
    EXPECT_EQ(2, m.pReceiver->getHandleOldLocalID(kType));
    EXPECT_EQ(0, m.pBroadcast->getHandleOldLocalID(kType)) << "the UDP engine keeps no handler id";
    EXPECT_EQ(0, m.pSender->getHandleOldLocalID(kType + 1)) << "other types are untouched";

    EXPECT_EQ(1, m.unRegisterHandlerAppID(kType, 3)) << "unregistering another app still succeeds";
    EXPECT_EQ(2, m.pSender->getHandleOldLocalID(kType));
    EXPECT_EQ(2, m.pReceiver->getHandleOldLocalID(kType));
    EXPECT_EQ(1, m.unRegisterHandlerAppID(kType, 2));
    EXPECT_EQ(0, m.pSender->getHandleOldLocalID(kType));
    EXPECT_EQ(0, m.pReceiver->getHandleOldLocalID(kType));
    // App 3 was refused above while app 2 held the type, and the same call now succeeds, so
    // clearing really empties the entry.
    EXPECT_EQ(1, m.registerHandlerAppID(kType, 3)) << "a cleared handler frees the place";
    EXPECT_EQ(3, m.pReceiver->getHandleOldLocalID(kType));
}

TEST(NetworkManagerSettings, ANewCallBackDropsTheHandlerAndTheTypesReceiveDirectories) {
    NetworkManager m;
    int user = 0;
    const APPInfo receiving = app(2, 0);
    // The directory is stored with a slash at its end: "/sdcard/cb-dir" is read back as
    // "/sdcard/cb-dir/".
    ASSERT_EQ(1, m.setContentDirectory("/sdcard/cb-dir", kType, &receiving));
    ASSERT_EQ("/sdcard/cb-dir/", m.getContentDirectory(kType, &receiving));
    ASSERT_EQ(1, m.registerHandlerAppID(kType, 2));

    // Handler 2 and the directory are in place before this call, so finding both gone afterwards
    // shows that the new callback cleared them. Callers must therefore set handler and directory
    // after the callback.
    EXPECT_EQ(1, m.addCallBackPerInteraction(kType, &noteCallBack, &user));
    Records r = recordsOf(m, kType);
    for (const InteractionCallBack* rec : {&r.sender, &r.receiver, &r.broadcast}) {
        EXPECT_EQ(&noteCallBack, rec->callBack);
        EXPECT_EQ(&user, rec->classPointer);
        EXPECT_EQ(0, rec->fHandlerAppID);
        EXPECT_EQ(0, rec->handlerAppID);
    }
    EXPECT_EQ("", m.getContentDirectory(kType, &receiving));
    // App 3 would have been refused had handler 2 survived the new callback.
    EXPECT_EQ(1, m.registerHandlerAppID(kType, 3)) << "the handler is registered after the callback";

    // Deleting clears callback, user pointer, handler and directories.
    ASSERT_EQ(1, m.setContentDirectory("/sdcard/cb-dir", kType, &receiving));
    EXPECT_EQ(1, m.deleteCallBackPerInteraction(kType));
    r = recordsOf(m, kType);
    for (const InteractionCallBack* rec : {&r.sender, &r.receiver, &r.broadcast}) {
        EXPECT_EQ(nullptr, rec->callBack);
        EXPECT_EQ(nullptr, rec->classPointer);
    }
    // The UDP engine is left out here, since it keeps no handler id in the first place.
    EXPECT_EQ(0, r.sender.fHandlerAppID);
    EXPECT_EQ(0, r.receiver.fHandlerAppID);
    EXPECT_EQ("", m.getContentDirectory(kType, &receiving));
}

TEST(NetworkManagerSettings, DeleteAllCallBackClearsEveryTypeAndTheDataTransferCallbacksButKeepsUserPointers) {
    NetworkManager m;
    int user = 0;
    // 0 and 254 are the ends of the table, 255 being the first type refused, so a loop that stops
    // one short or starts one late would leave a callback behind.
    for (ZUInteractionType t : {0, ZU_INTERACTION_FILETRANSFER, kType, 254}) {
        ASSERT_EQ(1, m.addCallBackPerInteraction(t, &noteCallBack, &user));
        ASSERT_EQ(1, m.registerHandlerAppID(t, 2));
    }
    ASSERT_EQ(1, m.addDataTransferCallback(kType, &noteOutcome, &user));
    // The second registration brings a null user pointer. Reading &user back below proves that the
    // refused call did not overwrite the first one.
    EXPECT_EQ(0, m.addDataTransferCallback(kType, &noteOutcome, nullptr)) << "the first stays";
    ZUDataTransferCallBack cb{};
    ASSERT_EQ(1, m.pSender->getDataTransferCallback(kType, cb));
    EXPECT_EQ(&user, cb.userData);

    EXPECT_EQ(1, m.deleteAllCallBack());
    for (ZUInteractionType t : {0, ZU_INTERACTION_FILETRANSFER, kType, 254}) {
        const Records r = recordsOf(m, t);
        for (const InteractionCallBack* rec : {&r.sender, &r.receiver, &r.broadcast}) {
            EXPECT_EQ(nullptr, rec->callBack) << t;
            // Unlike deleteCallBackPerInteraction, which also clears the user pointer, deleting
            // all callbacks leaves it as it was.
            EXPECT_EQ(&user, rec->classPointer) << t;
        }
        EXPECT_EQ(0, r.sender.fHandlerAppID) << t;
        EXPECT_EQ(0, r.receiver.fHandlerAppID) << t;
    }
    EXPECT_EQ(0, m.pSender->getDataTransferCallback(kType, cb));
    // Nothing is registered any more, so removing reports 0. The following add is accepted for the
    // same reason, and its own removal then returns 1.
    EXPECT_EQ(0, m.removeDataTransferCallback(kType));
    EXPECT_EQ(1, m.addDataTransferCallback(kType, &noteOutcome, nullptr));
    EXPECT_EQ(1, m.removeDataTransferCallback(kType));
}

TEST(NetworkManagerSettings, TypesOutsideTheTablesAreRefusedAndChangeNothing) {
    vesk_test::CapturedLog log;
    NetworkManager m;
    // 255 is one past the last valid type and -1 one below the first; 1000 is far outside.
    for (ZUInteractionType bad : {255, -1, 1000}) {
        SCOPED_TRACE(bad);
        // Clearing the log before each of the two logged calls ties the message to that call and
        // not to an earlier one for the same type.
        log.clear();
        EXPECT_EQ(0, m.addCallBackPerInteraction(bad, &noteCallBack, nullptr));
        EXPECT_TRUE(log.contains("Invalid type:" + std::to_string(bad)));
        log.clear();
        EXPECT_EQ(0, m.deleteCallBackPerInteraction(bad));
        EXPECT_TRUE(log.contains("Invalid type:" + std::to_string(bad)));
        EXPECT_EQ(0, m.registerHandlerAppID(bad, 2));
        EXPECT_EQ(0, m.unRegisterHandlerAppID(bad, 2));
        EXPECT_EQ(0, m.addDataTransferCallback(bad, &noteOutcome, nullptr));
        // These two setters return nothing, so their refusal can be seen just in the neighbours
        // checked after the loop.
        m.setFileInfoFreq(50, bad);
        m.setRenamedReceiveOption(false, bad);
    }
    // The valid neighbours kept their defaults.
    for (ZUInteractionType t : {0, 254}) {
        // A write that missed the bounds by one would land on type 0 or 254, so these still have
        // no callback and still rename received files.
        EXPECT_EQ(nullptr, m.pSender->getCallBack(t));
        EXPECT_TRUE(m.pReceiver->getRenamedReceiveOption(t));
    }
    // A valid type's step reaches all three workers.
    EXPECT_EQ(1, m.setFileInfoFreq(25, kType));
    EXPECT_EQ(25, m.pSender->getFileInfoFreq(kType));
    EXPECT_EQ(25, m.pReceiver->getFileInfoFreq(kType));
    EXPECT_EQ(25, m.pBroadcast->getFileInfoFreq(kType));
    m.setRenamedReceiveOption(false, kType);
    EXPECT_FALSE(m.pReceiver->getRenamedReceiveOption(kType));
}

TEST(NetworkManagerSettings, TransportThreadsReadEveryRecordWholeWhileTheSettingsChange) {
    // Each callback comes with its own user pointer and its own handler id
    // (registered after it), so a record caught half-changed, such as a new
    // callback beside the previous callback's handler, cannot pass as whole.
    NetworkManager m;
    // The two integers are used for their addresses alone, to give each callback a user pointer
    // that the other never has.
    int first = 0;
    int second = 0;
    struct Setting {
        InteractionCallBackFn fn;
        void* classPointer;
        unsigned char handler;
    };
    // The handler ids differ as well, so a record with the second callback and handler 3 is
    // recognised as mixed.
    const Setting settings[2] = {{&noteCallBack, &first, 3}, {&otherCallBack, &second, 5}};
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> mismatches{0};
    // Stands in for the transport threads: it keeps copying the records out of all three workers
    // while the main thread changes them.
    std::thread reader([&] {
        while (!done.load()) {
            for (NetworkClass* w : {static_cast<NetworkClass*>(m.pSender), static_cast<NetworkClass*>(m.pReceiver),
                                    static_cast<NetworkClass*>(m.pBroadcast)}) {
                InteractionCallBack rec;
                w->getInteractionCallBack(kType, &rec);
                // Whole records are: nothing set, or one setting's callback and pointer together,
                // with no handler yet or with that setting's own. While fHandlerAppID is 0 the
                // value of handlerAppID is not looked at.
                bool whole = rec.callBack == nullptr && rec.classPointer == nullptr && rec.fHandlerAppID == 0;
                for (const Setting& s : settings) {
                    whole = whole || (rec.callBack == s.fn && rec.classPointer == s.classPointer &&
                                      (rec.fHandlerAppID == 0 || rec.handlerAppID == s.handler));
                }
                // Mismatches are counted here and checked after the join, so the reader goes on
                // through the whole run.
                if (!whole) ++mismatches;
            }
            ++reads;
        }
    });
    // Changes begin once the reader has finished a pass; otherwise the loop could be over before
    // the thread was first scheduled and nothing would be tested.
    const bool readerRuns = waitFor([&] { return reads.load() > 0; });
    // Runs for at least 200000 changes and goes on until the reader has made 10000 passes, but
    // gives up at 2000000. A reader with 9000 passes at step 200000 thus gets more time, while a
    // stuck one cannot hold the test for ever.
    for (int i = 0; readerRuns && (i < 200000 || reads.load() < 10000) && i < 2000000; ++i) {
        const Setting& s = settings[i & 1];
        m.addCallBackPerInteraction(kType, s.fn, s.classPointer);
        m.registerHandlerAppID(kType, s.handler);
        // As 7 is odd, deletions follow both settings in turn: step 0 deletes the first, step 7
        // the second.
        if (i % 7 == 0) m.deleteCallBackPerInteraction(kType);
    }
    done.store(true);
    reader.join();
    // Checked after the join on purpose: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable would end the whole process.
    ASSERT_TRUE(readerRuns);
    EXPECT_EQ(0, mismatches.load());
}

TEST(NetworkManagerLife, StartAndStopWorkOncePerTransitionAndAStoppedManagerLogsNothingOnStop) {
    vesk_test::CapturedLog log;
    NetworkManager m;
    EXPECT_FALSE(m.isStarted());
    // start and stop return 1 for a real change of state and 0 when the manager is already in the
    // state asked for.
    EXPECT_EQ(0, m.stop()) << "never started";
    EXPECT_EQ(1, m.start());
    EXPECT_TRUE(log.contains("[ZUCOMMON] Network Manager started"));
    EXPECT_EQ(0, m.start()) << "already started";
    EXPECT_TRUE(m.pBroadcast->isRunning());
    EXPECT_TRUE(m.pSocketManager->isEnabled());
    EXPECT_EQ(1, m.stop());
    for (const char* line : {"Broadcast stoped, cost time", "Sender stoped, cost time", "Receiver stoped, cost time",
                             "Socket manager stoped, cost time", "[ZUCOMMON] Network Manager stopped"}) {
        // The count must be exactly one, so a worker that is stopped twice in the same stop is
        // noticed as well.
        EXPECT_EQ(1, log.count(line)) << line;
    }
    EXPECT_FALSE(m.pBroadcast->isRunning());
    EXPECT_FALSE(m.pSocketManager->isEnabled());
    log.clear();
    EXPECT_EQ(0, m.stop());
    EXPECT_FALSE(log.contains("stoped")) << "a second stop stops nothing";
    EXPECT_FALSE(log.contains("Network Manager stopped"));
    // The fixed ports are free again for a second start.
    Inbox inbox;
    ASSERT_EQ(1, m.addCallBackPerInteraction(kType, &Inbox::record, &inbox));
    EXPECT_EQ(1, m.start());
    Target target;
    char message[] = "again";
    // The length 5 leaves out the terminating zero, so the payload received is exactly "again".
    EXPECT_EQ(1, m.senddata(message, 5, &target.info, kType, true, -1));
    EXPECT_TRUE(inbox.waitFor(ZU_PACKET_UNICAST, "again"));
    EXPECT_EQ(1, m.broadcast(message, 5, &target.info, kType));
    // The same text was already received over TCP; the packet kind is what proves that this one
    // came as a datagram.
    EXPECT_TRUE(inbox.waitFor(ZU_PACKET_BCAST, "again"));
    // The stop has to come before the end of the test: inbox is declared after m and so destroyed
    // before it, while m still holds its address.
    EXPECT_EQ(1, m.stop());
}

TEST(NetworkManagerLife, EverySendCancelAndPauseOfAStoppedManagerReturnsZeroAndDoesNothing) {
    mkdir("/sdcard/out", 0777);
    // The file really exists, so a content send that returns 0 does so because the manager is
    // stopped and not because there is nothing to read.
    vesk_test::writeFile("/sdcard/out/stopped.bin", std::string(3000, 's'));
    NetworkManager m;
    Inbox inbox;
    ASSERT_EQ(1, m.addCallBackPerInteraction(kType, &Inbox::record, &inbox));
    ASSERT_EQ(1, m.addDataTransferCallback(kType, &Inbox::outcome, &inbox));
    Target target;
    char data[] = "payload";
    const int len = static_cast<int>(sizeof data - 1);
    char huge[16] = {1, 0, 0, 0, 0, 0, 0, 0, 'h', 'u', 'g', 'e'};
    Content file("/sdcard/out/stopped.bin", VESK::Common::ZU_FILETYPE);
    Aggregate files;
    files.attach(new Content("/sdcard/out/stopped.bin", VESK::Common::ZU_FILETYPE));
    struct Operation {
        const char* name;
        // The calls return either int or unsigned long; bringing them to one type lets a single
        // table and one comparison cover them all.
        std::function<unsigned long()> run;
    };
    const std::vector<Operation> operations = {
        {"senddata", [&] { return (unsigned long)m.senddata(data, len, &target.info, kType, true, -1); }},
        {"senddata async", [&] { return (unsigned long)m.senddata(data, len, &target.info, kType, true, 1); }},
        {"sendSearchVESKdata", [&] { return (unsigned long)m.sendSearchVESKdata(data, len, &target.info, kType, true); }},
        {"broadcast", [&] { return (unsigned long)m.broadcast(data, len, &target.info, kType); }},
        {"multicast", [&] { return (unsigned long)m.multicast(data, len, &target.info, kType); }},
        {"broadSearchVESKAppData", [&] { return (unsigned long)m.broadSearchVESKAppData(data, len, &target.info, kType); }},
        {"unicastHugeUDP", [&] { return (unsigned long)m.unicastHugeUDP(huge, 12, &target.info, kType); }},
        {"unicastUDP", [&] { return (unsigned long)m.unicastUDP(data, len, &target.info, kType, &Inbox::outcome, &inbox); }},
        {"sendcontent tcp", [&] { return m.sendcontent(&file, &target.info, kType, 0, 3); }},
        {"sendcontent udp", [&] { return m.sendcontent(&file, &target.info, kType, 1, 3); }},
        {"sendcontents tcp", [&] { return m.sendcontents(&files, &target.info, kType, 0, 3); }},
        {"sendcontents udp", [&] { return m.sendcontents(&files, &target.info, kType, 1, 3); }},
        {"sendcontents other mode", [&] { return m.sendcontents(&files, &target.info, kType, 5, 3); }},
        {"cancelReceiveID", [&] { return (unsigned long)m.cancelReceiveID(1); }},
        {"cancelSendID", [&] { return (unsigned long)m.cancelSendID(1); }},
        {"pauseSendID", [&] { return (unsigned long)m.pauseSendID(1, true); }},
        {"resume", [&] { return (unsigned long)m.pauseSendID(1, false); }},
    };
    // Checks the return values and also that no request, task or connection was left behind, since
    // work queued while stopped could go out at the next start.
    auto runAll = [&](const char* when) {
        for (const Operation& op : operations) EXPECT_EQ(0ul, op.run()) << op.name << " " << when;
        EXPECT_EQ(0, m.pSender->getRequestCount()) << when;
        EXPECT_EQ(0, m.pBroadcast->getContentTaskCount(true)) << when;
        EXPECT_EQ(0, m.pBroadcast->getUDPTaskCount()) << when;
        EXPECT_EQ(0, m.pSocketManager->size()) << when;
    };
    runAll("before start");
    // The whole table is run a second time after a start and stop, because workers that have run
    // once may refuse for other reasons than ones never started.
    ASSERT_EQ(1, m.start());
    ASSERT_EQ(1, m.stop());
    runAll("after stop");
}

// Gives each test a running manager whose messages go to inbox and whose files for app 2 go to
// /sdcard/in. app(2, 0) is the receiving side of the target, which sends from app 1 to app 2.
class StartedManager : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir("/sdcard/out", 0777);
        ASSERT_EQ(1, m.addCallBackPerInteraction(kType, &Inbox::record, &inbox));
        // After the callback: a new callback empties the type's directories.
        const APPInfo receiving = app(2, 0);
        ASSERT_EQ(1, m.setContentDirectory("/sdcard/in", kType, &receiving));
        // Started last, so the callback and the directory are in place before anything can arrive.
        ASSERT_EQ(1, m.start());
    }
    // Waits until dir/name holds bytes.
    static bool arrives(const std::string& name, const std::string& bytes) {
        // Compares the complete contents, so a file that is still being written does not match yet
        // and the polling goes on.
        return waitFor([&] { return vesk_test::readFile("/sdcard/in/" + name) == bytes; });
    }

    Inbox inbox;
    NetworkManager m;  // destroyed first: no callback runs into a dead inbox
    Target target;
};

TEST_F(StartedManager, MessagesAndDatagramsReachTheTypesCallBack) {
    char message[] = "over tcp";
    EXPECT_EQ(1, m.senddata(message, 8, &target.info, kType, true, -1));
    EXPECT_TRUE(inbox.waitFor(ZU_PACKET_UNICAST, "over tcp"));

    char search[] = "VESK:search";
    EXPECT_EQ(1, m.sendSearchVESKdata(search, 11, &target.info, kType, true));
    EXPECT_TRUE(inbox.waitFor(ZU_PACKET_SEARCH_VESK, "VESK:search"));

    char datagram[] = "over udp";
    EXPECT_EQ(1, m.broadcast(datagram, 8, &target.info, kType));
    EXPECT_TRUE(inbox.waitFor(ZU_PACKET_BCAST, "over udp"));

    char acknowledged[] = "acknowledged";
    EXPECT_EQ(1, m.unicastUDP(acknowledged, 12, &target.info, kType, &Inbox::outcome, &inbox));
    // A datagram sent by unicastUDP reaches the callback under the same kind as a broadcast one,
    // so the distinct text is what identifies it here.
    EXPECT_TRUE(inbox.waitFor(ZU_PACKET_BCAST, "acknowledged"));
    EXPECT_TRUE(inbox.waitForOutcome(ZU_DATATRANSFER_SUCCESS)) << "the outcome goes to the caller's callback";
}

TEST_F(StartedManager, ContentsOverTcpAndUdpArriveInTheReceiveDirectory) {
    // The ending differs from the filler, so a file cut short or filled up with repeated data
    // cannot pass for the 5003 or 4003 bytes sent.
    const std::string tcpBytes = std::string(5000, 't') + "end";
    const std::string udpBytes = std::string(4000, 'u') + "end";
    vesk_test::writeFile("/sdcard/out/by-tcp.bin", tcpBytes);
    vesk_test::writeFile("/sdcard/out/by-udp.bin", udpBytes);

    Content tcpFile("/sdcard/out/by-tcp.bin", VESK::Common::ZU_FILETYPE);
    // A nonzero result is the id of an accepted request and not yet a finished transfer, hence the
    // wait for the file after it.
    EXPECT_NE(0ul, m.sendcontent(&tcpFile, &target.info, kType, 0, 3));
    EXPECT_TRUE(arrives("by-tcp.bin", tcpBytes));

    Content udpFile("/sdcard/out/by-udp.bin", VESK::Common::ZU_FILETYPE);
    EXPECT_NE(0ul, m.sendcontent(&udpFile, &target.info, kType, 1, 3));
    EXPECT_TRUE(arrives("by-udp.bin", udpBytes));

    // Several contents in one request, over each transport.
    Aggregate tcpFiles;
    tcpFiles.attach(new Content("/sdcard/out/by-tcp.bin", VESK::Common::ZU_FILETYPE));
    Aggregate udpFiles;
    udpFiles.attach(new Content("/sdcard/out/by-udp.bin", VESK::Common::ZU_FILETYPE));
    m.setRenamedReceiveOption(false, kType);  // the same names again: overwritten in place
    // The copies from the first round must go, or arrives would find the old file with the same
    // bytes and succeed before the second transfer had done anything.
    ASSERT_EQ(0, unlink("/sdcard/in/by-tcp.bin"));
    ASSERT_EQ(0, unlink("/sdcard/in/by-udp.bin"));
    EXPECT_NE(0ul, m.sendcontents(&tcpFiles, &target.info, kType, 0, 3));
    EXPECT_TRUE(arrives("by-tcp.bin", tcpBytes));
    EXPECT_NE(0ul, m.sendcontents(&udpFiles, &target.info, kType, 1, 3));
    EXPECT_TRUE(arrives("by-udp.bin", udpBytes));
}

TEST_F(StartedManager, ATcpContentOfPriorityZeroOrBelowIsSentAsTheLowest) {
    // The top priority is at least 1, so such a request would otherwise
    // pause after its first packet for ever.
    m.setRenamedReceiveOption(false, kType);
    // 60003 bytes are meant to need more than one packet: in a shorter content, a pause after the
    // first packet would not show.
    const std::string bytes = std::string(60000, 'p') + "end";
    vesk_test::writeFile("/sdcard/out/low.bin", bytes);
    for (int priority : {0, -1}) {
        SCOPED_TRACE(priority);
        // Removes the copy from the previous priority, which would otherwise satisfy arrives at
        // once. On the first round there may be no file, so the result is not checked.
        unlink("/sdcard/in/low.bin");
        Content file("/sdcard/out/low.bin", VESK::Common::ZU_FILETYPE);
        EXPECT_NE(0ul, m.sendcontent(&file, &target.info, kType, 0, priority));
        EXPECT_TRUE(arrives("low.bin", bytes));
    }
}

TEST_F(StartedManager, ModeTwoSendsNothing) {
    vesk_test::writeFile("/sdcard/out/mode2.bin", "two");
    Content file("/sdcard/out/mode2.bin", VESK::Common::ZU_FILETYPE);
    Aggregate files;
    files.attach(new Content("/sdcard/out/mode2.bin", VESK::Common::ZU_FILETYPE));
    // 0 is the value for "no request" here as well, the same as from a stopped manager. The counts
    // below then confirm that neither transport kept anything.
    EXPECT_EQ(0ul, m.sendcontent(&file, &target.info, kType, 2, 3));
    EXPECT_EQ(0ul, m.sendcontents(&files, &target.info, kType, 2, 3));
    EXPECT_EQ(0, m.pSender->getRequestCount());
    EXPECT_EQ(0, m.pBroadcast->getContentTaskCount(true));
    // A TCP content sent after them arrives alone: mode 2 left nothing.
    const std::string renamed = "/sdcard/out/after-mode2.bin";
    vesk_test::writeFile(renamed, "after");
    Content next(renamed, VESK::Common::ZU_FILETYPE);
    ASSERT_NE(0ul, m.sendcontent(&next, &target.info, kType, 0, 3));
    ASSERT_TRUE(arrives("after-mode2.bin", "after"));
    // Checked after the later content has arrived, which gives a wrongly queued mode 2 file time
    // to show up. "<missing>" is what readFile gives for a file that does not exist.
    EXPECT_EQ("<missing>", vesk_test::readFile("/sdcard/in/mode2.bin"));
}

TEST_F(StartedManager, TransferControlAsksBothTransportsAndAnswersForTheOneThatKnowsTheId) {
    // No transfer has been started yet in this test, so neither transport can know this id.
    EXPECT_EQ(0, m.cancelSendID(4242)) << "known to neither";
    EXPECT_EQ(0, m.pauseSendID(4242, true));
    EXPECT_EQ(0, m.cancelReceiveID(4242));

    // Hold up the UDP engine's receive thread in the type's callback, so the
    // UDP content's acknowledgements wait and its send task stays listed.
    inbox.close();
    char hold[] = "hold";
    ASSERT_EQ(1, m.broadcast(hold, 4, &target.info, kType));
    // The content may be sent only once the receive thread is known to sit in the gate; before
    // that, acknowledgements could still be handled and the task could finish too early.
    ASSERT_TRUE(inbox.waitFor(ZU_PACKET_BCAST, "hold"));
    vesk_test::writeFile("/sdcard/out/held.bin", std::string(20000, 'h'));
    Content file("/sdcard/out/held.bin", VESK::Common::ZU_FILETYPE);
    const unsigned long id = m.sendcontent(&file, &target.info, kType, 1, 3);
    ASSERT_NE(0ul, id);
    EXPECT_EQ(0, m.pSender->cancelSendID(id)) << "the TCP sender does not know the UDP id";
    // The sender has just refused this id when asked directly, so the 1 from the manager must come
    // from the UDP engine. A refusal by one transport must not end the search.
    EXPECT_EQ(1, m.pauseSendID(id, true)) << "the UDP engine's answer";
    EXPECT_EQ(1, m.pauseSendID(id, false));
    EXPECT_EQ(1, m.cancelSendID(id));
    // Lets the receive thread go on. Without this it would stay in the callback until the gate's
    // own limit of 10 seconds.
    inbox.open();
    EXPECT_TRUE(waitFor([&] { return m.pBroadcast->getContentTaskCount(true) == 0; })) << "the cancelled task ends";
}

TEST_F(StartedManager, APeerAppThatIsDroppedOrAnAppThatUnregistersLosesItsConnectionsAndDatagramTasks) {
    char message[] = "connect";
    // One sender connection of app 1 to app 2 and the receiver's end of it.
    ASSERT_EQ(1, m.senddata(message, 7, &target.info, kType, true, -1));
    // Both ends of the connection live in this process and are listed in the same table, so a
    // single connection counts as 2.
    ASSERT_TRUE(waitFor([&] { return m.pSocketManager->size() == 2; })) << m.pSocketManager->size();
    ASSERT_EQ(1, m.unicastUDP(message, 7, &target.info, kType, &Inbox::outcome, &inbox));
    ASSERT_TRUE(inbox.waitForOutcome(ZU_DATATRANSFER_SUCCESS));
    // The task is still listed after its success was reported, which gives the removal below
    // something to remove.
    ASSERT_EQ(1, m.pBroadcast->getUDPTaskCount());

    EXPECT_EQ(1, m.removeRemoteAppSockets(kType, "127.0.0.1", 2));
    EXPECT_TRUE(waitFor([&] { return m.pBroadcast->getUDPTaskCount() == 0; }));
    // The receiver's end closes in reaction to the sender's end, on another thread, so the count
    // has to be polled.
    EXPECT_TRUE(waitFor([&] { return m.pSocketManager->size() == 0; })) << "the receiver's end closes with it";

    // A new message opens a new connection: dropping the peer app removed what was there but did
    // not bar later sends to it.
    ASSERT_EQ(1, m.senddata(message, 7, &target.info, kType, true, -1));
    ASSERT_TRUE(waitFor([&] { return m.pSocketManager->size() == 2; })) << m.pSocketManager->size();
    // App 1 is the local app of the sender's connection. Unregistering it therefore closes that
    // end, and the receiver's end follows as before.
    EXPECT_EQ(1, m.unRegisterHandlerAppID(kType, 1)) << "app 1 was no handler; its connections go all the same";
    EXPECT_TRUE(waitFor([&] { return m.pSocketManager->size() == 0; })) << m.pSocketManager->size();
}

TEST(NetworkManagerSettings, WithoutAConnectionTableRemovingAPeerAppFails) {
    vesk_test::CapturedLog log;
    NetworkManager m;
    // The pointer is kept aside and put back at the end, so that the manager is destroyed with its
    // own table.
    SocketManager* table = m.pSocketManager;
    m.pSocketManager = nullptr;
    EXPECT_EQ(0, m.removeRemoteAppSockets(kType, "127.0.0.1", 2));
    EXPECT_TRUE(log.contains("pSocketManager == NULL!"));
    ASSERT_EQ(1, m.registerHandlerAppID(kType, 2));
    // Unregistering does not depend on the table: without one it still succeeds and clears the
    // handler, whereas removing a peer app reports 0.
    EXPECT_EQ(1, m.unRegisterHandlerAppID(kType, 2));
    EXPECT_EQ(0, m.pReceiver->getHandleOldLocalID(kType));
    m.pSocketManager = table;
}

TEST(NetworkManagerLife, RepeatedBringUpAndTearDownLeavesNoThreadOrDescriptor) {
    auto entries = [](const char* dir) { return countEntries(dir); };
    // A first cycle settles what the process keeps once (the logger, the clock).
    {
        NetworkManager warm;
        warm.start();
    }
    // The baseline is taken after a complete cycle, so that things created once per process do not
    // look like leaks.
    const int threads = entries("/proc/self/task");
    const int fds = entries("/proc/self/fd");
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // Held by pointer so that the manager can be deleted at a chosen point, before inbox and
        // target, which are declared after it, go out of scope.
        std::unique_ptr<NetworkManager> m(new NetworkManager());
        Inbox inbox;
        ASSERT_EQ(1, m->addCallBackPerInteraction(kType, &Inbox::record, &inbox));
        ASSERT_EQ(1, m->start());
        Target target;
        char message[] = "cycle";
        EXPECT_EQ(1, m->senddata(message, 5, &target.info, kType, true, 1));
        EXPECT_TRUE(inbox.waitFor(ZU_PACKET_UNICAST, "cycle"));
        EXPECT_EQ(1, m->broadcast(message, 5, &target.info, kType));
        EXPECT_TRUE(inbox.waitFor(ZU_PACKET_BCAST, "cycle"));
        // Cycle 1 is deleted stopped, the others are deleted started.
        if (cycle == 1) {
            ASSERT_EQ(1, m->stop());
        }
        // For cycles 0 and 2 this deletes a running manager, so the destructor has to end its
        // threads and close its sockets by itself.
        m.reset();
    }
    // The entry of a thread that has ended can take a moment to disappear from /proc, so the
    // counts are polled. Fewer than the baseline is accepted too, as just growth would mean a
    // leak.
    EXPECT_TRUE(waitFor([&] { return entries("/proc/self/task") <= threads; })) << entries("/proc/self/task") << " vs " << threads;
    EXPECT_TRUE(waitFor([&] { return entries("/proc/self/fd") <= fds; })) << entries("/proc/self/fd") << " vs " << fds;
}
