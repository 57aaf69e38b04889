// Content reception of the TCP receiver: the "zUCon" packets of a peer's
// content sender, each answered with a "zUCak" acknowledgement on the same
// connection, written into the receive directory of the addressed app.
//
// Every length taken from a packet is checked against the message before it
// is used, and every refusal answers the sender with a cancel
// acknowledgement, so a bad packet never reaches a file or a table. A
// content is found again by its name, its app pair and the connection that
// delivered its first packet, so two peers sending one name never share a
// file. The name a file is written under passes the shared received-name
// check, with renaming on or off.
//
// Acknowledgement "zUCak", n + 20 bytes (n as in the packet answered):
//
//   offset size field
//        0    5 "zUCak"
//        5    2 n + 20, u16 big-endian
//        7    1 (local app id & 0xF) | (remote app id << 4) of the packet
//        8    1 3
//        9    2 interaction type, 4 when the local app id is 0; u16 big-endian
//       11    4 order acknowledged, i32 big-endian
//       15    4 value, i32 big-endian: the packet size offered (order 0) or
//               the receiver's status (order -3); zero otherwise
//       19  n+1 zero
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/ByteCodec.h"
#include "common/ZULogger.h"
#include "transport/tcp/ContentSocketIO.h"
#include "transport/base/FileUtils.h"
#include "transport/tcp/NetworkReceiver.h"

#include "transport/base/ContentPacketCodec.h"
#include "transport/base/ReceivedName.h"
#include "transport/tcp/ReceiverContentInfo.h"

using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

// Cancel statuses of a cancel acknowledgement.
constexpr int kStatusOk = 0;
constexpr int kStatusDiskFull = 2;
constexpr int kStatusRefused = 3;
constexpr int kStatusNoDirectory = 4;

constexpr uint32_t kFileBit = VESK::Common::ZU_FILETYPE;
constexpr int kDescriptionLen = 64;
constexpr int kFixedLen = ZU_PACKET_HEADER_LEN + 5;  // header, order, name length
constexpr int kBusyWaitMs = 10000;                   // for a content another reader works on
const char kNameMarker[] = "_$ZU$_";

