// Cost of a debug line while the level is off, as on the per-message paths
// of the transport: a line with an address argument (Inet_ntoa, which takes
// a lock and builds a string) and a plain one. Prints nanoseconds per line,
// the median and the spread (lowest to highest) of eleven blocks.
//
//   scripts/isolated build/<dir>/bench/LoggerBench
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace {

constexpr int kBlocks = 11;
constexpr int kLinesPerBlock = 1000000;

template <typename Line>
void measure(const char* what, Line line) {
    std::vector<double> perLine;
    for (int b = 0; b < kBlocks; ++b) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLinesPerBlock; ++i) line(i);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        perLine.push_back(took.count() / kLinesPerBlock);
    }
    std::sort(perLine.begin(), perLine.end());
    printf("%-40s median %8.2f ns/line, spread %.2f .. %.2f\n", what, perLine[kBlocks / 2], perLine.front(),
           perLine.back());
}

}  // namespace

int main() {
    // Logging at its default: the property file names no mode, so only the
    // first line (which reads it) takes the slow path.
    unlink("/sdcard/VESK/log.properties");
    ZULOGE("configuration");
    in_addr address{};
    inet_pton(AF_INET, "10.231.7.2", &address);
    measure("debug line with Inet_ntoa, logging off", [&](int i) {
        ZULOGD("datagram from %s order %d", VESK::Common::Inet_ntoa(address).c_str(), i);
    });
    measure("debug line with an int, logging off", [](int i) { ZULOGD("order %d", i); });
    VESK::Common::ZULogger::destroyDefaultLogger();
    return 0;
}
