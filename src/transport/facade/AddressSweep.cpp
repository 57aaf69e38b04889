// Address blocks of the discovery sweeps.
#include "transport/facade/AddressSweep.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "common/ZULogger.h"

namespace zU {
namespace Common {
namespace {

// Any value above this is out of range; reading stops growing there, so no
// run of digits can overflow.
constexpr long kBeyondOctet = 100000;

bool isOctet(int value) { return value >= 0 && value <= 255; }

}  // namespace

void readDottedOctets(const std::string& text, int octets[4]) {
    for (int i = 0; i < 4; ++i) octets[i] = -1;
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != '.') return;
            ++p;
        }
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (!isdigit(static_cast<unsigned char>(*p))) return;
        long value = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
            if (value <= kBeyondOctet) value = value * 10 + (*p - '0');
        }
        octets[i] = static_cast<int>(negative ? -value : value);
    }
}

int forEachAddressOfBlock(const std::string& startIP, const std::string& endIP,
                          const std::function<void(const std::string&)>& visit) {
    if (startIP.empty() || endIP.empty()) {
        ZULOGW("Empty IP address");
        return 0;
    }
    int s[4];
    int e[4];
    readDottedOctets(startIP, s);
    readDottedOctets(endIP, e);
    for (int i = 0; i < 4; ++i) {
        if (!isOctet(s[i])) {
            ZULOGW("Start IP address error!");
            return 0;
        }
        if (!isOctet(e[i])) {
            ZULOGW("End IP address error!");
            return 0;
        }
    }
    // Every part is a checked octet; as such the compiler sees that the text
    // fits too.
    const auto octet = [](int v) { return static_cast<unsigned>(static_cast<uint8_t>(v)); };
    char address[16];
    for (int c = s[2]; c <= e[2]; ++c) {
        for (int d = s[3]; d <= e[3]; ++d) {
            snprintf(address, sizeof address, "%u.%u.%u.%u", octet(s[0]), octet(s[1]), octet(c), octet(d));
            visit(address);
        }
    }
    return 1;
}

}  // namespace Common
}  // namespace zU
