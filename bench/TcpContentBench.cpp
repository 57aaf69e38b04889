// TCP content goodput between two simulated devices for a 1 MiB, a 16 MiB
// and a 256 MiB file, beside a plain TCP copy of the same file over the same link
// (written to the receiver's disk as well) and the protocol's own bound:
// stop and wait carries one packet's data room per round trip, so the bound
// is that room divided by the round trip of one packet-sized message and its
// acknowledgement-sized answer, measured with bare sockets just before and
// just after each transfer. Runs of the three kinds alternate; each prints
// its median and spread, the ratios, and the peak memory of both sides,
// which stays flat with the file size because files are streamed. Every run
// receives a new file, as a transfer mostly does: the files of the run
// before are removed between runs, untimed (a replaced file's pages would
// be freed inside the next run's time).
//
// Run as root: scripts/isolated build/<dir>/bench/TcpContentBench
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/ContentNetSupport.h"
#include "support/TestNetwork.h"
#include "BenchCpus.h"
#include "BenchSpread.h"
#include "ContentBenchSupport.h"
#include "transport/base/TickClock.h"

using namespace vesk_test;
using zU::Common::FileTransferMessage;

using vesk_bench::Spread;
using vesk_bench::summarise;

namespace {

constexpr int kPlainPort = 20100;
constexpr int kPingPort = 20101;
constexpr int kPacket = 8192;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peakKiB() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

bool readAll(int fd, char* buf, size_t n) { return recvExact(fd, buf, n, 30000) == static_cast<int>(n); }

constexpr uint64_t kClearRequest = ~uint64_t(0);  // a plain copy's size that asks for the clean-up
const char* const kPlainFile = "/sdcard/plain.bin";

// Removes what the runs before received (the content receiver's files and
// the plain copy); whether nothing is left.
bool clearReceived() {
    const bool plainGone = unlink(kPlainFile) == 0 || errno == ENOENT;
    return vesk_bench::removeFilesIn(kInbox) && plainGone;
}

// The receiving device: the content receiver (with the default renaming:
// every run's file is new, so its own name is free), a plain copy server
// writing to disk, and a ping-pong server of packet-sized messages. Ends
// when a plain copy of length 0 arrives.
int receiverDevice() {
    if (!vesk_bench::pinDevice(1)) return 9;
    ContentDevice device(true);
    if (!device.listening) return 10;
    std::thread ping([] {
        int l = listenOn("0.0.0.0", kPingPort);
        int c = l < 0 ? -1 : accept(l, nullptr, nullptr);
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<char> buf(kPacket);
        char answer[64] = {0};
        while (c >= 0 && readAll(c, buf.data(), buf.size())) {
            if (!sendAll(c, answer, 20 + 20)) break;
        }
        if (c >= 0) close(c);
        if (l >= 0) close(l);
    });
    int l = listenOn("0.0.0.0", kPlainPort);
    if (l < 0) return 11;
    std::vector<char> buf(1 << 16);
    while (true) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) break;
        uint64_t size = 0;
        if (!readAll(c, reinterpret_cast<char*>(&size), sizeof size)) {
            close(c);
            continue;
        }
        if (size == kClearRequest) {
            const char cleared = clearReceived() ? 1 : 0;
            sendAll(c, &cleared, 1);
            close(c);
            continue;
        }
        if (size == 0) {
            char peak[32];
            snprintf(peak, sizeof peak, "%ld", peakKiB());
            sendAll(c, peak, sizeof peak);
            close(c);
            break;
        }
        FILE* f = fopen(kPlainFile, "wb");
        uint64_t left = size;
        while (left > 0) {
            ssize_t n = recv(c, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
            if (n <= 0) break;
            fwrite(buf.data(), 1, static_cast<size_t>(n), f);
            left -= static_cast<uint64_t>(n);
        }
        fclose(f);
        char done = 1;
        sendAll(c, &done, 1);
        close(c);
    }
    close(l);
    ping.join();
    return 0;
}

double plainCopy(const std::string& ip, const std::string& path, uint64_t size) {
    int c = connectTo(ip.c_str(), kPlainPort, 5000);
    if (c < 0) return -1;
    std::vector<char> buf(1 << 16);
    const Clock::time_point t0 = Clock::now();
    sendAll(c, &size, sizeof size);
    FILE* f = fopen(path.c_str(), "rb");
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) sendAll(c, buf.data(), n);
    fclose(f);
    char done = 0;
    recvExact(c, &done, 1, 60000);
    const double t = seconds(Clock::now() - t0);
    close(c);
    return t;
}

// Asks the receiving device to remove what it received; untimed.
bool clearReceiver(const std::string& ip) {
    int c = connectTo(ip.c_str(), kPlainPort, 5000);
    if (c < 0) return false;
    char cleared = 0;
    const bool ok = sendAll(c, &kClearRequest, sizeof kClearRequest) && recvExact(c, &cleared, 1, 30000) == 1;
    close(c);
    return ok && cleared == 1;
}

// A sender's record that ends its transfer: the whole size sent, or a give-up.
bool endsTransfer(const TransferEvent& e, uint64_t size) {
    return (e.packetType == FileTransferMessage::ZU_FTMSG_PROGRESS && e.current == size && e.total == size) ||
           isEndWithoutSuccess(e);
}

