// Copies of the device's interface records.
#include "transport/facade/LocalNetInfo.h"

#include <new>

#include "common/ZULogger.h"
#include "transport/base/NetworkInfo.h"

using zU::Common::NetworkInfo;

namespace VESK {
namespace Common {

// The nothrow allocation leaves networkInfo NULL when memory runs out; setLocalMediaInfo tries
// again on its next call.
LocalNetInfo::LocalNetInfo() : networkInfo(new (std::nothrow) Aggregate()) {}

LocalNetInfo::~LocalNetInfo() { delete networkInfo; }

int LocalNetInfo::setLocalMediaInfo(Aggregate* source) {
    if (source == nullptr) return 0;
    if (networkInfo == nullptr) networkInfo = new (std::nothrow) Aggregate();
    const int count = source->size();
    for (int i = 0; i < count; ++i) {
        const NetworkInfo* from = dynamic_cast<NetworkInfo*>(source->item(i));
        // The cast gives NULL for a NULL entry as well as for one of another type, so both are
        // skipped.
        if (from == nullptr) continue;
        NetworkInfo* copy = new (std::nothrow) NetworkInfo(from->getId());
        // Either allocation may have failed; when only the list is missing, the finished copy has
        // no owner and is deleted here.
        if (copy == nullptr || networkInfo == nullptr) {
            ZULOGE("Out of memory.\n");
            delete copy;
            continue;
        }
        copy->ip = from->ip;
        copy->broadcastAddr = from->broadcastAddr;
        copy->macAddress = from->macAddress;
        copy->networkType = from->networkType;
        networkInfo->attach(copy);
    }
    return count;
}

}  // namespace Common
}  // namespace VESK
