// The operating-system layer: semaphore waits, threads, exact-length socket
// transfers on real loopback connections, readiness checks on high
// descriptor numbers, port probes, paths and byte-wise conversions.
#include "common/OSAbstractLayer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/WideChar.h"

using VESK::Common::OSAbstractLayer;

namespace {

// A listening TCP socket on an ephemeral port of 127.0.0.1; *a gets its address.
int listenOnLoopback(sockaddr_in* a) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below writes the chosen one back into
    // *a, where the callers read it.
    a->sin_port = 0;
    socklen_t len = sizeof *a;
    bind(listener, reinterpret_cast<sockaddr*>(a), sizeof *a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(a), &len);
    return listener;
}

// A connected TCP pair on 127.0.0.1.
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair() {
        sockaddr_in a{};
        int listener = listenOnLoopback(&a);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel finishes the handshake through the listen backlog, so this blocking connect
        // returns before accept is called and one thread can build both ends.
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    // A test that closes an end itself must set it to -1. Otherwise the number would be closed a
    // second time here, and by then it could belong to another descriptor.
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    // Closes the server end with a reset instead of a FIN.
    void resetServer() {
        // Lingering switched on with a time of 0 makes close drop the connection at once, and the
        // peer gets a reset.
        linger l{1, 0};
        setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(server);
        server = -1;
    }
};

// Bounded waits on a socket's state as poll reports it.
bool waitForEvents(int fd, short wanted, int limitMs = 2000) {
    for (int waited = 0; waited < limitMs; waited += 2) {
        // Only POLLIN is requested, yet waitForReset works too: poll reports POLLERR and POLLHUP
        // whether or not they are asked for. Each poll returns at once and the pause is 2 ms, so
        // the default limit gives 1000 tries.
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) > 0 && (pfd.revents & wanted) != 0) return true;
        usleep(2000);
    }
    return false;
}
bool waitUntilReadable(int fd) { return waitForEvents(fd, POLLIN); }
bool waitForReset(int fd) { return waitForEvents(fd, POLLERR | POLLHUP); }

unsigned int storeArgument(void* arg) {
    // The test reads this 42 after the join, which shows that the argument pointer reached the new
    // thread.
    static_cast<std::atomic<int>*>(arg)->store(42);
    return 7;
}

}  // namespace

TEST(OSAbstractLayerSemaphore, WaitsTimesOutAndCounts) {
    sem_t cond;
    OSAbstractLayer::osal_init_cond(&cond);
    // The return codes used throughout this test are 0 for a post taken and 2 for a time-out. A
    // fresh semaphore holds no post.
    EXPECT_EQ(2, OSAbstractLayer::osal_lock_cond_ms(&cond, 0)) << "nothing posted: time-out at once";
    // Posted before the wait: taken at once, once per post.
    OSAbstractLayer::osal_unlock_cond(&cond);
    // Two posts with no waiter must both be remembered: the next two waits succeed and the third
    // times out.
    OSAbstractLayer::osal_unlock_cond(&cond);
    EXPECT_EQ(0, OSAbstractLayer::osal_lock_cond_ms(&cond, 0));
    EXPECT_EQ(0, OSAbstractLayer::osal_lock_cond(&cond, 0));
    EXPECT_EQ(2, OSAbstractLayer::osal_lock_cond_ms(&cond, 0));
    // Deadlines whose milliseconds carry into the seconds still time out.
    for (int ms : {1, 999, 1000, 1001}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(2, OSAbstractLayer::osal_lock_cond_ms(&cond, ms)) << ms;
        auto waited = std::chrono::steady_clock::now() - start;
        // Only the lower bound is checked, because a loaded machine may wake the thread much later
        // than asked.
        EXPECT_GE(waited, std::chrono::milliseconds(ms)) << ms;
    }
    // -1 waits until a post.
    std::thread poster([&] {
        // The pause makes it likely that the main thread is already blocked when the post comes.
        // The result is 0 in either order, since an early post would be kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        OSAbstractLayer::osal_unlock_cond(&cond);
    });
    EXPECT_EQ(0, OSAbstractLayer::osal_lock_cond(&cond, -1));
    poster.join();
    EXPECT_EQ(0, OSAbstractLayer::osal_destroy_cond(&cond));
}

