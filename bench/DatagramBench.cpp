// Datagram engine between two simulated devices, against plain UDP over the
// same link, in interleaved blocks (plain, engine, plain, engine, ..., plain),
// each engine block set against the plain blocks on both sides of it, so
// that both see the same machine load:
//   - acknowledged datagrams one at a time against a plain UDP
//     request/response of the same size (goal: 0.8x or more);
//   - the same, each next datagram sent from the previous one's outcome
//     callback (on the send thread), which leaves out the hand-over of the
//     outcome to the waiting thread (no goal; it shows that hand-over's cost);
//   - one large request of whole 8192-byte datagrams against plain UDP
//     stop-and-wait of the same size (goal: 0.9x or more);
//   - acknowledged datagrams queued to 1, 8 and 64 destinations (addresses of
//     the far device), against the plain request/response rate;
//   - context switches of the idle sender process with 64 idle destinations,
//     against the same process before it had any (goal: no more wake-ups);
//   - for reference, what one thread waking another costs on this machine:
//     the one wake-up more that an outcome callback on the send thread costs
//     an app that waits for it.
// Each ratio is printed as the median of the blocks' ratios with their
// spread (lowest and highest); a ratio short of its goal says so. Per message
// the sender's socket and poll calls (counted in the run) and its context
// switches (getrusage, every thread of the sender process) are printed too.
//
//   scripts/isolated build/<dir>/bench/DatagramBench
#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCpus.h"
#include "net/DatagramNetSupport.h"
#include "support/NetGuard.h"
#include "support/TestNetwork.h"
#include "transport/base/SharedRandom.h"

using namespace datagram_net;
using namespace zU::Common;

// ---- socket and poll calls of the sender process, counted as they are made.
// These definitions take the place of the C library's for this program and
// the engine linked into it; each forwards to the library's own.
namespace {
std::atomic<long long> g_calls{0};
template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The request id of the last large request whose final "zUHue" (order -2)
// a send thread received: a large block ends the moment its last datagram
// is acknowledged, seen where the engine reads it, without polling the
// engine (a poll would wake the sender thousands of times a second and
// share its locks).
std::mutex g_finalLock;
std::condition_variable g_finalSeen;
uint32_t g_finalRequest = 0;

void noteAcknowledgement(const void* buf, ssize_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(buf);
    if (n < 19 || memcmp(b, "zUHue", 5) != 0) return;
    const uint32_t order = (uint32_t{b[15]} << 24) | (uint32_t{b[16]} << 16) | (uint32_t{b[17]} << 8) | b[18];
    if (static_cast<int32_t>(order) != -2) return;
    const uint32_t request = (uint32_t{b[11]} << 24) | (uint32_t{b[12]} << 16) | (uint32_t{b[13]} << 8) | b[14];
    std::lock_guard<std::mutex> guard(g_finalLock);
    g_finalRequest = request;
    g_finalSeen.notify_all();
}
}  // namespace

extern "C" {
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t toLen) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    ++g_calls;
    return real(fd, buf, len, flags, to, toLen);
}
ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    static const auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    ++g_calls;
    return real(fd, msg, flags);
}
ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    ++g_calls;
    const ssize_t n = real(fd, buf, len, flags, from, fromLen);
    noteAcknowledgement(buf, n < static_cast<ssize_t>(len) ? n : static_cast<ssize_t>(len));
    return n;
}
ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    static const auto real = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    ++g_calls;
    return real(fd, msg, flags);
}
ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    ++g_calls;
    return real(fd, buf, len, flags);
}
int poll(pollfd* fds, nfds_t n, int timeout) {
    static const auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    ++g_calls;
    return real(fds, n, timeout);
}
}

namespace {

constexpr uint16_t kEchoPort = 20112;
constexpr int kPayload = 64;  // data bytes of one acknowledged datagram
// Many short blocks rather than a few long ones: a pair of neighbouring
// blocks sees the same load, and the median over many pairs holds still on
// a busy machine.
constexpr int kBlocks = 30;   // blocks of each kind
constexpr int kRoundTripsPerBlock = 120;
constexpr int kHugePerBlock = 100;
constexpr int kHugeSize = ZU_BCAST_MAX_SOCKET_BUFFER_SIZE;  // whole datagram
constexpr int kQueuedPerDestination = 32;
constexpr int kExtraAddresses = 64;  // far device addresses 10.231.7.100 ...

std::string extraAddress(int i) { return "10.231.7." + std::to_string(100 + i); }

long long nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long contextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long long>(u.ru_nvcsw) + u.ru_nivcsw;
}

