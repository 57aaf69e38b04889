// The two ends of one exchange between apps: which local app sends, which
// peer app it addresses, the protocol version the peer speaks and the
// interaction type both belong to. The record is passed by value and copied
// into messages, so it is a plain 8-byte struct with no behaviour of its own;
// each wire format that carries it writes it field by field.
#pragma once

#include <cstdint>

namespace VESK {
namespace Common {

struct APPInfo {
    // Id of the app on this side (4 bits on the transport's wire; 15 is the server itself).
    uint8_t localAppID = 0;
    // Id of the app on the other side (4 bits on the transport's wire).
    uint8_t remoteAppID = 0;
    // Protocol version: datagrams carry an order field and are acknowledged from 3 on;
    // a TCP data message is confirmed from 2 on, and 1 asks for no confirmation.
    uint8_t version = 3;
    // Always 0 in records this system builds.
    uint8_t pad = 0;
    // Interaction type (0 to 254) that selects the transport's per-type tables.
    int32_t interactionType = 0;
};

static_assert(sizeof(APPInfo) == 8, "APPInfo is an 8-byte record");

}  // namespace Common
}  // namespace VESK
