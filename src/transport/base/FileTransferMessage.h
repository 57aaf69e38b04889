// The in-process record a content transfer hands to the message callback of
// the file-transfer type 4: a start record (a new Content describing the
// content), progress records (byte counts, also a sender's last packet and
// an end without success) and, for a reception, a completion record with the
// rebuilt Content. All fields are in host byte order. The records never come
// from the network.
//
// Start and completion (P = sizeof(Content*): 4 on 32-bit ARM, 8 on 64-bit
// hosts; the pointer is stored whole, never truncated):
//
//   receiver  sender   size field
//          0       0      4 packetType (ZU_FTMSG_START or ZU_FTMSG_COMPLETE)
//          4       4      P Content*, allocated with new; owned by the reader
//          -     4+P     16 the sender's own sockaddr_in (AF_INET, port, 0.0.0.0)
//        4+P    20+P     16 the peer's sockaddr_in
//       20+P    36+P     20 trailer, when present
//
// On 32-bit ARM that is 24 / 40 bytes (+20 with the trailer).
//
// Progress (n = name length, low 8 bits; the same on every target):
//
//   receiver  sender   size field
//          0       0      4 packetType (ZU_FTMSG_PROGRESS, + error number)
//          4       4      1 n
//          5       5      n name, no terminator
//        5+n     5+n      8 current size u64
//       13+n    13+n      8 total size u64
//          -    21+n     16 the sender's own sockaddr_in
//       21+n    37+n     16 the peer's sockaddr_in
//       37+n    53+n     20 trailer, when present
//
// Trailer: u32 request id, u32 1-based content index, u32 content count,
// u64 total size of the request's contents.
//
// A reader tells a sender's record from a receiver's by the first address:
// 0.0.0.0 is a sender's own address. Byte 8 of that address (the first of
// the 8 that sockaddr_in leaves unused) is 1 in the progress record of a
// sender's last packet and 0 in every other: a progress record whose count
// happens to reach the size cannot be taken for the end. Fields are read and written only
// through the functions below (byte copies, no struct casts), so the
// unaligned fields are safe on ARM.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Content.h"

namespace zU {
namespace Common {

struct content_packet_s;

// Trailer of a record: where the content stands in its request.
struct FileTransferTrailer {
    uint32_t requestID = 0;
    uint32_t index = 0;
    uint32_t count = 0;
    uint64_t totalSize = 0;

    // The trailer of a content description.
    static FileTransferTrailer fromContentPacket(const content_packet_s& packet);
};

// A record as read back. A start or completion record carries content (the
// pointer stored in the record; the reader owns it), a progress record name,
// current and total.
struct FileTransferRecord {
    uint32_t packetType = 0;
    VESK::Common::Content* content = nullptr;
    std::string name;
    uint64_t currentSize = 0;
    uint64_t totalSize = 0;
    bool fromSender = false;   // the first address was 0.0.0.0
    bool lastPacket = false;   // a sender's record of its content's last packet
    sockaddr_in ownAddress{};  // the sender's own address (fromSender only)
    sockaddr_in peerAddress{};
    bool hasTrailer = false;
    FileTransferTrailer trailer;
};

class FileTransferMessage {
public:
    static constexpr uint32_t ZU_FTMSG_START = 0x2100;
    static constexpr uint32_t ZU_FTMSG_COMPLETE = 0x2000;
    static constexpr uint32_t ZU_FTMSG_PROGRESS = 0x4000;
    // Error numbers added to ZU_FTMSG_PROGRESS stay below it, so the record
    // keeps its progress bit and the number reads back whole.
    static constexpr int ZU_FTMSG_MAX_ERROR = 0x3FFF;