TEST(OSAbstractLayerThread, RunsTheFunctionWithItsArgumentAndJoins) {
    std::atomic<int> value{0};
    long thread = 0;
    ASSERT_EQ(0, OSAbstractLayer::osal_create_thread(&thread, storeArgument, &value));
    EXPECT_EQ(0, OSAbstractLayer::osal_join_thread(&thread));
    EXPECT_EQ(42, value.load());
    // A null thread function is refused with 1.
    EXPECT_EQ(1, OSAbstractLayer::osal_create_thread(&thread, nullptr, nullptr));
    EXPECT_EQ(0, OSAbstractLayer::osal_destroy_thread(&thread));
}

TEST(OSAbstractLayerMutex, LocksAndUnlocks) {
    pthread_mutex_t mutex;
    ASSERT_EQ(0, OSAbstractLayer::osal_init_mutex(&mutex));
    EXPECT_EQ(0, OSAbstractLayer::osal_lock_mutex(&mutex));
    // EBUSY from the thread that holds the lock shows that the mutex is really taken and is not
    // recursive; a recursive one would let its owner in again.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&mutex));
    EXPECT_EQ(0, OSAbstractLayer::osal_unlock_mutex(&mutex));
    EXPECT_EQ(0, OSAbstractLayer::osal_destroy_mutex(&mutex));
}

TEST(OSAbstractLayerSocket, InvalidSocketAndEmptyTransfers) {
    char buf[4] = {0};
    // This start value is a marker: it is still -5 at the end, so neither the refused calls nor
    // the empty transfers write the count.
    int count = -5;
    EXPECT_EQ(-1, OSAbstractLayer::osal_sendn(OSAL_INVALID_SOCKET, buf, 4, 0, 1, &count));
    EXPECT_EQ(-1, OSAbstractLayer::osal_simple_sendn(OSAL_INVALID_SOCKET, buf, 4, 0, 1, &count));
    // Receiving uses -2 for an invalid socket, unlike the sends, because its -1 stands for a
    // connection closed by the peer, as the partial-count test shows.
    EXPECT_EQ(-2, OSAbstractLayer::osal_recvn(OSAL_INVALID_SOCKET, buf, 4, 0, 1, &count));
    EXPECT_EQ(-1, OSAbstractLayer::osal_socketReadable(OSAL_INVALID_SOCKET, 0, 0));
    EXPECT_EQ(-1, OSAbstractLayer::osal_socketWritable(OSAL_INVALID_SOCKET, 0));
    EXPECT_EQ(0, OSAbstractLayer::osal_socketConnected(OSAL_INVALID_SOCKET, 0));
    EXPECT_EQ(0, OSAbstractLayer::osal_socketAvailable(OSAL_INVALID_SOCKET));
    // Length 0 returns 1 without touching the socket (a closed descriptor).
    EXPECT_EQ(1, OSAbstractLayer::osal_sendn(12345, buf, 0, 0, 1, &count));
    EXPECT_EQ(1, OSAbstractLayer::osal_recvn(12345, buf, 0, 0, 1, &count));
    EXPECT_EQ(-5, count);
}

