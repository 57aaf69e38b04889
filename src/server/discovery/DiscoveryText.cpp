// Discovery text: building and splitting "type|mac|info".
#include "server/discovery/DiscoveryText.h"

#include <cstring>

#include "common/ZULogger.h"

namespace VESK {
namespace Server {

// Joins a message type, a MAC and an info text into one string, and splits such a string again.
// Neither direction escapes the separator, so a "|" inside the type or the MAC would shift the
// fields after it. The length-bounded parser does the work, and the overload for NUL-terminated
// text only measures its input and passes it on.
const char* const VESK_MSG_JOIN = "VESK:join";
const char* const VESK_MSG_ACCEPT = "VESK:accept";
const char* const VESK_MSG_ALIVE = "VESK:alive";
const char* const VESK_MSG_NEWMEMBER = "VESK:newmember";
const char* const VESK_MSG_BYEBYE = "VESK:byebye";

// The parameter order is not the text order: mac comes first in the call but second in the text.
int makeInteractionAppMessage(const char* mac, const char* msgType, const char* info, std::string& out) {
    if (msgType == nullptr || info == nullptr || mac == nullptr) {
        ZULOGW("pMsgType == NULL || pInfo == NULL || pMacAddress == NULL! pMsgType=%p, pInfo=%p, pMacAddress=%p",
               static_cast<const void*>(msgType), static_cast<const void*>(info), static_cast<const void*>(mac));
        return 0;
    }
    out.append(msgType);
    out.push_back(VESK_MSG_SEPARATOR);
    out.append(mac);
    out.push_back(VESK_MSG_SEPARATOR);
    out.append(info);
    ZULOGD("strInterAppMsg=%s", out.c_str());
    return 1;
}

int parseInteractionAppMessage(const char* text, size_t length, std::string& msgType, std::string& info,
                               std::string& mac) {
    if (text == nullptr) return 0;
    // The text ends at its NUL or at the payload's end, whichever comes first.
    const void* nul = std::memchr(text, '\0', length);
    const size_t end = nul == nullptr ? length : static_cast<size_t>(static_cast<const char*>(nul) - text);
    const void* first = std::memchr(text, VESK_MSG_SEPARATOR, end);
    if (first == nullptr) return 0;
    const size_t typeEnd = static_cast<size_t>(static_cast<const char*>(first) - text);
    // Stored before the second separator is looked for, so a failed parse can change msgType while
    // mac and info keep their old contents.
    msgType.assign(text, typeEnd);
    const size_t macStart = typeEnd + 1;
    // When the first separator is the last character, macStart equals end, and the search covers
    // zero bytes and finds nothing.
    const void* second = std::memchr(text + macStart, VESK_MSG_SEPARATOR, end - macStart);
    if (second == nullptr) return 0;
    const size_t macEnd = static_cast<size_t>(static_cast<const char*>(second) - text);
    mac.assign(text + macStart, macEnd - macStart);
    // For "VESK:join|AA|x|y", end is 16, typeEnd 9, macStart 10 and macEnd 12, so info takes 16 -
    // 12 - 1 = 3 characters: "x|y".
    info.assign(text + macEnd + 1, end - macEnd - 1);
    return 1;
}

int parseInteractionAppMessage(const char* text, std::string& msgType, std::string& info, std::string& mac) {
    if (text == nullptr) return 0;
    return parseInteractionAppMessage(text, std::strlen(text), msgType, info, mac);
}

}  // namespace Server
}  // namespace VESK
