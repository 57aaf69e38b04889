// Content reception of the TCP receiver, in its first form: the receiver
// keeps its content lists, but no content is taken yet. A content packet
// ("zUCon") is refused with a log line, which ends its connection and
// cancels what that peer had in progress (nothing, for now); the sender
// then gives the content up.
#include <cstdio>

#include "common/ZULogger.h"
#include "transport/NetworkReceiver.h"

using VESK::Common::Aggregate;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

void NetworkReceiver::startContentReception() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    if (m_plstReceiverContentInfo == nullptr) m_plstReceiverContentInfo = new Aggregate();
    if (m_plstCIDItem == nullptr) m_plstCIDItem = new Aggregate();
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
}

void NetworkReceiver::stopContentReception() {
    // No content is ever in progress, so there is nothing to cancel; the
    // lists themselves go once the last reader has ended.
}

int NetworkReceiver::processSendContentPacket(char* buf, int len, sockaddr_in /*peer*/, long clientSocket,
                                              int /*reserved*/, int /*nMaxPacket*/) {
    if (buf == nullptr || len < ZU_PACKET_HEADER_LEN) return ZU_CONTENT_ERROR;
    ZULOGW("Content reception not available, content packet refused, socket:%d", static_cast<int>(clientSocket));
    return ZU_CONTENT_ERROR;
}

int NetworkReceiver::removeCanceledContent(char* /*buf*/, sockaddr_in /*peer*/, long /*clientSocket*/,
                                           int /*nMaxPacket*/) {
    return 0;
}

int NetworkReceiver::cancelReceiveID(unsigned long /*id*/) { return 0; }

}  // namespace Common
}  // namespace zU
