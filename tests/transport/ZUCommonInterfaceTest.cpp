// The transport facade in the test's own namespace (only lo): the address
// blocks of the discovery sweeps, the device record it fills, and, with the
// whole transport up, the refusals of the transport's own type and the
// bring-up and tear-down of everything.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "transport/base/NetworkInfo.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/facade/AddressSweep.h"
#include "transport/facade/FileTransfer.h"
#include "transport/facade/LocalNetInfo.h"
#include "transport/facade/NetworkManager.h"
#include "transport/facade/ZUCommonInterface.h"
#include "transport/tcp/NetworkReceiver.h"
#include "transport/tcp/NetworkSender.h"

using namespace zU::Common;
using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::LocalNetInfo;

namespace {

// Exercises the facade and its sweep and record helpers, and checks what they return, log and
// leave behind in the process. Helpers turn side effects into comparable values: swept addresses
// become a vector, worker state a TypeRecords snapshot, callbacks from another thread entries of a
// locked EventLog, ports and /proc directories plain answers and counts. Tests that need the whole
// transport construct a ZUCommonInterface first and only then read NetworkManager::m_instance; the
// pointer is null again once the facade is deleted, so it must not be kept beyond that. Steps
// within a test build on the state left by the steps before them.
std::vector<std::string> block(const std::string& start, const std::string& end, int* result) {
    std::vector<std::string> out;
    *result = forEachAddressOfBlock(start, end, [&](const std::string& a) { out.push_back(a); });
    return out;
}

// Gives the record an APPInfo so that the copy test has something to miss in the copies. The
// caller receives a heap object and here hands it to Aggregate::attach. The broadcast address is
// the same for every record; name, address and MAC tell them apart.
NetworkInfo* interfaceRecord(const std::string& name, const std::string& ip, const std::string& mac) {
    APPInfo app;
    app.localAppID = 5;
    NetworkInfo* info = new NetworkInfo(name, ip, &app);
    info->broadcastAddr = "10.231.7.255";
    info->macAddress = mac;
    return info;
}

// The monotonic clock keeps a wait from being stretched or cut short when the wall time is set. 12
// s and 345678901 ns give 12345.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Names that start with a dot are skipped, which leaves out "." and "..". An unreadable directory
// gives -1, distinct from an empty one. For /proc/self/fd the count includes the descriptor that
// opendir holds itself; each call has that same extra one, so two counts can be compared.
int entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

// Waits at most ms for done(); its last answer.
bool waitFor(const std::function<bool()>& done, int ms) {
    const long long end = nowMs() + ms;
    while (!done()) {
        // Asks once more after the deadline: the condition may have come true between the failed
        // check and the look at the clock.
        if (nowMs() >= end) return done();
        usleep(5000);
    }
    return true;
}

// Whether a socket of kind can connect to 127.0.0.1:port (TCP: something
// listens) or bind *:port (UDP: nothing holds the port).
bool trySocket(int kind, uint16_t port) {
    const int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // For UDP the wildcard address makes bind collide with a holder of the port on any local
    // address, not just on loopback. The probe sets no address-reuse option, which could let the
    // bind through next to another socket.
    a.sin_addr.s_addr = htonl(kind == SOCK_STREAM ? INADDR_LOOPBACK : INADDR_ANY);
    const sockaddr* address = reinterpret_cast<sockaddr*>(&a);
    const bool ok = kind == SOCK_STREAM ? connect(fd, address, sizeof a) == 0 : bind(fd, address, sizeof a) == 0;
    // The UDP probe holds the port itself after a successful bind, so it has to let go before the
    // next bring-up needs the port.
    close(fd);
    return ok;
}
bool tcpListening(uint16_t port) { return trySocket(SOCK_STREAM, port); }
bool udpFree(uint16_t port) { return trySocket(SOCK_DGRAM, port); }

// Every file-transfer event a callback got, with the thread it ran on.
class EventLog {
public:
    // Holds ip as a std::string, so an entry owns its text after the callback has returned.
    struct Entry {
        uint32_t type;
        std::string ip;
        uint32_t id;
        uint32_t fileIndex;
        uint32_t fileCount;
        std::thread::id thread;
    };
    // Static so that it fits a plain callback pointer; self is the EventLog that was registered
    // along with it. The lock is needed because the event thread appends while the test thread
    // polls.
    static void record(file_transfer_event event, void* self) {
        EventLog* log = static_cast<EventLog*>(self);
        std::lock_guard<std::mutex> guard(log->m_lock);
        log->m_entries.push_back({event.nEventType, event.ip, event.id, event.fileIndex, event.fileCount,
                                  std::this_thread::get_id()});
    }
    // Returns a copy made under the lock, so callers can walk it while further events arrive.
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }
    // Events of that code (and, when id is not 0, of that id).
    std::vector<Entry> of(uint32_t type, uint32_t id = 0) {
        std::vector<Entry> out;
        // The copy from entries() lives for the whole loop, and the lock is already free again by
        // then.
        for (const Entry& e : entries()) {
            // The code is compared as a whole, not as a mask: ZU_FT_SEND | ZU_FT_DONE does not
            // match an event that carries one more bit.
            if (e.type == type && (id == 0 || e.id == id)) out.push_back(e);
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// The content repeats a to z, so byte 26 is 'a' again. The result of fclose counts because a
// failed write of buffered bytes may show up only there.
bool writeFile(const std::string& path, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    for (size_t i = 0; i < size; ++i) fputc(static_cast<int>('a' + i % 26), f);
    return fclose(f) == 0;
}

// Empty on purpose: the tests look at whether the callback is registered, not at what it is called
// with.
void noteMessage(char*, int, void*, void*) {}
void noteOutcome(data_transfer_event, void*) {}

// What the workers hold for one type, to tell whether a call touched them.
struct TypeRecords {
    // Index 0 is the sender, 1 the receiver and 2 the broadcaster, here and in classPointer;
    // handler has the first two only.
    InteractionCallBackFn callBack[3];
    void* classPointer[3];
    int hasDataTransfer;
    DataTransferEventCallBackFn dataTransfer;
    unsigned char handler[2];

    static TypeRecords of(NetworkManager* m, ZUInteractionType type) {
        TypeRecords r{};
        NetworkClass* workers[3] = {m->pSender, m->pReceiver, m->pBroadcast};
        for (int i = 0; i < 3; ++i) {
            r.callBack[i] = workers[i]->getCallBack(type);
            r.classPointer[i] = workers[i]->getClassPointer(type);
        }
        // Starts out null, so that dataTransfer has a defined value to compare even for a type
        // without a callback.
        ZUDataTransferCallBack cb{nullptr, nullptr};
        r.hasDataTransfer = m->pSender->getDataTransferCallback(type, cb);
        r.dataTransfer = cb.fn;
        r.handler[0] = m->pSender->getHandleOldLocalID(type);
        r.handler[1] = m->pReceiver->getHandleOldLocalID(type);
        return r;
    }
    // Pointers are compared by address, so replacing a callback or its user pointer in a worker
    // shows up as a difference even if the new one behaves alike.
    bool operator==(const TypeRecords& o) const {
        for (int i = 0; i < 3; ++i) {
            if (callBack[i] != o.callBack[i] || classPointer[i] != o.classPointer[i]) return false;
        }
        return hasDataTransfer == o.hasDataTransfer && dataTransfer == o.dataTransfer &&
               handler[0] == o.handler[0] && handler[1] == o.handler[1];
    }
};

}  // namespace

TEST(AddressSweep, TheBlockRunsTheFourthOctetInEveryThirdOctetStepUnderTheStartsFirstTwo) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        int result;
        std::vector<std::string> addresses;
        // Null means that none of the three messages may be logged.
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"one row", "192.168.1.5", "192.168.1.7", 1, {"192.168.1.5", "192.168.1.6", "192.168.1.7"}, nullptr},
        {"one address", "10.231.7.9", "10.231.7.9", 1, {"10.231.7.9"}, nullptr},
        {"fourth octet start above its end in every row", "10.0.0.250", "10.0.2.3", 1, {}, nullptr},
        {"third octet start above its end", "10.0.2.1", "10.0.1.9", 1, {}, nullptr},
        {"two rows", "10.0.0.1", "10.0.1.2", 1, {"10.0.0.1", "10.0.0.2", "10.0.1.1", "10.0.1.2"}, nullptr},
        {"first two octets from the start", "10.1.0.1", "11.2.0.3", 1, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, nullptr},
        {"octet corners", "127.0.255.254", "127.0.255.255", 1, {"127.0.255.254", "127.0.255.255"}, nullptr},
        {"text after the end address", "10.231.7.1", "10.231.7.2 lab", 1, {"10.231.7.1", "10.231.7.2"}, nullptr},
        {"white space before an octet", " 10.231.7.1", "10.231.7. 2", 1, {"10.231.7.1", "10.231.7.2"}, nullptr},
        {"end of three octets", "192.168.1.5", "192.168.1", 0, {}, "End IP address error!"},
        {"empty start", "", "192.168.1.7", 0, {}, "Empty IP address"},
        {"empty end", "192.168.1.5", "", 0, {}, "Empty IP address"},
        {"start octet above 255", "10.0.256.1", "10.0.1.2", 0, {}, "Start IP address error!"},
        {"negative start octet", "10.0.0.-1", "10.0.0.2", 0, {}, "Start IP address error!"},
        {"end octet above 255", "10.0.0.1", "10.0.0.256", 0, {}, "End IP address error!"},
        {"digits beyond any integer", "10.0.0.1", "10.0.0.99999999999999999999999", 0, {}, "End IP address error!"},
        {"not a number", "host.local", "10.0.0.2", 0, {}, "Start IP address error!"},
        {"two dots in a row", "10..0.1", "10.0.0.2", 0, {}, "Start IP address error!"},
        // Octets are checked in order, each start octet before the end one.
        {"bad first end octet before a missing fourth start octet", "10.0.0", "300.0.0.1", 0, {},
         "End IP address error!"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that the counts below belong to this case alone.
        vesk_test::CapturedLog log;
        // A value that neither outcome uses, so a result that was not written cannot pass for a
        // refusal.
        int result = -1;
        EXPECT_EQ(c.addresses, block(c.start, c.end, &result)) << c.name;
        EXPECT_EQ(c.result, result) << c.name;
        // Counts all three messages in each case: the expected one must appear exactly once and
        // the other two not at all.
        for (const char* w : {"Empty IP address", "Start IP address error!", "End IP address error!"}) {
            const bool expected = c.warning != nullptr && std::string(c.warning) == w;
            EXPECT_EQ(expected ? 1 : 0, log.count(w)) << c.name << ": " << w;
        }
    }
}

