// The buffer handed to a client type's message callback:
//
//   offset size field
//        0    4 kind, u32 in host byte order (ZU_PACKET_UNICAST, ...)
//        4    n payload: the sender's data
//    4 + n   16 the sender's sockaddr_in as the socket layer returned it
//
// The callback's len is n + 20.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace zU {
namespace Common {

constexpr int PACKET_TYPE_SIZE = 4;
// Bytes of a record besides the payload: the kind and the sender's address.
constexpr int ZU_RECEIVED_RECORD_EXTRA = PACKET_TYPE_SIZE + 16;

static_assert(sizeof(sockaddr_in) == 16, "the record carries a 16-byte IPv4 socket address");

// Kinds.
constexpr uint32_t ZU_PACKET_UNICAST = 0x1000;            // TCP "zUUni" data message
constexpr uint32_t ZU_PACKET_SEARCH_VESK = 0x1100;        // TCP "zUSin" search message
constexpr uint32_t ZU_PACKET_BCAST = 0x8000;              // "zUBrd" datagram
constexpr uint32_t ZU_PACKET_BCAST_SEARCH_VESK = 0x8100;  // "zUSin" discovery datagram
constexpr uint32_t ZU_UDP_HUGE_PACKET_TYPE = 0x8101;      // "zUHpt" large datagram

class ReceivedDataRecord {
public:
    ReceivedDataRecord() = delete;

    // Writes a record into buf, which holds n + 20 bytes; returns n + 20.
    static int write(char* buf, uint32_t kind, const char* payload, int n, const sockaddr_in& from);

    // A new record (free with delete[]) and its length in *len; NULL when n
    // is negative or the allocation fails.
    static char* make(uint32_t kind, const char* payload, int n, const sockaddr_in& from, int* len);

    // Splits a record of len bytes; outputs may be NULL. *payload points into
    // data. False when len is below 20.
    static bool read(const char* data, int len, uint32_t* kind, const char** payload, int* n,
                     sockaddr_in* from);
};

}  // namespace Common
}  // namespace zU
