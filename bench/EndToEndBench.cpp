// End to end between two simulated devices, each running the server with one
// registered app of type 7; every engine request goes through 127.0.0.1:20014
// of the sending device and ends at the other device's app:
//   - confirmed data messages (SendDataReq, fConfirm 1) per second of 16 B,
//     1 KiB and 64 KiB - 1, beside a plain TCP ping-pong of the same sizes
//     between the two devices (the payload out, 16 bytes back) and beside
//     the same message sent through the transport facade of the sending
//     server's own process. nTimeout 40000 sends on the request thread; one
//     line with nTimeout 1000 shows the timed path, whose send-data thread
//     sleeps 100 ms before each send and whose waiter polls every 10 ms.
//   - file transfer over TCP (SendFileReq 13) and UDP (51) of a 1 MiB and a
//     larger file (64 MiB by default) on the sending device's /sdcard, timed
//     from the request to the app's last SendFileStatusRes of the send's
//     completion, beside the same file sent through the facade directly
//     (sendFile of the same process, timed to its completion event). Every
//     received file is checked by its size on the receiving device.
// Kinds alternate block by block (plain, facade, engine, plain, ...) after
// one warm-up block each; each row prints medians and spreads
// (lowest..highest) of the rates and of the per-block ratios, and the
// sending process's CPU time (server and app together) per message.
//
// Run as root: scripts/isolated build/<dir>/bench/EndToEndBench
//   [blocks per row (default 20)] [blocks of the large file (default 10)]
//   [MiB of the large file (default 64, 0 leaves it out)]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchSpread.h"
#include "ContentBenchSupport.h"
#include "client/LocalClient.h"
#include "net/DatagramNetSupport.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"
#include "transport/TcpTestSupport.h"
#include "transport/facade/ZUCommonInterface.h"

using datagram_net::Channel;
using datagram_net::field;
using vesk_bench::processCpuUs;
using vesk_bench::Spread;
using vesk_bench::summarise;
using VESK::Client::LocalClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kType = 7;
constexpr int kPingPort = 20110;
constexpr int kFileBoundMs = 180000;
const char* const kInbox = "/sdcard/in";
const char* const kOutbox = "/sdcard/out";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool serverUp() {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        LocalClient probe;
        if (probe.connect("127.0.0.1", 20014, nullptr)) return true;
        usleep(10000);
    }
    return false;
}

// Reads frames until done(body) holds; false on time-out or a closed connection.
bool awaitFrame(LocalClient& app, const std::function<bool(const std::vector<uint8_t>&)>& done, int timeoutMs) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint8_t> body;
    while (true) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0 || app.readFrame(&body, left) != 1) return false;
        if (done(body)) return true;
    }
}

// Starts the device's server and registers app (type 7, id 1 as the first
// app) with its receive options.
bool startDevice(LocalClient& app, const char* name) {
    if (VESK::Server::ServerManager::getInstance()->startVESKServerInThread() != 1 || !serverUp()) return false;
    if (!app.connect("127.0.0.1", 20014, nullptr)) return false;
    VESK::RegisterReq reg;
    reg.nInteractionType = kType;
    VESK::copyText(reg.szName, name);
    if (!app.send(reg)) return false;
    if (!awaitFrame(app, [](const std::vector<uint8_t>& b) { return VESK::Client::actionOf(b) == VESK::ACT_REGISTER; },
                    10000)) {
        return false;
    }
    mkdir(kInbox, 0777);
    VESK::SetReceiveOptionReq options;
    VESK::copyText(options.szDirectory, kInbox);
    options.fReceiveFileCallBack = 1;
    options.fReceiveDataCallBack = 1;
    options.fRenamed = 0;  // every copy of a file replaces the one before
    options.nFileInfoFreq = 10;
    return app.send(options) &&
           awaitFrame(
               app, [](const std::vector<uint8_t>& b) { return VESK::Client::actionOf(b) == VESK::ACT_SET_RECEIVE_OPTION; },
               10000);
}

// The plain ping-pong's server: [u32 length][payload] in, 16 bytes back.
void pingServer(int listener) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buf(1 << 16);
    const char answer[16] = {0};
    uint32_t len = 0;
    while (vesk_test::recvWhole(c, &len, sizeof len) && len <= buf.size() && vesk_test::recvWhole(c, buf.data(), len)) {
        if (!vesk_test::sendAll(c, answer, sizeof answer)) break;
    }
    close(c);
}

