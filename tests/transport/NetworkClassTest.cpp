// The transport worker base: start handshake, stop, and the per-type tables.
#include "transport/base/NetworkClass.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/CapturedLog.h"
#include "common/OSAbstractLayer.h"

using namespace zU::Common;
using VESK::Common::OSAbstractLayer;

namespace {

// A worker whose body signals after a chosen delay (or never) and then runs
// until Stop; its socket is one end of a pipe so Stop's close can be seen.
class TestWorker : public NetworkClass {
public:
    // Milliseconds before the worker signals: 0 signals at once, a negative value never.
    explicit TestWorker(int signalAfterMs) : m_signalAfterMs(signalAfterMs) {}
    // Stop has to run here and not only in the base: the worker thread still uses members of this
    // class, and they are gone once the base destructor runs.
    ~TestWorker() override { Stop(); }

    // Runs on the worker thread. The owner and the descriptor are recorded before the signal, so a
    // test may read them as soon as Start has returned 1.
    void execute(void* param) override {
        NetworkClass* owner = nullptr;
        sem_t* started = nullptr;
        ThreadStartInfo::take(param, &owner, &started);
        tookOwner = owner;
        int fds[2];
        if (pipe(fds) == 0) {
            // Only the read end is kept as the socket; the write end is closed at once so that it
            // does not leak.
            close(fds[1]);
            m_nSocket = fds[0];
            // Kept separately, so the test still knows the number after Stop and can ask whether
            // it was closed.
            socketSeen = fds[0];
        }
        if (m_signalAfterMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_signalAfterMs));
            OSAbstractLayer::osal_unlock_cond(started);
        }
        while (m_fStop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        portSeen = m_nPort;
        ended = true;
    }

    // Tests with a silent or late worker set this to one second to keep the timeout short.
    void shortenStartWait(int seconds) { setStartWait(seconds); }

    // Atomic because the worker thread writes these while the test thread reads them.
    std::atomic<NetworkClass*> tookOwner{nullptr};
    std::atomic<int> socketSeen{-1};
    std::atomic<int> portSeen{0};
    std::atomic<bool> ended{false};

private:
    int m_signalAfterMs;
};

// F_GETFD fails on a closed descriptor. Numbers are reused, so the answer is useful only before
// anything else is opened.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// These two are never called; the tests only compare their addresses.
void callbackA(char*, int, void*, void*) {}
void callbackB(char*, int, void*, void*) {}

struct Seen {
    char* data = nullptr;
    int len = 0;
    void* classPointer = nullptr;
    void* appInfo = nullptr;
};
// Holds the latest call only; each call replaces the whole record.
Seen g_seen;
void recordingCallback(char* data, int len, void* classPointer, void* appInfo) {
    g_seen = Seen{data, len, classPointer, appInfo};
}

void onOutcome(data_transfer_event, void*) {}
void onOtherOutcome(data_transfer_event, void*) {}

}  // namespace

TEST(NetworkClassTest, StartReturnsOnceTheWorkerSignalsAndStopEndsItAndClosesItsSocket) {
    TestWorker worker(0);
    EXPECT_FALSE(worker.isStarted());
    ASSERT_EQ(1, worker.Start(20012));
    EXPECT_TRUE(worker.isStarted());
    EXPECT_EQ(&worker, worker.tookOwner.load());
    const int sock = worker.socketSeen.load();
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(fdIsOpen(sock));

    worker.Stop();
    EXPECT_FALSE(worker.isStarted());
    EXPECT_TRUE(worker.ended.load());
    EXPECT_EQ(20012, worker.portSeen.load());
    EXPECT_FALSE(fdIsOpen(sock));

    // Stop on a stopped worker does nothing; the worker can start again.
    worker.Stop();
    // The second run must see port 7 and not the 20012 of the first, which shows that a stopped
    // worker takes the values of its new Start.
    ASSERT_EQ(1, worker.Start(7));
    worker.Stop();
    EXPECT_EQ(7, worker.portSeen.load());
}

