// Send-task records: taking orders and freeing what is still queued.
#include "transport/datagram/UDPTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>


namespace zU {
namespace Common {

void UDPSendItem::release() {
    delete[] pack.buf;
    pack.buf = nullptr;
    pack.bufLen = 0;
    delete callBack;
    callBack = nullptr;
}

void UDPSendItem::finish(uint32_t code) {
    if (callBack != nullptr) {
        const SendUDPDataCallBack& rec = *callBack;
        rec.fn(data_transfer_event(pack.packetOrder, rec.ip, code, &rec.appInfo), rec.userData);
    }
    release();
}

UDPTask::UDPTask() = default;

UDPTask::~UDPTask() {
    for (int fd : wakeFds) {
        if (fd >= 0) close(fd);
    }
}

bool UDPTask::openWake() {
    if (pipe(wakeFds) != 0) {
        wakeFds[0] = wakeFds[1] = -1;
        return false;
    }
    for (int fd : wakeFds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
}

void UDPTask::wake() {
    const char one = 1;
    // A failed write (EAGAIN) leaves the pipe readable: the thread wakes anyway.
    if (write(wakeFds[1], &one, 1) < 0) return;
}

void UDPTask::drainWake() {
    char bytes[64];
    while (read(wakeFds[0], bytes, sizeof bytes) > 0) {
    }
}

int32_t UDPTask::takePacketOrder() {
    const int32_t order = nextPacketOrder;
    nextPacketOrder = order == INT32_MAX ? 0 : order + 1;
    return order;
}

int UDPTask::finishQueued(uint32_t code) {
    int ended = 0;
    UDPSendItem item;
    while (queue.pop(&item) == 1) {
        // One whose first attempt the caller's thread made was sent: it was
        // not acknowledged, whatever ended the rest.
        item.finish(item.firstSentAt >= 0 ? ZU_DATATRANSFER_TIMEOUT : code);
        ++ended;
    }
    return ended;
}

}  // namespace Common
}  // namespace zU
