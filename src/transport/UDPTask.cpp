// Send-task records: taking orders and freeing what is still queued.
#include "transport/UDPTask.h"

#include <climits>

#include "common/OSAbstractLayer.h"

namespace zU {
namespace Common {

void UDPSendItem::release() {
    delete[] pack.buf;
    pack.buf = nullptr;
    pack.bufLen = 0;
    delete callBack;
    callBack = nullptr;
}

UDPTask::UDPTask() { VESK::Common::OSAbstractLayer::osal_init_cond(&queued); }

UDPTask::~UDPTask() { VESK::Common::OSAbstractLayer::osal_destroy_cond(&queued); }

int32_t UDPTask::takePacketOrder() {
    const int32_t order = nextPacketOrder;
    nextPacketOrder = order == INT32_MAX ? 0 : order + 1;
    return order;
}

int UDPTask::releaseQueued() {
    int freed = 0;
    UDPSendItem item;
    while (queue.pop(&item) == 1) {
        item.release();
        ++freed;
    }
    return freed;
}

}  // namespace Common
}  // namespace zU