// One block's figures: messages per second and, per message, calls and
// context switches of the sender process.
struct Block {
    double rate = 0;
    double calls = 0;
    double switches = 0;
};

class Meter {
public:
    Meter() : m_start(nowUs()), m_calls(g_calls.load()), m_switches(contextSwitches()) {}
    Block done(int messages) const {
        Block b;
        const long long us = nowUs() - m_start;
        b.rate = messages * 1e6 / static_cast<double>(us > 0 ? us : 1);
        b.calls = static_cast<double>(g_calls.load() - m_calls) / messages;
        b.switches = static_cast<double>(contextSwitches() - m_switches) / messages;
        return b;
    }

private:
    long long m_start;
    long long m_calls;
    long long m_switches;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
    std::vector<Block> plain;
    std::vector<Block> engine;
};

// One line per measured ratio: median and spread of the blocks' ratios,
// and the goal when there is one.
void printRatio(const char* name, const Series& s, double goal) {
    std::vector<double> ratios;
    std::vector<double> plainRates, engineRates, plainCalls, engineCalls, plainSwitches, engineSwitches;
    for (size_t i = 0; i < s.engine.size() && i < s.plain.size(); ++i) {
        // Against the plain blocks on both sides (the mean of their times per
        // message): a machine that changes speed over a pair counts for
        // neither side. The last block has only the one before it.
        const double plainTime =
            i + 1 < s.plain.size() ? (1 / s.plain[i].rate + 1 / s.plain[i + 1].rate) / 2 : 1 / s.plain[i].rate;
        ratios.push_back(s.engine[i].rate * plainTime);
        plainRates.push_back(s.plain[i].rate);
        engineRates.push_back(s.engine[i].rate);
        plainCalls.push_back(s.plain[i].calls);
        engineCalls.push_back(s.engine[i].calls);
        plainSwitches.push_back(s.plain[i].switches);
        engineSwitches.push_back(s.engine[i].switches);
    }
    if (ratios.empty()) return;
    const double m = median(ratios);
    printf("  %-34s ratio %.3f (spread %.3f .. %.3f over %zu block pairs)", name, m,
           *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
           ratios.size());
    if (goal > 0) printf("  goal >= %.2f: %s", goal, m >= goal ? "met" : "SHORT OF GOAL");
    printf("\n");
    printf("  %-34s plain %9.0f/s %5.2f calls %5.2f switches per message | engine %9.0f/s %5.2f calls %5.2f switches\n",
           "", median(plainRates), median(plainCalls), median(plainSwitches), median(engineRates), median(engineCalls),
           median(engineSwitches));
}