// Third and fourth octet both run from 0 to 255, which makes 256 * 256 = 65536 addresses in row
// order. Index 255 closes row 0 and index 256 opens row 1, so the checks around them catch a wrong
// order of the loops.
TEST(AddressSweep, TheLargestBlockIsEverySecondOctetPairOnce) {
    int result = -1;
    const std::vector<std::string> all = block("127.0.0.0", "127.0.255.255", &result);
    EXPECT_EQ(1, result);
    ASSERT_EQ(65536u, all.size());
    EXPECT_EQ("127.0.0.0", all.front());
    EXPECT_EQ("127.0.0.255", all[255]);
    EXPECT_EQ("127.0.1.0", all[256]);
    EXPECT_EQ("127.0.255.255", all.back());
}

// The returned number is what one call appended, not the length of the list: the second call
// answers 2 again while the list has grown to 4. A null source appends nothing and gives 0.
TEST(LocalNetInfo, CopiesAreAppendedWithoutAppInfoAndOutliveTheirSource) {
    LocalNetInfo record;
    ASSERT_NE(nullptr, record.networkInfo);
    EXPECT_EQ(0, record.networkInfo->size());
    EXPECT_EQ("", record.deviceName);
    EXPECT_EQ(0, record.setLocalMediaInfo(nullptr));

    Aggregate* source = new Aggregate();
    source->attach(interfaceRecord("eth0", "10.231.7.1", "02-00-0a-e7-07-01"));
    source->attach(interfaceRecord("wlan0", "10.231.7.2", ""));
    EXPECT_EQ(2, record.setLocalMediaInfo(source));
    EXPECT_EQ(2, record.setLocalMediaInfo(source)) << "a second call appends again";
    // The source goes before the copies are read, so the checks below hold only if the copies
    // stand on their own.
    delete source;

    ASSERT_EQ(4, record.networkInfo->size());
    for (int i = 0; i < 4; ++i) {
        NetworkInfo* info = dynamic_cast<NetworkInfo*>(record.networkInfo->item(i));
        ASSERT_NE(nullptr, info);
        // Two calls appended eth0, wlan0, eth0, wlan0 in that order, so even positions are eth0.
        const bool eth = i % 2 == 0;
        EXPECT_EQ(eth ? "eth0" : "wlan0", info->getId());
        EXPECT_EQ(eth ? "10.231.7.1" : "10.231.7.2", info->ip);
        EXPECT_EQ("10.231.7.255", info->broadcastAddr);
        EXPECT_EQ(eth ? "02-00-0a-e7-07-01" : "", info->macAddress);
        EXPECT_EQ(1, info->networkType);
        // The source records were built with an APPInfo, so null here shows that the copy leaves
        // it out.
        EXPECT_EQ(nullptr, info->appInfo);
    }
}