TEST(NetworkClassTest, StartOfAStartedWorkerIsRefused) {
    vesk_test::CapturedLog log;
    TestWorker worker(0);
    ASSERT_EQ(1, worker.Start(1));
    // The refusal leaves the running worker alone; it still has to be stopped afterwards.
    EXPECT_EQ(0, worker.Start(2));
    EXPECT_TRUE(log.contains("Worker already started!"));
    worker.Stop();
}

TEST(NetworkClassTest, StartReportsAWorkerThatNeverSignalsAndStopStillEndsIt) {
    vesk_test::CapturedLog log;
    TestWorker worker(-1);
    worker.shortenStartWait(1);
    // A result of 0 does not mean that no thread exists: the wait ran out, but the worker is
    // running, so isStarted stays true and Stop is still required.
    EXPECT_EQ(0, worker.Start(5));
    EXPECT_TRUE(log.contains("osal_lock_cond timeout! Please check it!"));
    EXPECT_TRUE(worker.isStarted());
    worker.Stop();
    EXPECT_TRUE(worker.ended.load());
    EXPECT_FALSE(worker.isStarted());
}

TEST(NetworkClassTest, ALateSignalIsHarmlessAndDoesNotCountForTheNextStart) {
    auto late = std::make_unique<TestWorker>(1500);
    late->shortenStartWait(1);
    EXPECT_EQ(0, late->Start(5));
    // The worker signals after Start stopped waiting, on a semaphore that is
    // still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    late->Stop();
    EXPECT_TRUE(late->ended.load());
    late.reset();

    // The same object again: the leftover signal of its previous worker must
    // not make Start believe that a silent worker is ready.
    class SilentThenLate : public TestWorker {
    public:
        // The signal at 1200 ms comes after the one-second wait but before the 400 ms pause below
        // is over.
        SilentThenLate() : TestWorker(1200) {}
    };
    SilentThenLate worker;
    worker.shortenStartWait(1);
    EXPECT_EQ(0, worker.Start(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its late signal arrives
    worker.Stop();
    // The second worker is just as late, so a correct wait runs out again. Only a count left on
    // the semaphore from the first run could make this return 1.
    EXPECT_EQ(0, worker.Start(2)) << "a leftover signal counted as ready";
    worker.Stop();
}

TEST(NetworkClassTest, StartReportsAThreadThatCannotBeCreated) {
    // In a child that runs as an unprivileged user allowed no more processes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TestWorker worker(0);
        struct rlimit limit;
        // No further process or thread is allowed for the user. Root is exempt from this limit,
        // which is why the child gives up its privileges next.
        limit.rlim_cur = limit.rlim_max = 0;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(3);
        // The group goes first, because after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
        const int rc = worker.Start(1);
        const bool started = worker.isStarted();
        // Unlike a timeout, a thread that was never created must also leave the worker not
        // started.
        _exit(rc == 0 && !started ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "child died";
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "needs root";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(NetworkClassTest, RecordsStartEmptyWithProgressStepFive) {
    NetworkClass worker;
    // The first type, one in the middle and the last one the tables hold.
    for (int type : {0, 4, 254}) {
        InteractionCallBack rec;
        ASSERT_EQ(1, worker.getInteractionCallBack(type, &rec));
        EXPECT_EQ(type, rec.type);
        EXPECT_EQ(nullptr, rec.callBack);
        EXPECT_EQ(nullptr, rec.classPointer);
        EXPECT_EQ(5, rec.fileInfoFreq);
        EXPECT_EQ(0, rec.fHandlerAppID);
        EXPECT_EQ(0, rec.handlerAppID);
    }
}

TEST(NetworkClassTest, TypesOutsideTheTablesGiveNothingAndChangeNothing) {
    NetworkClass worker;
    int dummy;
    // -1 and 255 lie directly outside the valid range of 0 to 254. Each setter and getter must
    // check the range itself and answer 0 or null.
    for (int type : {-1, 255, 65535}) {
        EXPECT_EQ(0, worker.setCallBack(type, callbackA, &dummy));
        EXPECT_EQ(nullptr, worker.getCallBack(type));
        EXPECT_EQ(nullptr, worker.getClassPointer(type));
        EXPECT_EQ(0, worker.setHandlerAppID(type, 3));
        EXPECT_EQ(0, worker.getHandleOldLocalID(type));
        EXPECT_EQ(0, worker.setFileInfoFreq(type, 10));
        EXPECT_EQ(0, worker.getFileInfoFreq(type));
        InteractionCallBack rec;
        EXPECT_EQ(0, worker.getInteractionCallBack(type, &rec));
        EXPECT_EQ(0, worker.addDataTransferCallback(type, ZUDataTransferCallBack{onOutcome, nullptr}));
        EXPECT_EQ(0, worker.invokeCallBack(type, nullptr, 0, nullptr));
    }
}

TEST(NetworkClassTest, CallBackAndHandlerAppIdFollowTheManagersRules) {
    NetworkClass worker;
    int user1, user2;
    worker.setCallBack(7, callbackA, &user1);
    EXPECT_EQ(&callbackA, worker.getCallBack(7));
    EXPECT_EQ(&user1, worker.getClassPointer(7));

    EXPECT_EQ(1, worker.setHandlerAppID(7, 2));
    EXPECT_EQ(1, worker.hasHandlerAppID(7));
    EXPECT_EQ(2, worker.getHandleOldLocalID(7));
    // The id is released only by a caller that names the one in place; 3 does not match, so 2
    // stays.
    EXPECT_EQ(0, worker.releaseHandlerAppID(7, 3));
    EXPECT_EQ(2, worker.getHandleOldLocalID(7));

    // A new callback that drops the handler id does both in one step.
    worker.setCallBack(7, callbackB, &user2, true);
    EXPECT_EQ(&callbackB, worker.getCallBack(7));
    EXPECT_EQ(&user2, worker.getClassPointer(7));
    EXPECT_EQ(0, worker.getHandleOldLocalID(7));
    EXPECT_EQ(0, worker.hasHandlerAppID(7));

    worker.setHandlerAppID(7, 2);
    EXPECT_EQ(1, worker.releaseHandlerAppID(7, 2));
    EXPECT_EQ(0, worker.getHandleOldLocalID(7));

    // Clearing the callback keeps the user pointer.
    worker.clearCallBack(7);
    EXPECT_EQ(nullptr, worker.getCallBack(7));
    EXPECT_EQ(&user2, worker.getClassPointer(7));

    worker.setFileInfoFreq(7, 20);
    EXPECT_EQ(20, worker.getFileInfoFreq(7));
    // Type 8 was not touched and still has the default step, so the setting belongs to one type
    // only.
    EXPECT_EQ(5, worker.getFileInfoFreq(8));
}

TEST(NetworkClassTest, InvokeCallBackHandsOverDataLengthUserPointerAndAppInfo) {
    NetworkClass worker;
    char data[8] = "payload";
    int user;
    APPInfo app;
    // Without a callback nothing is called, and the result says so.
    EXPECT_EQ(0, worker.invokeCallBack(9, data, 8, &app));
    worker.setCallBack(9, recordingCallback, &user);
    // The length of 8 covers the seven letters and the closing zero. The checks compare addresses,
    // so the callback must get the caller's own buffer and not a copy.
    EXPECT_EQ(1, worker.invokeCallBack(9, data, 8, &app));
    EXPECT_EQ(data, g_seen.data);
    EXPECT_EQ(8, g_seen.len);
    EXPECT_EQ(&user, g_seen.classPointer);
    EXPECT_EQ(&app, g_seen.appInfo);
}

namespace {

// Only the addresses matter: each callback knows which of the two it must be given.
int g_userA, g_userB;
std::atomic<int> g_mismatches{0};
void pairedA(char*, int, void* classPointer, void*) {
    if (classPointer != &g_userA) ++g_mismatches;
}
void pairedB(char*, int, void* classPointer, void*) {
    if (classPointer != &g_userB) ++g_mismatches;
}

}  // namespace

TEST(NetworkClassTest, AReaderNeverPairsANewCallBackWithAnOldUserPointer) {
    NetworkClass worker;
    worker.setCallBack(3, pairedA, &g_userA);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds install the B pair and odd rounds the A pair, so the reader keeps meeting a
        // change. If callback and user pointer were not read together under one lock or its like,
        // pairedB could get the pointer of A and would count it.
        for (int i = 0; i < 20000; ++i) {
            if (i % 2) {
                worker.setCallBack(3, pairedA, &g_userA);
            } else {
                worker.setCallBack(3, pairedB, &g_userB);
            }
        }
        done = true;
    });
    // The loop goes on until the writer is done and at least one call got through, so a count of
    // zero mismatches cannot come from never having called anything.
    int calls = 0;
    while (!done.load() || calls == 0) calls += worker.invokeCallBack(3, nullptr, 0, nullptr);
    writer.join();
    EXPECT_EQ(0, g_mismatches.load());
}

TEST(NetworkClassTest, DataTransferCallbackKeepsTheFirstPerType) {
    NetworkClass worker;
    int user1, user2;
    ZUDataTransferCallBack out{nullptr, nullptr};
    EXPECT_EQ(0, worker.getDataTransferCallback(4, out));
    EXPECT_EQ(nullptr, out.fn);
    EXPECT_EQ(1, worker.addDataTransferCallback(4, ZUDataTransferCallBack{onOutcome, &user1}));
    // A second entry for the same type is refused and does not replace the first; to change it,
    // the old one has to be removed.
    EXPECT_EQ(0, worker.addDataTransferCallback(4, ZUDataTransferCallBack{onOtherOutcome, &user2}));
    ASSERT_EQ(1, worker.getDataTransferCallback(4, out));
    EXPECT_EQ(&onOutcome, out.fn);
    EXPECT_EQ(&user1, out.userData);
    EXPECT_EQ(0, worker.removeDataTransferCallback(5));
    EXPECT_EQ(1, worker.removeDataTransferCallback(4));
    EXPECT_EQ(0, worker.removeDataTransferCallback(4));
    worker.addDataTransferCallback(1, ZUDataTransferCallBack{onOutcome, nullptr});
    worker.addDataTransferCallback(2, ZUDataTransferCallBack{onOutcome, nullptr});
    worker.clearDataTransferCallbacks();
    EXPECT_EQ(0, worker.getDataTransferCallback(1, out));
    EXPECT_EQ(0, worker.getDataTransferCallback(2, out));
}

TEST(NetworkClassTest, MacAddressIsZerosUntilSet) {
    EXPECT_EQ("00-00-00-00-00-00", NetworkClass::getMacAddress());
    NetworkClass::setMacAddress("02-1a-ff-00-0b-c3");
    EXPECT_EQ("02-1a-ff-00-0b-c3", NetworkClass::getMacAddress());
    // The address is shared by the whole process, so the zeros are put back for other tests that
    // expect them.
    NetworkClass::setMacAddress("00-00-00-00-00-00");
}

TEST(NetworkClassTest, DefaultBodyTakesTheStartBlockWithoutSignalling) {
    vesk_test::CapturedLog log;
    NetworkClass worker;
    // Allocated as an array on the heap because the body takes ownership and frees it; the test
    // must not delete it.
    ThreadStartInfo* info = new ThreadStartInfo[1];
    info[0].owner = &worker;
    // There is no semaphore here, so a body that tried to signal would have nothing valid to post
    // to.
    info[0].started = nullptr;
    worker.execute(info);  // frees the block (checked by the sanitizer build)
    EXPECT_TRUE(log.contains("arguments passed for code inspection"));
}
