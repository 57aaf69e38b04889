// Test helpers for the datagram engine: datagrams written byte by byte (not
// with the code under test), a service whose acknowledgements are recorded
// instead of sent, and a sink for delivered records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "transport/base/ReceivedDataRecord.h"
#include "transport/datagram/NetworkBroadcast.h"

namespace datagram_test {

inline std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
inline std::string be32(uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
inline std::string le32(uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
inline uint32_t readBe32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// The 11-byte header: tag, payload length, ids byte, version, type.
inline std::string header(const char* tag, uint16_t payloadLen, uint8_t ids = 0x21, uint8_t version = 3,
                          uint16_t type = 7) {
    return std::string(tag, 5) + be16(payloadLen) + char(ids) + char(version) + be16(type);
}

// A "zUBrd" (or "zUSin") datagram: with an order field from version 3 on.
inline std::string dataDatagram(int32_t order, const std::string& data, uint8_t version = 3, uint16_t type = 7,
                                const char* tag = "zUBrd", uint8_t ids = 0x21) {
    if (version < 3) return header(tag, uint16_t(data.size()), ids, version, type) + data;
    return header(tag, uint16_t(data.size() + 4), ids, version, type) + be32(uint32_t(order)) + data;
}

// A "zUHpt" datagram: request id and order little-endian, then the data.
inline std::string hugeDatagram(uint32_t requestID, int32_t order, const std::string& data, uint8_t version = 3,
                                uint16_t type = 7, uint8_t ids = 0x21) {
    return header("zUHpt", uint16_t(data.size() + 8), ids, version, type) + le32(requestID) +
           le32(uint32_t(order)) + data;
}

inline sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline std::string dotted(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// One delivered record, taken apart.
struct Delivery {
    int recordLen = 0;
    uint32_t kind = 0;
    std::string data;
    sockaddr_in from{};
    VESK::Common::APPInfo app;
};

// Collects records of the types it is installed for. Any thread.
class Sink {
public:
    static void onMessage(char* data, int len, void* self, void* appInfo) {
        Sink* sink = static_cast<Sink*>(self);
        Delivery d;
        d.recordLen = len;
        const char* payload = nullptr;
        int n = 0;
        if (!zU::Common::ReceivedDataRecord::read(data, len, &d.kind, &payload, &n, &d.from)) return;
        d.data.assign(payload, static_cast<size_t>(n));
        if (appInfo != nullptr) d.app = *static_cast<VESK::Common::APPInfo*>(appInfo);
        std::lock_guard<std::mutex> guard(sink->m_lock);
        sink->m_deliveries.push_back(d);
    }
    void installOn(zU::Common::NetworkClass& service, int type) { service.setCallBack(type, &Sink::onMessage, this); }
    std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deliveries;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deliveries.size();
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_deliveries.clear();
    }

private:
    std::mutex m_lock;
    std::vector<Delivery> m_deliveries;
};

// A service that records the acknowledgements it would send.
class RecordingBroadcast : public zU::Common::NetworkBroadcast {
public:
    struct Ack {
        std::string bytes;
        sockaddr_in to{};
    };
    std::vector<Ack> acks() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_acks;
    }
    void clearAcks() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_acks.clear();
    }
    void feed(const std::string& datagram, const sockaddr_in& from) {
        handleDatagram(datagram.data(), static_cast<int>(datagram.size()), from);
    }

protected:
    long sendDatagram(long, const char* buf, int len, const sockaddr_in& to, in_addr) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_acks.push_back(Ack{std::string(buf, static_cast<size_t>(len)), to});
        return len;
    }

private:
    std::mutex m_lock;
    std::vector<Ack> m_acks;
};

}  // namespace datagram_test
