// Local-protocol request round trips through port 20014 beside a plain TCP
// ping-pong on loopback. One round trip is a registration and its
// unregistration, each answered at once by the server; the plain ping-pong
// sends and answers frames of the same sizes over one connection. Measured with the queue wake-ups on (the
// build's behaviour) and off (the plain polling rhythm), and the latency of
// a request after an idle second, where the rhythm costs up to 50 ms a side.
//
// Run: scripts/isolated build/default/bench/RequestServerBench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "client/LocalClient.h"
#include "server/PollRhythm.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"
#include "support/NetGuard.h"

using namespace VESK;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
// Shared by both ends of the plain ping-pong: the client loops this many times and the peer twice
// as often, since each round trip is two frames (2000 gives 4000).
constexpr int kRoundTrips = 2000;

struct Spread {
    double median, low, high;
};

// Takes its vector by value, so sorting leaves the caller's order alone. The vector must not be
// empty. With five runs the median is index 5 / 2 = 2, the true middle; an even count would give
// the upper of the two middle values.
Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// TCP may deliver a frame in pieces, so this loops until n bytes are in. A closed connection (0)
// or an error (-1) gives false; n = 0 succeeds without touching the socket.
bool readExact(int fd, void* buf, size_t n) {
    char* at = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = recv(fd, at, n, 0);
        if (got <= 0) return false;
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
    // One send call, and a short count is reported as failure. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// A round trip through the server: register, answer, unregister, answer.
bool serverRoundTrip(Client::LocalClient& c, const std::vector<uint8_t>& reg, const std::vector<uint8_t>& unreg) {
    std::vector<uint8_t> body;
    // Strictly one request in flight: the unregistration goes out only after the registration's
    // answer. Ending unregistered lets the next round trip on the same connection start from the
    // same state.
    return c.sendRaw(reg.data(), reg.size()) && c.readFrame(&body, 5000) == 1 &&
           c.sendRaw(unreg.data(), unreg.size()) && c.readFrame(&body, 5000) == 1;
}

double serverRate(Client::LocalClient& c) {
    RegisterReq reg;
    reg.nInteractionType = 9;
    // Both frames are built before the clock starts, so the rate leaves out the cost of encoding
    // them.
    std::vector<uint8_t> regFrame = Client::frameOf(reg), unregFrame = Client::frameOf(UnregisterReq());
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        // A failed round trip makes the whole run count as rate 0, which then shows as the low end
        // of the spread.
        if (!serverRoundTrip(c, regFrame, unregFrame)) return 0;
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return kRoundTrips / s;
}

double idleLatencyMs(Client::LocalClient& c) {
    RegisterReq reg;
    std::vector<uint8_t> regFrame = Client::frameOf(reg), unregFrame = Client::frameOf(UnregisterReq());
    // The idle second passes before the clock starts. The result covers two requests, register and
    // unregister, so a polling delay can enter it more than once; -1 marks a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto start = Clock::now();
    if (!serverRoundTrip(c, regFrame, unregFrame)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Plain ping-pong: an echo peer that answers each frame with a frame of the
// size the server's answer has.
double plainRate() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then writes it into
    // the address that the client side connects to.
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // Listening starts before the thread does, so the connect below can queue even if the peer has
    // not reached accept yet.
    listen(listener, 1);
    std::thread peer([listener] {
        int fd = accept(listener, nullptr, nullptr);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::vector<char> in(4 + 270), out(4 + 12);
        // Even frames are registrations, answered with 16 bytes, and odd ones unregistrations,
        // answered with 12. The client reads exactly these sizes in this order; a mismatch would
        // leave one side waiting.
        for (int i = 0; i < 2 * kRoundTrips; ++i) {
            uint32_t n = 0;
            if (!readExact(fd, &n, 4) || !readExact(fd, in.data(), n)) break;
            if (!writeAll(fd, out.data(), i % 2 == 0 ? 16 : 12)) break;
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // The length prefix does not count itself: 270 makes a frame of 274 bytes on the wire, and 8
    // makes one of 12.
    std::vector<char> reg(4 + 270, 0), unreg(4 + 8, 0), answer(16);
    uint32_t regLen = 270, unregLen = 8;
    memcpy(reg.data(), &regLen, 4);
    memcpy(unreg.data(), &unregLen, 4);
    auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        writeAll(fd, reg.data(), reg.size());
        readExact(fd, answer.data(), 16);
        writeAll(fd, unreg.data(), unreg.size());
        readExact(fd, answer.data(), 12);
    }
    // The time is taken before the teardown, so closing and joining do not count.
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    peer.join();
    close(listener);
    return kRoundTrips / s;
}

}  // namespace

int main() {
    std::string why;
    // Checked before the server starts, so a refused run opens no port.
    if (!vesk_test::networkIsIsolated({}, &why)) {
        fprintf(stderr, "refusing to run: %s\nrun it through scripts/isolated\n", why.c_str());
        return 1;
    }
    Server::ServerManager* manager = Server::ServerManager::getInstance();
    if (manager->startVESKServerInThread() != 1) return 1;
    Client::LocalClient client;
    // The server starts on another thread and may not be accepting yet. Up to 500 attempts with 10
    // ms after each failure allow it at least 5 s.
    for (int i = 0; i < 500 && !client.connect("127.0.0.1", 20014, nullptr); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!client.connected()) return 1;

    std::vector<double> plain, woken, polled, idleWoken, idlePolled;
    // Each run measures every variant in turn, so a drift in machine load touches all of them
    // rather than one. The wake-up switch is static and stays as last set, so it must be set
    // before each pair of server measurements.
    for (int run = 0; run < kRuns; ++run) {
        plain.push_back(plainRate());
        Server::QueueWaker::setWakeOnPush(true);
        woken.push_back(serverRate(client));
        idleWoken.push_back(idleLatencyMs(client));
        Server::QueueWaker::setWakeOnPush(false);
        polled.push_back(serverRate(client));
        idlePolled.push_back(idleLatencyMs(client));
    }
    Server::QueueWaker::setWakeOnPush(true);
    client.close();
    manager->stopVESKServer();

    Spread p = spreadOf(plain), w = spreadOf(woken), q = spreadOf(polled);
    Spread iw = spreadOf(idleWoken), iq = spreadOf(idlePolled);
    printf("round trips (register + unregister) per second, %d runs of %d, median [min, max]\n", kRuns, kRoundTrips);
    printf("  plain TCP ping-pong on loopback      %9.0f [%.0f, %.0f]\n", p.median, p.low, p.high);
    // The ratio divides the two medians and is not a median of per-run ratios: 10000 against a
    // plain 20000 prints 0.50.
    printf("  server, wake-up on queued records    %9.0f [%.0f, %.0f]  ratio to plain %.2f\n", w.median, w.low,
           w.high, w.median / p.median);
    printf("  server, polling rhythm only          %9.0f [%.0f, %.0f]  ratio to plain %.2f\n", q.median, q.low,
           q.high, q.median / p.median);
    printf("round trip after 1 s idle, ms, median [min, max]\n");
    printf("  wake-up on queued records            %9.2f [%.2f, %.2f]\n", iw.median, iw.low, iw.high);
    printf("  polling rhythm only                  %9.2f [%.2f, %.2f]\n", iq.median, iq.low, iq.high);
    return 0;
}
