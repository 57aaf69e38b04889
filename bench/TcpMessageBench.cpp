// Confirmed TCP data messages between two simulated devices against a plain
// TCP request/response ping-pong of the same sizes over the same link, with
// 1, 16 and 128 open connections, and asynchronous confirmed messages to one
// peer. Plain and engine blocks alternate (A B A B ... A), each engine block
// set against the mean of the plain blocks on both sides of it; each path prints the
// median and spread of its per-block ratios, the sender's context switches
// (getrusage) and system calls (strace, when installed) per message, and
// whether the ratio meets its goal.
//
// A confirmed message is one round trip by design (message out, 16-byte
// "zUEco" back); the plain ping-pong does the same exchange with bare
// sockets (the same request bytes out, 16 bytes back, no Nagle delay), so the
// ratio shows what the transport adds to a round trip.
//
// Run as root: scripts/isolated build/<dir>/bench/TcpMessageBench
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCpus.h"
#include "net/TcpNetSupport.h"
#include "support/NetGuard.h"
#include "support/TestNetwork.h"

using namespace zU::Common;
using vesk_test::TcpDevice;

namespace {

constexpr int kPlainPort = 20100;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Blocks of each kind, interleaved A B A B: enough pairs for a median that
// holds still on a busy machine, each long enough (about 30 ms) that the
// threads woken by its first exchanges have settled on their processors.
constexpr int kBlocks = 24;
constexpr int kWarmUpBlocks = 3;  // of each kind, before a path's measured blocks

// Median and spread of the per-block ratios of one path.
struct Ratios {
    double median = 0;
    double low = 0;   // smallest
    double high = 0;  // largest
};

Ratios summarise(std::vector<double> r) {
    std::sort(r.begin(), r.end());
    Ratios out;
    if (r.empty()) return out;
    const size_t n = r.size();
    out.median = n % 2 == 1 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2;
    out.low = r.front();
    out.high = r.back();
    return out;
}

// Context switches of the calling thread so far.
long contextSwitches(int who = RUSAGE_THREAD) {
    struct rusage usage;
    getrusage(who, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// System calls made by thread (or, with all, by every thread of the
// process) while work runs, counted by strace; -1 when it cannot be had.
long countSystemCalls(pid_t thread, bool all, const std::function<void()>& work) {
    char out[] = "/tmp/vesk-bench-strace-XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0) return -1;
    close(fd);
    const std::string target = std::to_string(thread);
    const pid_t tracer = fork();
    if (tracer == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        if (all) {
            execlp("strace", "strace", "-c", "-q", "-f", "-o", out, "-p", target.c_str(), nullptr);
        } else {
            execlp("strace", "strace", "-c", "-q", "-o", out, "-p", target.c_str(), nullptr);
        }
        _exit(127);
    }
    if (tracer < 0) return -1;
    // Attached once the thread shows a tracer.
    const std::string status = "/proc/" + std::to_string(getpid()) + "/task/" + target + "/status";
    bool attached = false;
    for (int i = 0; i < 300 && !attached; ++i) {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("TracerPid:", 0) == 0) attached = std::stol(line.substr(10)) != 0;
        }
        if (!attached) usleep(10 * 1000);
    }
    if (attached) usleep(50 * 1000);  // strace attaches the other threads too
    work();
    kill(tracer, SIGINT);
    int st = 0;
    waitpid(tracer, &st, 0);
    long calls = -1;
    std::ifstream in(out);
    std::string line;
    while (attached && std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word) w.push_back(word);
        if (!w.empty() && w.back() == "total" && w.size() >= 5) calls = std::stol(w[3]);
    }
    unlink(out);
    return calls;
}

pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The plain server: per connection, read an 11-byte header and its payload,
// answer 16 bytes.
void plainServe(int fd) {
    std::vector<uint8_t> buf(11 + 65535);
    const uint8_t answer[16] = {'z', 'U', 'E', 'c', 'o', 0, 5, 0, 3, 0, 7, 'd', 'u', 'm', 'm', 'y'};
    while (true) {
        if (!vesk_test::recvWhole(fd, buf.data(), 11)) break;
        const size_t len = static_cast<size_t>((buf[5] << 8) | buf[6]);
        if (len > 0 && !vesk_test::recvWhole(fd, buf.data() + 11, len)) break;
        if (!vesk_test::sendAll(fd, answer, sizeof answer)) break;
    }
    close(fd);
}

int server(int stopFd) {
    if (!vesk_bench::pinDevice(1)) return 9;
    TcpDevice device(true);
    device.keepDeliveries = false;
    if (!device.listening) return 10;
    int listener = vesk_test::listenOn("0.0.0.0", kPlainPort);
    if (listener < 0) return 11;
    std::thread acceptor([listener] {
        while (true) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) break;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread(plainServe, fd).detach();
        }
    });
    char byte;
    while (read(stopFd, &byte, 1) > 0) {
    }
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
    return 0;
}