double contentCopy(ContentDevice& device, const std::string& ip, const std::string& path, uint64_t size) {
    device.sentEvents.clear();
    // Only the end wakes the timing thread: woken by every progress record,
    // it would take turns with the sender on the sender's own processor and
    // count its own wake-ups as the transfer's.
    device.sentEvents.setWakeOn([size](const TransferEvent& e) { return endsTransfer(e, size); });
    const Clock::time_point t0 = Clock::now();
    if (device.sendPath(ip, path) == 0) return -1;
    bool whole = false;
    device.sentEvents.waitUntil(
        [&](TransferEvents& events) {
            for (const TransferEvent& e : events.all()) {
                if (!endsTransfer(e, size)) continue;
                whole = !isEndWithoutSuccess(e);
                return true;
            }
            return false;
        },
        300000);
    return whole ? seconds(Clock::now() - t0) : -1;
}

// Seconds of one packet-sized message and its acknowledgement-sized answer.
double roundTrip(int c) {
    std::vector<char> buf(kPacket, 'p');
    char answer[40];
    const Clock::time_point t0 = Clock::now();
    const int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        sendAll(c, buf.data(), buf.size());
        recvExact(c, answer, sizeof answer, 5000);
    }
    return seconds(Clock::now() - t0) / rounds;
}

int senderDevice(const std::string& ip) {
    if (!vesk_bench::pinDevice(0)) return 19;
    ContentDevice device(false);
    if (!waitForTcpListener(ip)) return 20;
    int ping = connectTo(ip.c_str(), kPingPort, 5000);
    if (ping < 0) return 21;
    // The wire name of "/sdcard/f<size>" with its marker and a request id.
    const int idDigits = static_cast<int>(std::to_string(zU::Common::getCurrentMilliSeconds()).size());
    long peakSmall = 0;
    vesk_bench::printPlacement();
    for (uint64_t size : {uint64_t(1) << 20, uint64_t(16) << 20, uint64_t(256) << 20}) {
        const std::string path = "/sdcard/f" + std::to_string(size);
        if (!vesk_bench::writePatternFile(path, size)) return 23;
        const int n = static_cast<int>(path.size() - 8 + 6 + idDigits);  // base name, marker, id
        const double room = kPacket - 16 - n;
        const int runs = size <= (uint64_t(1) << 20) ? 15 : size <= (uint64_t(16) << 20) ? 7 : 3;
        std::vector<double> content, plain, bound;
        for (int r = 0; r < runs; ++r) {
            if (!clearReceiver(ip)) return 24;
            const double before = roundTrip(ping);
            const double tc = contentCopy(device, ip, path, size);
            // The bound from round trips on both sides of the transfer, so
            // that a machine changing speed meanwhile counts for neither.
            const double tb = (before + roundTrip(ping)) / 2;
            if (!clearReceiver(ip)) return 24;
            const double tp = plainCopy(ip, path, size);
            if (tc <= 0 || tp <= 0) return 22;
            bound.push_back(room / tb / 1e6);
            content.push_back(size / tc / 1e6);
            plain.push_back(size / tp / 1e6);
        }
        std::vector<double> ofBound, ofPlain;
        for (size_t i = 0; i < content.size(); ++i) {
            ofBound.push_back(content[i] / bound[i]);
            ofPlain.push_back(content[i] / plain[i]);
        }
        const Spread c = summarise(content), p = summarise(plain), b = summarise(bound);
        const Spread rb = summarise(ofBound), rp = summarise(ofPlain);
        printf("%4llu MiB file, %d runs (MB/s, median [low..high]):\n",
               static_cast<unsigned long long>(size >> 20), runs);
        printf("  content transfer   %8.1f [%.1f..%.1f]\n", c.median, c.low, c.high);
        printf("  plain TCP copy     %8.1f [%.1f..%.1f]\n", p.median, p.low, p.high);
        printf("  stop-and-wait bound %7.1f [%.1f..%.1f]  (%.0f-byte room per %.1f us round trip)\n", b.median,
               b.low, b.high, room, room / b.median);
        printf("  content / bound    %8.2f [%.2f..%.2f]  goal 0.90: %s\n", rb.median, rb.low, rb.high,
               rb.median >= 0.90 ? "met" : "NOT met");
        printf("  content / plain    %8.2f [%.2f..%.2f]\n", rp.median, rp.low, rp.high);
        printf("  sender peak memory %ld KiB\n", peakKiB());
        if (size == (uint64_t(1) << 20)) peakSmall = peakKiB();
        unlink(path.c_str());
    }
    printf("sender peak memory grew by %ld KiB from the 1 MiB to the 256 MiB file\n", peakKiB() - peakSmall);
    close(ping);
    int c = connectTo(ip.c_str(), kPlainPort, 5000);
    uint64_t stop = 0;
    sendAll(c, &stop, sizeof stop);
    char peak[32] = {0};
    recvExact(c, peak, sizeof peak, 5000);
    printf("receiver peak memory %s KiB\n", peak);
    close(c);
    fflush(stdout);
    return 0;
}

}  // namespace

int main() {
    TestNetwork net(2);
    if (!net.ok()) {
        fprintf(stderr, "%s\n", net.error().c_str());
        return 1;
    }
    const std::string receiverIp = net.address(1);
    pid_t receiver = net.spawn(1, [] { return receiverDevice(); });
    if (receiver < 0) return 1;
    const int rc = net.runOn(0, [&] { return senderDevice(receiverIp); }, 600000);
    const int rr = net.wait(receiver, 30000);
    if (rc != 0 || rr != 0) fprintf(stderr, "sender %d, receiver %d\n", rc, rr);
    return rc == 0 && rr == 0 ? 0 : 1;
}
