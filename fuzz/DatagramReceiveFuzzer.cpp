// Feeds one datagram to the datagram engine's receive step, as the receive
// thread does, with a message callback on every interaction type, and then
// the same datagram again (the path of a repeat). What comes out must hold
// together: every delivered record lies within the bytes received, carries a
// known kind and the sender's address; every acknowledgement is a whole
// "zUEco" or "zUHue" sent back to the sender; a datagram of 11 bytes or
// fewer, or larger than the receive buffer, yields nothing.
//
// Inputs up to a whole datagram matter: run with -max_len=8193 (the 8192
// bytes the engine takes whole, and one more for a datagram cut short).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>

#include "transport/base/ReceivedDataRecord.h"
#include "transport/datagram/NetworkBroadcast.h"

using namespace zU::Common;

namespace {

struct Seen {
    sockaddr_in from{};
    size_t datagramLen = 0;
    int deliveries = 0;
    int acks = 0;
};

void onMessage(char* data, int len, void* self, void* appInfo) {
    Seen* seen = static_cast<Seen*>(self);
    uint32_t kind = 0;
    const char* payload = nullptr;
    int n = 0;
    sockaddr_in from{};
    if (!ReceivedDataRecord::read(data, len, &kind, &payload, &n, &from)) abort();
    if (kind != ZU_PACKET_BCAST && kind != ZU_PACKET_BCAST_SEARCH_VESK && kind != ZU_UDP_HUGE_PACKET_TYPE) abort();
    if (n < 0 || static_cast<size_t>(n) + ZU_PACKET_HEADER_LEN > seen->datagramLen) abort();
    if (kind == ZU_UDP_HUGE_PACKET_TYPE && n < 8) abort();  // keeps its request id and order
    if (from.sin_addr.s_addr != seen->from.sin_addr.s_addr || from.sin_port != seen->from.sin_port) abort();
    const VESK::Common::APPInfo* app = static_cast<const VESK::Common::APPInfo*>(appInfo);
    if (app == nullptr || app->localAppID > 15 || app->remoteAppID > 15) abort();
    // Touch every byte, so a record reaching past its buffer is seen.
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(data[i]));
    (void)sum;
    ++seen->deliveries;
}

class FuzzBroadcast : public NetworkBroadcast {
public:
    explicit FuzzBroadcast(Seen* seen) : m_seen(seen) {
        for (int type = 0; type < ZU_INTERACTION_TYPE_COUNT; ++type) setCallBack(type, &onMessage, seen);
    }

protected:
    long sendDatagram(long, const char* buf, int len, const sockaddr_in& to, in_addr) override {
        const bool echo = len == 20 && memcmp(buf, ZU_TAG_ECHO, 5) == 0 && memcmp(buf + 15, "dummy", 5) == 0;
        const bool huge = len == 19 && memcmp(buf, ZU_TAG_HUGE_ACK, 5) == 0;
        // A content packet's refusal goes to the sender's service port.
        const bool content = len == 19 && memcmp(buf, ZU_TAG_CONTENT_ACK, 5) == 0;
        if (!echo && !huge && !content) abort();
        if (to.sin_addr.s_addr != m_seen->from.sin_addr.s_addr) abort();
        if (to.sin_port != (content ? htons(ZU_BROADCAST_PORT) : m_seen->from.sin_port)) abort();
        ++m_seen->acks;
        return len;
    }

private:
    Seen* m_seen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    // Exactly the input's bytes, so a read past them is a sanitizer error.
    std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
    if (size > 0) memcpy(bytes.get(), data, size);

    Seen seen;
    seen.from.sin_family = AF_INET;
    seen.from.sin_port = htons(40123);
    seen.from.sin_addr.s_addr = htonl(0x0AE70709);  // 10.231.7.9
    seen.datagramLen = size;
    FuzzBroadcast service(&seen);
    for (int round = 0; round < 2; ++round) {
        service.handleDatagram(bytes.get(), static_cast<int>(size), seen.from);
    }
    const bool dropped = size <= static_cast<size_t>(ZU_PACKET_HEADER_LEN) ||
                         size > static_cast<size_t>(ZU_BCAST_MAX_SOCKET_BUFFER_SIZE);
    if (dropped && (seen.deliveries != 0 || seen.acks != 0)) abort();
    // At most one record per 11-byte header, per round.
    if (static_cast<size_t>(seen.deliveries) > 2 * (size / ZU_PACKET_HEADER_LEN)) abort();
    if (static_cast<size_t>(seen.acks) > 2 * (size / ZU_PACKET_HEADER_LEN)) abort();
    return 0;
}