// The far device: the engine (acknowledging) and a plain UDP echo that
// answers each datagram with 20 bytes, as "zUEco" does.
int farDevice(Channel& ch) {
    if (!vesk_bench::pinDevice(1)) return 9;
    std::atomic<bool> stop{false};
    const int echo = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kEchoPort);
    if (bind(echo, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 10;
    int big = 1 << 20;
    setsockopt(echo, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::thread echoThread([&] {
        char buf[ZU_BCAST_MAX_SOCKET_BUFFER_SIZE];
        const char reply[20] = "zUEco";
        while (!stop) {
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
            sendto(echo, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    NetworkBroadcast service;
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 11;
    // The extra addresses stand for devices of their own: one engine would
    // take the datagrams of the sender's tasks to all of them as one order
    // stream of one sender. Each is answered as a peer engine does, with
    // "zUEco" of the datagram's order, from that address.
    std::vector<pollfd> peers;
    for (int i = 0; i < kExtraAddresses; ++i) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(ZU_BROADCAST_PORT);
        inet_pton(AF_INET, extraAddress(i).c_str(), &at.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 12;
        peers.push_back(pollfd{s, POLLIN, 0});
    }
    std::thread peersThread([&] {
        char buf[ZU_BCAST_MAX_SOCKET_BUFFER_SIZE];
        while (!stop) {
            if (poll(peers.data(), peers.size(), 50) <= 0) continue;
            for (pollfd& p : peers) {
                if ((p.revents & POLLIN) == 0) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 15 || memcmp(buf, "zUBrd", 5) != 0) continue;
                char ack[20] = {'z', 'U', 'E', 'c', 'o', 0, 9, 0x21, 3, 0, 7};
                memcpy(ack + 11, buf + 11, 4);
                memcpy(ack + 15, "dummy", 5);
                sendto(p.fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    });
    ch.report("ready");
    ch.awaitCommand(900000);
    stop = true;
    peersThread.join();
    for (pollfd& p : peers) close(p.fd);
    service.Stop();
    echoThread.join();
    close(echo);
    return 0;
}

// Plain UDP request/response (stop-and-wait): send size bytes, wait for the
// echo's answer, rounds times.
class PlainPeer {
public:
    explicit PlainPeer(const std::string& peer) : m_sock(socket(AF_INET, SOCK_DGRAM, 0)) {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, peer.c_str(), &m_to.sin_addr);
    }
    ~PlainPeer() { close(m_sock); }
    Block run(int size, int rounds) {
        std::string data(static_cast<size_t>(size), 'p');
        char buf[64];
        int answered = 0;
        Meter meter;
        for (int i = 0; i < rounds; ++i) {
            sendto(m_sock, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
            pollfd p{m_sock, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;  // lost
            recv(m_sock, buf, sizeof buf, 0);
            ++answered;
        }
        return meter.done(answered > 0 ? answered : 1);
    }

private:
    int m_sock;
    sockaddr_in m_to{};
};

class OutcomeWaiter {
public:
    static void onOutcome(data_transfer_event ev, void* self) {
        OutcomeWaiter* w = static_cast<OutcomeWaiter*>(self);
        std::lock_guard<std::mutex> guard(w->m_lock);
        ++w->m_done;
        if (ev.nEventType != ZU_DATATRANSFER_SUCCESS) ++w->m_failed;
        // Only the outcome waited for wakes the waiting thread, as an app
        // that waits for a whole batch would do it.
        if (w->m_done >= w->m_awaited) w->m_changed.notify_all();
    }
    void waitFor(int n) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_awaited = n;
        m_changed.wait_for(guard, std::chrono::seconds(120), [&] { return m_done >= n; });
    }
    int failed() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failed;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_done = 0;
    int m_failed = 0;
    int m_awaited = 0;  // the count the waiting thread waits for
};

struct Engine {
    NetworkBroadcast service;
    std::string data = std::string(kPayload, 'd');
    OutcomeWaiter outcomes;
    int sent = 0;
    int failedSends = 0;
    std::atomic<int> failedChained{0};

    void send(Target& target) {
        if (service.unicastUDP(&data[0], kPayload, &target.info, 7, &OutcomeWaiter::onOutcome, &outcomes) == 1) {
            ++sent;
        } else {
            ++failedSends;
        }
    }
    Block oneAtATime(Target& target, int rounds) {
        Meter meter;
        for (int i = 0; i < rounds; ++i) {
            send(target);
            outcomes.waitFor(sent);
        }
        return meter.done(rounds);
    }
    Block queued(std::vector<std::unique_ptr<Target>>& targets, int destinations) {
        Meter meter;
        for (int i = 0; i < kQueuedPerDestination; ++i) {
            for (int d = 0; d < destinations; ++d) send(*targets[static_cast<size_t>(d)]);
        }
        outcomes.waitFor(sent);
        return meter.done(kQueuedPerDestination * destinations);
    }
    // rounds datagrams, each sent from the outcome callback of the one before.
    struct Chain {
        Engine* engine;
        Target* target;
        int left;
        OutcomeWaiter done;
    };
    static void onChained(data_transfer_event ev, void* arg) {
        Chain* c = static_cast<Chain*>(arg);
        if (ev.nEventType != ZU_DATATRANSFER_SUCCESS) ++c->engine->failedChained;
        if (--c->left > 0 && c->engine->service.unicastUDP(&c->engine->data[0], kPayload, &c->target->info, 7,
                                                           &Engine::onChained, c) == 1) {
            return;
        }
        OutcomeWaiter::onOutcome(ev, &c->done);
    }
    Block chained(Target& target, int rounds) {
        Chain c{this, &target, rounds, {}};
        Meter meter;
        if (service.unicastUDP(&data[0], kPayload, &target.info, 7, &Engine::onChained, &c) != 1) {
            ++failedSends;
            return meter.done(1);
        }
        c.done.waitFor(1);
        const Block b = meter.done(rounds - (c.left > 0 ? c.left : 0));
        return b;
    }
    // One request of count whole datagrams, the last one with order -2.
    Block large(Target& target, uint32_t requestID, int count) {
        in_addr peer{};
        inet_pton(AF_INET, target.info.broadcastAddr.c_str(), &peer);
        const unsigned long long key = NetworkBroadcast::createMapKey(peer.s_addr, requestID);
        std::string huge(static_cast<size_t>(kHugeSize - ZU_PACKET_HEADER_LEN), 'h');
        Meter meter;
        for (int i = 0; i < count; ++i) {
            const int32_t order = i == count - 1 ? ZU_FINALPACKET : i;
            for (int b = 0; b < 4; ++b) huge[b] = static_cast<char>((requestID >> (8 * b)) & 0xFF);
            for (int b = 0; b < 4; ++b) {
                huge[4 + b] = static_cast<char>((static_cast<uint32_t>(order) >> (8 * b)) & 0xFF);
            }
            if (service.unicastHugeUDP(&huge[0], static_cast<int>(huge.size()), &target.info, 7) != 1) ++failedSends;
        }
        {
            std::unique_lock<std::mutex> guard(g_finalLock);
            g_finalSeen.wait_for(guard, std::chrono::seconds(60), [&] { return g_finalRequest == requestID; });
        }
        const Block b = meter.done(count);
        // The task ends after its final datagram; untimed.
        const long long deadline = nowUs() + 60000000LL;
        while (service.hasUDPTask(key) && nowUs() < deadline) usleep(1000);
        return b;
    }
};

// The reference for the acknowledged rows: one thread waking another that
// waits on a condition variable, as an outcome callback wakes an app's
// waiting thread; microseconds per hand-over (one way), median and spread
// of blocks.
void printHandOver() {
    std::mutex lock;
    std::condition_variable changed;
    int turn = 0;  // odd: the partner's move
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock<std::mutex> guard(lock);
        while (true) {
            changed.wait(guard, [&] { return stop || turn % 2 == 1; });
            if (stop) return;
            ++turn;
            changed.notify_all();
        }
    });
    std::vector<double> us;
    for (int b = 0; b < kBlocks; ++b) {
        const int rounds = 200;
        const long long start = nowUs();
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> guard(lock);
            ++turn;
            changed.notify_all();
            changed.wait(guard, [&] { return turn % 2 == 0; });
        }
        us.push_back(static_cast<double>(nowUs() - start) / (2.0 * rounds));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        changed.notify_all();
    }
    partner.join();
    printf("  %-34s %.1f us one way (spread %.1f .. %.1f): what each wake-up of a waiting thread costs here\n",
           "thread hand-over (reference)", median(us), *std::min_element(us.begin(), us.end()),
           *std::max_element(us.begin(), us.end()));
}

// Context switches per second of the whole sender process over ms.
double idleSwitchesPerSecond(int ms) {
    const long long before = contextSwitches();
    usleep(static_cast<useconds_t>(ms) * 1000);
    return static_cast<double>(contextSwitches() - before) * 1000.0 / ms;
}

int nearDevice(const std::string& peer) {
    if (!vesk_bench::pinDevice(0)) return 19;
    seedSharedRandom(1);
    Engine engine;
    if (engine.service.Start(ZU_BROADCAST_PORT) != 1) return 20;
    Target target(peer);
    std::vector<std::unique_ptr<Target>> targets;
    for (int i = 0; i < kExtraAddresses; ++i) targets.emplace_back(new Target(extraAddress(i)));
    PlainPeer plain(peer);
    const int datagramSize = ZU_PACKET_HEADER_LEN + 4 + kPayload;

    // The process at rest before any send task exists.
    usleep(300000);
    const double idleBefore = idleSwitchesPerSecond(3000);

    // Warm up the path (ARP, first task, every destination's task).
    plain.run(datagramSize, 50);
    engine.oneAtATime(target, 20);
    engine.queued(targets, kExtraAddresses);

    Series roundTrips, chained, large, toOne, toEight, toAll;
    for (int b = 0; b < kBlocks; ++b) {
        roundTrips.plain.push_back(plain.run(datagramSize, kRoundTripsPerBlock));
        roundTrips.engine.push_back(engine.oneAtATime(target, kRoundTripsPerBlock));
        chained.plain.push_back(plain.run(datagramSize, kRoundTripsPerBlock));
        chained.engine.push_back(engine.chained(target, kRoundTripsPerBlock));
        large.plain.push_back(plain.run(kHugeSize, kHugePerBlock));
        large.engine.push_back(engine.large(target, 5000 + static_cast<uint32_t>(b), kHugePerBlock));
        const Block reference = plain.run(datagramSize, kRoundTripsPerBlock);
        toOne.plain.push_back(reference);
        toOne.engine.push_back(engine.queued(targets, 1));
        toEight.plain.push_back(reference);
        toEight.engine.push_back(engine.queued(targets, 8));
        toAll.plain.push_back(reference);
        toAll.engine.push_back(engine.queued(targets, kExtraAddresses));
        // The send threads' lingers after the burst end before the next
        // block, so that their last wake-ups fall into no block.
        usleep(3 * ZU_UDP_TASK_LINGER_MS * 1000);
    }
    // The plain blocks after the last engine blocks.
    roundTrips.plain.push_back(plain.run(datagramSize, kRoundTripsPerBlock));
    chained.plain.push_back(plain.run(datagramSize, kRoundTripsPerBlock));
    large.plain.push_back(plain.run(kHugeSize, kHugePerBlock));
    const Block closing = plain.run(datagramSize, kRoundTripsPerBlock);
    for (Series* s : {&toOne, &toEight, &toAll}) s->plain.push_back(closing);

    // 64 destinations with an idle send task each.
    usleep(300000);
    const double idleAfter = idleSwitchesPerSecond(3000);

    vesk_bench::printPlacement();
    printf("datagram engine between two simulated devices (veth), %d-byte datagrams of %d data bytes; "
           "%d interleaved blocks of each kind\n",
           datagramSize, kPayload, kBlocks);
    printHandOver();
    printRatio("acknowledged, one at a time", roundTrips, 0.8);
    printRatio("acknowledged, sent from callback", chained, 0);
    printRatio("large datagrams (8192 bytes)", large, 0.9);
    printRatio("acknowledged, queued, 1 dest.", toOne, 0);
    printRatio("acknowledged, queued, 8 dest.", toEight, 0);
    printRatio("acknowledged, queued, 64 dest.", toAll, 0);
    printf("  idle sender process: %.1f context switches/s before any send task, %.1f with %d idle send tasks"
           "  goal no more: %s\n",
           idleBefore, idleAfter, engine.service.getUDPTaskCount(), idleAfter <= idleBefore + 1.0 ? "met" : "SHORT OF GOAL");
    printf("  failed outcomes: %d, refused sends: %d\n", engine.outcomes.failed() + engine.failedChained.load(),
           engine.failedSends);
    fflush(stdout);
    engine.service.Stop();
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
        fprintf(stderr, "test network: %s\n", net.error().c_str());
        return 1;
    }
    for (int i = 0; i < kExtraAddresses; ++i) {
        if (shell("ip -n " + net.namespaceName(1) + " addr add " + extraAddress(i) + "/24 dev eth0") != 0) {
            fprintf(stderr, "cannot add address %s\n", extraAddress(i).c_str());
            return 1;
        }
    }
    Channel far;
    const pid_t b = net.spawn(1, [&] { return farDevice(far); });
    if (b < 0 || !far.expectPrefix("ready", 15000)) {
        fprintf(stderr, "far device did not start\n");
        return 1;
    }
    const int rc = net.runOn(0, [&] { return nearDevice(net.address(1)); }, 900000);
    far.command("quit");
    net.wait(b, 15000);
    return rc;
}
