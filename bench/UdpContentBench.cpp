// UDP content goodput between two simulated devices for a 1 MiB and a
// 256 MiB file at 0 %, 1 % and 5 % random loss of everything the sender
// sends (nftables in the receiver's namespace), beside two baselines over
// the same link with the same loss:
//   - a plain UDP blast of the same bytes (1461-byte datagrams as fast as
//     the socket takes them, no reliability: its goodput counts only what
//     arrived, written to the receiver's disk),
//   - the TCP content transfer of the same file (NetworkSender to
//     NetworkReceiver, port 20013).
// Both devices live for the whole run; the three kinds of run alternate,
// their order rotating from one repetition to the next, and each ratio is
// taken within one repetition, so that a busy host slows all three alike.
// Every run is bounded in time; one that runs out is cancelled, counted as
// failed, and its goodput is what it acknowledged within the bound.
// Printed per row: medians and spreads (lowest-highest) of goodput, of the
// ratios, and of the sender's CPU time per MiB (its whole process: send
// loop, acknowledgement handling, timer), and the busiest thread's share of
// a CPU during the UDP content run on either side (sampled every 20 ms; a
// thread near 100 % is what bounds the transfer; 0 for runs too short).
//
// Run as root: scripts/isolated build/<dir>/bench/UdpContentBench
//   [reps of 1 MiB (default 7)] [reps of 256 MiB (default 3, 0 leaves them out)]
//   [seconds bound of one 256 MiB run (default 120)] [losses in %, default 0,1,5]
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchSpread.h"
#include "ContentBenchSupport.h"
#include "net/ContentNetSupport.h"
#include "net/UdpContentNetSupport.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::field;
using vesk_bench::processCpuUs;
using vesk_bench::Spread;
using vesk_bench::summarise;
using vesk_bench::writePatternFile;
using vesk_test::TestNetwork;
using vesk_test::TransferEvent;
using vesk_test::TransferEvents;
using zU::Common::FileTransferMessage;

namespace {

constexpr int kPlainUdpPort = 20102;
const char* const kSource = "/sdcard/out/";
const char* const kPlainCopy = "/sdcard/plain.bin";

long long nowUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// CPU time of each thread of this process so far, in clock ticks.
std::map<int, long long> threadTicks() {
    std::map<int, long long> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/stat").c_str(), "r");
        if (f == nullptr) continue;
        char buf[1024];
        const size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        // After the command name in parentheses: the state, fields 4 to 13,
        // then utime and stime (fields 14 and 15).
        const char* at = strrchr(buf, ')');
        long long utime = 0, stime = 0;
        if (at == nullptr || sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                                    &stime) != 2) {
            continue;
        }
        out[atoi(e->d_name)] = utime + stime;
    }
    closedir(d);
    return out;
}

// Samples the CPU time of every thread of this process every 20 ms while it
// runs; busiest() is the largest share of one CPU (percent) that a thread
// used between its first and last sample (a thread that ended keeps its
// last one), over threads seen for at least 200 ms.
class ThreadSampler {
public:
    ThreadSampler() : m_thread([this] { loop(); }) {}
    ~ThreadSampler() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double busiest() {
        stop();
        const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        double most = 0;
        for (const auto& t : m_seen) {
            const double wall = static_cast<double>(t.second.lastUs - t.second.firstUs) / 1e6;
            if (wall < 0.2) continue;
            most = std::max(most, 100.0 * static_cast<double>(t.second.last - t.second.first) * tick / wall);
        }
        return most;
    }

private:
    struct Seen {
        long long first = 0, last = 0, firstUs = 0, lastUs = 0;
    };
    void loop() {
        while (!m_stop) {
            const long long us = nowUs();
            for (const auto& t : threadTicks()) {
                auto it = m_seen.find(t.first);
                if (it == m_seen.end()) {
                    m_seen[t.first] = Seen{t.second, t.second, us, us};
                } else {
                    it->second.last = t.second;
                    it->second.lastUs = us;
                }
            }
            usleep(20 * 1000);
        }
    }
    std::atomic<bool> m_stop{false};
    std::map<int, Seen> m_seen;
    std::thread m_thread;
};