uint32_t getU32Be(const char* p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

void putI32Be(char* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<char>(u >> 24);
    p[1] = static_cast<char>(u >> 16);
    p[2] = static_cast<char>(u >> 8);
    p[3] = static_cast<char>(u);
}

// Whether dir + name lies in dir itself (made before), so that no directory
// is left to create for it.
bool inDirectoryItself(const std::string& dir, const std::string& name) {
    return !dir.empty() && (dir.back() == '/' || dir.back() == '\\') &&
           name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

// The content reception's steps, with access to the receiver's lists.
class ReceiverContentReception {
public:
    explicit ReceiverContentReception(NetworkReceiver* receiver) : r(receiver) {}

    int processPacket(char* buf, int len, sockaddr_in peer, long clientSocket, int nMaxPacket);
    int removeCanceledContent(sockaddr_in peer, long clientSocket);
    int parkContents(sockaddr_in peer);
    int cancelReceiveID(unsigned long id);
    int cancelReceivecontent(const std::string& path, const APPInfo* app);
    void cancelAll();
    void listContentInfo();
    // Holds m_mutexGlobal.
    ReceiverContentInfo* findByPath(const std::string& path, const APPInfo* app);

private:
    // Reads the first packet's custom string and description into rec, joins
    // or opens its request and opens the file. The offset of the file data,
    // or minus the cancel status. Holds m_mutexGlobal.
    int makeReceiverContentInfo(ReceiverContentInfo* rec, const char* buf, int len, int offset, sockaddr_in peer,
                                ZUInteractionType type, bool compatibleWithV1);
    // 0, or the status of a refusal (2, 3, 4).
    int openFile(ReceiverContentInfo* rec, CIDItem* request, ZUInteractionType type);
    CIDItem* addReceiverCID(ReceiverContentInfo* rec, sockaddr_in peer, ZUInteractionType type);
    CIDItem* findReceiverCID(uint32_t id, const sockaddr_in& peer);
    ReceiverContentInfo* findContent(const std::string& origName, const APPInfo& app, const sockaddr_in& peer);
    // Removes rec's request entry when it ended its request (or was
    // cancelled), then rec itself. Holds m_mutexGlobal.
    void removeReceiverContentInfo(ReceiverContentInfo* rec, bool cancel);
    void removeRequestEntry(uint32_t id, const sockaddr_in& peer);
    // Sends one acknowledgement of len bytes on the connection's entry.
    void sendAck(SocketInfo* entry, const char* ack, int len);
    // Closes and deletes a record's partial file, open or parked.
    static void discardFile(ReceiverContentInfo* rec);
    // Opens a parked content's file again, for appending where its last
    // packet ended; false (the file deleted) when it cannot. Holds m_mutexGlobal.
    static bool reopenFile(ReceiverContentInfo* rec);

    NetworkReceiver* r;
};

// Result of makeReceiverContentInfo for a refusal with status s.
static int refusal(int status) { return -status; }

CIDItem* ReceiverContentReception::findReceiverCID(uint32_t id, const sockaddr_in& peer) {
    if (r->m_plstCIDItem == nullptr) return nullptr;
    for (int i = 0; i < r->m_plstCIDItem->size(); ++i) {
        CIDItem* item = static_cast<CIDItem*>(r->m_plstCIDItem->item(i));
        // Ids come from each sender's own clock: two peers may use one.
        if (item != nullptr && item->requestID == id && item->senderAddr.sin_addr.s_addr == peer.sin_addr.s_addr) {
            return item;
        }
    }
    return nullptr;
}

CIDItem* ReceiverContentReception::addReceiverCID(ReceiverContentInfo* rec, sockaddr_in peer, ZUInteractionType type) {
    if (rec == nullptr || rec->l_contentPacket == nullptr || r->m_plstCIDItem == nullptr) return nullptr;
    const content_packet_s& d = *rec->l_contentPacket;
    if (findReceiverCID(d.requestID, peer) != nullptr) {
        ZULOGW("Content Info with id:%d already exist!", static_cast<int>(d.requestID));
        return nullptr;
    }
    CIDItem* item = new (std::nothrow) CIDItem(d.requestID);
    if (item == nullptr) return nullptr;
    item->totalSize = d.totalSize;
    item->count = d.count;
    item->index = d.index;
    APPInfo slot;
    slot.localAppID = rec->m_appInfo.remoteAppID != 0 ? rec->m_appInfo.remoteAppID : r->getHandleOldLocalID(type);
    item->directory = r->getContentDirectory(type, &slot);
    item->senderAddr = peer;
    r->m_plstCIDItem->attach(item);
    return item;
}

void ReceiverContentReception::removeRequestEntry(uint32_t id, const sockaddr_in& peer) {
    CIDItem* item = findReceiverCID(id, peer);
    if (item == nullptr) return;
    r->m_plstCIDItem->detach(item);
    ZULOGD("[ZUCOMMON] ReceiverContent Id %u deleted\n", id);
    delete item;
}

ReceiverContentInfo* ReceiverContentReception::findContent(const std::string& origName, const APPInfo& app,
                                                           const sockaddr_in& peer) {
    Aggregate* list = r->m_plstReceiverContentInfo;
    if (list == nullptr) return nullptr;
    for (int i = 0; i < list->size(); ++i) {
        ReceiverContentInfo* rec = static_cast<ReceiverContentInfo*>(list->item(i));
        if (rec == nullptr || rec->origName != origName) continue;
        if (!rec->isFrom(peer)) continue;
        if (!rec->hasAppIds(app)) {
            ZULOGW("Warning: pReceiverContentInfo->m_appInfo[local:remote]=%d:%d, appInfo[local:remote]=%d:%d",
                   rec->m_appInfo.localAppID, rec->m_appInfo.remoteAppID, app.localAppID, app.remoteAppID);
            continue;
        }
        return rec;
    }
    ZULOGW("Cannot find contentInfo,origName=%s, m_plstReceiverContentInfo->size()=%d", origName.c_str(),
           list->size());
    return nullptr;
}

void ReceiverContentReception::removeReceiverContentInfo(ReceiverContentInfo* rec, bool cancel) {
    const content_packet_s* d = rec->l_contentPacket;
    if (d != nullptr && (cancel || d->count == d->index)) removeRequestEntry(d->requestID, rec->senderAddr);
    if (r->m_plstReceiverContentInfo != nullptr) r->m_plstReceiverContentInfo->detach(rec);
    ZULOGD("ReceiverContentInfo %s removed: orig_name=%s", rec->name.c_str(), rec->origName.c_str());
    delete rec;
}

void ReceiverContentReception::discardFile(ReceiverContentInfo* rec) {
    if (rec != nullptr) rec->discardPartialFile();
}

bool ReceiverContentReception::reopenFile(ReceiverContentInfo* rec) {
    rec->fParked = false;
    rec->ptrFile = fopen(rec->pathName.c_str(), "ab");
    if (rec->ptrFile == nullptr) {
        ZULOGE("Cannot open %s again: %s, content cancelled", rec->pathName.c_str(), strerror(errno));
        deleteFile(rec->pathName);
        return false;
    }
    setvbuf(rec->ptrFile, nullptr, _IONBF, 0);  // as when it was first opened
    return true;
}

int ReceiverContentReception::openFile(ReceiverContentInfo* rec, CIDItem* request, ZUInteractionType type) {
    const std::string& dir = request->directory;
    const std::string local = rec->name;
    const unsigned long long size = rec->l_contentPacket->size;
    ZULOGD("Creating file:%s in path:%s, interactionType:%d, remoteAppID:%d", local.c_str(), dir.c_str(), type,
           rec->m_appInfo.remoteAppID);
    const unsigned long long available = getReceiveDirectorySpace(dir);
    ZULOGD("ullAvailableDisk=%lld, pReceiverContentInfo->l_contentPacket->size=%lld",
           static_cast<long long>(available), static_cast<long long>(size));
    int status = kStatusOk;
    if (dir.empty()) {
        // Without a receive directory the name would land wherever the
        // process happens to run.
        ZULOGE("No receive directory for type %d, app %d: content %s refused", type, rec->m_appInfo.remoteAppID,
               local.c_str());
        status = kStatusRefused;
    } else if (size >= available) {
        ZULOGE("[ZUCOMMON] Network Receiver disk full\n");
        status = kStatusDiskFull;
    } else if (!inDirectoryItself(dir, local) && createDirectory(dir + local) == 0) {
        ZULOGE("[ZUCOMMON] Network Receiver cannot create directory\n");
        status = kStatusNoDirectory;
    } else if (!r->getRenamedReceiveOption(type)) {
        // Renaming off: a file of that name is replaced. The directory and
        // the space are checked above, once.
        rec->ptrFile = openReceivedFile(dir, local, true, nullptr);
        rec->name = dir + local;
        rec->pathName = rec->name;
    } else {
        std::string chosen;
        rec->ptrFile = openReceivedFile(dir, local, false, &chosen);
        rec->name = chosen;
        rec->pathName = dir + chosen;
    }
    if (status == kStatusOk && rec->ptrFile == nullptr) {
        ZULOGE("[ZUCOMMON] Network Receiver cannot create file\n");
        status = kStatusRefused;
    }
    // Each packet's data goes to the file in one write, right after its
    // acknowledgement, where it overlaps the next packet's trip. A stream
    // buffer would gather eight packets into one larger write, which then
    // outlasts that trip and holds up every eighth packet.
    if (status == kStatusOk) setvbuf(rec->ptrFile, nullptr, _IONBF, 0);
    if (status != kStatusOk) {
        ZULOGD("ullAvailableDisk = %lld\n", static_cast<long long>(available));
        ZULOGD("pathName = %s\n", rec->pathName.c_str());
        ZULOGD("Receiver Directory = %s\n", dir.c_str());
        ZULOGD("pReceiverContentInfo->l_contentPacket->size = %lld\n", static_cast<long long>(size));
    }
    return status;
}

int ReceiverContentReception::makeReceiverContentInfo(ReceiverContentInfo* rec, const char* buf, int len, int offset,
                                                      sockaddr_in peer, ZUInteractionType type,
                                                      bool compatibleWithV1) {
    // Custom-string length, custom string and description must lie inside
    // the message.
    if (len - offset < 4) {
        ZULOGE("Content packet of %d bytes ends inside its custom-string length", len);
        return refusal(kStatusRefused);
    }
    const uint32_t custom = getU32Be(buf + offset);
    const int room = len - offset - 4 - kDescriptionLen;
    if (room < 0 || custom > static_cast<uint32_t>(room)) {
        ZULOGE("Content packet of %d bytes cannot hold a %u-byte custom string and its description", len, custom);
        return refusal(kStatusRefused);
    }
    const char* text = buf + offset + 4;
    rec->customString.assign(text, strnlen(text, custom));
    rec->l_contentPacket = new (std::nothrow) content_packet_s(decodeContentPacket(text + custom));
    if (rec->l_contentPacket == nullptr) {
        ZULOGE("Out of memory!");
        return refusal(kStatusRefused);
    }
    const std::string sent = rec->getId();
    rec->origName = sent;
    rec->name = sent;
    rec->pathName = sent;
    rec->fCancel = 0;

    const content_packet_s& d = *rec->l_contentPacket;
    CIDItem* request = nullptr;
    if (d.index == 1) {
        request = addReceiverCID(rec, peer, type);
        if (request == nullptr) {
            ZULOGE("Add receiverCID fail!");
            return refusal(kStatusRefused);
        }
        rec->fOwnsRequest = true;
    } else {
        request = findReceiverCID(d.requestID, peer);
        if (request == nullptr) {
            ZULOGE("Can not file CID:%d!", static_cast<int>(d.requestID));
            return refusal(kStatusRefused);
        }
    }
    rec->ptrFile = nullptr;
    if (!compatibleWithV1) {
        const size_t marker = rec->name.rfind(kNameMarker);
        if (marker != std::string::npos && marker > 0) {
            rec->name.erase(marker);
            ZULOGD("New name:%s", rec->name.c_str());
        }
    }
    rec->lastPacketOrder = -1;
    int status = kStatusRefused;
    if (isSafeReceivedName(rec->name)) status = openFile(rec, request, type);
    if (status != kStatusOk) {
        if (rec->fOwnsRequest) removeRequestEntry(d.requestID, peer);
        return refusal(status);
    }
    return offset + 4 + static_cast<int>(custom) + kDescriptionLen;
}

void ReceiverContentReception::sendAck(SocketInfo* entry, const char* ack, int len) {
    if (entry == nullptr) return;
    const int fd = entry->clientSocket.load();
    if (fd == -1) return;
    ZULOGD("Send response: packetOrder=%ld, packed_buf_len=%d, packed_buf=%.5s, clientSock=%d",
           static_cast<long>(static_cast<int32_t>(getU32Be(ack + 11))), len, ack, fd);
    if (entry->lock() == 0) {
        ZULOGW("Cannot lock mutex!");
        return;
    }
    ZULOGD("After socket lock:%d", fd);
    const int now = entry->clientSocket.load();
    // A peer that has shut its sending side after its last packet still
    // gets the answer: no check for a closed peer before the send.
    if (now == -1 || sendContentBytes(now, ack, len, NetworkUnicast::ZU_SEND_TIMEOUT_SECONDS) != 1) {
        ZULOGE("Error while sending response!");
    }
    entry->unlock();
    ZULOGD("After socket unlock:%d", fd);
}

int ReceiverContentReception::processPacket(char* buf, int len, sockaddr_in peer, long clientSocket, int nMaxPacket) {
    APPInfo app;
    unsigned short msgLen = 0;
    ZUInteractionType type = 0;
    if (buf == nullptr || NetworkClass::parsezUPacketHeader(buf, len, nullptr, &msgLen, nullptr, &type, &app) == 0) {
        ZULOGE("Content packet shorter than its header");
        return NetworkReceiver::ZU_CONTENT_ERROR;
    }
    ZULOGD("For receiver: nMsgLen=%d, nReturn=%d, nMaxPacket=%d", msgLen, len, nMaxPacket);
    if (static_cast<int>(msgLen) != len - ZU_PACKET_HEADER_LEN) {
        ZULOGE("nMsgSize != nReturn -ZU_PACKET_HEADER_LEN, please check the code");
        return NetworkReceiver::ZU_CONTENT_ERROR;
    }
    // The header carries 16 bits of type; the tables hold 255 types.
    if (!NetworkClass::isValidInteractionType(type)) {
        ZULOGW("Content packet of invalid interaction type:%d refused", type);
        return NetworkReceiver::ZU_CONTENT_ERROR;
    }
    if (len < kFixedLen) {
        ZULOGE("Content packet of %d bytes ends inside its order or name length", len);
        return NetworkReceiver::ZU_CONTENT_ERROR;
    }
    SocketInfo* entry = r->pSocketManager != nullptr ? r->pSocketManager->getRecvSocket(clientSocket) : nullptr;
    if (app.localAppID == 0) {
        ZULOGD("For localAppID=0, before converting: interactionType=%d", app.interactionType);
        if (entry == nullptr) {
            ZULOGE("Cannot find socket info of %d", static_cast<int>(clientSocket));
            app.remoteAppID = r->getHandleOldLocalID(type);
        } else {
            app = entry->getAppInfo();
            if (app.remoteAppID == 0) {
                ZULOGW("appInfo.remoteAppID == 0");
                app.remoteAppID = r->getHandleOldLocalID(type);
            }
            if (type != ZU_INTERACTION_FILETRANSFER) {
                ZULOGD("type != ZU_INTERACTION_FILETRANSFER, type=%d", type);
                app.interactionType = type;
            }
        }
        ZULOGD("For localAppID=0, after converting: interactionType=%d, remoteAppID=%d", app.interactionType,
               app.remoteAppID);
    }

    int32_t order = static_cast<int32_t>(getU32Be(buf + ZU_PACKET_HEADER_LEN));
    const int n = static_cast<uint8_t>(buf[15]);
    const bool nameFits = n <= len - kFixedLen;
    const std::string name(buf + kFixedLen, nameFits ? static_cast<size_t>(n) : static_cast<size_t>(len - kFixedLen));
    ZULOGD("Processing content packet: %s", name.c_str());
    const int ackLen = n + 20;
    std::vector<char> ack(static_cast<size_t>(ackLen), 0);
    NetworkClass::makezUPacketHeader(ack.data(), ZU_TAG_CONTENT_ACK, static_cast<unsigned short>(ackLen), 3,
                                     app.localAppID == 0 ? ZU_INTERACTION_FILETRANSFER : type, &app);

    int status = kStatusRefused;
    int dataOffset = kFixedLen + n;
    ReceiverContentInfo* rec = nullptr;
    if (!nameFits) {
        ZULOGE("Content packet of %d bytes cannot hold its %d-byte name", len, n);
    } else if (order == 0 || order == ZU_FINALPACKET) {
        rec = new (std::nothrow) ReceiverContentInfo(name);
        if (rec == nullptr) {
            ZULOGE("Out of memory!");
            if (entry != nullptr) entry->finishUsing();
            return NetworkReceiver::ZU_CONTENT_ERROR;
        }
        rec->m_appInfo = app;
        const bool compatibleWithV1 = app.localAppID == 0 || app.remoteAppID == 0;
        ZULOGD("compatibleWithV1=%d", compatibleWithV1 ? 1 : 0);
        ZULOGD("before lock m_mutexGlobal");
        OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
        ZULOGD("after lock m_mutexGlobal");
        const int made = makeReceiverContentInfo(rec, buf, len, dataOffset, peer, type, compatibleWithV1);
        if (made > 0) {
            rec->interactionType = type;
            rec->senderAddr = peer;
            rec->nMaxPacket = nMaxPacket;
            rec->fBusy = 1;
            r->m_plstReceiverContentInfo->attach(rec);
        }
        OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
        ZULOGD("after unlock m_mutexGlobal");
        if (made <= 0) {
            ZULOGW("read_length=%d", len);
            delete rec;
            rec = nullptr;
            status = -made;
        } else {
            ZULOGD("content=%s(%d) listed", name.c_str(), static_cast<int>(rec->l_contentPacket->requestID));
            dataOffset = made;
            if (order == ZU_FINALPACKET) order = ZU_LASTPACKET;  // a content in one packet is its own last
            status = kStatusOk;
        }
    } else {
        ZULOGD("before lock m_mutexGlobal");
        OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
        ZULOGD("after lock m_mutexGlobal");
        rec = findContent(name, app, peer);
        // A content is worked on by one reader at a time: a sender that goes
        // on over a second connection waits here until the first reader is
        // done with the packet before.
        for (int waited = 0; rec != nullptr && rec->fBusy != 0; ++waited) {
            OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
            if (waited == kBusyWaitMs) {
                ZULOGE("Content %s stays in use by another connection: packet refused", name.c_str());
                rec = nullptr;
                OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
                break;
            }
            usleep(1000);
            OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
            rec = findContent(name, app, peer);
        }
        if (rec != nullptr) rec->fBusy = 1;
        if (rec == nullptr) {
            ZULOGE("[ZUCOMMON] cannot get pReceiverContentInfo:%s", name.c_str());
        } else {
            ZULOGD("pReceiverContentInfo=%s(%d)", rec->name.c_str(), static_cast<int>(rec->l_contentPacket->requestID));
            if ((rec->l_contentPacket->type & kFileBit) == 0)
                ZULOGE("Not ZU_FILETYPE, pReceiverContentInfo->l_contentPacket->type=%x", rec->l_contentPacket->type);
            if (rec->fCancel != 0) {
                ZULOGD("Receiver cancelling content...");
                order = ZU_CANCELPACKET;
            } else if (rec->fParked && order != ZU_CANCELPACKET && !reopenFile(rec)) {
                // Refused: the content is cancelled with status 3.
            } else if (rec->ptrFile == nullptr) {
                if (order != ZU_CANCELPACKET)
                    ZULOGE("Unknown situation. pReceiverContentInfo->ptrFile=%p, packetOrder=%d, "
                           "pReceiverContentInfo->l_contentPacket->type=%d",
                           static_cast<void*>(rec->ptrFile), order, rec->l_contentPacket->type);
            } else if (order != ZU_CANCELPACKET) {
                status = kStatusOk;
                rec->senderAddr = peer;  // the connection a cancel on its end reaches
            }
        }
        ZULOGD("before unlock m_mutexGlobal");
        OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
        ZULOGD("after unlock m_mutexGlobal");
    }

    int32_t ackOrder = 0;
    int32_t ackValue = 0;
    bool failedInSequence = false;
    int deferredWrite = 0;  // data bytes written after the acknowledgement
    if (status == kStatusOk) {
        const content_packet_s& d = *rec->l_contentPacket;
        if (order == ZU_PAUSEPACKET) {
            ackOrder = ZU_PAUSEPACKET;
        } else if (order == rec->lastPacketOrder + 1 || order == ZU_LASTPACKET) {
            rec->lastPacketOrder = order;
            ackOrder = order;
            if (order == 0) ackValue = rec->nMaxPacket;
            const int dataLen = len - dataOffset;
            const bool writes = (d.type & kFileBit) != 0 && rec->ptrFile != nullptr && order != 0 && dataLen > 0;
            // A data packet is acknowledged before its bytes go to disk, so
            // that the write overlaps the next packet's trip (the content
            // stays this reader's until it is done); a write that fails then
            // cancels the content at its next packet. The last packet is
            // written and closed before it is acknowledged.
            if (writes && order != ZU_LASTPACKET) {
                deferredWrite = dataLen;
            } else if (writes &&
                fwrite(buf + dataOffset, 1, static_cast<size_t>(dataLen), rec->ptrFile) != static_cast<size_t>(dataLen)) {
                // A short write (disk full, I/O error) would leave a file with
                // a hole in it: the content is cancelled instead.
                ZULOGE("Cannot write %d bytes to %s, content cancelled", dataLen, rec->pathName.c_str());
                status = kStatusRefused;
            }
            if (status == kStatusOk && order == ZU_LASTPACKET && (d.type & kFileBit) == 0 &&
                d.size > static_cast<uint64_t>(dataLen)) {
                // In-memory data is rebuilt from this packet: it must hold it all.
                ZULOGE("In-memory content %s of %llu bytes in a packet of %d data bytes refused", name.c_str(),
                       static_cast<unsigned long long>(d.size), dataLen);
                status = kStatusRefused;
            }
            if (status == kStatusOk && order == ZU_LASTPACKET && rec->ptrFile != nullptr) {
                if (closeFile(rec->ptrFile) != 0) {
                    ZULOGE("Cannot close %s, content cancelled", rec->pathName.c_str());
                    status = kStatusRefused;
                }
                rec->ptrFile = nullptr;
                if (status != kStatusOk) deleteFile(rec->pathName);
            }
            if (status != kStatusOk) {
                failedInSequence = true;
                order = ZU_CANCELPACKET;
            }
        } else {
            ZULOGW("[ZUCOMMON] Packet error expected = %d, received = %d\n", rec->lastPacketOrder + 1, order);
            if (order <= rec->lastPacketOrder) {
                ackOrder = order;
            } else {
                ZULOGE("Unexpected code! pReceiverContentInfo->lastPacketOrder+1 < packetOrder!");
            }
            order = ZU_PAUSEPACKET;  // acknowledged, nothing written, nothing reported
        }
    }
    if (status != kStatusOk || failedInSequence) {
        ZULOGD("Exceptional cases: nFileOpenError=%d", status);
        // A cancel, by the sender or by this receiver, is acknowledged with
        // status 0; a failure while the content was in sequence keeps its own.
        if (order == ZU_CANCELPACKET && !failedInSequence) status = kStatusOk;
        ackOrder = ZU_CANCELPACKET;
        ackValue = status;
        discardFile(rec);
        order = ZU_CANCELPACKET;
    }
    putI32Be(ack.data() + 11, ackOrder);
    putI32Be(ack.data() + 15, ackValue);
    // What the notification needs is taken before the answer, as it was
    // when the packet was answered.
    const bool notify = rec != nullptr && order != ZU_PAUSEPACKET;
    std::string pathName;
    std::string customString;
    content_packet_s description{};
    if (notify) {
        pathName = rec->pathName;
        customString = rec->customString;
        description = *rec->l_contentPacket;
    }
    sendAck(entry, ack.data(), ackLen);
    if (deferredWrite > 0 &&
        fwrite(buf + dataOffset, 1, static_cast<size_t>(deferredWrite), rec->ptrFile) != static_cast<size_t>(deferredWrite)) {
        // No file with a hole: it goes now, and the next packet finds the
        // content without a file and is answered with a cancel (status 3).
        ZULOGE("Cannot write %d bytes to %s, content cancelled", deferredWrite, rec->pathName.c_str());
        discardFile(rec);
    }

    if (notify) {
        if (pathName.empty()) {
            ZULOGW("pReceiverContentInfo->pathName == ");
        } else {
            r->callCallBack(order, dataOffset, buf, peer, type, status, false, pathName, &description, customString,
                            nMaxPacket, &app);
            if (order == ZU_CANCELPACKET || order == ZU_LASTPACKET) {
                ZULOGD("removing receiver content info:%s", rec->name.c_str());
                OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
                removeReceiverContentInfo(rec, order == ZU_CANCELPACKET);
                OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
                rec = nullptr;
            }
        }
    }
    if (rec != nullptr) {
        OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
        rec->fBusy = 0;
        OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
    }
    if (entry != nullptr) entry->finishUsing();
    if (order == ZU_CANCELPACKET) return NetworkReceiver::ZU_CONTENT_CANCELLED;
    if (order == ZU_LASTPACKET) return NetworkReceiver::ZU_CONTENT_FINISHED;
    return len;
}

int ReceiverContentReception::removeCanceledContent(sockaddr_in peer, long clientSocket) {
    int cancelled = 0;
    while (true) {
        if (OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal) != 0) {
            ZULOGW("Cannot lock mutex!");
            return -1;
        }
        ReceiverContentInfo* rec = nullptr;
        Aggregate* list = r->m_plstReceiverContentInfo;
        for (int i = 0; list != nullptr && i < list->size() && rec == nullptr; ++i) {
            ReceiverContentInfo* candidate = static_cast<ReceiverContentInfo*>(list->item(i));
            // A record in use is another reader's, which ends or keeps it.
            if (candidate != nullptr && candidate->fBusy == 0 && candidate->isOnConnection(peer)) rec = candidate;
        }
        // Taken off the list at once, so the loop ends whatever the cancel does.
        if (rec != nullptr) list->detach(rec);
        OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
        if (rec == nullptr) return cancelled;
        ZULOGD("find pReceiverInfo %s(%d), ip=%s", rec->origName.c_str(),
               static_cast<int>(rec->l_contentPacket->requestID), VESK::Common::Inet_ntoa(peer.sin_addr).c_str());
        discardFile(rec);
        // The peer hears of it while its connection can still carry it.
        const int n = static_cast<int>(rec->origName.size() & 0xFF);
        std::vector<char> ack(static_cast<size_t>(n + 20), 0);
        NetworkClass::makezUPacketHeader(ack.data(), ZU_TAG_CONTENT_ACK, static_cast<unsigned short>(n + 20), 3,
                                         rec->m_appInfo.localAppID == 0 ? ZU_INTERACTION_FILETRANSFER
                                                                        : rec->interactionType,
                                         &rec->m_appInfo);
        putI32Be(ack.data() + 11, ZU_CANCELPACKET);
        SocketInfo* entry = r->pSocketManager != nullptr ? r->pSocketManager->getRecvSocket(clientSocket) : nullptr;
        ZULOGD("sending cancel content packet to %s:%d, socket=%d", VESK::Common::Inet_ntoa(peer.sin_addr).c_str(),
               ntohs(peer.sin_port), static_cast<int>(clientSocket));
        sendAck(entry, ack.data(), n + 20);
        if (entry != nullptr) entry->finishUsing();
        r->callCallBack(ZU_CANCELPACKET, kFixedLen + n, nullptr, peer, rec->interactionType, kStatusOk, false,
                        rec->pathName, rec->l_contentPacket, rec->customString, rec->nMaxPacket, &rec->m_appInfo);
        OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
        removeReceiverContentInfo(rec, true);  // already off the list: its request entry and the record go
        OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
        ++cancelled;
    }
}

int ReceiverContentReception::parkContents(sockaddr_in peer) {
    int parked = 0;
    OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
    Aggregate* list = r->m_plstReceiverContentInfo;
    for (int i = 0; list != nullptr && i < list->size(); ++i) {
        ReceiverContentInfo* rec = static_cast<ReceiverContentInfo*>(list->item(i));
        // A record in use, or already carried on by a newer connection, is
        // another reader's.
        if (rec == nullptr || rec->fBusy != 0 || rec->ptrFile == nullptr || !rec->isOnConnection(peer)) continue;
        if (closeFile(rec->ptrFile) != 0) {
            // What it holds is in doubt: it goes, and the next packet hears of the cancel.
            ZULOGE("Cannot close %s, content cancelled", rec->pathName.c_str());
            rec->ptrFile = nullptr;
            deleteFile(rec->pathName);
            rec->fCancel = 1;
            continue;
        }
        rec->ptrFile = nullptr;
        rec->fParked = true;
        ++parked;
    }
    OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
    return parked;
}

int ReceiverContentReception::cancelReceiveID(unsigned long id) {
    int found = 0;
    OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
    Aggregate* list = r->m_plstReceiverContentInfo;
    for (int i = 0; list != nullptr && i < list->size(); ++i) {
        ReceiverContentInfo* rec = static_cast<ReceiverContentInfo*>(list->item(i));
        if (rec != nullptr && rec->l_contentPacket != nullptr && rec->l_contentPacket->requestID == id) {
            rec->fCancel = 1;
            found = 1;
        }
    }
    OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
    return found;
}

ReceiverContentInfo* ReceiverContentReception::findByPath(const std::string& path, const APPInfo* app) {
    Aggregate* list = r->m_plstReceiverContentInfo;
    for (int i = 0; list != nullptr && i < list->size(); ++i) {
        ReceiverContentInfo* rec = static_cast<ReceiverContentInfo*>(list->item(i));
        if (rec != nullptr && rec->pathName == path && (app == nullptr || rec->hasAppIds(*app))) return rec;
    }
    return nullptr;
}

int ReceiverContentReception::cancelReceivecontent(const std::string& path, const APPInfo* app) {
    OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
    ReceiverContentInfo* rec = findByPath(path, app);
    if (rec != nullptr) rec->fCancel = 1;
    OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
    return rec != nullptr ? 1 : 0;
}

void ReceiverContentReception::listContentInfo() {
    OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
    Aggregate* list = r->m_plstReceiverContentInfo;
    const int count = list != nullptr ? list->size() : 0;
    if (count == 0) ZULOGI("No receiver contents.");
    for (int i = 0; i < count; ++i) {
        ReceiverContentInfo* rec = static_cast<ReceiverContentInfo*>(list->item(i));
        if (rec == nullptr) {
            ZULOGI("%d: NULL", i + 1);
        } else {
            ZULOGI("%d: %s, id=%s", i + 1, rec->name.c_str(), rec->getId().c_str());
        }
    }
    OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
}

void ReceiverContentReception::cancelAll() {
    OSAbstractLayer::osal_lock_mutex(&r->m_mutexGlobal);
    Aggregate* list = r->m_plstReceiverContentInfo;
    for (int i = 0; list != nullptr && i < list->size(); ++i) {
        ReceiverContentInfo* rec = static_cast<ReceiverContentInfo*>(list->item(i));
        if (rec != nullptr) rec->fCancel = 1;
    }
    OSAbstractLayer::osal_unlock_mutex(&r->m_mutexGlobal);
}

void NetworkReceiver::startContentReception() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    if (m_plstReceiverContentInfo == nullptr) m_plstReceiverContentInfo = new Aggregate();
    if (m_plstCIDItem == nullptr) m_plstCIDItem = new Aggregate();
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
}

