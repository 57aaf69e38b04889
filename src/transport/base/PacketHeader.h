// The 11-byte message header that starts every datagram and every TCP
// message between devices, the 5-byte tags, the special packet orders and
// the 64-bit byte-order helpers.
//
//   offset size field
//        0    5 tag, 5 ASCII characters, no terminator
//        5    2 payload length, u16 big-endian (the bytes after the header)
//        7    1 app ids: low nibble localAppID (the sender), high nibble remoteAppID
//        8    1 version
//        9    2 interaction type, u16 big-endian
//
// Written without an APPInfo, bytes 7-8 are one u16 big-endian version value
// without app ids. Bytes are written and read one by one as uint8_t.
#pragma once

#include <cstdint>

#include "common/APPInfo.h"

namespace zU {
namespace Common {

using VESK::Common::APPInfo;

// The interaction type an app registers with; tables hold types 0..254.
typedef int ZUInteractionType;
constexpr int ZU_INTERACTION_TYPE_COUNT = 255;
// The transport's own channel for transfer notifications.
constexpr ZUInteractionType ZU_INTERACTION_FILETRANSFER = 4;

constexpr int ZU_PACKET_HEADER_LEN = 11;
constexpr int ZU_PACKET_TAG_LEN = 5;
// The longest payload the 16-bit length field can carry.
constexpr int ZU_MAX_PACKET_PAYLOAD = 0xFFFF;

// Tags. A TCP message and a datagram may share a tag but not a payload layout.
constexpr const char ZU_TAG_BROADCAST[] = "zUBrd";     // UDP datagram (broadcast, multicast, acknowledged)
constexpr const char ZU_TAG_SEARCH[] = "zUSin";        // UDP discovery datagram, TCP search message
constexpr const char ZU_TAG_HUGE[] = "zUHpt";          // UDP large directed datagram
constexpr const char ZU_TAG_ECHO[] = "zUEco";          // UDP datagram ack, TCP data confirmation
constexpr const char ZU_TAG_HUGE_ACK[] = "zUHue";      // UDP ack of a large datagram
constexpr const char ZU_TAG_CONTENT[] = "zUCon";       // content packet (UDP and TCP)
constexpr const char ZU_TAG_CONTENT_ACK[] = "zUCak";   // content acknowledgement (UDP and TCP)
constexpr const char ZU_TAG_CONTENT_NAK[] = "zUNak";   // UDP negative content ack of an idle receiver
constexpr const char ZU_TAG_UNICAST[] = "zUUni";       // TCP data message
constexpr const char ZU_TAG_CHECK[] = "zUChk";         // TCP connection check
// Broadcast variants of the UDP content tags; chosen by a flag nothing sets,
// they never travel.
constexpr const char ZU_TAG_BCAST_CONTENT[] = "zUBcn";
constexpr const char ZU_TAG_BCAST_CONTENT_ACK[] = "zUBak";
constexpr const char ZU_TAG_BCAST_CONTENT_NAK[] = "zUBnk";

// Special packet orders (signed 32-bit order values).
constexpr int32_t ZU_LASTPACKET = -1;    // TCP content: last packet; datagrams: no ack wanted
constexpr int32_t ZU_FINALPACKET = -2;   // TCP content: only packet; datagrams: last of a request
constexpr int32_t ZU_CANCELPACKET = -3;  // cancel
constexpr int32_t ZU_PAUSEPACKET = -4;   // sender paused
constexpr int32_t ZU_LASTPACKET_FLAG = 0x40000000;  // UDP content: set in the last data packet

// Whether the message at buf (at least 5 bytes) carries tag.
bool hasPacketTag(const char* buf, const char* tag);

// Reverse the 8 bytes of a value (the target is little-endian).
unsigned long long htonll(unsigned long long value);
unsigned long long ntohll(unsigned long long value);

// Writes a header into buf (11 bytes) in place; returns 11, 0 when buf is
// NULL. A len of 0 leaves bytes 5-6 as they are (senders that patch the
// length per packet). With app, byte 7 holds its ids and byte 8 is 3 whatever
// app's version; without, bytes 7-8 are version.
int makezUPacketHeader(char* buf, const char* tag, unsigned short len, unsigned short version,
                       ZUInteractionType type, const APPInfo* app);

// Reads a header from buf (at least 11 bytes); every output may be NULL.
// tag gets 5 bytes without terminator. With app: its ids from byte 7, its
// version and *version from byte 8, its interactionType from the type;
// without: *version is bytes 7-8. Returns 11, 0 when buf is NULL. Callers
// preset app to {0, 0, 3, 0}.
int parsezUPacketHeader(const char* buf, char* tag, unsigned short* len, unsigned short* version,
                        ZUInteractionType* type, APPInfo* app);

// The same for a buffer of bufLen bytes: 0 without touching any output when
// fewer than 11 bytes are there.
int parsezUPacketHeader(const char* buf, int bufLen, char* tag, unsigned short* len,
                        unsigned short* version, ZUInteractionType* type, APPInfo* app);

// Allocates a whole message, header and payload, as one array (free it with
// delete[]): *outLen = tagLen + 6 + dataLen. With app, byte 8 is app's own
// version; without, bytes 7-8 are 0x00 0x03. Returns 1; 0 with *out NULL when
// the allocation fails (E "Out of memory!") or when dataLen is negative or
// longer than the length field can carry.
int allocPacket(ZUInteractionType type, const APPInfo* app, const char* tag, int tagLen,
                const char* data, int dataLen, char** out, int* outLen);

}  // namespace Common
}  // namespace zU
