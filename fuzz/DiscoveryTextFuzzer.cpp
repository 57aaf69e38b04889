// Fuzz target for the discovery text as a payload arrives from the network:
// any bytes, NUL or none. The split never reads past the payload; when it
// succeeds, the fields hold no NUL, the type and MAC hold no separator, and
// building them again gives exactly the text before the first NUL. The
// info of a newmember is split a second time, as its receiver does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/discovery/DiscoveryText.h"

using namespace VESK::Server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    // An exact-size copy: a read past the payload is a heap overflow.
    std::vector<char> payload(data, data + size);
    const char* bytes = payload.empty() ? reinterpret_cast<const char*>(data) : payload.data();
    std::string type, info, mac;
    if (parseInteractionAppMessage(bytes, payload.size(), type, info, mac) != 1) return 0;

    const void* nul = memchr(bytes, '\0', payload.size());
    const size_t textLength = nul == nullptr ? payload.size() : static_cast<size_t>(static_cast<const char*>(nul) - bytes);
    const std::string text(bytes, textLength);
    if (type.find('|') != std::string::npos || mac.find('|') != std::string::npos) abort();
    if (type.find('\0') != std::string::npos || mac.find('\0') != std::string::npos ||
        info.find('\0') != std::string::npos) {
        abort();
    }
    std::string rebuilt;
    if (makeInteractionAppMessage(mac.c_str(), type.c_str(), info.c_str(), rebuilt) != 1) abort();
    if (rebuilt != text) abort();
    if (discoveryPayloadLength(rebuilt) != static_cast<int>(textLength) + 1) abort();

    std::string ip, name, newMac;
    (void)parseInteractionAppMessage(info.c_str(), ip, name, newMac);
    return 0;
}