// One block of plain exchanges on fd; its duration.
double plainBlock(int fd, const std::vector<uint8_t>& request, int rounds) {
    uint8_t answer[16];
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        vesk_test::sendAll(fd, request);
        vesk_test::recvWhole(fd, answer, 16);
    }
    return seconds(Clock::now() - start);
}

double confirmedBlock(TcpDevice& device, const std::string& ip, const std::string& data, int rounds, int* failures) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (device.send(ip, data, true) != 1) ++*failures;
    }
    return seconds(Clock::now() - start);
}

struct Counter {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    static void record(data_transfer_event e, void* self) {
        Counter* c = static_cast<Counter*>(self);
        if (e.nEventType != ZU_DATATRANSFER_SUCCESS) ++c->failed;
        ++c->done;
    }
};

// Asynchronous confirmed messages: from the first queued to the last
// outcome reported.
double asyncBlock(TcpDevice& device, Counter& counter, const std::string& ip, const std::string& data, int count) {
    counter.done = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) device.send(ip, data, true, 1);
    while (counter.done.load() < count && seconds(Clock::now() - start) < 60) usleep(50);
    return seconds(Clock::now() - start);
}

// Opens connections to other app pairs of the peer until the table holds
// total sender sockets.
void openConnections(TcpDevice& device, const std::string& ip, int total) {
    const std::string data(16, 'o');
    for (int local = 3; local < 16 && device.table.size() < total; ++local) {
        for (int remote = 1; remote < 16 && device.table.size() < total; ++remote) {
            NetworkInfo t = TcpDevice::target(ip, local, remote);
            device.sender.senddata(const_cast<char*>(data.data()), static_cast<int>(data.size()), &t,
                                   vesk_test::kTcpType, ZU_UNICAST_DATA, true, -1);
        }
    }
}

struct Row {
    std::string path;
    std::string size;
    int connections;
    Ratios ratio;
    double goal;           // 0: none
    double plainUs;        // median plain exchange, microseconds
    double oursUs;         // median engine message, microseconds
    double csw;            // sender's context switches per message
    double plainCsw;
    double syscalls;       // sender's system calls per message (-1 unknown)
    double plainSyscalls;
};

void print(const Row& r) {
    char goal[48] = "";
    if (r.goal > 0) {
        snprintf(goal, sizeof goal, r.ratio.median <= r.goal ? "<= %.2f met" : "<= %.2f SHORT OF GOAL", r.goal);
    }
    char sys[32] = "n/a";
    if (r.syscalls >= 0) snprintf(sys, sizeof sys, "%.1f (plain %.1f)", r.syscalls, r.plainSyscalls);
    printf("%-26s %-7s %5d %7.3f %7.3f..%-7.3f %9.1f %9.1f %6.2f (plain %.2f) %-20s %s\n", r.path.c_str(),
           r.size.c_str(), r.connections, r.ratio.median, r.ratio.low, r.ratio.high, r.plainUs, r.oursUs, r.csw,
           r.plainCsw, sys, goal);
    fflush(stdout);
}

double median(std::vector<double> v) { return summarise(std::move(v)).median; }

// Plain and engine blocks of rounds messages each, interleaved after a
// warm-up of each; who is the getrusage scope of the sender (its thread, or
// the whole process when pool workers send), tracer the thread strace
// follows (all: every thread). A row without path and size.
Row interleaved(const std::function<double()>& plain, const std::function<double()>& ours, int rounds, int who,
                pid_t tracer, bool all, double goal) {
    // Warm-up: the first blocks after a change of path run slow on both
    // sides (caches, the peer's threads); a few of each go unmeasured.
    for (int w = 0; w < kWarmUpBlocks; ++w) {
        plain();
        ours();
    }
    // Each engine block is set against the plain blocks on both sides of it
    // (their mean), so that a machine that speeds up or slows down over a
    // pair does not count for or against the engine.
    std::vector<double> ratios, plainUs, oursUs, csw, plainCsw;
    long c0 = contextSwitches(who);
    double before = plain();
    long c1 = contextSwitches(who);
    for (int b = 0; b < kBlocks; ++b) {
        const double o = ours();
        const long c2 = contextSwitches(who);
        const double after = plain();
        const long c3 = contextSwitches(who);
        ratios.push_back(o / ((before + after) / 2));
        plainUs.push_back(before / rounds * 1e6);
        oursUs.push_back(o / rounds * 1e6);
        plainCsw.push_back(static_cast<double>(c1 - c0) / rounds);
        csw.push_back(static_cast<double>(c2 - c1) / rounds);
        before = after;
        c0 = c2;
        c1 = c3;
    }
    Row r{"", "", 0, summarise(ratios), goal, median(plainUs), median(oursUs), median(csw), median(plainCsw), -1, -1};
    const long plainCalls = countSystemCalls(tracer, all, [&] { plain(); });
    const long oursCalls = countSystemCalls(tracer, all, [&] { ours(); });
    if (plainCalls >= 0 && oursCalls >= 0) {
        r.plainSyscalls = static_cast<double>(plainCalls) / rounds;
        r.syscalls = static_cast<double>(oursCalls) / rounds;
    }
    return r;
}

