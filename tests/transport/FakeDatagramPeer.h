// A scripted datagram peer on loopback: a socket bound to ip:20012 whose
// thread records every datagram it receives and answers as the test's
// policy says. Used to see what the engine's send tasks send and to answer
// them with right, late, forged or short acknowledgements.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/DatagramTestSupport.h"

namespace datagram_test {

inline long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Threads of this process.
inline int threadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

inline bool waitUntil(const std::function<bool()>& done, int ms) {
    const long long end = nowMs() + ms;
    while (!done()) {
        if (nowMs() >= end) return false;
        usleep(5000);
    }
    return true;
}

// Acknowledgements as a peer writes them.
inline std::string echoAck(int32_t order, uint8_t ids = 0x21, uint16_t type = 7) {
    return header("zUEco", 9, ids, 3, type) + be32(uint32_t(order)) + "dummy";
}
inline std::string hugeAck(uint32_t requestID, int32_t order) {
    return header("zUHue", 8) + be32(requestID) + be32(uint32_t(order));
}

// Sends bytes to `to` from a fresh socket bound to ip:port.
inline bool sendFromAddress(const char* ip, uint16_t port, const std::string& bytes, const sockaddr_in& to) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = address(ip, port);
    bool ok = bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
              sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(bytes.size());
    close(s);
    return ok;
}

class FakePeer {
public:
    struct Got {
        std::string bytes;
        sockaddr_in from{};
        long long atMs = 0;
    };
    // Called on the peer's thread for each datagram; copy counts from 0.
    using Policy = std::function<void(FakePeer& peer, const Got& got, int copy)>;

    FakePeer(const char* ip, Policy policy) : m_policy(std::move(policy)) {
        m_sock = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in local = address(ip, 20012);
        m_bound = bind(m_sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        m_thread = std::thread([this] { run(); });
    }
    ~FakePeer() {
        m_stop = true;
        m_thread.join();
        close(m_sock);
    }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    bool bound() const { return m_bound; }
    // Answers from the peer's own socket (ip:20012).
    void reply(const std::string& bytes, const sockaddr_in& to) {
        sendto(m_sock, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::vector<Got> received() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_got;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_got.size();
    }
    bool waitFor(size_t n, int ms) {
        return waitUntil([&] { return count() >= n; }, ms);
    }

private:
    void run() {
        char buf[10000];
        while (!m_stop) {
            pollfd p{m_sock, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            Got got;
            socklen_t len = sizeof got.from;
            const ssize_t n = recvfrom(m_sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&got.from), &len);
            if (n < 0) continue;
            got.bytes.assign(buf, static_cast<size_t>(n));
            got.atMs = nowMs();
            int copy = 0;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (const Got& g : m_got) copy += g.bytes == got.bytes ? 1 : 0;
                m_got.push_back(got);
            }
            if (m_policy) m_policy(*this, got, copy);
        }
    }

    Policy m_policy;
    int m_sock = -1;
    bool m_bound = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Got> m_got;
};

// Outcomes of acknowledged datagrams; the user data of each datagram points
// to one Label, so each outcome tells whose callback it reached.
class Outcomes {
public:
    struct Label {
        Outcomes* owner;
        int id;
    };
    struct Seen {
        int label;
        long id;
        std::string ip;
        uint32_t code;
        VESK::Common::APPInfo app;
    };
    static void onOutcome(data_transfer_event ev, void* user) {
        Label* label = static_cast<Label*>(user);
        Seen s{label->id, ev.id, ev.ip, ev.nEventType, ev.appInfo != nullptr ? *ev.appInfo : VESK::Common::APPInfo()};
        std::lock_guard<std::mutex> guard(label->owner->m_lock);
        label->owner->m_seen.push_back(s);
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen.size();
    }
    bool waitFor(size_t n, int ms) {
        return waitUntil([&] { return count() >= n; }, ms);
    }

private:
    std::mutex m_lock;
    std::vector<Seen> m_seen;
};

}  // namespace datagram_test
