// The TCP content sender's packet loop: one content from its first packet
// to its last, each packet sent whole on the peer's connection and its
// acknowledgement read whole before it is looked at, with three attempts,
// pause packets while paused or outranked, and the transfer notifications.
#include "transport/tcp/NetworkSender.h"

#include "transport/base/ContentPacketCodec.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/ZULogger.h"
#include "transport/tcp/ContentSocketIO.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/base/FileUtils.h"
#include "transport/base/TickClock.h"

using VESK::Common::Content;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

constexpr uint32_t kFileBit = VESK::Common::ZU_FILETYPE;
constexpr int kDescriptionLen = 64;
const char kNameMarker[] = "_$ZU$_";

void putU32Be(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

int32_t getI32Be(const char* p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                                (static_cast<uint32_t>(b[2]) << 8) | b[3]);
}

// The description in host order, for the notifications.
content_packet_s hostDescription(Content* content, SenderThreadInfo* request) {
    content_packet_s d;
    memset(&d, 0, sizeof d);
    d.userData = content->getUserData();
    d.size = content->getSize();
    d.totalSize = request->nTotalSize;
    d.count = request->nCount;
    d.index = request->nIndex;
    d.requestID = request->nId;
    d.type = static_cast<uint32_t>(content->getType());
    d.x = content->getX();
    d.y = content->getY();
    d.width = content->getWidth();
    d.height = content->getHeight();
    d.rotation = content->getRotation();
    return d;
}

}  // namespace

content_packet_s* NetworkSender::makeNetworkContentInstance(Content* content, SenderThreadInfo* request) {
    if (content == nullptr || request == nullptr) return nullptr;
    content_packet_s* d = new (std::nothrow) content_packet_s;
    if (d == nullptr) return nullptr;
    char wire[kDescriptionLen];
    encodeContentPacket(hostDescription(content, request), wire);
    memcpy(d, wire, sizeof wire);  // the fields hold their big-endian bytes
    return d;
}

SocketInfo* NetworkSender::obtainConnection(NetworkInfo* target, bool* opened, bool probe) {
    if (opened != nullptr) *opened = false;
    if (pSocketManager == nullptr) return nullptr;
    if (pSocketManager->lock() == 0) {
        ZULOGE("Cannot lock pSocketManager");
        return nullptr;
    }
    SocketInfo* entry = pSocketManager->getSendSocket(target);
    pSocketManager->unlock();
    if (entry != nullptr && !probe && entry->clientSocket.load() != -1) return entry;
    if (entry != nullptr && pSocketManager->checkSocketAvailable(entry) == 1) return entry;
    if (entry != nullptr) pSocketManager->dropSocket(entry);
    entry = pSocketManager->socketConnect(target, m_nPort);
    if (entry != nullptr && opened != nullptr) *opened = true;
    return entry;
}

int NetworkSender::ensureConnection(NetworkInfo* target, bool* opened) {
    SocketInfo* entry = obtainConnection(target, opened);
    if (entry == nullptr) return 0;
    entry->finishUsing();
    if (opened != nullptr && *opened) {
        // A new connection is checked with a confirmed message first.
        char check[5] = {0, 0, 0, 0, 0};
        NetworkInfo copy(*target);
        if (senddata(check, sizeof check, &copy, copy.appInfo->interactionType, ZU_CONNECTION_CHECK_DATA, true, -1) !=
            1) {
            ZULOGE("Cannot send data to %s, appInfo=[%d,%d,%d]", target->ip.c_str(), target->appInfo->localAppID,
                   target->appInfo->remoteAppID, target->appInfo->interactionType);
            return 0;
        }
    }
    return 1;
}