// Compares a snapshot of the workers before and after each refused call, as a return value of 0
// alone would not show that nothing was changed on the way.
TEST(ZUCommonInterface, TheTransportsOwnTypeIsRefusedByEveryPerTypeOperationWithoutReachingTheManager) {
    vesk_test::CapturedLog log;
    ZUCommonInterface facade;
    NetworkManager* manager = NetworkManager::m_instance;
    ASSERT_NE(nullptr, manager);
    // Only its address matters, as a user pointer to hand over.
    int user = 0;
    // Something the refused removal would take away if it got through.
    ASSERT_EQ(1, manager->addDataTransferCallback(ZU_INTERACTION_FILETRANSFER, &noteOutcome, &user));
    // Taken after the callback above was added through the manager, so that a removal that got
    // through would change the snapshot.
    const TypeRecords before = TypeRecords::of(manager, ZU_INTERACTION_FILETRANSFER);
    ASSERT_NE(nullptr, before.callBack[0]) << "the front end listens on type 4";

    // Wraps each facade method in one signature, so that the same list runs first with the refused
    // type and then with a client type.
    struct Operation {
        const char* name;
        std::function<int(ZUCommonInterface&, ZUInteractionType)> call;
    };
    // In this order each succeeds for a client type.
    const std::vector<Operation> operations = {
        {"addCallBackPerInteraction",
         [&](ZUCommonInterface& f, ZUInteractionType t) { return f.addCallBackPerInteraction(t, &noteMessage, &user); }},
        {"deleteCallBackPerInteraction",
         [](ZUCommonInterface& f, ZUInteractionType t) { return f.deleteCallBackPerInteraction(t); }},
        {"addDataTransferCallback",
         [&](ZUCommonInterface& f, ZUInteractionType t) { return f.addDataTransferCallback(t, &noteOutcome, &user); }},
        {"removeDataTransferCallback",
         [](ZUCommonInterface& f, ZUInteractionType t) { return f.removeDataTransferCallback(t); }},
    };
    for (const Operation& op : operations) {
        EXPECT_EQ(0, op.call(facade, ZU_INTERACTION_FILETRANSFER)) << op.name;
        // Checked after each operation rather than once at the end, so that a failure names the
        // operation and a later one cannot undo the trace of an earlier one.
        EXPECT_TRUE(before == TypeRecords::of(manager, ZU_INTERACTION_FILETRANSFER)) << op.name;
    }
    // Four calls were refused but one line is expected, so the refusals do not all log this
    // message.
    EXPECT_EQ(1, log.count("Cannot register ZU_INTERACTION_FILETRANSFER type!"));
    // The control run: the same calls with type 7 succeed, which shows that the refusals above
    // come from the type and not from the other arguments.
    for (const Operation& op : operations) EXPECT_EQ(1, op.call(facade, 7)) << op.name << " of type 7";
    // Adding and removing for type 7 must not spill over into the entries of type 4.
    EXPECT_TRUE(before == TypeRecords::of(manager, ZU_INTERACTION_FILETRANSFER));
}