sockaddr_in at(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

std::string sourcePath(const char* kind, size_t size) {
    return std::string(kSource) + kind + std::to_string(size >> 10) + "k.bin";
}

// The plain UDP sink: bytes until size arrived or 1 s passed without a
// datagram, written to disk; the time of the last one.
void plainUdpSink(Channel& ch, size_t size) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int buf = 233016;  // the content engine's receive buffer
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in local = at("0.0.0.0", kPlainUdpPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ch.report("udp bytes=0 end=0 error=bind");
        close(s);
        return;
    }
    FILE* out = fopen(kPlainCopy, "wb");
    ch.report("listening");
    std::vector<char> chunk(2048);
    size_t got = 0;
    long long last = 0;
    while (got < size) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, got == 0 ? 10000 : 1000) <= 0) break;
        const ssize_t n = recv(s, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        fwrite(chunk.data(), 1, static_cast<size_t>(n), out);
        got += static_cast<size_t>(n);
        last = nowUs();
    }
    fclose(out);
    close(s);
    ch.report("udp bytes=%zu end=%lld", got, last);
}

// The receiving device: the UDP content engine (type-7 directory of app 2)
// and the TCP content receiver (the same directory, renaming off) and, on
// command, the plain UDP sink. Commands: udp <size>, clean, quit.
int receiverDevice(Channel& ch) {
    zU::Common::NetworkBroadcast udp;
    VESK::Common::APPInfo app;
    app.localAppID = 2;
    if (udp.setContentDirectory(udp_content_net::kInbox, udp_content_net::kType, &app) != 1) return 10;
    if (udp.Start(zU::Common::ZU_BROADCAST_PORT) != 1) return 11;
    vesk_test::ContentDevice tcp(true);
    if (!tcp.listening) return 12;
    tcp.receiver.setRenamedReceiveOption(false, vesk_test::kTcpType);
    ch.report("ready");
    std::unique_ptr<ThreadSampler> sampler;
    while (true) {
        const std::string cmd = ch.awaitCommand(1800000);
        if (cmd.empty() || cmd == "quit") break;
        if (cmd.compare(0, 4, "udp ") == 0) plainUdpSink(ch, std::stoull(cmd.substr(4)));
        if (cmd == "cpu begin") {
            sampler.reset(new ThreadSampler());
            ch.report("cpu begun");
        }
        if (cmd == "cpu end") {
            ch.report("cpu busiest=%.0f", sampler ? sampler->busiest() : 0.0);
            sampler.reset();
        }
        if (cmd == "clean") {
            // Receptions still ending (a cancelled run) go first.
            for (int i = 0; i < 3000 && udp.getContentTaskCount(false) > 0; ++i) usleep(10000);
            vesk_bench::removeFilesIn(udp_content_net::kInbox);
            unlink(kPlainCopy);
            ch.report("cleaned");
        }
    }
    udp.Stop();
    return 0;
}

// Waits for the sender's record of the whole file (or an end without
// success) within boundMs; the bytes reported and whether it was whole.
bool awaitWhole(TransferEvents& events, uint64_t size, int boundMs, uint64_t* reported) {
    bool whole = false, failed = false;
    events.waitUntil(
        [&](TransferEvents& e) {
            for (const TransferEvent& r : e.of(FileTransferMessage::ZU_FTMSG_PROGRESS)) {
                if (vesk_test::isEndWithoutSuccess(r)) {
                    failed = true;
                } else {
                    *reported = std::max<uint64_t>(*reported, r.current);
                    if (r.current == size && r.total == size) whole = true;
                }
            }
            return whole || failed;
        },
        boundMs);
    return whole;
}