int NetworkSender::readAck(int fd, SocketInfo* entry, char* buf, int len) {
    // The socket's receive time-out is one step (SocketManager::socketConnect):
    // an acknowledgement that is on its way is one blocking read, and a stop
    // or a close by another thread is seen between steps.
    const int64_t by = getMonotonicMilliSeconds() + ZU_ACK_WAIT_SECONDS * 1000LL;
    int64_t restBy = 0;  // once part of it came, the rest has a send time-out of its own
    int got = 0;
    while (got < len) {
        const ssize_t n = recv(fd, buf + got, static_cast<size_t>(len - got), 0);
        if (n > 0) {
            if (got == 0) restBy = getMonotonicMilliSeconds() + ZU_SEND_TIMEOUT_SECONDS * 1000;
            got += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            ZULOGD("Actual read:%d, recvBufLen:%d", got, len);
            return ACK_CLOSED;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ACK_ERROR;
        // A step passed without the whole acknowledgement.
        if (m_fStop.load() != 0 || entry->clientSocket.load() == -1 ||
            getMonotonicMilliSeconds() >= (got > 0 ? restBy : by)) {
            if (got > 0) ZULOGD("Actual read:%d, recvBufLen:%d", got, len);
            return ACK_TIMEOUT;
        }
    }
    return ACK_READ;
}

int NetworkSender::processIPV4packet(long packetOrder, int off, char* packet, int len, char* recvBuf,
                                     const std::string& strContentName, content_packet_s* contentPacket,
                                     NetworkInfo* pNetInfo, int nMaxPacket, ZUInteractionType type,
                                     const std::string& strWireName, const std::function<void()>& whileWaiting) {
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(m_nPort));
    inet_pton(AF_INET, pNetInfo->ip.c_str(), &peer.sin_addr);
    const int ackLen = static_cast<int>(strWireName.size() & 0xFF) + 20;
    const uint32_t requestID = contentPacket != nullptr ? contentPacket->requestID : 0;
    int error = ZU_ERROR_NONE;
    long sent = packetOrder;
    bool accepted = false;
    int32_t ack = 0;
    int32_t value = 0;

    for (int attempt = 1; attempt <= ZU_SEND_ATTEMPTS && !accepted; ++attempt) {
        const bool last = attempt == ZU_SEND_ATTEMPTS;
        if (attempt > 1) ZULOGD("try again");
        if (m_fStop.load() != 0) break;
        // Between the packets of a content the connection is not probed: a
        // dead one fails the send or the wait, and the next attempt probes.
        SocketInfo* entry = obtainConnection(pNetInfo, nullptr, attempt > 1);
        if (entry == nullptr) {
            ZULOGW("Cannot connect to %s:%d", pNetInfo->ip.c_str(), m_nPort);
            continue;
        }
        if (entry->lock() == 0) {
            ZULOGW("Cannot lock socket!content=%s(%d)", strContentName.c_str(), static_cast<int>(requestID));
            pSocketManager->dropSocket(entry);
            continue;
        }
        const int fd = entry->clientSocket.load();
        // Any failure on this connection drops it: a late or partial answer
        // left on it would be read as the next packet's.
        auto fail = [&](int number, bool wait) {
            entry->unlock();
            pSocketManager->dropSocket(entry);
            error = number;  // the latest failure names the give-up, also after a failed reconnect
            if (!last && wait) pause(ZU_RETRY_PAUSE_SECONDS);
        };
        if (fd == -1) {
            fail(ZU_ERROR_NETWORK, false);
            continue;
        }
        if (sendContentBytes(fd, packet, len, ZU_SEND_TIMEOUT_SECONDS) != 1) {
            ZULOGE("Error while sending content %s, id=%d, packet %ld, socket=%d !", strContentName.c_str(),
                   static_cast<int>(requestID), sent, fd);
            fail(ZU_ERROR_NETWORK, true);
            continue;
        }
        if (attempt == 1 && whileWaiting) whileWaiting();
        const int rc = readAck(fd, entry, recvBuf, ackLen);
        if (rc != ACK_READ) {
            if (rc == ACK_TIMEOUT) {
                ZULOGW("Time out while receving response for content %s(%d), packet %ld, clientSocket %d!",
                       strContentName.c_str(), static_cast<int>(requestID), sent, fd);
            } else {
                ZULOGE("Error while receving response for content %s(%d), packet %ld, error:%d, clientSocket %d!",
                       strContentName.c_str(), static_cast<int>(requestID), sent, rc == ACK_CLOSED ? 0 : errno, fd);
            }
            fail(ZU_ERROR_NETWORK, true);
            continue;
        }
        if (!hasPacketTag(recvBuf, ZU_TAG_CONTENT_ACK)) {
            ZULOGE("Network error while receving response for content %s(%d), packet %ld, recvBuf=%.5s, socket=%d!",
                   strContentName.c_str(), static_cast<int>(requestID), sent, recvBuf, fd);
            fail(ZU_ERROR_PROTOCOL, false);
            continue;
        }
        ack = getI32Be(recvBuf + 11);
        value = getI32Be(recvBuf + 15);
        long counted = sent;
        if (sent == ZU_FINALPACKET) {
            if (ack != ZU_LASTPACKET) ZULOGE("responsePacketOrder != ZU_LASTPACKET, please check receiver!");
            counted = ZU_LASTPACKET;
        }
        bool ok = false;
        if (ack == 0) ZULOGD("New packet size=%d, current size=%d", value, nMaxPacket);
        if (ack == ZU_CANCELPACKET) {
            if (counted == ZU_CANCELPACKET) {
                ZULOGD("Receiver response for cancel receiving.");
            } else {
                // The peer's number goes into the end record beside the
                // progress bit: one that does not fit there is a protocol error.
                error = value >= 0 && value <= FileTransferMessage::ZU_FTMSG_MAX_ERROR ? value : ZU_ERROR_PROTOCOL;
                if (error != value) ZULOGW("Receiver's cancel carries error number %d, reported as %d", value, error);
                ZULOGI("Receiver requests to cancel receiving.");
                counted = ZU_CANCELPACKET;
            }
            ok = true;
        } else if (ack < ZU_LASTPACKET && ack != ZU_PAUSEPACKET) {
            ZULOGE("Unexpected response packet order:%d, clientSocket=%d", ack, fd);
        } else if (ack == ZU_LASTPACKET || ack == ZU_PAUSEPACKET || ack == counted) {
            ok = true;
        } else {
            ZULOGW("Response packet order error! Expected = %ld, Received = %d, clientSocket=%d", counted, ack, fd);
            if (ack < counted) {
                // An older acknowledgement: the right one may follow at once.
                int got = 0;
                if (OSAbstractLayer::osal_recvn(fd, recvBuf, ackLen, 0, 1, &got) == 1 &&
                    hasPacketTag(recvBuf, ZU_TAG_CONTENT_ACK) && getI32Be(recvBuf + 11) == counted) {
                    ack = static_cast<int32_t>(counted);
                    value = getI32Be(recvBuf + 15);
                    ok = true;
                } else {
                    entry->unlock();
                    pSocketManager->dropSocket(entry);
                    error = ZU_ERROR_PROTOCOL;
                    break;  // given up
                }
            }
        }
        if (!ok) {
            fail(ZU_ERROR_PROTOCOL, false);
            continue;
        }
        entry->unlock();
        entry->finishUsing();
        sent = counted;
        accepted = true;
    }

    if (!accepted) {
        callCallBack(ZU_CANCELPACKET, off, packet, peer, type, error, true, strContentName, contentPacket, "",
                     nMaxPacket, pNetInfo->appInfo);
        ZULOGD("[ZUCOMMON] remove socket end\n");
        return ZU_PACKET_GIVEN_UP;
    }
    if (sent != ZU_PAUSEPACKET) {
        callCallBack(sent, off, packet, peer, type, error, true, strContentName, contentPacket, "", nMaxPacket,
                     pNetInfo->appInfo);
    }
    // Only a packet size is handed back for order 0: a value that reads like
    // another result (1, 14) or lies below the smallest size is no offer.
    if (ack == 0 && sent == 0) return value >= ZU_MIN_PACKET ? value : ZU_PACKET_ACKNOWLEDGED;
    if (sent == ZU_CANCELPACKET) return ZU_PACKET_CANCELLED;
    return ZU_PACKET_ACKNOWLEDGED;
}