// Registering app 2 for type 7 also makes it the handler of type 4, which has none yet.
// Registering app 3 for type 9 then returns 0 because type 4 is taken, although type 9 does get
// its handler. A 0 from registerHandlerAppID therefore does not mean that nothing was registered.
TEST(ZUCommonInterface, TheFirstRegisteredAppAlsoHandlesTheTransportsOwnType) {
    ZUCommonInterface facade;
    NetworkManager* manager = NetworkManager::m_instance;
    ASSERT_NE(nullptr, manager);
    // Worker 0 is the sender and 1 the receiver, as in TypeRecords. The cast makes a failed check
    // print a number instead of a character.
    auto handler = [&](ZUInteractionType type, int worker) {
        return static_cast<int>(TypeRecords::of(manager, type).handler[worker]);
    };

    EXPECT_EQ(1, facade.registerHandlerAppID(7, 2));
    EXPECT_EQ(0, facade.registerHandlerAppID(9, 3)) << "type 4 has its handler already";
    EXPECT_EQ(0, facade.registerHandlerAppID(7, 5)) << "type 7 has its handler already";
    for (int worker = 0; worker < 2; ++worker) {
        EXPECT_EQ(2, handler(7, worker));
        EXPECT_EQ(3, handler(9, worker)) << "the client type is registered all the same";
        EXPECT_EQ(2, handler(ZU_INTERACTION_FILETRANSFER, worker));
    }
    // Taking app 3 off type 9 succeeds but leaves type 4 with app 2; only the removal of app 2
    // further down clears both.
    EXPECT_EQ(1, facade.unRegisterHandlerAppID(9, 3));
    EXPECT_EQ(2, handler(ZU_INTERACTION_FILETRANSFER, 0)) << "app 3 never handled type 4";
    EXPECT_EQ(1, facade.unRegisterHandlerAppID(7, 2));
    for (int worker = 0; worker < 2; ++worker) {
        EXPECT_EQ(0, handler(7, worker));
        EXPECT_EQ(0, handler(ZU_INTERACTION_FILETRANSFER, worker));
    }
    // Type 4 is free at this point, so a call that went on to it in spite of the invalid type
    // would leave app 2 there and fail the next check.
    EXPECT_EQ(0, facade.registerHandlerAppID(255, 2)) << "an invalid type registers nothing";
    EXPECT_EQ(0, handler(ZU_INTERACTION_FILETRANSFER, 0));
}