TEST(OSAbstractLayerSocket, SendsAndReceivesExactLengths) {
    TcpPair pair;
    ASSERT_GE(pair.server, 0);
    std::string big(1 << 20, 'x');
    // The pattern repeats every 256 bytes, so lost, swapped or shifted bytes show up in the
    // comparison unless the shift is a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::string got(big.size(), 0);
    int received = 0;
    // The megabyte may be more than the socket buffers hold, so the receiver has to run beside the
    // sender; one after the other on a single thread could stall until the time-out.
    std::thread reader([&] {
        EXPECT_EQ(1, OSAbstractLayer::osal_recvn(pair.server, &got[0], static_cast<int>(got.size()),
                                                 0, 5, &received));
    });
    EXPECT_EQ(1, OSAbstractLayer::osal_sendn(pair.client, big.data(), static_cast<int>(big.size()),
                                             0, 5, nullptr));
    reader.join();
    EXPECT_EQ(static_cast<int>(big.size()), received);
    EXPECT_TRUE(got == big);
}

TEST(OSAbstractLayerSocket, RecvnReportsPeerCloseTimeoutAndPartialCount) {
    char buf[10];
    {
        TcpPair pair;
        ASSERT_EQ(4, send(pair.client, "abcd", 4, 0));
        close(pair.client);
        pair.client = -1;
        int received = 0;
        // The four bytes sent before the close are still delivered. Only then does the receive
        // meet the end of the stream, so the result is -1 while the count is 4.
        EXPECT_EQ(-1, OSAbstractLayer::osal_recvn(pair.server, buf, 10, 0, 2, &received));
        EXPECT_EQ(4, received);
    }
    {
        TcpPair pair;
        ASSERT_EQ(3, send(pair.client, "abc", 3, 0));
        int received = 0;
        // Here the connection stays open and seven bytes never come: the result is 0 for a
        // time-out, and the count still tells how many bytes arrived.
        EXPECT_EQ(0, OSAbstractLayer::osal_recvn(pair.server, buf, 10, 0, 1, &received));
        EXPECT_EQ(3, received);
    }
}

TEST(OSAbstractLayerSocket, AvailabilityFollowsThePeer) {
    TcpPair pair;
    EXPECT_EQ(1, OSAbstractLayer::osal_socketAvailable(pair.client)) << "idle connection";
    ASSERT_EQ(1, send(pair.server, "z", 1, 0));
    // Gives the loopback connection time to deliver the byte; the later pauses do the same for the
    // close and the reset.
    usleep(20000);
    EXPECT_EQ(1, OSAbstractLayer::osal_socketAvailable(pair.client)) << "unread data";
    char c;
    // The byte has to be read before the peer closes, because waiting data makes the check report
    // the connection as available and would hide the close.
    ASSERT_EQ(1, recv(pair.client, &c, 1, 0));
    close(pair.server);
    pair.server = -1;
    usleep(20000);
    EXPECT_EQ(0, OSAbstractLayer::osal_socketAvailable(pair.client)) << "peer closed";

    TcpPair reset;
    reset.resetServer();
    usleep(20000);
    EXPECT_EQ(0, OSAbstractLayer::osal_socketAvailable(reset.client)) << "peer reset";
}

std::atomic<int> g_sigpipes{0};
// Runs as a signal handler, so it does no more than an atomic increment; logging or a test
// assertion would not be allowed here.
void countSigpipe(int) { g_sigpipes.fetch_add(1); }

