// Progress cadence of content transfers.
#include "transport/base/TransferProgressStep.h"

namespace zU {
namespace Common {

// Turns a content's packet count into a step and a remainder, which reportsOrder then tests each
// order against. With 1000 packets and frequency 5, t is 5000, so orders 50, 100, 150 are
// reported.
TransferProgressStep TransferProgressStep::make(uint64_t contentSize, long bytesPerPacket, int fileInfoFreq) {
    if (fileInfoFreq < 1) fileInfoFreq = ZU_DEFAULT_FILE_INFO_FREQ;
    uint32_t packets = bytesPerPacket > 0 ? static_cast<uint32_t>(contentSize / static_cast<uint64_t>(bytesPerPacket)) : 0;
    uint64_t t = static_cast<uint64_t>(packets) * static_cast<uint64_t>(fileInfoFreq);
    TransferProgressStep step;
    uint64_t perPercent = t / 100;
    step.packetsPerPercent = perPercent > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(perPercent);
    step.rem = static_cast<uint32_t>(t % 100);
    // k % step stays below the step, so a larger rem would never match: t = 250 gives step 2, rem
    // 50, hence 0.
    if (step.rem >= step.packetsPerPercent) step.rem = 0;
    if (step.packetsPerPercent == 0) step.packetsPerPercent = 1;
    return step;
}

bool TransferProgressStep::reportsOrder(long order) const {
    if (order <= 0) return false;
    unsigned long k = static_cast<unsigned long>(order);
    return k % packetsPerPercent == rem && k != rem;
}

}  // namespace Common
}  // namespace zU