int NetworkSender::readCommand(SenderThreadInfo* request) {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    const int command = request->nCommand;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    return command;
}

int NetworkSender::sendcontentInternal(Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request) {
    ZULOGD("[zUCommon] sendcontentInternal started\n");
    if (content == nullptr || pNetInfo == nullptr || pNetInfo->appInfo == nullptr || request == nullptr) return 0;
    if (pNetInfo->networkType != 1) {
        ZULOGE("Wrong pNetInfo->networkType:%d", pNetInfo->networkType);
        return 0;
    }
    const VESK::Common::APPInfo& app = *pNetInfo->appInfo;
    const bool compatibleWithV1 = app.localAppID == 0 || app.remoteAppID == 0;
    ZULOGD("compatibleWithV1=%d", compatibleWithV1 ? 1 : 0);
    std::string wireName =
        getContentNameWithDirectory(request->strContentName, request->fInDirectory != 0, request->strBaseDirectory);
    if (!compatibleWithV1) {
        char marker[24];
        snprintf(marker, sizeof marker, "%s%u", kNameMarker, request->nId);
        wireName += marker;
    }
    ZULOGD("Send file name=%s", wireName.c_str());
    const int n = static_cast<int>(wireName.size() & 0xFF);
    const std::string custom = content->getCustomString();
    const bool isFile = (static_cast<uint32_t>(content->getType()) & kFileBit) != 0;
    content_packet_s description = hostDescription(content, request);
    sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(m_nPort));
    inet_pton(AF_INET, pNetInfo->ip.c_str(), &peer.sin_addr);

    // The first packet's fixed part, and in-memory data, must fit one packet.
    const unsigned long long firstFixed = 16ULL + n + 4 + custom.size() + kDescriptionLen;
    if (firstFixed > static_cast<unsigned long long>(ZU_MAX_PACKET) ||
        (!isFile && firstFixed + content->getSize() > static_cast<unsigned long long>(ZU_MAX_PACKET))) {
        ZULOGE("Content %s does not fit its first packet (custom string %zu bytes, size %llu)",
               request->strContentName.c_str(), custom.size(), content->getSize());
        callCallBack(ZU_CANCELPACKET, 0, nullptr, peer, request->interactionType, ZU_ERROR_NONE, true,
                     request->strContentName, &description, "", ZU_MAX_PACKET, pNetInfo->appInfo);
        return 0;
    }

    bool opened = false;
    if (ensureConnection(pNetInfo, &opened) == 0) {
        ZULOGW("[zUCommon] sendcontentInternal socket is null\n");
        callCallBack(ZU_CANCELPACKET, 0, nullptr, peer, request->interactionType, ZU_ERROR_NO_CONNECTION, true,
                     request->strContentName, &description, "", ZU_MAX_PACKET, pNetInfo->appInfo);
        return 0;
    }

    // Two packet buffers, each with the header and the name written once:
    // the next piece is read ahead into the one not on its way, and the two
    // take turns, so no piece is copied from one to the other.
    std::vector<char> packets[2] = {std::vector<char>(ZU_PACKET_BUFFER, 0), std::vector<char>(ZU_PACKET_BUFFER, 0)};
    for (std::vector<char>& p : packets) {
        makezUPacketHeader(p.data(), ZU_TAG_CONTENT, 0, 3, request->interactionType, pNetInfo->appInfo);
        p[15] = static_cast<char>(n);
        memcpy(p.data() + 16, wireName.data(), static_cast<size_t>(n));
    }
    int current = 0;  // the buffer of the packet being sent
    std::vector<char> ack(static_cast<size_t>(n) + 20, 0);
    char* buf = packets[current].data();
    int written = 5 + n;  // payload bytes before the data
    putU32Be(buf + ZU_PACKET_HEADER_LEN + written, static_cast<uint32_t>(custom.size()));
    memcpy(buf + ZU_PACKET_HEADER_LEN + written + 4, custom.data(), custom.size());
    encodeContentPacket(description, buf + ZU_PACKET_HEADER_LEN + written + 4 + static_cast<int>(custom.size()));
    written += 4 + static_cast<int>(custom.size()) + kDescriptionLen;

    long order = 0;
    int nMaxPacket = ZU_MAX_PACKET;
    int aheadRead = -1;  // getData's result for the piece read ahead; -1 when none
    unsigned long long aheadGot = 0;
    int result = 0;
    while (true) {
        int command = readCommand(request);
        if (order != 0 && getCurrentTopPriority() > request->nPriority) command = SenderThreadInfo::ZU_COMMAND_PAUSE;
        if (order == 0 && command != SenderThreadInfo::ZU_COMMAND_SEND) {
            // Nothing has gone out yet: a cancel ends the content here, a
            // pause waits here (the receiver knows no content to pause).
            if (command == SenderThreadInfo::ZU_COMMAND_CANCEL || m_fStop.load() != 0) {
                callCallBack(ZU_CANCELPACKET, 0, nullptr, peer, request->interactionType, ZU_ERROR_NONE, true,
                             request->strContentName, &description, "", nMaxPacket, pNetInfo->appInfo);
                break;
            }
            pause(1);
            continue;
        }
        if (order != 0) written = 5 + n;
        unsigned long long got = 0;
        int read = 0;
        char* data = buf + ZU_PACKET_HEADER_LEN + written;
        const unsigned long long room = static_cast<unsigned long long>(nMaxPacket - ZU_PACKET_HEADER_LEN - written);
        if ((order == 0 && isFile) || command == SenderThreadInfo::ZU_COMMAND_PAUSE) {
            read = 0;  // a piece read ahead stays for the next data packet
        } else if (aheadRead >= 0) {
            current = 1 - current;  // the piece lies in the other buffer, in place
            buf = packets[current].data();
            read = aheadRead;
            got = aheadGot;
            aheadRead = -1;
        } else {
            read = content->getData(data, room, &got);
            if (read == VESK::Common::ZU_FAIL) got = 0;
        }
        const int payload = written + static_cast<int>(got);
        buf[5] = static_cast<char>(payload >> 8);
        buf[6] = static_cast<char>(payload);
        long sendOrder = order;
        if (read == VESK::Common::ZU_CONTENTEND) {
            sendOrder = order == 0 ? ZU_FINALPACKET : ZU_LASTPACKET;
        } else if (read == VESK::Common::ZU_FAIL) {
            ZULOGE("Cannot read content %s, cancelling it", request->strContentName.c_str());
            sendOrder = ZU_CANCELPACKET;
        } else if (command == SenderThreadInfo::ZU_COMMAND_CANCEL) {
            sendOrder = ZU_CANCELPACKET;
        } else if (command == SenderThreadInfo::ZU_COMMAND_PAUSE) {
            sendOrder = ZU_PAUSEPACKET;
            ZULOGD("[ZUCOMMON] send content %s paused...", request->strContentName.c_str());
            pause(1);
        }
        putU32Be(buf + ZU_PACKET_HEADER_LEN, static_cast<uint32_t>(sendOrder));
        // While a data packet's acknowledgement travels, the next piece is
        // read, so the file read overlaps the round trip.
        std::function<void()> readAhead;
        if (sendOrder == 0 && isFile) {
            // The name packet carries no data: its round trip opens the file
            // and fills the read buffer, so the first data packet has its
            // piece at hand. Its size is known only from the answer.
            readAhead = [content] { content->prepareReading(); };
        } else if (sendOrder > 0 && read == 0 && isFile) {
            char* next = packets[1 - current].data() + ZU_PACKET_HEADER_LEN + written;
            readAhead = [&, next] {
                unsigned long long n = 0;
                const int rr = content->getData(next, room, &n);
                aheadGot = rr == VESK::Common::ZU_FAIL ? 0 : n;
                aheadRead = rr;
            };
        }
        const int r = processIPV4packet(sendOrder, written, buf, payload + ZU_PACKET_HEADER_LEN, ack.data(),
                                        request->strContentName, &description, pNetInfo, nMaxPacket,
                                        request->interactionType, wireName, readAhead);
        if (r == ZU_PACKET_GIVEN_UP) {
            ZULOGW("[ZUCOMMON] processIPV4packet Error\n");
            break;
        }
        if (r == ZU_PACKET_CANCELLED) {
            ZULOGD("[ZUCOMMON] Send content successfully canceled\n");
            break;
        }
        if (sendOrder == ZU_CANCELPACKET) break;  // acknowledged otherwise: ended all the same
        if (order == 0 && r >= ZU_MIN_PACKET) {
            if (r > ZU_MAX_PACKET) {
                ZULOGW("Invalid nResult=%d", r);
            } else {
                nMaxPacket = r;
            }
        }
        if (read == VESK::Common::ZU_CONTENTEND) {
            ZULOGD("[ZUCOMMON] Send content successfully ended\n");
            result = 1;
            break;
        }
        if (command != SenderThreadInfo::ZU_COMMAND_PAUSE) ++order;
    }
    ZULOGD("[zUCommon] sendcontentInternal finished\n");
    return result;
}

}  // namespace Common
}  // namespace zU
