// Received content names: refuse any that could leave the receive directory.
#include "transport/base/ReceivedName.h"

#include "common/PathSeparator.h"
#include "common/ZULogger.h"

namespace zU {
namespace Common {
using VESK::Common::isPathSeparator;

// Scans a name from left to right, one component at a time, and returns the first fault it meets.
// isSafeReceivedName turns that result into a yes or no and logs a refusal with the text for the
// fault. No state is kept between calls.
ReceivedNameFault checkReceivedName(const std::string& name) {
    if (name.empty()) return RECEIVED_NAME_EMPTY;
    if (name.find('\0') != std::string::npos) return RECEIVED_NAME_HAS_NUL;
    if (isPathSeparator(name[0])) return RECEIVED_NAME_ABSOLUTE;
    size_t start = 0;
    // The bound includes size() so that a trailing separator is caught: "a/" leaves start at 2,
    // equal to its size, and one more pass finds an empty component. For "a", start becomes 2,
    // past the size of 1, and the loop ends.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isPathSeparator(name[end])) ++end;
        const size_t len = end - start;
        if (len == 0) return RECEIVED_NAME_EMPTY_COMPONENT;
        if (len == 1 && name[start] == '.') return RECEIVED_NAME_DOT_COMPONENT;
        // The exact length lets names such as "..." or "..a" pass.
        if (len == 2 && name[start] == '.' && name[start + 1] == '.') {
            return RECEIVED_NAME_PARENT_COMPONENT;
        }
        start = end + 1;
    }
    return RECEIVED_NAME_OK;
}

const char* describeReceivedNameFault(ReceivedNameFault fault) {
    switch (fault) {
        case RECEIVED_NAME_OK: return "safe";
        case RECEIVED_NAME_EMPTY: return "empty name";
        case RECEIVED_NAME_HAS_NUL: return "NUL byte inside the name";
        case RECEIVED_NAME_ABSOLUTE: return "leading separator";
        case RECEIVED_NAME_EMPTY_COMPONENT: return "empty path component";
        case RECEIVED_NAME_DOT_COMPONENT: return "a '.' component";
        case RECEIVED_NAME_PARENT_COMPONENT: return "a '..' component";
    }
    return "unknown fault";
}

bool isSafeReceivedName(const std::string& name) {
    const ReceivedNameFault fault = checkReceivedName(name);
    if (fault == RECEIVED_NAME_OK) return true;
    ZULOGE("Refusing received content name \"%s\": %s", name.c_str(),
           describeReceivedNameFault(fault));
    return false;
}

}  // namespace Common
}  // namespace zU
