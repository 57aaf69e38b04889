// Test helpers for the local protocol messages: an expected-body builder that
// places fields at the documented offsets (independent of the codec under
// test), filled records with distinct values, and encoding into exactly sized
// heap buffers so that AddressSanitizer sees any byte read or written beyond.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/protocol/Messages.h"

namespace vesk_test {

using Body = std::vector<uint8_t>;

// A body of n zero bytes with fields set at absolute offsets, little-endian.
class Layout {
public:
    explicit Layout(size_t n) : m_bytes(n, 0) {}

    Layout& u8(size_t off, uint8_t v) {
        m_bytes.at(off) = v;
        return *this;
    }
    Layout& u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_bytes.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Layout& i32(size_t off, int32_t v) { return u32(off, static_cast<uint32_t>(v)); }
    Layout& u64(size_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i) m_bytes.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    // The characters of s, nothing else (the zeros behind them are already there).
    Layout& text(size_t off, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) m_bytes.at(off + i) = static_cast<uint8_t>(s[i]);
        return *this;
    }
    Layout& fill(size_t off, size_t n, uint8_t v) {
        for (size_t i = 0; i < n; ++i) m_bytes.at(off + i) = v;
        return *this;
    }
    // An InteractionApp record at off: name 0, app id 260, type 264, IP 268, MAC 284, local flag 302.
    Layout& app(size_t off, const std::string& name, int32_t id, int32_t type, const std::string& ip,
                const std::string& mac, uint8_t local) {
        return text(off, name).i32(off + 260, id).i32(off + 264, type).text(off + 268, ip).text(off + 284, mac).u8(
            off + 302, local);
    }
    Layout& defaultApp(size_t off) { return app(off, "", 0, 0, "127.0.0.1", "", 0); }
    // An APPInfo record at off: local id 0, remote id 1, version 2, pad 3, type 4.
    Layout& appInfo(size_t off, uint8_t local, uint8_t remote, uint8_t version, int32_t type) {
        return u8(off, local).u8(off + 1, remote).u8(off + 2, version).i32(off + 4, type);
    }

    const Body& bytes() const { return m_bytes; }
    operator const Body&() const { return m_bytes; }

private:
    Body m_bytes;
};

// A record whose fields all differ from each other and from the defaults.
inline InteractionApp filledApp(int seed) {
    InteractionApp a;
    VESK::copyText(a.szName, "peer app " + std::to_string(seed));
    a.nAppID = seed;
    a.nInteractionType = 100 + seed;
    VESK::copyText(a.szIP, "10.231.7." + std::to_string(seed));
    VESK::copyText(a.szMac, "02-00-00-00-00-" + std::to_string(10 + seed));
    a.fLocalDevice = 1;
    return a;
}
inline Layout& filledAppAt(Layout& l, size_t off, int seed) {
    return l.app(off, "peer app " + std::to_string(seed), seed, 100 + seed, "10.231.7." + std::to_string(seed),
                 "02-00-00-00-00-" + std::to_string(10 + seed), 1);
}

inline VESK::Common::APPInfo appInfo(uint8_t local, uint8_t remote, uint8_t version, int32_t type) {
    VESK::Common::APPInfo a;
    a.localAppID = local;
    a.remoteAppID = remote;
    a.version = version;
    a.interactionType = type;
    return a;
}

// The message's body, written into a heap buffer of exactly GetSize() bytes.
// returned is set to what GetBuffer returned.
inline Body encode(const VESK::ReqResBase& m, unsigned int* returned = nullptr) {
    const unsigned int size = m.GetSize();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size > 0 ? size : 1]);
    memset(buf.get(), 0xEE, size);
    const unsigned int n = m.GetBuffer(buf.get());
    if (returned != nullptr) *returned = n;
    return Body(buf.get(), buf.get() + size);
}

// Feeds body to FromBuffer from a heap buffer of exactly its size.
inline void decode(VESK::ReqResBase& m, const Body& body) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[body.empty() ? 1 : body.size()]);
    if (!body.empty()) memcpy(buf.get(), body.data(), body.size());
    m.FromBuffer(buf.get(), static_cast<unsigned int>(body.size()));
}

// A payload of n bytes 1, 2, 3, ...
inline std::vector<char> payload(size_t n) {
    std::vector<char> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i + 1);
    return p;
}
inline Layout& payloadAt(Layout& l, size_t off, size_t n) {
    for (size_t i = 0; i < n; ++i) l.u8(off + i, static_cast<uint8_t>(i + 1));
    return l;
}

}  // namespace vesk_test