// The receiving device: its app takes every event; commands from the
// sending device: "check <seq> <name> <size>" (waits for the received file
// to reach size, removes it and reports "check seq=<seq> ok=<0|1>
// size=<bytes found>"), "quit".
int receiverDevice(Channel& link) {
    LocalClient app;
    if (!startDevice(app, "sink")) return 10;
    const int listener = vesk_test::listenOn("0.0.0.0", kPingPort);
    if (listener < 0) return 11;
    std::thread ping(pingServer, listener);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<uint8_t> body;
        while (!stop.load() && app.readFrame(&body, 100) >= 0) {
        }
    });
    link.report("ready");
    int rc = 0;
    while (true) {
        const std::string cmd = link.awaitCommand(3600000);
        if (cmd.empty() || cmd == "quit") break;
        char name[128] = {0};
        unsigned long long seq = 0, size = 0;
        if (sscanf(cmd.c_str(), "check %llu %127s %llu", &seq, name, &size) != 3) continue;
        const std::string path = std::string(kInbox) + "/" + name;
        struct stat st {};
        bool ok = false;
        for (int i = 0; i < 3000 && !ok; ++i) {
            ok = stat(path.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) == size;
            if (!ok) usleep(10000);
        }
        unlink(path.c_str());
        link.report("check seq=%llu ok=%d size=%lld", seq, ok ? 1 : 0, ok ? static_cast<long long>(st.st_size) : -1LL);
    }
    stop = true;
    reader.join();
    shutdown(listener, SHUT_RDWR);
    close(listener);
    ping.join();
    app.close();
    if (VESK::Server::ServerManager::getInstance()->stopVESKServer() != 1) rc = 12;
    return rc;
}

// One block of a kind: seconds for its units, negative when one failed.
using Block = std::function<double()>;

struct Series {
    std::vector<double> secs, cpu;
    int failures = 0;
};

// One warm-up block of each kind, then blocks of each in turn.
std::vector<Series> interleave(const std::vector<Block>& kinds, int blocks) {
    std::vector<Series> out(kinds.size());
    for (const Block& k : kinds) k();
    for (int b = 0; b < blocks; ++b) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            const long long c0 = processCpuUs();
            const double s = kinds[k]();
            const long long cpu = processCpuUs() - c0;
            if (s <= 0) {
                ++out[k].failures;
                continue;
            }
            out[k].secs.push_back(s);
            out[k].cpu.push_back(static_cast<double>(cpu));
        }
    }
    return out;
}

// Per-block ratios of kind a's rate to kind b's (time b / time a).
Spread rateRatio(const Series& a, const Series& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.secs.size() && i < b.secs.size(); ++i) r.push_back(b.secs[i] / a.secs[i]);
    return summarise(r);
}

Spread rates(const Series& s, double units) {
    std::vector<double> r;
    for (double t : s.secs) r.push_back(units / t);
    return summarise(r);
}

double cpuPer(const Series& s, double units) {
    std::vector<double> r;
    for (double c : s.cpu) r.push_back(c / units);
    return summarise(r).median;
}

std::string cell(const Spread& s, int decimals) {
    char out[96];
    snprintf(out, sizeof out, "%.*f [%.*f..%.*f]", decimals, s.median, decimals, s.low, decimals, s.high);
    return out;
}

std::string failed(const std::vector<Series>& series) {
    int n = 0;
    for (const Series& s : series) n += s.failures;
    return n == 0 ? std::string() : "  (" + std::to_string(n) + " blocks failed)";
}

struct FacadeFileWaiter {
    std::mutex m;
    std::condition_variable cv;
    std::set<uint32_t> ended;  // sends whose completion or failure came
    std::set<uint32_t> done;

