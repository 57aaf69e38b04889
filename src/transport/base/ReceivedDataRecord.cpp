// Records handed to client message callbacks: kind, payload, sender address.
#include "transport/base/ReceivedDataRecord.h"

#include <cstring>
#include <new>

namespace zU {
namespace Common {

// Packs and unpacks a flat record in which no payload length is stored. make allocates payload
// plus the fixed extra and has write fill it; read recovers the payload length from the total
// alone, so it needs the exact length that write returned.
int ReceivedDataRecord::write(char* buf, uint32_t kind, const char* payload, int n,
                              const sockaddr_in& from) {
    memcpy(buf, &kind, PACKET_TYPE_SIZE);
    if (n > 0 && payload != nullptr) memmove(buf + PACKET_TYPE_SIZE, payload, n);
    // Copied bytewise because the address may be unaligned: a 5-byte payload puts it at offset 9.
    memcpy(buf + PACKET_TYPE_SIZE + n, &from, sizeof from);
    return n + ZU_RECEIVED_RECORD_EXTRA;
}

char* ReceivedDataRecord::make(uint32_t kind, const char* payload, int n, const sockaddr_in& from,
                               int* len) {
    if (n < 0) return nullptr;
    char* buf = new (std::nothrow) char[n + ZU_RECEIVED_RECORD_EXTRA];
    if (buf == nullptr) return nullptr;
    const int written = write(buf, kind, payload, n, from);
    if (len != nullptr) *len = written;
    return buf;
}

bool ReceivedDataRecord::read(const char* data, int len, uint32_t* kind, const char** payload,
                              int* n, sockaddr_in* from) {
    if (data == nullptr || len < ZU_RECEIVED_RECORD_EXTRA) return false;
    // A len of 25 gives a payload of 5; exactly 20 is a valid record with an empty payload.
    const int payloadLen = len - ZU_RECEIVED_RECORD_EXTRA;
    if (kind != nullptr) memcpy(kind, data, PACKET_TYPE_SIZE);
    if (payload != nullptr) *payload = data + PACKET_TYPE_SIZE;
    if (n != nullptr) *n = payloadLen;
    if (from != nullptr) memcpy(from, data + PACKET_TYPE_SIZE + payloadLen, sizeof *from);
    return true;
}

}  // namespace Common
}  // namespace zU
