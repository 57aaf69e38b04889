// Datagram engine between two simulated devices, against plain UDP over the
// same link: acknowledged-datagram round trips per second and their latency
// (one at a time, and queued) against a plain UDP ping-pong of the same
// size, and large-datagram throughput against plain UDP stop-and-wait with
// the same datagram size. Prints each figure and the ratio.
//
//   scripts/isolated build/<dir>/bench/DatagramBench
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/DatagramNetSupport.h"
#include "support/NetGuard.h"
#include "support/TestNetwork.h"
#include "transport/SharedRandom.h"

using namespace datagram_net;
using namespace zU::Common;

namespace {

constexpr uint16_t kEchoPort = 20112;
constexpr int kPayload = 64;              // data bytes of one acknowledged datagram
constexpr int kPingRounds = 3000;
constexpr int kAckedOneByOne = 500;
constexpr int kAckedQueued = 3000;
constexpr int kHugeDatagrams = 2000;
constexpr int kHugeSize = ZU_BCAST_MAX_SOCKET_BUFFER_SIZE;  // whole datagram

long long nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Stats {
    double perSecond;
    long long p50;
    long long p99;
};

Stats summarise(std::vector<long long> samples, long long totalUs) {
    std::sort(samples.begin(), samples.end());
    Stats s{};
    s.perSecond = samples.size() * 1e6 / static_cast<double>(totalUs);
    s.p50 = samples.empty() ? 0 : samples[samples.size() / 2];
    s.p99 = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
    return s;
}

// The far device: the engine (acknowledging, counting deliveries) and a
// plain UDP echo that answers each datagram with 20 bytes, as "zUEco" does.
int farDevice(Channel& ch) {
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
    {
        NetworkBroadcast service;
        if (service.Start(ZU_BROADCAST_PORT) != 1) return 11;
        ch.report("ready");
        ch.awaitCommand(600000);
    }
    stop = true;
    echoThread.join();
    close(echo);
    return 0;
}

// Plain UDP stop-and-wait: send size bytes, wait for the echo's answer.
std::vector<long long> pingPong(const std::string& peer, int size, int rounds, long long* totalUs) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, peer.c_str(), &to.sin_addr);
    std::string data(static_cast<size_t>(size), 'p');
    std::vector<long long> samples;
    char buf[64];
    const long long start = nowUs();
    for (int i = 0; i < rounds; ++i) {
        const long long t = nowUs();
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;  // lost: no sample
        recv(s, buf, sizeof buf, 0);
        samples.push_back(nowUs() - t);
    }
    *totalUs = nowUs() - start;
    close(s);
    return samples;
}