TEST(OSAbstractLayerSocket, SendToClosedPeerFailsWithoutSigpipe) {
    struct sigaction counting {};
    struct sigaction previous {};
    counting.sa_handler = countSigpipe;
    sigemptyset(&counting.sa_mask);
    // The handler replaces the default action, which would end the whole test process on a
    // SIGPIPE. The former action is kept for restoring below.
    ASSERT_EQ(0, sigaction(SIGPIPE, &counting, &previous));
    g_sigpipes = 0;
    TcpPair pair;
    // The peer writes a byte and closes; the byte stays unread here, so the
    // liveness check sees data and lets every send through. The first send
    // makes the closed peer answer with a reset, the second reports it, and
    // the third writes to a reset connection: EPIPE, which raises SIGPIPE
    // unless the send asks it not to.
    ASSERT_EQ(1, send(pair.server, "b", 1, 0));
    close(pair.server);
    pair.server = -1;
    ASSERT_TRUE(waitUntilReadable(pair.client));
    const std::string data(1000, 'q');
    const int len = static_cast<int>(data.size());
    EXPECT_EQ(1, OSAbstractLayer::osal_sendn(pair.client, data.data(), len, 0, 2, nullptr));
    // The reset arrives some time after the first send has returned. Without this wait the second
    // send could still be accepted by the kernel and return 1.
    ASSERT_TRUE(waitForReset(pair.client)) << "the peer answers the data with a reset";
    EXPECT_EQ(-1, OSAbstractLayer::osal_sendn(pair.client, data.data(), len, 0, 2, nullptr));
    EXPECT_EQ(-1, OSAbstractLayer::osal_sendn(pair.client, data.data(), len, 0, 2, nullptr));
    // The simple variant sends on the same broken connection, so it is held to the same rule about
    // SIGPIPE.
    EXPECT_EQ(-1, OSAbstractLayer::osal_simple_sendn(pair.client, data.data(), len, 0, 2, nullptr));
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(0, g_sigpipes.load()) << "a send raised SIGPIPE";
}

TEST(OSAbstractLayerSocket, SendnTimesOutWhenThePeerDoesNotRead) {
    TcpPair pair;
    // Small buffers on both ends keep the kernel from taking in all of the 8 MiB, so the send has
    // to stall.
    int small = 4096;
    setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string data(8 << 20, 'w');
    int sent = -1;
    EXPECT_EQ(0, OSAbstractLayer::osal_sendn(pair.client, data.data(), static_cast<int>(data.size()),
                                             0, 1, &sent));
    // The buffers accept a first part before the sender stalls, so the count lies strictly between
    // 0 and 8388608.
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
}

TEST(OSAbstractLayerSocket, ReadinessWorksOnDescriptorsAbove1024) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Descriptor 2050 needs a soft limit above 2050. A process may raise its soft limit up to the
    // hard one; if the hard limit is lower than 2100, the test is skipped.
    if (limit.rlim_cur < 2100) {
        limit.rlim_cur = limit.rlim_max < 2100 ? limit.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
    TcpPair pair;
    // select with a usual fd_set covers descriptors 0 to 1023 only, so 2050 shows that the checks
    // do not depend on it. The copy shares the connection with pair.server but is a descriptor of
    // its own and needs its own close.
    int high = dup2(pair.server, 2050);
    ASSERT_EQ(2050, high);
    EXPECT_EQ(0, OSAbstractLayer::osal_socketReadable(high, 0, 1000)) << "nothing to read yet";
    EXPECT_GT(OSAbstractLayer::osal_socketWritable(high, 1), 0);
    ASSERT_EQ(2, send(pair.client, "hi", 2, 0));
    EXPECT_GT(OSAbstractLayer::osal_socketReadable(high, 1, 0), 0);
    EXPECT_EQ(1, OSAbstractLayer::osal_socketConnected(high, 1));
    EXPECT_EQ(1, OSAbstractLayer::osal_socketAvailable(high));
    char buf[2];
    EXPECT_EQ(1, OSAbstractLayer::osal_recvn(high, buf, 2, 0, 1, nullptr));
    close(high);
}

TEST(OSAbstractLayerSocket, ConnectedAfterNonBlockingConnect) {
    sockaddr_in a{};
    int listener = listenOnLoopback(&a);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // On a non-blocking socket connect may return before the handshake is done, so its result is
    // not checked; osal_socketConnected has to wait for the outcome. The backlog completes the
    // handshake without an accept.
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(1, OSAbstractLayer::osal_socketConnected(s, 2));
    close(s);
    close(listener);
}