void NetworkReceiver::stopContentReception() {
    // Contents still arriving are cancelled at their next packet; those whose
    // packets never come go, with their partial files, when the lists are
    // freed after the last reader.
    ReceiverContentReception(this).cancelAll();
}

int NetworkReceiver::processSendContentPacket(char* buf, int len, sockaddr_in peer, long clientSocket,
                                              int /*reserved*/, int nMaxPacket) {
    // A receiver that was never started has no lists: nothing can be taken.
    if (m_plstReceiverContentInfo == nullptr || m_plstCIDItem == nullptr) startContentReception();
    return ReceiverContentReception(this).processPacket(buf, len, peer, clientSocket, nMaxPacket);
}

int NetworkReceiver::removeCanceledContent(char* /*buf*/, sockaddr_in peer, long clientSocket, int /*nMaxPacket*/) {
    return ReceiverContentReception(this).removeCanceledContent(peer, clientSocket);
}

int NetworkReceiver::parkConnectionContents(sockaddr_in peer) { return ReceiverContentReception(this).parkContents(peer); }

int NetworkReceiver::cancelReceiveID(unsigned long id) { return ReceiverContentReception(this).cancelReceiveID(id); }

int NetworkReceiver::cancelReceivecontent(const std::string& path, const APPInfo* app) {
    return ReceiverContentReception(this).cancelReceivecontent(path, app);
}

ReceiverContentInfo* NetworkReceiver::getReceiverContentInfo(const std::string& path, const APPInfo* app) {
    return ReceiverContentReception(this).findByPath(path, app);
}

void NetworkReceiver::listContentInfo() { ReceiverContentReception(this).listContentInfo(); }

}  // namespace Common
}  // namespace zU