    static void onEvent(file_transfer_event ev, void* self) {
        FacadeFileWaiter* w = static_cast<FacadeFileWaiter*>(self);
        const bool complete = ev.nEventType == (zU::Common::ZU_FT_SEND | zU::Common::ZU_FT_DONE) &&
                              ev.fileIndex == ev.fileCount;
        const bool failure = (ev.nEventType & (zU::Common::ZU_FT_END | zU::Common::ZU_FT_ERROR)) != 0;
        if (!complete && !failure) return;
        std::lock_guard<std::mutex> guard(w->m);
        w->ended.insert(ev.id);
        if (complete) w->done.insert(ev.id);
        w->cv.notify_all();
    }
    bool await(uint32_t id, int timeoutMs) {
        std::unique_lock<std::mutex> guard(m);
        cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return ended.count(id) > 0; });
        return done.count(id) > 0;
    }
};

class Sender {
public:
    Sender(Channel& link, std::string peer) : m_link(link), m_peer(std::move(peer)) {
        m_info.localAppID = 1;
        m_info.remoteAppID = 1;
        m_info.version = 3;
        m_info.interactionType = kType;
    }
    ~Sender() {
        if (m_ping >= 0) close(m_ping);
    }

    bool start() {
        if (!m_link.expectPrefix("ready", 30000) || !startDevice(m_app, "source")) return false;
        m_ping = vesk_test::connectTo(m_peer.c_str(), kPingPort, 5000);
        if (m_ping < 0) return false;
        int on = 1;
        setsockopt(m_ping, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return ZUCommonInterface::m_pInstance != nullptr;
    }

    double plainBlock(const std::string& data, int count) {
        std::vector<char> frame(4 + data.size());
        const uint32_t len = static_cast<uint32_t>(data.size());
        memcpy(frame.data(), &len, 4);
        memcpy(frame.data() + 4, data.data(), data.size());
        char answer[16];
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (!vesk_test::sendAll(m_ping, frame.data(), frame.size()) ||
                vesk_test::recvExact(m_ping, answer, sizeof answer, 10000) != static_cast<int>(sizeof answer)) {
                return -1;
            }
        }
        return seconds(Clock::now() - t0);
    }