// The sending device. Commands: content|tcp|udp <size> <bound ms>, quit;
// each answered with "run kind=<k> ok=<0|1> us=<elapsed> bytes=<acknowledged> cpu=<us>"
// (udp: start=<us> instead of the elapsed time, the sink has the end).
int senderDevice(Channel& ch, const std::string& peer, const std::vector<size_t>& sizes) {
    zU::Common::NetworkBroadcast udp;
    TransferEvents udpEvents;
    udpEvents.install(udp);
    if (udp.Start(zU::Common::ZU_BROADCAST_PORT) != 1) return 20;
    vesk_test::ContentDevice tcp(false);
    if (!vesk_test::waitForTcpListener(peer)) return 21;
    mkdir(kSource, 0777);
    for (size_t size : sizes) {
        writePatternFile(sourcePath("u", size), size);
        writePatternFile(sourcePath("t", size), size);
    }
    VESK::Common::APPInfo a;
    a.localAppID = 1;
    a.remoteAppID = 2;
    a.interactionType = udp_content_net::kType;
    zU::Common::NetworkInfo target("default", peer, &a);
    target.broadcastAddr = peer;
    ch.report("ready");
    while (true) {
        const std::string cmd = ch.awaitCommand(1800000);
        if (cmd.empty() || cmd == "quit") break;
        char kind[16] = {0};
        unsigned long long size = 0;
        int boundMs = 0;
        if (sscanf(cmd.c_str(), "%15s %llu %d", kind, &size, &boundMs) != 3) continue;
        const std::string k = kind;
        const long long cpu0 = processCpuUs();
        const long long t0 = nowUs();
        uint64_t reported = 0;
        bool ok = false;
        std::unique_ptr<ThreadSampler> sampler;
        if (k == "content") {
            sampler.reset(new ThreadSampler());
            udpEvents.clear();
            VESK::Common::Content c(sourcePath("u", size), VESK::Common::ZU_FILETYPE);
            const unsigned long id = udp.sendContent(&c, &target, udp_content_net::kType, 1);
            ok = id != 0 && awaitWhole(udpEvents, size, boundMs, &reported);
            if (!ok && id != 0) udp.cancelSendContent(id);
            // The task ends (and with it its socket and kept packets) before the next run.
            for (int i = 0; i < 3000 && udp.getContentTaskCount(true) > 0; ++i) usleep(10000);
        } else if (k == "tcp") {
            tcp.sentEvents.clear();
            const unsigned long id = tcp.sendPath(peer, sourcePath("t", size));
            ok = id != 0 && awaitWhole(tcp.sentEvents, size, boundMs, &reported);
            if (!ok && id != 0) tcp.sender.cancelSendID(id);
        } else if (k == "udp") {
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            const sockaddr_in to = at(peer, kPlainUdpPort);
            FILE* in = fopen(sourcePath("u", size).c_str(), "rb");
            std::vector<char> buf(1461);
            size_t n;
            ok = true;
            while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
                while (sendto(s, buf.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
                    if (errno != ENOBUFS && errno != EAGAIN) {
                        ok = false;
                        break;
                    }
                    usleep(100);
                }
            }
            fclose(in);
            close(s);
            ch.report("run kind=udp ok=%d start=%lld cpu=%lld", ok ? 1 : 0, t0, processCpuUs() - cpu0);
            continue;
        }
        const long long spent = nowUs() - t0;
        const double busiest = sampler ? sampler->busiest() : 0;
        ch.report("run kind=%s ok=%d us=%lld bytes=%llu cpu=%lld busiest=%.0f", kind, ok ? 1 : 0, spent,
                  static_cast<unsigned long long>(ok ? size : reported), processCpuUs() - cpu0, busiest);
    }
    udp.Stop();
    return 0;
}

struct Run {
    double mibPerS = 0;
    double cpuPerMiB = 0;
    bool ok = false;
    // UDP content: the busiest thread's share of a CPU (percent) on the
    // sender and on the receiver during the run.
    double senderBusiest = 0;
    double receiverBusiest = 0;
};

struct Devices {
    TestNetwork& net;
    Channel atSender;
    Channel atReceiver;
    size_t answers = 0;   // "run" lines read from the sender so far
    size_t sinks = 0;     // "udp" lines read from the receiver so far
    size_t cleanups = 0;  // "cleaned" lines
    size_t cpuBegun = 0;  // "cpu begun" lines
    size_t cpuEnded = 0;  // "cpu busiest" lines

    explicit Devices(TestNetwork& n) : net(n) {}