// Confirmed synchronous messages of one size against the plain ping-pong.
Row confirmedRow(TcpDevice& device, int plainFd, const std::string& ip, size_t payload, const char* sizeName,
                 int rounds, double goal, int* failures) {
    const std::vector<uint8_t> request = vesk_test::dataMessage("zUUni", 1, 2, 3, 7, std::string(payload, 'p'));
    const std::string data(payload, 'c');
    Row r = interleaved([&] { return plainBlock(plainFd, request, rounds); },
                        [&] { return confirmedBlock(device, ip, data, rounds, failures); }, rounds, RUSAGE_THREAD,
                        threadId(), false, goal);
    r.path = "confirmed message";
    r.size = sizeName;
    r.connections = device.table.size();
    return r;
}

Row asyncRow(TcpDevice& device, Counter& counter, int plainFd, const std::string& ip, int count, double goal) {
    const std::vector<uint8_t> request = vesk_test::dataMessage("zUUni", 1, 2, 3, 7, std::string(16, 'p'));
    const std::string data(16, 'a');
    Row r = interleaved([&] { return plainBlock(plainFd, request, count); },
                        [&] { return asyncBlock(device, counter, ip, data, count); }, count, RUSAGE_SELF, getpid(),
                        true, goal);
    r.path = "async confirmed, one peer";
    r.size = "16 B";
    r.connections = device.table.size();
    return r;
}

int client(const std::string& ip) {
    if (!vesk_bench::pinDevice(0)) return 19;
    TcpDevice device(false, 5);
    Counter counter;
    device.sender.addDataTransferCallback(vesk_test::kTcpType, {&Counter::record, &counter});
    if (!vesk_test::waitForTcpListener(ip)) return 20;
    int plainFd = vesk_test::connectTo(ip.c_str(), kPlainPort, 5000);
    if (plainFd < 0) return 21;
    vesk_bench::printPlacement();
    printf("%d interleaved engine blocks (plain, engine, plain, ...); ratio = engine time per block / mean time of "
           "the plain blocks on both sides\n",
           kBlocks);
    printf("%-26s %-7s %5s %7s %-16s %9s %9s %-22s %-20s %s\n", "path", "payload", "conns", "median", "min..max",
           "plain us", "ours us", "ctx sw/msg (sender)", "syscalls/msg", "goal");
    int failures = 0;
    struct Size {
        const char* name;
        size_t bytes;
        int rounds;
    } sizes[] = {{"16 B", 16, 1000}, {"256 B", 256, 1000}, {"4 KiB", 4096, 800}, {"16 KiB", 16384, 660},
                 {"64 KiB", 65535, 400}};
    for (const Size& s : sizes) print(confirmedRow(device, plainFd, ip, s.bytes, s.name, s.rounds, 1.05, &failures));
    for (int open : {16, 128}) {
        openConnections(device, ip, open);
        print(confirmedRow(device, plainFd, ip, 16, "16 B", 1000, 1.10, &failures));
    }
    print(asyncRow(device, counter, plainFd, ip, 1500, 1.10));
    close(plainFd);
    printf("plain: the same request bytes out and 16 bytes back on a bare blocking socket (TCP_NODELAY), one send\n"
           "and one blocking read per exchange on each side; syscalls counted by\n"
           "strace in a separate untimed block (async: every thread of the sender's process)\n");
    printf("failed sends: %d synchronous, %d asynchronous\n", failures, counter.failed.load());
    fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    std::string why;
    if (!vesk_test::networkIsIsolated({}, &why)) {
        fprintf(stderr, "refusing to run: %s\nrun it through scripts/isolated\n", why.c_str());
        return 1;
    }
    vesk_test::TestNetwork net(2);
    if (!net.ok()) {
        fprintf(stderr, "%s\n", net.error().c_str());
        return 1;
    }
    int stop[2];
    if (pipe(stop) != 0) return 1;
    pid_t srv = net.spawn(1, [&] {
        close(stop[1]);
        return server(stop[0]);
    });
    const std::string ip = net.address(1);
    pid_t cli = net.spawn(0, [&] {
        close(stop[1]);
        close(stop[0]);
        return client(ip);
    });
    close(stop[0]);
    const int clientStatus = net.wait(cli, 600000);
    close(stop[1]);
    const int serverStatus = net.wait(srv, 30000);
    if (clientStatus != 0 || serverStatus != 0) {
        fprintf(stderr, "client %d, server %d\n", clientStatus, serverStatus);
        return 1;
    }
    return 0;
}