// All sends answer 0 for a null APPInfo, the value that the file-send test below takes to mean
// that no transfer was started.
TEST(ZUCommonInterface, EverySendRefusesAMissingAppInfo) {
    ZUCommonInterface facade;
    const char data[] = "x";
    const std::string peer = "127.0.0.1";
    // broadcast appears twice because one flag switches it between broadcast and multicast, and
    // both ways have to refuse. The lambdas capture locals by reference and so can be called only
    // inside this test.
    const std::vector<std::pair<const char*, std::function<unsigned long()>>> sends = {
        {"unicast", [&] { return facade.unicast(data, 1, peer, 7, nullptr, true, -1); }},
        {"sendSearchVESKAppData", [&] { return facade.sendSearchVESKAppData(data, 1, peer, 7, nullptr, true); }},
        {"broadSearchVESKAppData", [&] { return facade.broadSearchVESKAppData(data, 1, peer, 7, nullptr); }},
        {"broadcast", [&] { return facade.broadcast(data, 1, peer, 7, false, nullptr); }},
        {"multicast", [&] { return facade.broadcast(data, 1, peer, 7, true, nullptr); }},
        {"unicastHugeUDP", [&] { return facade.unicastHugeUDP(data, 1, peer, 7, nullptr); }},
        {"unicastUDP", [&] { return facade.unicastUDP(data, 1, peer, 7, nullptr, &noteOutcome, nullptr); }},
        {"sendFile", [&] { return facade.sendFile("/sdcard/none", peer, nullptr, nullptr, nullptr, false, 3); }},
        {"sendDirectory", [&] { return facade.sendDirectory("/sdcard", peer, nullptr, nullptr, nullptr, true, 3); }},
        {"sendFileList", [&] {
             Aggregate contents;
             return facade.sendFileList(&contents, peer, nullptr, nullptr, nullptr, false, 3);
         }},
    };
    for (const auto& send : sends) EXPECT_EQ(0u, send.second()) << send.first;
}

