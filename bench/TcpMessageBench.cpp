// Confirmed TCP data messages between two simulated devices against a plain
// TCP request/response ping-pong of the same sizes over the same link, and
// the throughput of asynchronous messages.
//
// A confirmed message is one round trip by design (message out, 16-byte
// "zUEco" back); the plain ping-pong does the same exchange with bare
// sockets (the same request bytes out, 16 bytes back, no Nagle delay), so the
// ratio shows what the transport adds to a round trip.
//
// Run as root: scripts/isolated build/<dir>/bench/TcpMessageBench
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/TcpNetSupport.h"
#include "support/NetGuard.h"
#include "support/TestNetwork.h"

using namespace zU::Common;
using vesk_test::TcpDevice;

namespace {

constexpr int kPlainPort = 20100;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
    double rate = 0;   // exchanges per second
    double meanUs = 0;
    double p50Us = 0;
    double p99Us = 0;
};

Figures summarise(std::vector<double>& us, double total) {
    Figures f;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us) sum += u;
    f.rate = static_cast<double>(us.size()) / total;
    f.meanUs = sum / static_cast<double>(us.size());
    f.p50Us = us[us.size() / 2];
    f.p99Us = us[us.size() * 99 / 100];
    return f;
}

// The plain server: per connection, read an 11-byte header and its payload,
// answer 16 bytes.
void plainServe(int fd) {
    std::vector<uint8_t> buf(11 + 65535);
    const uint8_t answer[16] = {'z', 'U', 'E', 'c', 'o', 0, 5, 0, 3, 0, 7, 'd', 'u', 'm', 'm', 'y'};
    while (true) {
        if (vesk_test::recvExact(fd, buf.data(), 11, 30000) != 11) break;
        const int len = (buf[5] << 8) | buf[6];
        if (vesk_test::recvExact(fd, buf.data() + 11, static_cast<size_t>(len), 30000) != len) break;
        if (!vesk_test::sendAll(fd, answer, sizeof answer)) break;
    }
    close(fd);
}

int server(int stopFd) {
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

// One block of plain exchanges on fd; latencies in microseconds are added
// to us, the block's duration is returned.
double plainBlock(int fd, const std::vector<uint8_t>& request, int rounds, std::vector<double>* us) {
    uint8_t answer[16];
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point t = Clock::now();
        vesk_test::sendAll(fd, request);
        vesk_test::recvExact(fd, answer, 16, 5000);
        if (us != nullptr) us->push_back(seconds(Clock::now() - t) * 1e6);
    }
    return seconds(Clock::now() - start);
}

double confirmedBlock(TcpDevice& device, const std::string& ip, const std::string& data, int rounds,
                      std::vector<double>* us, int* failures) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point t = Clock::now();
        if (device.send(ip, data, true) != 1) ++*failures;
        if (us != nullptr) us->push_back(seconds(Clock::now() - t) * 1e6);
    }
    return seconds(Clock::now() - start);
}

// Plain and confirmed exchanges of one payload size, in alternating blocks
// so that a change of load on the machine weighs on both alike.
void compare(TcpDevice& device, const std::string& ip, size_t payload, int rounds, Figures* plain, Figures* ours,
             int* failures) {
    int fd = vesk_test::connectTo(ip.c_str(), kPlainPort, 5000);
    const std::vector<uint8_t> request = vesk_test::dataMessage("zUUni", 1, 2, 3, 7, std::string(payload, 'p'));
    const std::string data(payload, 'c');
    const int blocks = 20;
    const int perBlock = std::max(1, rounds / blocks);
    plainBlock(fd, request, perBlock, nullptr);  // warm-up
    confirmedBlock(device, ip, data, perBlock, nullptr, failures);
    std::vector<double> plainUs, oursUs;
    double plainTotal = 0, oursTotal = 0;
    for (int b = 0; b < blocks; ++b) {
        plainTotal += plainBlock(fd, request, perBlock, &plainUs);
        oursTotal += confirmedBlock(device, ip, data, perBlock, &oursUs, failures);
    }
    close(fd);
    *plain = summarise(plainUs, plainTotal);
    *ours = summarise(oursUs, oursTotal);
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

// Messages per second, from the first queued to the last outcome reported.
double asynchronous(TcpDevice& device, Counter& counter, const std::string& ip, bool withConfirm, int count) {
    counter.done = 0;
    counter.failed = 0;
    const std::string data(16, 'a');
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) device.send(ip, data, withConfirm, 1);
    while (counter.done.load() < count && seconds(Clock::now() - start) < 60) usleep(100);
    return counter.done.load() / seconds(Clock::now() - start);
}

int client(const std::string& ip) {
    TcpDevice device(false, 5);
    Counter counter;
    device.sender.addDataTransferCallback(vesk_test::kTcpType, {&Counter::record, &counter});
    if (!vesk_test::waitForTcpListener(ip)) return 20;
    struct Size {
        const char* name;
        size_t bytes;
        int rounds;
    } sizes[] = {{"16 B", 16, 5000}, {"1 KiB", 1024, 5000}, {"64 KiB", 65535, 1000}};
    printf("%-8s %-22s %12s %10s %10s %10s %8s\n", "payload", "exchange", "msg/s", "mean us", "p50 us", "p99 us",
           "ratio");
    int failures = 0;
    for (const Size& s : sizes) {
        Figures plain, ours;
        compare(device, ip, s.bytes, s.rounds, &plain, &ours, &failures);
        printf("%-8s %-22s %12.0f %10.1f %10.1f %10.1f %8s\n", s.name, "plain TCP ping-pong", plain.rate, plain.meanUs,
               plain.p50Us, plain.p99Us, "1.00");
        printf("%-8s %-22s %12.0f %10.1f %10.1f %10.1f %8.2f  (p50 %.2f)\n", s.name, "confirmed message", ours.rate,
               ours.meanUs, ours.p50Us, ours.p99Us, plain.rate / ours.rate, ours.p50Us / plain.p50Us);
    }
    const int count = 20000;
    Figures plain16, confirmed16;
    compare(device, ip, 16, 5000, &plain16, &confirmed16, &failures);
    const double asyncConfirmed = asynchronous(device, counter, ip, true, count);
    const int asyncConfirmedFailed = counter.failed.load();
    const double asyncUnconfirmed = asynchronous(device, counter, ip, false, count);
    const int asyncUnconfirmedFailed = counter.failed.load();
    printf("%-8s %-22s %12.0f %10s %10s %10s %8.2f\n", "16 B", "async, confirmed", asyncConfirmed, "", "", "",
           plain16.rate / asyncConfirmed);
    printf("%-8s %-22s %12.0f %10s %10s %10s %8.2f\n", "16 B", "async, unconfirmed", asyncUnconfirmed, "", "", "",
           plain16.rate / asyncUnconfirmed);
    printf("ratio: plain ping-pong rate / transport rate (1.00 = as fast as the bare round trip);\n"
           "p50: median latency of the confirmed message / that of the plain ping-pong\n");
    printf("failed sends: %d synchronous, %d + %d asynchronous of %d each\n", failures, asyncConfirmedFailed,
           asyncUnconfirmedFailed, count);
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
