// One datagram waiting to be sent on UDP port 20012 (or kept for
// retransmission), with what its acknowledgement must name.
//
// Request ids and orders travel as 32-bit values, so they are kept as such
// here whatever the width of long.
#pragma once

#include <cstdint>

namespace zU {
namespace Common {

// Pack types: they select the acknowledgement tag.
constexpr int ZU_UDP_PACK_DATA = 0;     // "zUBrd", acknowledged by "zUEco"
constexpr int ZU_UDP_PACK_SEARCH = 1;   // "zUSin", acknowledged by "zUEco"
constexpr int ZU_UDP_PACK_HUGE = 2;     // "zUHpt", acknowledged by "zUHue"
constexpr int ZU_UDP_PACK_CONTENT = 3;  // "zUCon", acknowledged by "zUCak"

struct UDPPack {
    int packType = ZU_UDP_PACK_DATA;
    // 0 for data and search datagrams, the caller's request id for large
    // datagrams, the task id for content packets.
    uint32_t requestID = 0;
    // The datagram's order; -1 means that no acknowledgement is wanted.
    int32_t packetOrder = -1;
    // The whole datagram, header included (array new); freed by whoever
    // takes the pack last.
    char* buf = nullptr;
    int bufLen = 0;
};

}  // namespace Common
}  // namespace zU