TEST(OSAbstractLayerPortProbe, RefusesBadInputAndProbesLoopback) {
    bool open = true;
    // 65536 is one above the highest port. Bad arguments give 1, which is separate from the answer
    // that a completed probe writes to the flag.
    EXPECT_EQ(1, OSAbstractLayer::osal_checkPortOpen("127.0.0.1", 65536, &open));
    EXPECT_EQ(1, OSAbstractLayer::osal_checkPortOpen("127.0.0.1", -1, &open));
    EXPECT_EQ(1, OSAbstractLayer::osal_checkPortOpen(nullptr, 80, &open));
    EXPECT_EQ(1, OSAbstractLayer::osal_checkPortOpen("127.0.0.1", 80, nullptr));

    sockaddr_in a{};
    int listener = listenOnLoopback(&a);
    const int port = ntohs(a.sin_port);
    // Open means that something listens on the port, not that it is free. The same port is probed
    // again after the listener is closed, so both answers are seen with a return value of 0.
    EXPECT_EQ(0, OSAbstractLayer::osal_checkLocalPortOpen(port, &open));
    EXPECT_TRUE(open);
    close(listener);
    EXPECT_EQ(0, OSAbstractLayer::osal_checkLocalPortOpen(port, &open));
    EXPECT_FALSE(open);
}

TEST(OSAbstractLayerFiles, FileTypeAndAbsolutePaths) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/osal-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string base = dir;
    ASSERT_EQ(0, mkdir((base + "/a").c_str(), 0700));
    ASSERT_EQ(0, mkdir((base + "/a/b").c_str(), 0700));
    FILE* f = fopen((base + "/a/file").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);

    int type = 0;
    EXPECT_EQ(0, OSAbstractLayer::osal_file_type((base + "/a").c_str(), &type));
    // The codes checked here are 4 for a directory and 3 for a regular file; a missing path or a
    // null one returns 1.
    EXPECT_EQ(4, type);
    EXPECT_EQ(0, OSAbstractLayer::osal_file_type((base + "/a/file").c_str(), &type));
    EXPECT_EQ(3, type);
    EXPECT_EQ(1, OSAbstractLayer::osal_file_type((base + "/missing").c_str(), &type));
    EXPECT_EQ(1, OSAbstractLayer::osal_file_type(nullptr, &type));

    // With a null buffer getcwd allocates the string, which is freed below. The current directory
    // belongs to the whole process, so it must be put back before the temporary tree is removed
    // and other tests run.
    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(0, OSAbstractLayer::osal_setCurrentPath((base + "/a/b").c_str()));
    const struct {
        const char* path;
        std::string expected;
    } cases[] = {
        {"../x", base + "/a/x"},
        {"./x", base + "/a/b/x"},
        {"../../y/z", base + "/y/z"},
        {"x", base + "/a/b/x"},
        {"/etc/x", "/etc/x"},
        {".x", ""},
        {"..x", ""},
    };
    // The targets named in the relative rows do not exist, so a path is resolved without the file
    // being there. From base/a/b, "../../y/z" climbs two levels and gives base/y/z. Dots not
    // followed by a slash, as in ".x", give an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, OSAbstractLayer::osal_getAbsolutePath(c.path)) << c.path;
    }
    EXPECT_EQ("", OSAbstractLayer::osal_getAbsolutePath(nullptr));
    OSAbstractLayer::osal_setCurrentPath(saved);
    free(saved);
    std::string cleanup = "rm -rf " + base;
    ASSERT_EQ(0, system(cleanup.c_str()));
}

