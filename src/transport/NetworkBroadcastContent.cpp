// Datagram engine: the entry points of the UDP content transfer ("zUCon"
// packets, their "zUCak" and "zUNak" acknowledgements, the retransmission
// timers and the content tasks of a stopped peer). The content transfer is
// not part of this build yet: its packets are logged and dropped, and there
// are no content tasks to check or stop.
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/NetworkBroadcast.h"

namespace zU {
namespace Common {

using VESK::Common::Inet_ntoa;

void NetworkBroadcast::processContentPacket(char* /*buf*/, int /*bufSize*/, int len, const sockaddr_in& from) {
    ZULOGW("UDP content transfer not available: zUCon datagram of %d bytes from %s dropped", len,
           Inet_ntoa(from.sin_addr).c_str());
}

void NetworkBroadcast::processContentAckPacket(char* /*buf*/, int /*bufSize*/, int len, const sockaddr_in& from) {
    ZULOGW("UDP content transfer not available: zUCak datagram of %d bytes from %s dropped", len,
           Inet_ntoa(from.sin_addr).c_str());
}

void NetworkBroadcast::processContentNakPacket(char* /*buf*/, int /*bufSize*/, int len, const sockaddr_in& from) {
    ZULOGW("UDP content transfer not available: zUNak datagram of %d bytes from %s dropped", len,
           Inet_ntoa(from.sin_addr).c_str());
}

void NetworkBroadcast::checkSendContentTaskTimer() {}

void NetworkBroadcast::stopContentTasks(bool /*all*/, uint32_t /*address*/) {}

}  // namespace Common
}  // namespace zU
