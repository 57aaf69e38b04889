// Byte layout of the file-transfer notification records.
#include "transport/base/FileTransferMessage.h"

#include <arpa/inet.h>

#include <cstring>

#include "transport/base/ContentPacket.h"

namespace zU {
namespace Common {

using VESK::Common::Content;

// Values are taken as they stand, so the packet must already be in host order. totalSize is the
// sum over the whole request, not the size of this one content.
FileTransferTrailer FileTransferTrailer::fromContentPacket(const content_packet_s& packet) {
    FileTransferTrailer t;
    t.requestID = packet.requestID;
    t.index = packet.index;
    t.count = packet.count;
    t.totalSize = packet.totalSize;
    return t;
}

// memcpy because fields behind a variable-length name can fall on any address, where a cast
// pointer could be misaligned. Bytes stay in host order.
void FileTransferMessage::putU32(char* p, uint32_t v) { memcpy(p, &v, sizeof v); }
void FileTransferMessage::putU64(char* p, uint64_t v) { memcpy(p, &v, sizeof v); }

uint32_t FileTransferMessage::getU32(const char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint64_t FileTransferMessage::getU64(const char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Stores the pointer's own bytes, not the object: the record makes sense only within this process,
// and the Content must still exist when a reader uses it.
void FileTransferMessage::putContent(char* p, Content* content) { memcpy(p, &content, kPointerSize); }

Content* FileTransferMessage::getContent(const char* p) {
    Content* content;
    memcpy(&content, p, kPointerSize);
    return content;
}

// Builds the address that marks a record as coming from the sending side. INADDR_ANY is what
// readAddresses recognises it by, and the first padding byte, which carries no address data, holds
// the last-packet flag.
sockaddr_in FileTransferMessage::senderOwnAddress(int port, bool lastPacket) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_zero[0] = lastPacket ? 1 : 0;
    return a;
}

namespace {

static_assert(sizeof(sockaddr_in) == FileTransferMessage::kAddressSize, "sockaddr_in is 16 bytes");

// Writes the optional own address, the peer address and the optional trailer back to back and
// returns the bytes used. It checks no capacity; the callers compare the full record length with
// theirs beforehand.
size_t putAddresses(char* p, const sockaddr_in* own, const sockaddr_in& peer, const FileTransferTrailer* trailer) {
    size_t at = 0;
    if (own != nullptr) {
        memcpy(p + at, own, sizeof *own);
        at += sizeof *own;
    }
    memcpy(p + at, &peer, sizeof peer);
    at += sizeof peer;
    if (trailer != nullptr) {
        FileTransferMessage::putU32(p + at, trailer->requestID);
        FileTransferMessage::putU32(p + at + 4, trailer->index);
        FileTransferMessage::putU32(p + at + 8, trailer->count);
        FileTransferMessage::putU64(p + at + 12, trailer->totalSize);
        at += FileTransferMessage::kTrailerSize;
    }
    return at;
}

// Reads the addresses and trailer that start at data + at; rest is what
// follows them in the record.
bool readAddresses(const char* data, size_t at, size_t len, FileTransferRecord* out) {
    if (len < at + FileTransferMessage::kAddressSize) return false;
    sockaddr_in first;
    memcpy(&first, data + at, sizeof first);
    at += sizeof first;
    out->fromSender = first.sin_addr.s_addr == htonl(INADDR_ANY);
    if (out->fromSender) {
        out->ownAddress = first;
        out->lastPacket = first.sin_zero[0] == 1;
        // The earlier length check covered only one address, so the second needs its own.
        if (len < at + FileTransferMessage::kAddressSize) return false;
        memcpy(&out->peerAddress, data + at, sizeof out->peerAddress);
        at += sizeof out->peerAddress;
    } else {
        out->peerAddress = first;
    }
    // No flag announces the trailer; what remains decides. Nothing left means none, exactly
    // kTrailerSize bytes means one, and any other remainder rejects the record.
    if (len == at) {
        out->hasTrailer = false;
        return true;
    }
    if (len != at + FileTransferMessage::kTrailerSize) return false;
    out->hasTrailer = true;
    out->trailer.requestID = FileTransferMessage::getU32(data + at);
    out->trailer.index = FileTransferMessage::getU32(data + at + 4);
    out->trailer.count = FileTransferMessage::getU32(data + at + 8);
    out->trailer.totalSize = FileTransferMessage::getU64(data + at + 12);
    return true;
}

}  // namespace

// Returns the bytes written, or 0 with the buffer untouched when it is null or too small. Passing
// own makes it a sender's record, which reads back as such only if that address is INADDR_ANY, as
// senderOwnAddress gives.
size_t FileTransferMessage::writeContentRecord(char* buf, size_t cap, uint32_t packetType, Content* content,
                                               const sockaddr_in* own, const sockaddr_in& peer,
                                               const FileTransferTrailer* trailer) {
    size_t len = contentRecordLength(own != nullptr, trailer != nullptr);
    if (buf == nullptr || cap < len) return 0;
    putU32(buf, packetType);
    putContent(buf + kContentOffset, content);
    return kContentAddressOffset + putAddresses(buf + kContentAddressOffset, own, peer, trailer);
}

// Layout: type (4 bytes), name length (1), name without terminator (n), current size (8), total
// size (8), then the addresses. With a 10-byte name the sizes start at 15 and 23 and the addresses
// at 31, so a record with both addresses and no trailer ends at 63.
size_t FileTransferMessage::writeProgressRecord(char* buf, size_t cap, uint32_t packetType, const std::string& name,
                                                uint64_t currentSize, uint64_t totalSize, const sockaddr_in* own,
                                                const sockaddr_in& peer, const FileTransferTrailer* trailer) {
    size_t n = name.size() & 0xFF;
    size_t len = progressRecordLength(n, own != nullptr, trailer != nullptr);
    if (buf == nullptr || cap < len) return 0;
    putU32(buf, packetType);
    buf[4] = static_cast<char>(n);
    memcpy(buf + 5, name.data(), n);
    putU64(buf + 5 + n, currentSize);
    putU64(buf + 13 + n, totalSize);
    return 21 + n + putAddresses(buf + 21 + n, own, peer, trailer);
}

// 0 stands for data that is null or too short to hold a type.
uint32_t FileTransferMessage::packetType(const char* data, size_t len) {
    if (data == nullptr || len < 4) return 0;
    return getU32(data);
}

// Picks the layout by packet type and leaves addresses and trailer, common to both, to
// readAddresses. On false, out may be partly filled and should not be used.
bool FileTransferMessage::read(const char* data, size_t len, FileTransferRecord* out) {
    if (out == nullptr) return false;
    *out = FileTransferRecord();
    // Set after the reset, so it survives a later failure while no field of an earlier record
    // does.
    out->packetType = packetType(data, len);
    if (isContentType(out->packetType)) {
        if (len < kContentAddressOffset) return false;
        out->content = getContent(data + kContentOffset);
        return readAddresses(data, kContentAddressOffset, len, out);
    }
    if (!isProgressType(out->packetType) || len < 5) return false;
    // Through uint8_t because char may be signed: a length of 200 would otherwise turn negative
    // and become a huge size_t.
    size_t n = static_cast<uint8_t>(data[4]);
    // Ensures the name and both sizes lie inside the data before they are read; n is at most 255,
    // so the sum cannot overflow.
    if (len < 21 + n) return false;
    out->name.assign(data + 5, n);
    out->currentSize = getU64(data + 5 + n);
    out->totalSize = getU64(data + 13 + n);
    return readAddresses(data, 21 + n, len, out);
}

}  // namespace Common
}  // namespace zU