TEST(ZUCommonInterface, FiveBringUpsAndTearDownsLeaveNoThreadNorDescriptorBehind) {
    // A sanitizer runtime starts threads of its own with the first thread
    // made: count after one has come and gone.
    std::thread([] {}).join();
    // Both base counts are taken before the first facade exists and serve all five cycles, so a
    // leak of one thread or descriptor per cycle adds up instead of being absorbed into a new
    // base.
    const int threads = entries("/proc/self/task");
    const int fds = entries("/proc/self/fd");
    ASSERT_GT(threads, 0);
    ASSERT_GT(fds, 0);
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE(cycle);
        // On the heap, so that the tear-down happens at the delete below, inside the scope of the
        // log capture.
        ZUCommonInterface* facade = new ZUCommonInterface();
        EXPECT_NE(nullptr, FileTransfer::m_instance);
        ASSERT_NE(nullptr, NetworkManager::m_instance);
        EXPECT_TRUE(NetworkManager::m_instance->isStarted());
        EXPECT_TRUE(tcpListening(NetworkManager::ZU_TCP_PORT));
        EXPECT_FALSE(udpFree(NetworkManager::ZU_UDP_PORT));
        // Shows that the count does see the transport's threads; without it the check after the
        // tear-down could pass while measuring nothing.
        EXPECT_GT(entries("/proc/self/task"), threads);
        {
            vesk_test::CapturedLog log;
            delete facade;
            EXPECT_TRUE(log.contains("ZUCommonInterface destroyed"));
        }
        EXPECT_EQ(nullptr, FileTransfer::m_instance);
        EXPECT_EQ(nullptr, NetworkManager::m_instance);
        // The ports are probed again because the next cycle needs both of them: a listener or a
        // bound socket left over would get in its way.
        EXPECT_FALSE(tcpListening(NetworkManager::ZU_TCP_PORT));
        EXPECT_TRUE(udpFree(NetworkManager::ZU_UDP_PORT));
        // Detached threads may still be on their way out.
        EXPECT_TRUE(waitFor([&] { return entries("/proc/self/task") <= threads; }, 10000))
            << entries("/proc/self/task") << " threads, " << threads << " before";
        // Allows fewer descriptors than before, as only a surplus is a leak. The message counts
        // anew, so its number can differ from the one that failed the check.
        EXPECT_TRUE(waitFor([&] { return entries("/proc/self/fd") <= fds; }, 10000))
            << entries("/proc/self/fd") << " descriptors, " << fds << " before";
    }
}

