// Version of the action server as the host and native callers see it.
#pragma once

#include <cstdint>

namespace VESK {
namespace Server {

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 29;
constexpr int kVersionBuild = 62700;
// major x 100000000 + minor x 1000000 + build.
constexpr int64_t kVersionNumber =
    static_cast<int64_t>(kVersionMajor) * 100000000 + static_cast<int64_t>(kVersionMinor) * 1000000 + kVersionBuild;
static_assert(kVersionNumber == 229062700, "version number");

// The request port: local apps connect here, on the loopback address only.
constexpr int kRequestPort = 20014;
// The transport's TCP port, probed by the server check.
constexpr int kTransportTcpPort = 20013;

}  // namespace Server
}  // namespace VESK
