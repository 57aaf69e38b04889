// The 64 big-endian bytes of a content description (ContentPacket.h) and
// back, field by field, so that neither alignment nor the host's byte order
// matters.
#pragma once

#include <cstdint>

#include "common/ByteCodec.h"
#include "transport/base/ContentPacket.h"

namespace zU {
namespace Common {

constexpr int ZU_CONTENT_DESCRIPTION_LEN = 64;

inline void encodeContentPacket(const content_packet_s& d, char* out) {
    VESK::ByteWriter w(out, ZU_CONTENT_DESCRIPTION_LEN);
    w.putU64Be(d.userData);
    w.putU64Be(d.size);
    w.putU64Be(d.totalSize);
    w.putU32Be(d.count);
    w.putU32Be(d.index);
    w.putU32Be(d.requestID);
    w.putU32Be(d.type);
    for (int32_t v : {d.x, d.y, d.width, d.height, d.rotation}) w.putU32Be(static_cast<uint32_t>(v));
    w.putU32Be(0);
}

inline content_packet_s decodeContentPacket(const char* in) {
    content_packet_s d{};
    VESK::ByteReader r(in, ZU_CONTENT_DESCRIPTION_LEN);
    r.getU64Be(d.userData);
    r.getU64Be(d.size);
    r.getU64Be(d.totalSize);
    r.getU32Be(d.count);
    r.getU32Be(d.index);
    r.getU32Be(d.requestID);
    r.getU32Be(d.type);
    int32_t* fields[] = {&d.x, &d.y, &d.width, &d.height, &d.rotation};
    for (int32_t* f : fields) {
        uint32_t v = 0;
        r.getU32Be(v);
        *f = static_cast<int32_t>(v);
    }
    d.reserved = 0;
    return d;
}

}  // namespace Common
}  // namespace zU
