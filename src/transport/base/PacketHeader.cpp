// The 11-byte message header, written and read byte by byte.
#include "transport/base/PacketHeader.h"

#include <cstring>
#include <new>

#include "common/ZULogger.h"

namespace zU {
namespace Common {
namespace {

// Encodes and decodes the message header one byte at a time, so the result depends on neither the
// host's byte order nor the buffer's alignment. One writer fills a header in the caller's buffer,
// the other allocates header and payload together; both pack the app ids through the same helper.
// The parsers undo this, and the one that takes a buffer length checks it before handing over to
// the other.
void putU16BE(uint8_t* p, unsigned int value) {
    p[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(value & 0xFF);
}

unsigned short getU16BE(const uint8_t* p) {
    return static_cast<unsigned short>((static_cast<unsigned int>(p[0]) << 8) | p[1]);
}

// Local id 3 and remote id 5 give 0x53. Each id has four bits, so higher bits are lost.
uint8_t appIdByte(const APPInfo& app) {
    return static_cast<uint8_t>((app.localAppID & 0x0F) | (app.remoteAppID << 4));
}

}  // namespace

bool hasPacketTag(const char* buf, const char* tag) {
    return buf != nullptr && tag != nullptr && memcmp(buf, tag, ZU_PACKET_TAG_LEN) == 0;
}

// Reverses the bytes whatever the host's order: 0x0102 becomes 0x0201000000000000. Applying it
// twice restores the value, which is why ntohll can call it.
unsigned long long htonll(unsigned long long value) {
    unsigned long long out = 0;
    for (int i = 0; i < 8; ++i) {
        out = (out << 8) | (value & 0xFF);
        value >>= 8;
    }
    return out;
}

unsigned long long ntohll(unsigned long long value) { return htonll(value); }

int makezUPacketHeader(char* buf, const char* tag, unsigned short len, unsigned short version,
                       ZUInteractionType type, const APPInfo* app) {
    if (buf == nullptr) return 0;
    uint8_t* p = reinterpret_cast<uint8_t*>(buf);
    memcpy(p, tag, ZU_PACKET_TAG_LEN);
    if (len != 0) putU16BE(p + 5, len);
    if (app != nullptr) {
        p[7] = appIdByte(*app);
        p[8] = 3;
    } else {
        putU16BE(p + 7, version);
    }
    // Only the low 16 bits travel: type 300 is written as 0x01 0x2C.
    putU16BE(p + 9, static_cast<unsigned int>(type) & 0xFFFF);
    return ZU_PACKET_HEADER_LEN;
}

int parsezUPacketHeader(const char* buf, char* tag, unsigned short* len, unsigned short* version,
                        ZUInteractionType* type, APPInfo* app) {
    if (buf == nullptr) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
    if (tag != nullptr) memcpy(tag, p, ZU_PACKET_TAG_LEN);
    if (len != nullptr) *len = getU16BE(p + 5);
    // Can be anything up to 65535, so it needs a range check before it indexes a table of 255
    // types.
    const int headerType = getU16BE(p + 9);
    if (app != nullptr) {
        app->localAppID = p[7] & 0x0F;
        app->remoteAppID = p[7] >> 4;
        app->version = p[8];
        app->interactionType = headerType;
        if (version != nullptr) *version = p[8];
    } else if (version != nullptr) {
        *version = getU16BE(p + 7);
    }
    if (type != nullptr) *type = headerType;
    return ZU_PACKET_HEADER_LEN;
}

int parsezUPacketHeader(const char* buf, int bufLen, char* tag, unsigned short* len,
                        unsigned short* version, ZUInteractionType* type, APPInfo* app) {
    // Only the header's presence is checked; the payload length it announces is not compared with
    // bufLen.
    if (buf == nullptr || bufLen < ZU_PACKET_HEADER_LEN) return 0;
    return parsezUPacketHeader(buf, tag, len, version, type, app);
}

int allocPacket(ZUInteractionType type, const APPInfo* app, const char* tag, int tagLen,
                const char* data, int dataLen, char** out, int* outLen) {
    *out = nullptr;
    if (dataLen < 0 || dataLen > ZU_MAX_PACKET_PAYLOAD || tagLen < 0) {
        ZULOGE("Payload of %d bytes does not fit one message", dataLen);
        return 0;
    }
    // The 6 covers length (2), app ids (1), version (1) and type (2). A 5-byte tag and 20 bytes of
    // data give 31.
    const int total = tagLen + 6 + dataLen;
    char* packet = new (std::nothrow) char[total];
    if (packet == nullptr) {
        ZULOGE("Out of memory!");
        return 0;
    }
    uint8_t* p = reinterpret_cast<uint8_t*>(packet);
    memcpy(p, tag, tagLen);
    uint8_t* h = p + tagLen;
    putU16BE(h, static_cast<unsigned int>(dataLen));
    if (app != nullptr) {
        h[2] = appIdByte(*app);
        h[3] = app->version;
    } else {
        h[2] = 0x00;
        h[3] = 0x03;
    }
    putU16BE(h + 4, static_cast<unsigned int>(type) & 0xFFFF);
    if (dataLen > 0 && data != nullptr) memcpy(h + 6, data, dataLen);
    *out = packet;
    *outLen = total;
    return 1;
}

}  // namespace Common
}  // namespace zU
