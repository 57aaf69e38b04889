// Send-task records: taking orders and freeing what is still queued.
#include "transport/UDPTask.h"

#include <climits>

#include "common/OSAbstractLayer.h"

namespace zU {
namespace Common {

// Safe to repeat: both pointers are nulled after the delete, and deleting null does nothing.
void UDPSendItem::release() {
    delete[] pack.buf;
    pack.buf = nullptr;
    pack.bufLen = 0;
    delete callBack;
    callBack = nullptr;
}

// Reports the outcome first and frees afterwards, because the event is built from the record and
// the datagram's order. The event owns copies of the address and the APPInfo, so a copy the
// callback keeps stays valid after release().
void UDPSendItem::finish(uint32_t code) {
    if (callBack != nullptr) {
        const SendUDPDataCallBack& rec = *callBack;
        rec.fn(data_transfer_event(pack.packetOrder, rec.ip, code, &rec.appInfo), rec.userData);
    }
    release();
}

UDPTask::UDPTask() { VESK::Common::OSAbstractLayer::osal_init_cond(&queued); }

UDPTask::~UDPTask() { VESK::Common::OSAbstractLayer::osal_destroy_cond(&queued); }

// The limit is tested before adding, since signed overflow is undefined: 2147483647 is handed out,
// then 0 follows.
int32_t UDPTask::takePacketOrder() {
    const int32_t order = nextPacketOrder;
    nextPacketOrder = order == INT32_MAX ? 0 : order + 1;
    return order;
}

// One item serves every round, as finish() leaves its pointers null before the next pop. The count
// includes datagrams that had no callback.
int UDPTask::finishQueued(uint32_t code) {
    int ended = 0;
    UDPSendItem item;
    while (queue.pop(&item) == 1) {
        item.finish(code);
        ++ended;
    }
    return ended;
}

}  // namespace Common
}  // namespace zU
