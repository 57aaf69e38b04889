// Datagram engine, receive side: dispatch by tag, the messages of a "zUBrd",
// "zUSin" or "zUHpt" datagram, the order check and the acknowledgements.
//
//   "zUBrd"/"zUSin", version >= 3   header | i32 BE order | data
//   "zUBrd"/"zUSin", version < 3    header | data
//   "zUHpt"                         header | u32 LE request id | i32 LE order | data
//   "zUEco" (20 bytes)              header | i32 BE order | "dummy"
//   "zUHue" (19 bytes)              header | i32 BE request id | i32 BE order
//
// Every message is checked against its fixed part before a field of it is
// read, and nothing is read past the bytes received.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "common/ByteCodec.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/base/ReceivedDataRecord.h"

namespace zU {
namespace Common {

using VESK::Common::Inet_ntoa;
using VESK::Common::MutexLock;

void NetworkBroadcast::handleDatagram(const char* bytes, int len, const sockaddr_in& from) {
    if (len < 0 || (bytes == nullptr && len > 0)) return;
    char buffer[ZU_BCAST_RECEIVE_BUFFER_SIZE];
    const int kept = len < ZU_BCAST_MAX_SOCKET_BUFFER_SIZE ? len : ZU_BCAST_MAX_SOCKET_BUFFER_SIZE;
    if (kept > 0) memcpy(buffer, bytes, static_cast<size_t>(kept));
    m_replySource.s_addr = htonl(INADDR_ANY);
    processDatagram(buffer, sizeof buffer, len, from);
}

void NetworkBroadcast::processDatagram(char* buf, int bufSize, int len, const sockaddr_in& from) {
    if (len <= ZU_PACKET_HEADER_LEN) {
        ZULOGW("(nReturn <= ZU_PACKET_HEADER_LEN): size=%d, from %s", len, Inet_ntoa(from.sin_addr).c_str());
        return;
    }
    if (len > ZU_BCAST_MAX_SOCKET_BUFFER_SIZE || len > bufSize) {
        // Only the first bytes arrived: neither acknowledged nor delivered.
        ZULOGW("Datagram of %d bytes from %s exceeds the %d-byte receive buffer: dropped", len,
               Inet_ntoa(from.sin_addr).c_str(), ZU_BCAST_MAX_SOCKET_BUFFER_SIZE);
        return;
    }
    if (hasPacketTag(buf, ZU_TAG_BROADCAST) || hasPacketTag(buf, ZU_TAG_SEARCH) ||
        hasPacketTag(buf, ZU_TAG_HUGE)) {
        processDataPacket(buf, bufSize, len, from);
    } else if (hasPacketTag(buf, ZU_TAG_CONTENT)) {
        processContentPacket(buf, bufSize, len, from);
    } else if (hasPacketTag(buf, ZU_TAG_CONTENT_ACK)) {
        processContentAckPacket(buf, bufSize, len, from);
    } else if (hasPacketTag(buf, ZU_TAG_CONTENT_NAK)) {
        processContentNakPacket(buf, bufSize, len, from);
    } else {
        ZULOGW("receive Non-ZUCommon data: size=%d, from %s, buf = %.*s", len, Inet_ntoa(from.sin_addr).c_str(),
               len, buf);
    }
}

void NetworkBroadcast::processDataPacket(char* buf, int bufSize, int len, const sockaddr_in& from) {
    if (buf == nullptr || len > bufSize) return;
    int offset = 0;
    // A datagram may carry several messages one after another.
    while (len - offset >= ZU_PACKET_HEADER_LEN) {
        const int remaining = len - offset;
        char* msg = buf + offset;
        char tag[ZU_PACKET_TAG_LEN];
        unsigned short payloadLen = 0;
        unsigned short version = 0;
        ZUInteractionType type = 0;
        APPInfo app;  // {0, 0, 3, 0}: what the header does not carry
        parsezUPacketHeader(msg, remaining, tag, &payloadLen, &version, &type, &app);
        // Type 4's callback reads in-process transfer records (with object
        // pointers) from its data, so no peer datagram may reach it.
        if (type == ZU_INTERACTION_FILETRANSFER) {
            ZULOGW("Datagram message of interaction type %d from %s refused: datagram dropped", type,
                   Inet_ntoa(from.sin_addr).c_str());
            return;
        }
        if (app.remoteAppID == 0) app.remoteAppID = getHandleOldLocalID(type);

        uint32_t kind = ZU_PACKET_BCAST;
        int packType = ZU_UDP_PACK_DATA;
        if (hasPacketTag(tag, ZU_TAG_SEARCH)) {
            kind = ZU_PACKET_BCAST_SEARCH_VESK;
            packType = ZU_UDP_PACK_SEARCH;
        } else if (hasPacketTag(tag, ZU_TAG_HUGE)) {
            kind = ZU_UDP_HUGE_PACKET_TYPE;
            packType = ZU_UDP_PACK_HUGE;
        }

        // The last message runs to the end of the datagram, whatever its
        // length field says; an earlier one ends where its length says.
        const bool last = payloadLen >= remaining - ZU_PACKET_HEADER_LEN;
        const int present = last ? remaining - ZU_PACKET_HEADER_LEN : payloadLen;
        const bool huge = packType == ZU_UDP_PACK_HUGE;
        const bool ordered = huge || version >= 3;
        const int fixed = huge ? 8 : (ordered ? 4 : 0);
        if (present < fixed) {
            ZULOGW("Message of %d payload bytes from %s is shorter than its %s: datagram dropped", present,
                   Inet_ntoa(from.sin_addr).c_str(), huge ? "request id and order" : "order field");
            return;
        }

        UDPPack pack;
        pack.packType = packType;
        int dataOffset = ZU_PACKET_HEADER_LEN;
        VESK::ByteReader fields(msg + ZU_PACKET_HEADER_LEN, static_cast<size_t>(fixed));
        if (huge) {
            fields.getU32Le(pack.requestID);
            fields.getI32Le(pack.packetOrder);
        } else if (ordered) {
            uint32_t order = 0;
            fields.getU32Be(order);
            pack.packetOrder = static_cast<int32_t>(order);
            dataOffset += 4;
        }
        // The data of a large datagram keeps its request id and order.
        const int dataLen = present - (dataOffset - ZU_PACKET_HEADER_LEN);

        pack.buf = msg;
        pack.bufLen = ZU_PACKET_HEADER_LEN + present;
        if (pack.packetOrder != ZU_LASTPACKET && checkUDPPacketOrder(pack, from, app) != 1) return;

        char* data = msg + dataOffset;
        if (last && len + static_cast<int>(sizeof from) <= bufSize) {
            // In place: the kind over the 4 bytes before the data, the
            // sender's address behind it.
            char* record = data - PACKET_TYPE_SIZE;
            const int recordLen = ReceivedDataRecord::write(record, kind, data, dataLen, from);
            if (len + static_cast<int>(sizeof from) < bufSize) buf[len + sizeof from] = '\0';
            if (invokeCallBack(type, record, recordLen, &app) == 0) ZULOGD("pCallBack==NULL, type=%d", type);
        } else {
            int recordLen = 0;
            char* record = ReceivedDataRecord::make(kind, data, dataLen, from, &recordLen);
            if (record == nullptr) {
                ZULOGE("[ZUCOMMON] NetworkBroadcast process broadcast packet :: memory allocation error\n");
            } else {
                if (invokeCallBack(type, record, recordLen, &app) == 0) ZULOGD("pCallBack==NULL, type=%d", type);
                delete[] record;
            }
        }
        if (last) return;
        offset += ZU_PACKET_HEADER_LEN + payloadLen;
    }
}

namespace {

// FNV-1a over a message: tells a retransmitted copy from a new datagram.
unsigned long long messageDigest(const char* buf, int len) {
    unsigned long long h = 1469598103934665603ULL;
    for (int i = 0; buf != nullptr && i < len; ++i) {
        h = (h ^ static_cast<uint8_t>(buf[i])) * 1099511628211ULL;
    }
    return h;
}

bool startsOrEndsRun(int32_t order) {
    return order == 0 || order == ZU_FINALPACKET || order == ZU_CANCELPACKET;
}

}  // namespace

bool NetworkBroadcast::isRepeat(const LastPacketOrder& entry, int32_t order, uint16_t port,
                                unsigned long long digest) {
    if (startsOrEndsRun(order)) {
        // A copy sent again because our acknowledgement was lost.
        return entry.anchored && entry.anchorOrder == order && entry.anchorPort == port &&
               entry.anchorDigest == digest;
    }
    if (order == ZU_PAUSEPACKET) return false;
    return (order >= entry.stepFrom && order <= entry.order) ||
           std::binary_search(entry.beyondGap.begin(), entry.beyondGap.end(), order);
}

void NetworkBroadcast::acceptInOrder(LastPacketOrder& entry, int32_t order) {
    entry.order = order;
    entry.stepFrom = order;
    entry.anchored = false;
    // Orders taken beyond the gap that this one closed follow on now.
    size_t taken = 0;
    while (taken < entry.beyondGap.size() &&
           static_cast<long long>(entry.beyondGap[taken]) == static_cast<long long>(entry.order) + 1) {
        entry.order = entry.beyondGap[taken++];
    }
    entry.beyondGap.erase(entry.beyondGap.begin(), entry.beyondGap.begin() + static_cast<long>(taken));
}

void NetworkBroadcast::rememberBeyondGap(LastPacketOrder& entry, int32_t order) {
    std::vector<int32_t>& orders = entry.beyondGap;
    orders.insert(std::upper_bound(orders.begin(), orders.end(), order), order);
    // Bounded: the lowest, longest ago, goes first.
    if (orders.size() > ZU_MAX_ORDERS_BEYOND_GAP) orders.erase(orders.begin());
}

int NetworkBroadcast::checkUDPPacketOrder(const UDPPack& pack, const sockaddr_in& from, const APPInfo& app) {
    const unsigned long long key = createMapKey(from.sin_addr.s_addr, pack.requestID);
    const int32_t order = pack.packetOrder;
    // Only a datagram that starts or ends a run is compared by its bytes.
    const unsigned long long digest = startsOrEndsRun(order) ? messageDigest(pack.buf, pack.bufLen) : 0;
    int result = 1;
    bool acknowledge = true;
    {
        MutexLock lock(&m_mutexLastPacketOrder);
        auto it = m_mapLastPacketOrder.find(key);
        // The datagram becomes the key's anchor when it starts or ends a run.
        auto anchor = [&](LastPacketOrder& entry) {
            entry.anchored = startsOrEndsRun(order);
            entry.anchorOrder = order;
            entry.anchorPort = from.sin_port;
            entry.anchorDigest = digest;
        };
        if (it == m_mapLastPacketOrder.end()) {
            LastPacketOrder& entry = insertLastPacketOrder(key);
            entry.order = order;
            entry.stepFrom = order;
            anchor(entry);
            ZULOGD("add packet order from %s!", Inet_ntoa(from.sin_addr).c_str());
        } else {
            LastPacketOrder& entry = it->second;
            entry.lastUse = ++m_nLastPacketOrderUses;
            const int32_t lastOrder = entry.order;
            if (isRepeat(entry, order, from.sin_port, digest)) {
                ZULOGD("discard reply UDP, last=%ld, cur=%ld", static_cast<long>(lastOrder), static_cast<long>(order));
                result = 0;
            } else if (startsOrEndsRun(order)) {
                entry.order = 0;
                entry.stepFrom = 0;
                entry.beyondGap.clear();
                anchor(entry);
                if (order == 0) {
                    ZULOGD("receive First UDP Packet from %s!", Inet_ntoa(from.sin_addr).c_str());
                } else {
                    ZULOGD("receive Last UDP Packet from %s!", Inet_ntoa(from.sin_addr).c_str());
                }
            } else if (order == ZU_PAUSEPACKET) {
                ZULOGD("receive Pause UDP Packet from %s!", Inet_ntoa(from.sin_addr).c_str());
            } else if (order < lastOrder) {
                ZULOGW("lastPacketOrder: %ld > nPacketOrder: %ld, Order error!!!", static_cast<long>(lastOrder),
                       static_cast<long>(order));
                result = -1;
                acknowledge = false;
            } else if (static_cast<long long>(order) == static_cast<long long>(lastOrder) + 1) {
                acceptInOrder(entry, order);
            } else {
                // Beyond a gap: the last order stays, so the missing one is
                // still taken when it comes; this one is remembered.
                ZULOGW("Possible lost packet, last=%ld, cur=%ld", static_cast<long>(lastOrder), static_cast<long>(order));
                rememberBeyondGap(entry, order);
            }
        }
    }
    // Acknowledged before the datagram is delivered.
    if (acknowledge) replyUDPAck(m_nSocket, pack, app, from);
    return result;
}

int NetworkBroadcast::replyUDPAck(long sock, const UDPPack& pack, const APPInfo& app, const sockaddr_in& to) {
    if (app.version < 3) {
        ZULOGD("Old versioned VESK server:%d, confirmation feature not supported.", app.version);
        return 1;
    }
    uint8_t payload[9];
    VESK::ByteWriter out(payload, sizeof payload);
    const char* tag = ZU_TAG_ECHO;
    if (pack.packType == ZU_UDP_PACK_DATA || pack.packType == ZU_UDP_PACK_SEARCH) {
        out.putU32Be(static_cast<uint32_t>(pack.packetOrder));
        out.putBytes("dummy", 5);
    } else {
        tag = pack.packType == ZU_UDP_PACK_HUGE ? ZU_TAG_HUGE_ACK : ZU_TAG_CONTENT_ACK;
        out.putU32Be(pack.requestID);
        out.putU32Be(static_cast<uint32_t>(pack.packetOrder));
    }
    char* message = nullptr;
    int messageLen = 0;
    if (allocPacket(app.interactionType, &app, tag, ZU_PACKET_TAG_LEN, reinterpret_cast<const char*>(payload),
                    static_cast<int>(out.size()), &message, &messageLen) == 0) {
        ZULOGW("allocPacket fail!");
        return 1;
    }
    int result = 1;
    if (sendDatagram(sock, message, messageLen, to, m_replySource) <= 0) {
        ZULOGE("broadcast sendto error: %d", errno);
        result = 0;
    }
    delete[] message;
    return result;
}

}  // namespace Common
}  // namespace zU