TEST(ZUCommonInterface, ReceiveSettingsReachTheAppsTypeAndANullAppInfoStandsForTheTransportsOwn) {
    ZUCommonInterface facade;
    NetworkManager* manager = NetworkManager::m_instance;
    ASSERT_NE(nullptr, manager);
    // A receive setting has to arrive at all three workers, so each is asked below.
    NetworkClass* workers[3] = {manager->pSender, manager->pReceiver, manager->pBroadcast};
    APPInfo app;
    app.localAppID = 1;
    app.interactionType = 7;

    // 100 is the highest frequency accepted; the loop below tries 101 just above it, and 0 and -1
    // below the range. Null addresses type 4, &app type 7.
    EXPECT_EQ(1, facade.setFileInfoFreq(100, nullptr));
    EXPECT_EQ(1, facade.setFileInfoFreq(25, &app));
    for (int freq : {0, 101, -1}) {
        EXPECT_EQ(0, facade.setFileInfoFreq(freq, nullptr)) << freq;
        EXPECT_EQ(0, facade.setFileInfoFreq(freq, &app)) << freq;
    }
    // Read after the refused calls, so 100 and 25 also show that a refusal leaves the earlier
    // value in place.
    for (NetworkClass* w : workers) {
        EXPECT_EQ(100, w->getFileInfoFreq(ZU_INTERACTION_FILETRANSFER));
        EXPECT_EQ(25, w->getFileInfoFreq(7));
    }

    EXPECT_EQ(1, facade.setReceiveDirectory("/sdcard/in7", &app));
    // The directory comes back with a slash at its end, which was not in the path that was set.
    EXPECT_EQ("/sdcard/in7/", facade.getReceiveDirectory(&app));
    // Setting the directory for type 7 leaves that of type 4 as it was, here empty.
    EXPECT_EQ("", facade.getReceiveDirectory(nullptr)) << "type 4 has a directory of its own";

    facade.setMacInfo("02-00-0a-e7-07-09");
    // Read back through a static method, so the MAC address is not tied to one worker.
    EXPECT_EQ("02-00-0a-e7-07-09", NetworkClass::getMacAddress());

    // Ids that no transfer has.
    EXPECT_EQ(0, facade.cancelTransferByID(4242, true));
    EXPECT_EQ(0, facade.cancelTransferByID(4242, false));
    EXPECT_EQ(0, facade.pauseSendByID(4242, true));
}