    static constexpr size_t kPointerSize = sizeof(VESK::Common::Content*);
    static constexpr size_t kAddressSize = 16;
    static constexpr size_t kTrailerSize = 20;
    static constexpr size_t kContentOffset = 4;
    // Where the addresses of a start or completion record begin.
    static constexpr size_t kContentAddressOffset = kContentOffset + kPointerSize;
    // Every record fits in this many bytes (a 255-byte name, both addresses
    // and the trailer).
    static constexpr size_t kMaxRecordSize = 5 + 255 + 16 + 2 * kAddressSize + kTrailerSize;

    // Lengths of the records.
    static constexpr size_t contentRecordLength(bool fromSender, bool trailer) {
        return kContentAddressOffset + (fromSender ? 2 : 1) * kAddressSize + (trailer ? kTrailerSize : 0);
    }
    static constexpr size_t progressRecordLength(size_t nameLength, bool fromSender, bool trailer) {
        return 21 + (nameLength & 0xFF) + (fromSender ? 2 : 1) * kAddressSize + (trailer ? kTrailerSize : 0);
    }

    // The address a sender puts first: AF_INET, port (host order, stored in
    // network order), address 0.0.0.0, zero padding but for the last-packet
    // mark (byte 8), set for the record of the content's last packet.
    static sockaddr_in senderOwnAddress(int port, bool lastPacket = false);

    // Writes a start or completion record into buf (capacity cap bytes).
    // own is the sender's own address, NULL for a receiver's record; trailer
    // NULL for none. The content pointer is only stored. Returns the length,
    // or 0 when cap is too small (nothing written).
    static size_t writeContentRecord(char* buf, size_t cap, uint32_t packetType, VESK::Common::Content* content,
                                     const sockaddr_in* own, const sockaddr_in& peer,
                                     const FileTransferTrailer* trailer);
    // Writes a progress record; the name is cut to its length's low 8 bits.
    // Returns the length, or 0 when cap is too small.
    static size_t writeProgressRecord(char* buf, size_t cap, uint32_t packetType, const std::string& name,
                                      uint64_t currentSize, uint64_t totalSize, const sockaddr_in* own,
                                      const sockaddr_in& peer, const FileTransferTrailer* trailer);

    // The packetType of a record, 0 when len < 4.
    static uint32_t packetType(const char* data, size_t len);
    static bool isProgressType(uint32_t packetType) { return (packetType & ZU_FTMSG_PROGRESS) != 0; }
    static bool isContentType(uint32_t packetType) {
        return packetType == ZU_FTMSG_START || packetType == ZU_FTMSG_COMPLETE;
    }

    // Reads a whole record. False when its type is unknown or its length
    // fits no layout. The content pointer of a start or completion record is
    // filled in whenever the record is long enough to hold it, even when
    // false is returned, so the reader can still free it.
    static bool read(const char* data, size_t len, FileTransferRecord* out);

    // Field accessors (byte copies, host order).
    static void putU32(char* p, uint32_t v);
    static void putU64(char* p, uint64_t v);
    static uint32_t getU32(const char* p);
    static uint64_t getU64(const char* p);
    static void putContent(char* p, VESK::Common::Content* content);
    static VESK::Common::Content* getContent(const char* p);
};

#if defined(__arm__)
static_assert(FileTransferMessage::kPointerSize == 4, "32-bit ARM keeps the 4-byte Content* field");
static_assert(FileTransferMessage::contentRecordLength(false, false) == 24 &&
                  FileTransferMessage::contentRecordLength(true, false) == 40 &&
                  FileTransferMessage::contentRecordLength(false, true) == 44 &&
                  FileTransferMessage::contentRecordLength(true, true) == 60,
              "start and completion record lengths on 32-bit ARM");
#endif
static_assert(FileTransferMessage::progressRecordLength(0, false, false) == 37 &&
                  FileTransferMessage::progressRecordLength(0, true, false) == 53 &&
                  FileTransferMessage::progressRecordLength(0, false, true) == 57 &&
                  FileTransferMessage::progressRecordLength(0, true, true) == 73,
              "progress record lengths");

}  // namespace Common
}  // namespace zU
