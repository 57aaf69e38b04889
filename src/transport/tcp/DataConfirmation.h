// The 16-byte "zUEco" confirmation of a TCP data message, written by the
// receiver before it delivers the message and read by the sender:
//
//   offset size field
//        0    5 "zUEco"
//        5    2 0x00 0x05 (payload length 5)
//        7    1 app-id byte of the confirmed message (remote id 0 replaced by
//               the receiver's handler app id of the type)
//        8    1 the confirmed message's version byte
//        9    2 the confirmed message's interaction type, big-endian
//       11    5 "dummy", no terminator
//
// A message whose version byte is 1 or less asks for no confirmation.
#pragma once

#include <cstdint>

#include "transport/base/PacketHeader.h"

namespace zU {
namespace Common {

constexpr int ZU_CONFIRMATION_LEN = 16;
// Version byte of a data message that wants no confirmation.
constexpr uint8_t ZU_VERSION_NO_CONFIRMATION = 1;

// Writes the confirmation of a message with app (ids as the receiver
// parsed them, its version) and type into out.
void buildConfirmation(char out[ZU_CONFIRMATION_LEN], const APPInfo& app, ZUInteractionType type);

// Whether 16 bytes are a positive confirmation: tag "zUEco" and 'd' at 11.
bool isPositiveConfirmation(const char in[ZU_CONFIRMATION_LEN]);

// Whether a data message with this version byte is confirmed by its receiver.
inline bool versionAsksConfirmation(uint8_t version) { return version > ZU_VERSION_NO_CONFIRMATION; }

}  // namespace Common
}  // namespace zU