TEST(ZUCommonInterface, FileSendsReachThePeerAddressOverEitherTransportAndReportToTheirOwnCallback) {
    ZUCommonInterface facade;
    EventLog sent;
    EventLog received;
    // Registered before the first send, so that no reception can be missed.
    EXPECT_EQ(1, facade.addReceiveCallBack(&EventLog::record, &received));
    APPInfo receiver;  // the addressed app on this same device
    receiver.localAppID = 2;
    receiver.interactionType = 7;
    ASSERT_EQ(1, facade.setReceiveDirectory("/sdcard/in", &receiver));
    APPInfo app;
    // The sending side: its remoteAppID 2 and type 7 are the local app and type of the receiver
    // above, whose directory was just set.
    app.localAppID = 1;
    app.remoteAppID = 2;
    app.interactionType = 7;
    // mkdir also fails when the directory exists, so /sdcard/out must not be there when the test
    // begins.
    ASSERT_EQ(0, mkdir("/sdcard/out", 0777));
    ASSERT_EQ(0, mkdir("/sdcard/out/tree", 0777));
    ASSERT_TRUE(writeFile("/sdcard/out/one.bin", 20000));
    ASSERT_TRUE(writeFile("/sdcard/out/two.bin", 3000));
    ASSERT_TRUE(writeFile("/sdcard/out/tree/a.bin", 5000));
    ASSERT_TRUE(writeFile("/sdcard/out/tree/b.bin", 7000));

    struct Send {
        const char* name;
        std::function<unsigned long()> call;
        // The number of files in the send, which is also the number of done events to wait for and
        // the fileCount each event must carry.
        uint32_t files;
    };
    const std::vector<Send> sends = {
        {"file over TCP",
         [&] { return facade.sendFile("/sdcard/out/one.bin", "127.0.0.1", &EventLog::record, &sent, &app, false, 3); },
         1},
        {"file over UDP",
         [&] { return facade.sendFile("/sdcard/out/one.bin", "127.0.0.1", &EventLog::record, &sent, &app, true, 3); },
         1},
        {"directory over TCP",
         [&] { return facade.sendDirectory("/sdcard/out/tree", "127.0.0.1", &EventLog::record, &sent, &app, false, 3); },
         2},
        {"file list over UDP",
         [&] {
             Aggregate contents;
             contents.attach(new VESK::Common::Content(std::string("/sdcard/out/one.bin"), VESK::Common::ZU_FILETYPE));
             contents.attach(new VESK::Common::Content(std::string("/sdcard/out/two.bin"), VESK::Common::ZU_FILETYPE));
             return facade.sendFileList(&contents, "127.0.0.1", &EventLog::record, &sent, &app, true, 3);
         },
         2},
    };
    // Grows over the loop as 1, 2, 4, 6, because the receive log is not cleared between sends and
    // its done events carry no id that this test knows.
    size_t receptions = 0;
    for (const Send& send : sends) {
        SCOPED_TRACE(send.name);
        const unsigned long id = send.call();
        ASSERT_NE(0u, id);
        const uint32_t done = ZU_FT_SEND | ZU_FT_DONE;
        // The events hold 32-bit ids, hence the cast. The wait is an ASSERT, since the checks on
        // the entries would pass on an empty list.
        ASSERT_TRUE(waitFor([&] { return sent.of(done, static_cast<uint32_t>(id)).size() >= send.files; }, 30000));
        for (const EventLog::Entry& e : sent.of(done, static_cast<uint32_t>(id))) {
            EXPECT_EQ("127.0.0.1", e.ip) << "the send callback is found under the peer's address";
            EXPECT_EQ(send.files, e.fileCount);
        }
        receptions += send.files;
        // Waits for the receiving side too before the next send starts, so that a failure belongs
        // to the send named in the trace.
        EXPECT_TRUE(waitFor([&] { return received.of(ZU_FT_RECEIVE | ZU_FT_DONE).size() >= receptions; }, 30000));
    }
    // The waits accept more events than expected; this exact check catches a done event that is
    // reported twice. The four sends make 1 + 1 + 2 + 2 = 6.
    EXPECT_EQ(receptions, received.of(ZU_FT_RECEIVE | ZU_FT_DONE).size());
    // The direction bit must fit the log: no send event may reach the receive callback, and the
    // line below checks the reverse.
    for (const EventLog::Entry& e : received.entries()) EXPECT_EQ(0u, e.type & ZU_FT_SEND) << std::hex << e.type;
    for (const EventLog::Entry& e : sent.entries()) EXPECT_EQ(0u, e.type & ZU_FT_RECEIVE) << std::hex << e.type;
    // One event thread calls every file-transfer callback.
    std::vector<EventLog::Entry> all = sent.entries();
    for (const EventLog::Entry& e : received.entries()) all.push_back(e);
    // Comparing each entry with the first is enough to show that all threads are equal. The next
    // line shows that this thread is not the caller's.
    for (const EventLog::Entry& e : all) EXPECT_EQ(all.front().thread, e.thread);
    EXPECT_NE(std::this_thread::get_id(), all.front().thread);
    // Only the top level is counted, so files inside a subdirectory do not add to the number and
    // it can lie below the six received.
    EXPECT_GE(entries("/sdcard/in"), 4);
}
