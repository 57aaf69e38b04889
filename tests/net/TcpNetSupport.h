// The TCP transport on one simulated device, for multi-device tests: a
// connection table with a sender and a receiver on port 20013, and the
// messages the receiver delivered to interaction type 7.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/TcpTestSupport.h"
#include "transport/base/ReceivedDataRecord.h"

namespace vesk_test {

constexpr int kTcpPort = 20013;
constexpr int kTcpType = 7;

struct TcpDelivery {
    uint32_t kind = 0;
    std::string payload;
    sockaddr_in from{};
    VESK::Common::APPInfo app;
};

class TcpDevice {
public:
    // With listen, the receiver listens on port 20013.
    explicit TcpDevice(bool listen, int poolWorkers = 5) : sender(kTcpPort, &table, poolWorkers) {
        table.Start();
        if (listen) {
            receiver.setCallBack(kTcpType, &TcpDevice::deliver, this);
            receiver.setCallBack(zU::Common::ZU_INTERACTION_FILETRANSFER, &TcpDevice::deliver, this);
            listening = receiver.Start(kTcpPort, &table) == 1;
        }
    }
    ~TcpDevice() {
        receiver.Stop();
        table.Stop();
    }

    // A send target on ip for app pair local:remote of type 7.
    static zU::Common::NetworkInfo target(const std::string& ip, int local, int remote) {
        VESK::Common::APPInfo a;
        a.localAppID = static_cast<uint8_t>(local);
        a.remoteAppID = static_cast<uint8_t>(remote);
        a.interactionType = kTcpType;
        return zU::Common::NetworkInfo("default", ip, &a);
    }
    int send(const std::string& ip, const std::string& payload, bool confirm, int async = -1,
             zU::Common::_UnicastDataType kind = zU::Common::ZU_UNICAST_DATA) {
        zU::Common::NetworkInfo t = target(ip, 1, 2);
        return sender.senddata(const_cast<char*>(payload.data()), static_cast<int>(payload.size()), &t, kTcpType,
                               kind, confirm, async);
    }

    std::vector<TcpDelivery> deliveries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deliveries;
    }
    // Waits until done(deliveries) holds or timeoutMs passed.
    template <typename Done>
    bool waitUntil(Done done, int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            if (done(deliveries())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done(deliveries());
    }
    // Called inside every delivery, before it is recorded.
    using DeliveryHook = void (*)(TcpDevice* self, const TcpDelivery& d);
    std::atomic<DeliveryHook> onDelivery{nullptr};
    // Without, deliveries are only counted (benchmarks).
    std::atomic<bool> keepDeliveries{true};
    std::atomic<long> delivered{0};

    zU::Common::SocketManager table;
    TestSender sender;
    TestReceiver receiver;
    bool listening = false;

private:
    static void deliver(char* data, int len, void* self, void* appInfo) {
        TcpDevice* device = static_cast<TcpDevice*>(self);
        ++device->delivered;
        if (!device->keepDeliveries) return;
        TcpDelivery d;
        const char* payload = nullptr;
        int n = 0;
        if (!zU::Common::ReceivedDataRecord::read(data, len, &d.kind, &payload, &n, &d.from)) return;
        d.payload.assign(payload, static_cast<size_t>(n));
        d.app = *static_cast<VESK::Common::APPInfo*>(appInfo);
        DeliveryHook hook = device->onDelivery.load();
        if (hook != nullptr) hook(device, d);
        std::lock_guard<std::mutex> guard(device->m_lock);
        device->m_deliveries.push_back(d);
    }

    std::mutex m_lock;
    std::vector<TcpDelivery> m_deliveries;
};

// Waits until something listens on ip's TCP port 20013; the probe
// connection is closed again at once.
inline bool waitForTcpListener(const std::string& ip, int timeoutMs = 10000) {
    int fd = connectTo(ip.c_str(), kTcpPort, timeoutMs);
    if (fd < 0) return false;
    close(fd);
    return true;
}

inline std::string addressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

}  // namespace vesk_test
