// UDP content goodput between two simulated devices for a 1 MiB and a
// 256 MiB file, beside a plain UDP blast of the same bytes (1461-byte
// datagrams as fast as the socket takes them, no reliability, so its
// goodput counts only what arrived) and a plain TCP copy, at 0 %, 1 % and
// 5 % random loss of everything the sender sends (nftables in the
// receiver's namespace). Runs of the three kinds alternate; each prints
// its median and spread, the ratios, and the sender's CPU time per MiB.
//
// Run as root: scripts/isolated build/<dir>/bench/UdpContentBench [reps [small]]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "net/UdpContentNetSupport.h"
#include "support/TestNetwork.h"
#include "BenchSpread.h"

using namespace udp_content_net;
using datagram_net::field;
using datagram_net::nowMs;
using vesk_test::TestNetwork;

using vesk_bench::Spread;
using vesk_bench::summarise;

namespace {

constexpr int kPlainUdpPort = 20102;
constexpr int kPlainTcpPort = 20100;

long long cpuMs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

sockaddr_in at(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Receiver of the plain kinds: bytes received and the time of the last one,
// written to /sdcard/plain.bin. UDP ends after 1 s without a datagram.
int plainReceiver(Channel& ch, bool tcp, size_t size) {
    FILE* out = fopen("/sdcard/plain.bin", "wb");
    const int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int buf = 233016;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in local = at("0.0.0.0", tcp ? kPlainTcpPort : kPlainUdpPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 30;
    if (tcp && listen(s, 1) != 0) return 31;
    ch.report("ready");
    int conn = s;
    if (tcp) conn = accept(s, nullptr, nullptr);
    std::vector<char> chunk(65536);
    size_t got = 0;
    long long last = nowMs();
    while (got < size) {
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, tcp ? 30000 : 1000) <= 0) break;
        const ssize_t n = recv(conn, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        fwrite(chunk.data(), 1, static_cast<size_t>(n), out);
        got += static_cast<size_t>(n);
        last = nowMs();
    }
    fclose(out);
    ch.report("received bytes=%zu end=%lld", got, last);
    if (conn != s) close(conn);
    close(s);
    return 0;
}

int plainSender(Channel& ch, bool tcp, const std::string& peer, size_t size) {
    const std::string path = std::string(kOutbox) + "plain.bin";
    mkdir(kOutbox, 0777);
    if (!vesk_test::writeBytes(path, vesk_test::filePattern(size, 0))) return 40;
    FILE* in = fopen(path.c_str(), "rb");
    const int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    const sockaddr_in to = at(peer, tcp ? kPlainTcpPort : kPlainUdpPort);
    const long long cpu0 = cpuMs();
    const long long start = nowMs();
    if (tcp && connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 41;
    std::vector<char> buf(tcp ? 65536 : 1461);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
        if (tcp) {
            size_t off = 0;
            while (off < n) {
                const ssize_t w = send(s, buf.data() + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) return 42;
                off += static_cast<size_t>(w);
            }
        } else {
            while (sendto(s, buf.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
                if (errno != ENOBUFS && errno != EAGAIN) return 43;
                usleep(100);
            }
        }
    }
    fclose(in);
    close(s);
    ch.report("sent start=%lld cpu=%lld", start, cpuMs() - cpu0);
    return 0;
}

struct Run {
    double mibPerS = 0;
    double cpuPerMiB = 0;
    bool ok = false;
};

Run runContent(TestNetwork& net, size_t size) {
    Channel atR, atS;
    const pid_t r = net.spawn(1, [&] { return receiverDevice(atR); });
    Run run;
    if (!atR.expectPrefix("ready", 15000)) return run;
    const pid_t s = net.spawn(0, [&] { return senderDevice(atS, net.address(1), {size}); });
    std::string done;
    run.ok = atS.expectPrefix("done", 900000, &done) && field(done, "complete") == "1";
    const double ms = std::stod(field(done, "ms").empty() ? "1" : field(done, "ms"));
    const double mib = static_cast<double>(size) / (1 << 20);
    run.mibPerS = mib / (ms / 1000.0);
    run.cpuPerMiB = std::stod(field(done, "cpu").empty() ? "0" : field(done, "cpu")) / mib;
    atS.command("quit");
    atR.command("quit");
    net.wait(s, 30000);
    net.wait(r, 30000);
    return run;
}

Run runPlain(TestNetwork& net, bool tcp, size_t size) {
    Channel atR, atS;
    const pid_t r = net.spawn(1, [&] { return plainReceiver(atR, tcp, size); });
    Run run;
    if (!atR.expectPrefix("ready", 15000)) return run;
    const pid_t s = net.spawn(0, [&] { return plainSender(atS, tcp, net.address(1), size); });
    std::string sent, received;
    if (!atS.expectPrefix("sent", 900000, &sent) || !atR.expectPrefix("received", 900000, &received)) return run;
    const double ms = std::max(1.0, std::stod(field(received, "end")) - std::stod(field(sent, "start")));
    const double mib = std::stod(field(received, "bytes")) / (1 << 20);
    run.mibPerS = mib / (ms / 1000.0);
    run.cpuPerMiB = std::stod(field(sent, "cpu")) / (static_cast<double>(size) / (1 << 20));
    run.ok = tcp ? std::stod(field(received, "bytes")) == static_cast<double>(size) : true;
    net.wait(s, 30000);
    net.wait(r, 30000);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // A second argument "small" leaves out the 256 MiB runs.
    const bool small = argc > 2 && std::string(argv[2]) == "small";
    TestNetwork net(2);
    if (!net.ok()) {
        fprintf(stderr, "test network: %s\n", net.error().c_str());
        return 1;
    }
    const std::string ns = net.namespaceName(1);
    if (!datagram_net::nftSetUp(ns)) return 1;
    printf("%-6s %-8s %-10s %22s %22s %22s %12s %12s  cpu ms/MiB (content udp tcp)\n", "loss", "size", "",
           "content MiB/s", "plain UDP MiB/s", "plain TCP MiB/s", "content/UDP", "content/TCP");
    for (int loss : {0, 1, 5}) {
        datagram_net::nftFlush(ns);
        if (loss > 0) {
            datagram_net::nftRule(ns, "in", "ip saddr " + net.address(0) + " numgen random mod 100 < " +
                                                 std::to_string(loss) + " drop");
        }
        for (size_t size : {static_cast<size_t>(1) << 20, static_cast<size_t>(256) << 20}) {
            if (small && size > (1u << 20)) continue;
            const int n = size > (1u << 20) ? std::max(1, reps / 2) : reps;
            std::vector<double> c, u, t, cc, uc, tc;
            bool ok = true;
            for (int i = 0; i < n; ++i) {
                const Run rc = runContent(net, size);
                const Run ru = runPlain(net, false, size);
                const Run rt = runPlain(net, true, size);
                ok = ok && rc.ok && rt.ok;
                c.push_back(rc.mibPerS);
                u.push_back(ru.mibPerS);
                t.push_back(rt.mibPerS);
                cc.push_back(rc.cpuPerMiB);
                uc.push_back(ru.cpuPerMiB);
                tc.push_back(rt.cpuPerMiB);
            }
            const Spread sc = summarise(c), su = summarise(u), st = summarise(t);
            printf("%-6d %-8s %-10s %8.1f [%5.1f-%5.1f] %8.1f [%5.1f-%5.1f] %8.1f [%5.1f-%5.1f] %11.2f %12.2f  %.1f %.1f %.1f\n",
                   loss, size > (1u << 20) ? "256MiB" : "1MiB", ok ? "ok" : "FAILED", sc.median, sc.low, sc.high,
                   su.median, su.low, su.high, st.median, st.low, st.high, su.median > 0 ? sc.median / su.median : 0,
                   st.median > 0 ? sc.median / st.median : 0, summarise(cc).median, summarise(uc).median,
                   summarise(tc).median);
            fflush(stdout);
        }
    }
    return 0;
}
