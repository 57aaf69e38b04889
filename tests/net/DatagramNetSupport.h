// Multi-device support for the datagram engine tests: a line channel
// between the test and each device child (reports up, commands down), a
// device-side service that reports every delivery and outcome as a line,
// and nftables helpers for the device namespaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "transport/base/ReceivedDataRecord.h"
#include "transport/datagram/NetworkBroadcast.h"

namespace datagram_net {

inline long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// How a report line shows a payload: hex up to 64 bytes, else its length
// and an FNV-1a digest.
inline std::string digest(const std::string& bytes) {
    if (bytes.size() <= 64) return hex(bytes);
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
    char text[64];
    snprintf(text, sizeof text, "len%zu-%016llx", bytes.size(), h);
    return text;
}

// The value of "name=value" in a report line ("" when absent).
inline std::string field(const std::string& line, const std::string& name) {
    const std::string key = " " + name + "=";
    const size_t at = (" " + line).find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() - 1;
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

inline bool startsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

// Two pipes between the test and one device child, made before the fork.
class Channel {
public:
    Channel() {
        if (pipe(m_up) != 0 || pipe(m_down) != 0) abort();
    }
    ~Channel() {
        for (int fd : {m_up[0], m_up[1], m_down[0], m_down[1]}) close(fd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // ---- in the child
    void report(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char line[1024];
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(line, sizeof line - 1, fmt, args);
        va_end(args);
        if (n < 0) return;
        if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
        line[n] = '\n';
        // One write per line: lines of several threads never mix.
        if (write(m_up[1], line, static_cast<size_t>(n + 1)) < 0) perror("report");
    }
    // Waits for a command line from the test; "" on time-out.
    std::string awaitCommand(int timeoutMs) { return readLine(m_down[0], &m_downBuf, timeoutMs); }

    // ---- in the test
    void command(const std::string& text) {
        const std::string line = text + "\n";
        if (write(m_down[1], line.data(), line.size()) < 0) perror("command");
    }
    // Reads report lines until one satisfies match (lines already read count
    // too); the matching line in *found. False on time-out.
    bool expect(const std::function<bool(const std::string&)>& match, int timeoutMs, std::string* found = nullptr) {
        const long long end = nowMs() + timeoutMs;
        size_t checked = 0;
        while (true) {
            for (; checked < m_lines.size(); ++checked) {
                if (match(m_lines[checked])) {
                    if (found != nullptr) *found = m_lines[checked];
                    return true;
                }
            }
            const long long left = end - nowMs();
            if (left <= 0) return false;
            const std::string line = readLine(m_up[0], &m_upBuf, static_cast<int>(left));
            if (!line.empty()) m_lines.push_back(line);
        }
    }
    bool expectPrefix(const std::string& prefix, int timeoutMs, std::string* found = nullptr) {
        return expect([&](const std::string& l) { return startsWith(l, prefix); }, timeoutMs, found);
    }
    // Reads whatever arrives within ms.
    void collect(int ms) {
        expect([](const std::string&) { return false; }, ms);
    }
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : m_lines) {
            if (startsWith(l, prefix)) out.push_back(l);
        }
        return out;
    }
    std::string all() const {
        std::string out;
        for (const std::string& l : m_lines) out += "  " + l + "\n";
        return out;
    }

private:
    static std::string readLine(int fd, std::string* buf, int timeoutMs) {
        const long long end = nowMs() + timeoutMs;
        while (true) {
            const size_t nl = buf->find('\n');
            if (nl != std::string::npos) {
                std::string line = buf->substr(0, nl);
                buf->erase(0, nl + 1);
                return line;
            }
            const long long left = end - nowMs();
            if (left <= 0) return "";
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf->append(chunk, static_cast<size_t>(n));
        }
    }

    int m_up[2];
    int m_down[2];
    std::string m_upBuf;
    std::string m_downBuf;
    std::vector<std::string> m_lines;
};

// The engine on a device, reporting each delivery as
//   got kind=8000 type=7 from=10.231.7.1 port=40001 local=1 remote=2 version=3 data=<digest>
// and each outcome of an acknowledged datagram as
//   outcome label=1 id=0 code=30001000 ip=10.231.7.2 at=<ms>
class ReportingBroadcast : public zU::Common::NetworkBroadcast {
public:
    explicit ReportingBroadcast(Channel& channel) : m_channel(channel) {}
    ~ReportingBroadcast() override { Stop(); }

    void reportTypes(std::initializer_list<int> types) {
        for (int t : types) setCallBack(t, &ReportingBroadcast::onMessage, this);
    }
    int socketFd() const { return m_nSocket; }
    Channel& channel() { return m_channel; }

    struct Label {
        ReportingBroadcast* owner;
        int id;
    };
    static void onOutcome(data_transfer_event ev, void* user) {
        Label* label = static_cast<Label*>(user);
        label->owner->m_outcomes++;
        label->owner->m_channel.report("outcome label=%d id=%ld code=%08x ip=%s at=%lld", label->id, ev.id,
                                       ev.nEventType, ev.ip.c_str(), nowMs());
    }
    int outcomes() const { return m_outcomes; }

private:
    static void onMessage(char* data, int len, void* self, void* appInfo) {
        ReportingBroadcast* me = static_cast<ReportingBroadcast*>(self);
        uint32_t kind = 0;
        const char* payload = nullptr;
        int n = 0;
        sockaddr_in from{};
        if (!zU::Common::ReceivedDataRecord::read(data, len, &kind, &payload, &n, &from)) {
            me->m_channel.report("bad record len=%d", len);
            return;
        }
        const VESK::Common::APPInfo* app = static_cast<const VESK::Common::APPInfo*>(appInfo);
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        me->m_channel.report("got kind=%04x type=%d from=%s port=%u local=%d remote=%d version=%d data=%s", kind,
                             app->interactionType, ip, ntohs(from.sin_port), app->localAppID, app->remoteAppID,
                             app->version, digest(std::string(payload, static_cast<size_t>(n))).c_str());
    }

    Channel& m_channel;
    std::atomic<int> m_outcomes{0};
};

// A send target on the test network.
struct Target {
    explicit Target(const std::string& address, int type = 7) : info("default", address, nullptr) {
        info.broadcastAddr = address;
        info.appInfo->localAppID = 1;
        info.appInfo->remoteAppID = 2;
        info.appInfo->version = 3;
        info.appInfo->interactionType = type;
    }
    zU::Common::NetworkInfo info;
};

// Runs a shell command line; its exit status.
inline int shell(const std::string& line) {
    const int status = system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nftables in one device namespace: a table "vesk" with an input and an
// output chain, rules added by text.
inline bool nftSetUp(const std::string& ns) {
    const std::string nft = "ip netns exec " + ns + " nft ";
    return shell(nft + "add table inet vesk") == 0 &&
           shell(nft + "'add chain inet vesk in { type filter hook input priority 0; }'") == 0 &&
           shell(nft + "'add chain inet vesk out { type filter hook output priority 0; }'") == 0;
}
inline bool nftRule(const std::string& ns, const std::string& chain, const std::string& rule) {
    return shell("ip netns exec " + ns + " nft 'add rule inet vesk " + chain + " " + rule + "'") == 0;
}
inline bool nftFlush(const std::string& ns) { return shell("ip netns exec " + ns + " nft flush table inet vesk") == 0; }
// Packets counted by the rule carrying comment text; -1 when not found.
inline long nftCounter(const std::string& ns, const std::string& comment) {
    const std::string cmd = "ip netns exec " + ns + " nft list table inet vesk";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char line[512];
    long packets = -1;
    while (fgets(line, sizeof line, p) != nullptr) {
        if (strstr(line, ("comment \"" + comment + "\"").c_str()) == nullptr) continue;
        const char* at = strstr(line, "packets ");
        if (at != nullptr) packets = strtol(at + 8, nullptr, 10);
    }
    pclose(p);
    return packets;
}

}  // namespace datagram_net