    double facadeBlock(const std::string& data, int count) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (ZUCommonInterface::m_pInstance->unicast(data.data(), static_cast<int>(data.size()), m_peer, kType,
                                                        &m_info, true, -1) == 0) {
                return -1;
            }
        }
        return seconds(Clock::now() - t0);
    }

    double engineBlock(const VESK::SendDataReq& req, int count) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            int result = -1;
            if (!m_app.send(req)) return -1;
            const bool answered = awaitFrame(
                m_app,
                [&](const std::vector<uint8_t>& b) {
                    if (VESK::Client::actionOf(b) != VESK::ACT_SEND_DATA) return false;
                    std::unique_ptr<VESK::ReqResBase> r = VESK::Client::parseResponse(b);
                    if (r) result = static_cast<const VESK::SendDataRes&>(*r).nResult;
                    return true;
                },
                60000);
            if (!answered || result != 0) return -1;
        }
        return seconds(Clock::now() - t0);
    }

    // Requests that the server answers at once (receive options without a
    // directory, which change nothing): the local protocol's round trip alone.
    double localBlock(int count) {
        VESK::SetReceiveOptionReq req;
        req.fReceiveFileCallBack = 1;
        req.fReceiveDataCallBack = 1;
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (!m_app.send(req) ||
                !awaitFrame(
                    m_app,
                    [](const std::vector<uint8_t>& b) {
                        return VESK::Client::actionOf(b) == VESK::ACT_SET_RECEIVE_OPTION;
                    },
                    10000)) {
                return -1;
            }
        }
        return seconds(Clock::now() - t0);
    }

    void dataRow(const char* label, size_t size, int timeout, int count, int blocks) {
        const std::string data = vesk_test::filePattern(size, 3);
        VESK::SendDataReq req;
        VESK::copyText(req.interApp.szIP, m_peer.c_str());
        req.interApp.nAppID = 1;
        req.interApp.nInteractionType = kType;
        req.fConfirm = 1;
        req.nTimeout = timeout;
        req.setData(data.data(), static_cast<int32_t>(data.size()));
        const std::vector<Series> s = interleave(
            {[&] { return plainBlock(data, count); }, [&] { return facadeBlock(data, count); },
             [&] { return engineBlock(req, count); }, [&] { return localBlock(count); }},
            blocks);
        const Spread local = rates(s[3], count);
        printf("%-10s %-7d %-22s %-22s %-22s %-19s %-19s %5.0f %5.0f %6.0f %7.0f%s%s\n", label, timeout,
               cell(rates(s[0], count), 0).c_str(), cell(rates(s[1], count), 0).c_str(),
               cell(rates(s[2], count), 0).c_str(), cell(rateRatio(s[2], s[0]), 3).c_str(),
               cell(rateRatio(s[2], s[1]), 3).c_str(), cpuPer(s[0], count), cpuPer(s[1], count),
               cpuPer(s[2], count), 1e6 / local.median, failed(s).c_str(),
               timeout < 40000 ? "  <- the send-data thread's 100 ms sleep before each send (and the 10 ms "
                                 "polling of its waiter) dominates"
                               : "");
        fflush(stdout);
    }

    // Asks the receiving device whether the file arrived whole (and removes it).
    bool received(const std::string& name, uint64_t size) {
        const unsigned long long seq = ++m_checks;
        m_link.command("check " + std::to_string(seq) + " " + name + " " + std::to_string(size));
        std::string line;
        const std::string want = std::to_string(seq);
        return m_link.expect([&](const std::string& l) { return field(l, "seq") == want; }, 60000, &line) &&
               field(line, "ok") == "1";
    }

    double facadeFile(const std::string& path, const std::string& name, uint64_t size, bool udp) {
        const Clock::time_point t0 = Clock::now();
        const unsigned long id = ZUCommonInterface::m_pInstance->sendFile(path, m_peer, &FacadeFileWaiter::onEvent,
                                                                         &m_files, &m_info, udp, 3);
        if (id == 0 || !m_files.await(static_cast<uint32_t>(id), kFileBoundMs)) return -1;
        const double t = seconds(Clock::now() - t0);
        return received(name, size) ? t : -1;
    }

    double engineFile(const std::string& path, const std::string& name, uint64_t size, bool udp) {
        VESK::SendFileReq req(udp ? VESK::ACT_SEND_FILE_UDP : VESK::ACT_SEND_FILE);
        const char* names[] = {path.c_str()};
        req.setFileNames(names, 1);
        VESK::copyText(req.interApp.szIP, m_peer.c_str());
        req.interApp.nAppID = 1;
        req.appInfo = m_info;
        req.nPriority = 3;
        // The send's events may come before its answer names its id.
        std::set<uint32_t> ended, done;
        long long id = -1;
        const Clock::time_point t0 = Clock::now();
        if (!m_app.send(req)) return -1;
        const bool over = awaitFrame(
            m_app,
            [&](const std::vector<uint8_t>& b) {
                const int32_t action = VESK::Client::actionOf(b);
                if (action == req.nActionID) {
                    std::unique_ptr<VESK::ReqResBase> r = VESK::Client::parseResponse(b);
                    const auto& res = static_cast<const VESK::SendFileRes&>(*r);
                    if (res.nResult != 0) return true;
                    id = res.nTransferID;
                } else if (action == VESK::ACT_SEND_FILE_STATUS) {
                    std::unique_ptr<VESK::ReqResBase> r = VESK::Client::parseResponse(b);
                    const auto& e = static_cast<const VESK::SendFileStatusRes&>(*r);
                    const bool complete = e.nEventType == (zU::Common::ZU_FT_SEND | zU::Common::ZU_FT_DONE) &&
                                          e.fileIndex == e.fileCount;
                    if (complete || (e.nEventType & (zU::Common::ZU_FT_END | zU::Common::ZU_FT_ERROR)) != 0) {
                        ended.insert(e.nTransferID);
                        if (complete) done.insert(e.nTransferID);
                    }
                }
                return id >= 0 && ended.count(static_cast<uint32_t>(id)) > 0;
            },
            kFileBoundMs);
        if (!over || id < 0 || done.count(static_cast<uint32_t>(id)) == 0) return -1;
        const double t = seconds(Clock::now() - t0);
        return received(name, size) ? t : -1;
    }

    bool fileRow(uint64_t size, bool udp, int blocks) {
        const std::string name = "f" + std::to_string(size >> 20) + "m.bin";
        const std::string path = std::string(kOutbox) + "/" + name;
        mkdir(kOutbox, 0777);
        if (!vesk_bench::writePatternFile(path, size)) return false;
        const std::vector<Series> s =
            interleave({[&] { return facadeFile(path, name, size, udp); },
                        [&] { return engineFile(path, name, size, udp); }},
                       blocks);
        unlink(path.c_str());
        const double mib = static_cast<double>(size) / (1 << 20);
        printf("%-4s %4.0f MiB %-6d %-24s %-24s %-19s %7.1f %7.1f%s\n", udp ? "UDP" : "TCP", mib, blocks,
               cell(rates(s[0], mib), 1).c_str(), cell(rates(s[1], mib), 1).c_str(),
               cell(rateRatio(s[1], s[0]), 3).c_str(), cpuPer(s[0], mib) / 1000, cpuPer(s[1], mib) / 1000,
               failed(s).c_str());
        fflush(stdout);
        return s[0].failures == 0 && s[1].failures == 0;
    }

    int stop() {
        m_link.command("quit");
        m_app.close();
        return VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1 ? 0 : 1;
    }

