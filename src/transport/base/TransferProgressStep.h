// Which packets of a content transfer are reported to the file-transfer
// callback: about one progress record per fileInfoFreq-th of a content
// (plus the first and the end), so that a large file does not flood the
// front end's queue. The TCP and the UDP content transfers use the same step.
#pragma once

#include <cstdint>

namespace zU {
namespace Common {

struct TransferProgressStep {
    // Progress step used when the transfer's type has no record of its own.
    static constexpr int ZU_DEFAULT_FILE_INFO_FREQ = 5;

    uint32_t packetsPerPercent = 1;  // never 0
    uint32_t rem = 0;

    // packets = contentSize / bytesPerPacket (kept to 32 bits), t = packets
    // x fileInfoFreq, step t / 100 (at least 1), rem t % 100 unless that is
    // not below the step (then 0). bytesPerPacket below 1 counts as no
    // packets; a fileInfoFreq below 1 is taken as 5.
    static TransferProgressStep make(uint64_t contentSize, long bytesPerPacket, int fileInfoFreq);

    // Whether a positive data order k is reported: k % step == rem, k != rem.
    bool reportsOrder(long order) const;
};

}  // namespace Common
}  // namespace zU
