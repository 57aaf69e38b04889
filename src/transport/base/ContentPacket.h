// The 64-byte description of one content that travels in the first packet
// of a TCP or UDP content transfer. On the wire every field is big-endian;
// in memory, once converted, host order.
//
//   offset size field
//        0    8 userData   u64 the content's user value
//        8    8 size       u64 bytes of this content
//       16    8 totalSize  u64 bytes of all contents of the request
//       24    4 count      u32 contents in the request
//       28    4 index      u32 1-based number of this content in the request
//       32    4 requestID  u32 the request id
//       36    4 type       u32 content type (Content.h)
//       40    4 x          i32
//       44    4 y          i32
//       48    4 width      i32
//       52    4 height     i32
//       56    4 rotation   i32
//       60    4 reserved   zero
#pragma once

#include <cstddef>
#include <cstdint>

namespace zU {
namespace Common {

struct content_packet_s {
    uint64_t userData;
    uint64_t size;
    uint64_t totalSize;
    uint32_t count;
    uint32_t index;
    uint32_t requestID;
    uint32_t type;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t rotation;
    uint32_t reserved;
};

static_assert(sizeof(content_packet_s) == 64, "content description must stay 64 bytes");
static_assert(offsetof(content_packet_s, count) == 24 && offsetof(content_packet_s, type) == 36 &&
                  offsetof(content_packet_s, reserved) == 60,
              "content description layout");

}  // namespace Common
}  // namespace zU