private:
    Channel& m_link;
    std::string m_peer;
    LocalClient m_app;
    VESK::Common::APPInfo m_info;
    FacadeFileWaiter m_files;
    int m_ping = -1;
    unsigned long long m_checks = 0;
};

int senderDevice(Channel& link, const std::string& peer, int blocks, int bigBlocks, int bigMiB) {
    Sender s(link, peer);
    if (!s.start()) {
        s.stop();
        return 20;
    }
    printf("Confirmed data messages, msg/s as median [lowest..highest] of %d interleaved blocks; ratios per block;\n"
           "plain = TCP ping-pong between the devices, facade = the transport facade in the sending server's process,\n"
           "engine = SendDataReq through 127.0.0.1:20014 to the other device's app; cpu = sending process us/msg;\n"
           "20014 rtt = a request the server answers at once, its median round trip (interleaved with the others)\n",
           blocks);
    printf("%-10s %-7s %-22s %-22s %-22s %-19s %-19s %s\n", "size", "timeout", "plain", "facade", "engine",
           "engine/plain", "engine/facade", "cpu plain facade engine  20014 rtt us");
    struct Size {
        const char* label;
        size_t bytes;
        int count;
    };
    for (const Size& z : {Size{"16 B", 16, 200}, Size{"1 KiB", 1024, 200}, Size{"64 KiB - 1", 65535, 50}}) {
        s.dataRow(z.label, z.bytes, 40000, z.count, blocks);
    }
    s.dataRow("16 B", 16, 1000, 2, blocks);
    printf("\nFile transfer, MiB/s as median [lowest..highest]; facade = sendFile of the transport facade,\n"
           "engine = SendFileReq through 127.0.0.1:20014, timed to the app's last completion event;\n"
           "every received file checked by size; cpu = sending process ms/MiB\n");
    printf("%-4s %-8s %-6s %-24s %-24s %-19s %s\n", "over", "size", "blocks", "facade", "engine", "engine/facade",
           "cpu facade engine");
    bool ok = true;
    for (bool udp : {false, true}) {
        ok = s.fileRow(uint64_t(1) << 20, udp, blocks) && ok;
        if (bigMiB > 0 && bigBlocks > 0) ok = s.fileRow(static_cast<uint64_t>(bigMiB) << 20, udp, bigBlocks) && ok;
    }
    const int rc = s.stop();
    return ok ? rc : 21;
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int bigBlocks = argc > 2 ? std::max(0, atoi(argv[2])) : 10;
    const int bigMiB = argc > 3 ? std::max(0, atoi(argv[3])) : 64;
    vesk_test::TestNetwork net(2);
    if (!net.ok()) {
        fprintf(stderr, "cannot make the devices: %s\n", net.error().c_str());
        return 1;
    }
    Channel link;
    const pid_t receiver = net.spawn(1, [&] { return receiverDevice(link); });
    if (receiver < 0) return 1;
    const std::string peer = net.address(1);
    const int rs = net.runOn(0, [&] { return senderDevice(link, peer, blocks, bigBlocks, bigMiB); }, 3600000);
    link.command("quit");
    const int rr = net.wait(receiver, 30000);
    if (rs != 0 || rr != 0) fprintf(stderr, "sending device %d, receiving device %d\n", rs, rr);
    return rs == 0 && rr == 0 ? 0 : 1;
}
