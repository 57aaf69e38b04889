// The "zUEco" confirmation of a TCP data message.
#include "transport/tcp/DataConfirmation.h"

#include <cstring>

namespace zU {
namespace Common {

void buildConfirmation(char out[ZU_CONFIRMATION_LEN], const APPInfo& app, ZUInteractionType type) {
    makezUPacketHeader(out, ZU_TAG_ECHO, 5, 0, type, &app);
    // The header codec writes version 3 with app ids; the confirmation
    // echoes the confirmed message's own version.
    reinterpret_cast<uint8_t*>(out)[8] = app.version;
    memcpy(out + ZU_PACKET_HEADER_LEN, "dummy", 5);
}

bool isPositiveConfirmation(const char in[ZU_CONFIRMATION_LEN]) {
    return hasPacketTag(in, ZU_TAG_ECHO) && in[11] == 'd';
}

}  // namespace Common
}  // namespace zU
