// The fixed 40-byte front of every file-transfer event: three 64-bit sizes,
// then the request id, the content's index and count and the event code.
// The action server copies these 40 bytes unchanged into its file events, so
// the layout is defined once here, with its little-endian byte encoding.
//
//   offset size field
//        0    8 currentSize       u64 bytes done so far
//        8    8 totalSize         u64 size of the current content
//       16    8 totalContentSize  u64 size of all contents of the request
//       24    4 id                u32 request id of the transfer
//       28    4 fileIndex         u32 1-based index of the current content
//       32    4 fileCount         u32 number of contents of the request
//       36    4 nEventType        u32 event code (side | kind)
#pragma once

#include <cstddef>
#include <cstdint>

namespace zU {
namespace Common {

struct FileTransferEventHeader {
    static constexpr size_t kWireSize = 40;

    uint64_t currentSize = 0;
    uint64_t totalSize = 0;
    uint64_t totalContentSize = 0;
    uint32_t id = 0;
    uint32_t fileIndex = 0;
    uint32_t fileCount = 0;
    uint32_t nEventType = 0;

    // Writes the 40 bytes of the layout above into out (which holds at least kWireSize bytes).
    void encode(uint8_t* out) const {
        putU64(out + 0, currentSize);
        putU64(out + 8, totalSize);
        putU64(out + 16, totalContentSize);
        putU32(out + 24, id);
        putU32(out + 28, fileIndex);
        putU32(out + 32, fileCount);
        putU32(out + 36, nEventType);
    }

    // Reads the 40 bytes of the layout above from in (which holds at least kWireSize bytes).
    static FileTransferEventHeader decode(const uint8_t* in) {
        FileTransferEventHeader h;
        h.currentSize = getU64(in + 0);
        h.totalSize = getU64(in + 8);
        h.totalContentSize = getU64(in + 16);
        h.id = getU32(in + 24);
        h.fileIndex = getU32(in + 28);
        h.fileCount = getU32(in + 32);
        h.nEventType = getU32(in + 36);
        return h;
    }

private:
    static void putU32(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    static void putU64(uint8_t* p, uint64_t v) {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    static uint32_t getU32(const uint8_t* p) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    static uint64_t getU64(const uint8_t* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
};

// The front is laid out without holes on every target (the u64 fields come first).
static_assert(sizeof(FileTransferEventHeader) == FileTransferEventHeader::kWireSize,
              "the file-transfer event front is 40 bytes");

}  // namespace Common
}  // namespace zU