    // The next line of prefix from ch, the count-th of its kind.
    static std::string next(Channel& ch, const std::string& prefix, size_t& count, int ms) {
        const size_t want = ++count;
        std::string line;
        ch.expect([&](const std::string&) { return ch.lines(prefix).size() >= want; }, ms);
        const auto all = ch.lines(prefix);
        return all.size() >= want ? all[want - 1] : std::string();
    }

    Run run(const std::string& kind, size_t size, int boundMs) {
        Run r;
        const double mib = static_cast<double>(size) / (1 << 20);
        if (kind == "udp") {
            atReceiver.command("udp " + std::to_string(size));
            size_t listened = atReceiver.lines("listening").size();
            if (!atReceiver.expect([&](const std::string&) { return atReceiver.lines("listening").size() > listened; },
                                   10000)) {
                return r;
            }
        }
        if (kind == "content") {
            atReceiver.command("cpu begin");
            next(atReceiver, "cpu begun", cpuBegun, 10000);
        }
        atSender.command(kind + " " + std::to_string(size) + " " + std::to_string(boundMs));
        const std::string sent = next(atSender, "run", answers, boundMs + 60000);
        if (sent.empty()) return r;
        r.cpuPerMiB = std::stod(field(sent, "cpu")) / 1000.0 / mib;
        if (kind == "content") {
            atReceiver.command("cpu end");
            const std::string busiest = next(atReceiver, "cpu busiest", cpuEnded, 10000);
            r.senderBusiest = std::stod(field(sent, "busiest"));
            if (!busiest.empty()) r.receiverBusiest = std::stod(field(busiest, "busiest"));
        }
        if (kind == "udp") {
            const std::string got = next(atReceiver, "udp bytes", sinks, 60000);
            if (got.empty()) return r;
            const double us = std::max(1.0, std::stod(field(got, "end")) - std::stod(field(sent, "start")));
            r.mibPerS = std::stod(field(got, "bytes")) / (1 << 20) / (us / 1e6);
            r.ok = field(sent, "ok") == "1";
        } else {
            r.mibPerS = std::stod(field(sent, "bytes")) / (1 << 20) / (std::stod(field(sent, "us")) / 1e6);
            r.ok = field(sent, "ok") == "1";
        }
        atReceiver.command("clean");
        next(atReceiver, "cleaned", cleanups, 60000);
        return r;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int smallReps = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const int bigReps = argc > 2 ? std::max(0, atoi(argv[2])) : 3;
    const int bigBoundMs = (argc > 3 ? std::max(1, atoi(argv[3])) : 120) * 1000;
    std::vector<int> losses;
    for (const char* p = argc > 4 ? argv[4] : "0,1,5"; *p != '\0';) {
        char* end = nullptr;
        losses.push_back(static_cast<int>(strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
    }
    TestNetwork net(2);
    if (!net.ok()) {
        fprintf(stderr, "test network: %s\n", net.error().c_str());
        return 1;
    }
    const std::string ns = net.namespaceName(1);
    if (!datagram_net::nftSetUp(ns)) return 1;
    std::vector<size_t> sizes = {static_cast<size_t>(1) << 20};
    if (bigReps > 0) sizes.push_back(static_cast<size_t>(256) << 20);
    Devices d(net);
    const pid_t r = net.spawn(1, [&] { return receiverDevice(d.atReceiver); });
    if (r < 0 || !d.atReceiver.expectPrefix("ready", 15000)) {
        fprintf(stderr, "receiver did not start: %s\n", d.atReceiver.all().c_str());
        return 1;
    }
    const std::string peer = net.address(1);
    const pid_t s = net.spawn(0, [&] { return senderDevice(d.atSender, peer, sizes); });
    if (s < 0 || !d.atSender.expectPrefix("ready", 120000)) {
        fprintf(stderr, "sender did not start: %s\n", d.atSender.all().c_str());
        return 1;
    }
    printf("UDP content (C) beside a plain UDP blast (U) and the TCP content transfer (T) of the same file;\n"
           "MiB/s and ratios as median [lowest-highest] of interleaved repetitions; sender CPU ms per MiB;\n"
           "busy S R: the busiest thread's share of a CPU (%%) during C on the sender and on the receiver.\n");
    printf("%-4s %-6s %-4s %-20s %-20s %-20s %-17s %-17s %-15s %-9s %s\n", "loss", "size", "runs", "C MiB/s",
           "U MiB/s", "T MiB/s", "C/U", "C/T", "cpu C U T", "busy S R", "");
    bool allOk = true;
    for (int loss : losses) {
        datagram_net::nftFlush(ns);
        if (loss > 0) {
            datagram_net::nftRule(ns, "in", "ip saddr " + net.address(0) + " numgen random mod 100 < " +
                                                std::to_string(loss) + " drop");
        }
        for (size_t size : sizes) {
            const bool big = size > (static_cast<size_t>(1) << 20);
            const int reps = big ? bigReps : smallReps;
            const int bound = big ? bigBoundMs : 30000;
            std::vector<double> c, u, t, cu, ct, ccpu, ucpu, tcpu, busyS, busyR;
            int failed = 0;
            const char* kinds[3] = {"content", "udp", "tcp"};
            for (int i = 0; i < reps; ++i) {
                Run runs[3];
                for (int j = 0; j < 3; ++j) {
                    const int k = (i + j) % 3;  // the order rotates
                    runs[k] = d.run(kinds[k], size, bound);
                }
                failed += (runs[0].ok ? 0 : 1) + (runs[2].ok ? 0 : 1);
                c.push_back(runs[0].mibPerS);
                u.push_back(runs[1].mibPerS);
                t.push_back(runs[2].mibPerS);
                if (runs[1].mibPerS > 0) cu.push_back(runs[0].mibPerS / runs[1].mibPerS);
                if (runs[2].mibPerS > 0) ct.push_back(runs[0].mibPerS / runs[2].mibPerS);
                ccpu.push_back(runs[0].cpuPerMiB);
                busyS.push_back(runs[0].senderBusiest);
                busyR.push_back(runs[0].receiverBusiest);
                ucpu.push_back(runs[1].cpuPerMiB);
                tcpu.push_back(runs[2].cpuPerMiB);
            }
            allOk = allOk && failed == 0;
            auto cell = [](const Spread& sp, const char* f) {
                char out[64];
                snprintf(out, sizeof out, f, sp.median, sp.low, sp.high);
                return std::string(out);
            };
            const Spread sc = summarise(c), su = summarise(u), st = summarise(t);
            const Spread rcu = summarise(cu), rct = summarise(ct);
            const char* goal = loss == 0 ? (rcu.median >= 0.8 ? "C/U goal 0.80 met" : "C/U goal 0.80 NOT met")
                                         : (rct.median >= 0.5 ? "C/T goal 0.50 met" : "C/T goal 0.50 NOT met");
            char cpu[32];
            snprintf(cpu, sizeof cpu, "%.1f %.1f %.1f", summarise(ccpu).median, summarise(ucpu).median,
                     summarise(tcpu).median);
            char busy[32];
            snprintf(busy, sizeof busy, "%.0f %.0f", summarise(busyS).median, summarise(busyR).median);
            printf("%-4d %-6s %-4d %-20s %-20s %-20s %-17s %-17s %-15s %-9s %s%s\n", loss,
                   big ? "256MiB" : "1MiB", reps, cell(sc, "%.1f [%.1f-%.1f]").c_str(),
                   cell(su, "%.1f [%.1f-%.1f]").c_str(), cell(st, "%.1f [%.1f-%.1f]").c_str(),
                   cell(rcu, "%.2f [%.2f-%.2f]").c_str(), cell(rct, "%.2f [%.2f-%.2f]").c_str(), cpu, busy, goal,
                   failed > 0 ? (" (" + std::to_string(failed) + " runs failed or ran out of time)").c_str() : "");
            fflush(stdout);
        }
    }
    d.atSender.command("quit");
    d.atReceiver.command("quit");
    net.wait(s, 30000);
    net.wait(r, 30000);
    return allOk ? 0 : 1;
}