TEST(OSAbstractLayerConversion, ByteWiseWideCharacterFunctions) {
    char narrow[8];
    // The fill makes a missing terminator visible: memcmp over four bytes compares the zero after
    // "abc" as well.
    memset(narrow, 'Z', sizeof narrow);
    EXPECT_EQ(3u, VESK::Common::zu_wcstombs(narrow, L"abc", 4));
    EXPECT_EQ(0, memcmp(narrow, "abc", 4));
    memset(narrow, 'Z', sizeof narrow);
    // A size of 4 leaves room for three characters and the terminator, and the result does not
    // count the terminator.
    EXPECT_EQ(3u, VESK::Common::zu_wcstombs(narrow, L"abcdef", 4));
    EXPECT_EQ(0, memcmp(narrow, "abc", 4));
    EXPECT_EQ(0u, VESK::Common::zu_wcstombs(narrow, L"", 4));
    EXPECT_EQ(0, narrow[0]);
    // With a null destination the call only measures: it returns the full length of 6 although the
    // size given is 0.
    EXPECT_EQ(6u, VESK::Common::zu_wcstombs(nullptr, L"abcdef", 0));
    EXPECT_EQ(0u, VESK::Common::zu_wcstombs(narrow, nullptr, 4));
    // Narrowing keeps the low byte, widening zero-extends.
    const wchar_t high[] = {0x1E9, 0x41, 0};
    // 0x1E9 is cut to its low byte, 0xE9.
    EXPECT_EQ(2u, VESK::Common::zu_wcstombs(narrow, high, 8));
    EXPECT_EQ('\xE9', narrow[0]);
    wchar_t wide[8];
    EXPECT_EQ(2u, VESK::Common::zu_mbstowcs(wide, "\xE9z", 8));
    // Where char is signed, the byte 0xE9 is negative; widening it without going through an
    // unsigned type would give 0xFFFFFFE9 in a 32-bit wchar_t.
    EXPECT_EQ(static_cast<wchar_t>(0xE9), wide[0]);
    EXPECT_EQ(static_cast<wchar_t>(0), wide[2]);
    EXPECT_EQ(5u, VESK::Common::zu_mbstowcs(nullptr, "hello", 0));
    EXPECT_EQ(0u, VESK::Common::zu_wcslen(nullptr));
    EXPECT_EQ(3u, VESK::Common::zu_wcslen(L"xyz"));

    EXPECT_EQ(1, OSAbstractLayer::osal_unicode_to_local(L"", narrow, 8)) << "empty converts nothing";
    EXPECT_EQ(0, OSAbstractLayer::osal_unicode_to_local(L"abc", narrow, 8));
    // Eight characters and a terminator need nine places, one more than the buffer has.
    EXPECT_EQ(1, OSAbstractLayer::osal_unicode_to_local(L"abcdefgh", narrow, 8)) << "too long";
    EXPECT_EQ(0, OSAbstractLayer::osal_local_to_unicode("abc", wide, 8));
    char out[16];
    char* outp = out;
    int outLen = 16;
    EXPECT_EQ(0, OSAbstractLayer::osal_local_to_utf8("copy", outp, outLen));
    EXPECT_STREQ("copy", out);
    // The value does not fit in 32 bits, so a conversion through int would not return it.
    EXPECT_EQ(-1234567890123LL, OSAbstractLayer::osal_atoi64("-1234567890123"));
}

TEST(OSAbstractLayerConversion, HostKeepsTheCLibraryConversions) {
    // Linking the library must leave the C library's own functions in place:
    // they convert UTF-8, the library's byte-wise ones do not.
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    char out[8] = {0};
    // U+00E9 takes two bytes in UTF-8, C3 A9. A byte-wise conversion would write the single byte
    // E9 and return 1, so the count tells the two apart.
    EXPECT_EQ(2u, wcstombs(out, L"\u00e9", sizeof out));
    EXPECT_EQ(0, strcmp(out, "\xC3\xA9"));
    wchar_t wide[4] = {0};
    EXPECT_EQ(1u, mbstowcs(wide, "\xC3\xA9", 4));
    EXPECT_EQ(static_cast<wchar_t>(0xE9), wide[0]);
    // The locale is shared by the whole process, so later tests need it set back.
    setlocale(LC_ALL, "C");
}

TEST(OSAbstractLayerInet, DottedQuadText) {
    in_addr address;
    // inet_pton stores the address in network byte order, the order in which the text function has
    // to read it back.
    inet_pton(AF_INET, "10.1.2.3", &address);
    EXPECT_EQ("10.1.2.3", VESK::Common::Inet_ntoa(address));
}