class OutcomeWaiter {
public:
    static void onOutcome(data_transfer_event ev, void* self) {
        OutcomeWaiter* w = static_cast<OutcomeWaiter*>(self);
        std::lock_guard<std::mutex> guard(w->m_lock);
        ++w->m_done;
        if (ev.nEventType != ZU_DATATRANSFER_SUCCESS) ++w->m_failed;
        w->m_changed.notify_all();
    }
    void waitFor(int n) {
        std::unique_lock<std::mutex> guard(m_lock);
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
};

int nearDevice(const std::string& peer) {
    seedSharedRandom(1);
    NetworkBroadcast service;
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 20;
    Target target(peer);
    std::string data(kPayload, 'd');
    const int datagramSize = ZU_PACKET_HEADER_LEN + 4 + kPayload;

    // Warm up the path (ARP, first task).
    long long warm = 0;
    pingPong(peer, datagramSize, 50, &warm);
    {
        OutcomeWaiter w;
        service.unicastUDP(&data[0], kPayload, &target.info, 7, &OutcomeWaiter::onOutcome, &w);
        w.waitFor(1);
    }

    long long plainUs = 0;
    const auto plainSamples = pingPong(peer, datagramSize, kPingRounds, &plainUs);
    const Stats plain = summarise(plainSamples, plainUs);

    std::vector<long long> samples;
    OutcomeWaiter one;
    long long start = nowUs();
    for (int i = 0; i < kAckedOneByOne; ++i) {
        const long long t = nowUs();
        service.unicastUDP(&data[0], kPayload, &target.info, 7, &OutcomeWaiter::onOutcome, &one);
        one.waitFor(i + 1);
        samples.push_back(nowUs() - t);
    }
    const Stats acked = summarise(samples, nowUs() - start);

    OutcomeWaiter queued;
    start = nowUs();
    for (int i = 0; i < kAckedQueued; ++i) {
        service.unicastUDP(&data[0], kPayload, &target.info, 7, &OutcomeWaiter::onOutcome, &queued);
    }
    queued.waitFor(kAckedQueued);
    const long long queuedUs = nowUs() - start;
    const double queuedPerSecond = kAckedQueued * 1e6 / static_cast<double>(queuedUs);

    // Large datagrams of one request, ended by its -2 datagram.
    in_addr peerAddr{};
    inet_pton(AF_INET, peer.c_str(), &peerAddr);
    const uint32_t requestID = 4242;
    const unsigned long long key = NetworkBroadcast::createMapKey(peerAddr.s_addr, requestID);
    std::string huge(static_cast<size_t>(kHugeSize - ZU_PACKET_HEADER_LEN), 'h');
    start = nowUs();
    for (int i = 0; i < kHugeDatagrams; ++i) {
        const int32_t order = i == kHugeDatagrams - 1 ? ZU_FINALPACKET : i;
        for (int b = 0; b < 4; ++b) huge[b] = static_cast<char>((requestID >> (8 * b)) & 0xFF);
        for (int b = 0; b < 4; ++b) huge[4 + b] = static_cast<char>((static_cast<uint32_t>(order) >> (8 * b)) & 0xFF);
        service.unicastHugeUDP(&huge[0], static_cast<int>(huge.size()), &target.info, 7);
    }
    while (service.hasUDPTask(key)) usleep(200);
    const long long hugeUs = nowUs() - start;
    const double hugeMBs = static_cast<double>(kHugeDatagrams) * kHugeSize / hugeUs;

    long long plainHugeUs = 0;
    const auto plainHuge = pingPong(peer, kHugeSize, kHugeDatagrams, &plainHugeUs);
    const double plainHugeMBs = static_cast<double>(plainHuge.size()) * kHugeSize / plainHugeUs;

    printf("datagram engine between two simulated devices (veth), %d-byte datagrams of %d data bytes\n",
           datagramSize, kPayload);
    printf("  plain UDP ping-pong:            %8.0f round trips/s   p50 %6lld us   p99 %6lld us\n", plain.perSecond,
           plain.p50, plain.p99);
    printf("  acknowledged, one at a time:    %8.0f round trips/s   p50 %6lld us   p99 %6lld us   ratio %.3f\n",
           acked.perSecond, acked.p50, acked.p99, acked.perSecond / plain.perSecond);
    printf("  acknowledged, queued:           %8.0f round trips/s                                ratio %.3f\n",
           queuedPerSecond, queuedPerSecond / plain.perSecond);
    printf("  latency ratio (p50, acknowledged one at a time / plain): %.1f\n",
           plain.p50 > 0 ? static_cast<double>(acked.p50) / plain.p50 : 0.0);
    printf("large datagrams, %d bytes each, %d per run\n", kHugeSize, kHugeDatagrams);
    printf("  zUHpt with acknowledgement:     %8.1f MB/s\n", hugeMBs);
    printf("  plain UDP stop-and-wait:        %8.1f MB/s                                      ratio %.3f\n",
           plainHugeMBs, hugeMBs / plainHugeMBs);
    printf("  failed outcomes: %d\n", one.failed() + queued.failed());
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
        fprintf(stderr, "test network: %s\n", net.error().c_str());
        return 1;
    }
    Channel far;
    const pid_t b = net.spawn(1, [&] { return farDevice(far); });
    if (b < 0 || !far.expectPrefix("ready", 15000)) {
        fprintf(stderr, "far device did not start\n");
        return 1;
    }
    const int rc = net.runOn(0, [&] { return nearDevice(net.address(1)); }, 600000);
    far.command("quit");
    net.wait(b, 15000);
    return rc;
}
