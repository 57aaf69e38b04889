// Sizes of the UDP content packets on port 20012.
#pragma once

#include "transport/base/PacketHeader.h"

namespace zU {
namespace Common {

// A content datagram is never longer than this, header included.
constexpr int ZU_UDP_CONTENT_MAX_DATAGRAM = 1472;
// What follows the header: task id, order, name length, name, then the
// description or the data.
constexpr int ZU_UDP_CONTENT_PAYLOAD = ZU_UDP_CONTENT_MAX_DATAGRAM - ZU_PACKET_HEADER_LEN;
// Task id, order and the name length byte.
constexpr int ZU_UDP_CONTENT_FIXED = 9;

}  // namespace Common
}  // namespace zU
