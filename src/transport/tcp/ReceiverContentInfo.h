// The TCP receiver's records of contents being received: one
// ReceiverContentInfo per content (its file, its place in the packet
// sequence, the peer it comes from) and one CIDItem per multi-content
// request (its receive directory, fixed when its first content arrives).
//
// Both are listed by NetworkReceiver under its m_mutexGlobal. A content's
// record is only touched by the reader of the connection that delivers its
// packets, apart from the cancel flag, which other threads set under that
// lock, so the reader may write the file and send acknowledgements without
// holding it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/APPInfo.h"
#include "common/Object.h"
#include "transport/base/ContentPacket.h"

namespace zU {
namespace Common {

class ReceiverContentInfo : public VESK::Common::Object {
public:
    // id: the content name as sent. Strings "", no file, lastPacketOrder -1,
    // no description, m_appInfo {0, 0, 3, 0}.
    explicit ReceiverContentInfo(const std::string& id);
    // Frees the description. A file still open (or parked) here belongs to a
    // reception that never ended (the receiver stopped): it is closed and its
    // partial file deleted, so no half-received file stays behind.
    ~ReceiverContentInfo() override;
    ReceiverContentInfo(const ReceiverContentInfo&) = delete;
    ReceiverContentInfo& operator=(const ReceiverContentInfo&) = delete;
    // D "[ReceiverContentInfo][id:%s]\n".
    void toString() override;

    // Whether peer has the address that delivers this content's packets (a
    // sender that retries on a new connection keeps its content).
    bool isFrom(const sockaddr_in& peer) const;
    // Whether peer is the address and port of the connection that delivered
    // the content's latest packet.
    bool isOnConnection(const sockaddr_in& peer) const;
    // Whether app's local and remote ids equal this record's.
    bool hasAppIds(const VESK::Common::APPInfo& app) const;
    // Closes the file, open or parked, and deletes the partial file; nothing
    // when there is none (never opened, or closed after its last packet).
    void discardPartialFile();

    std::string origName;      // the name exactly as sent; key of later packets
    std::string name;          // local name (a whole path with renaming off)
    std::string pathName;      // full path of the file written
    std::string customString;  // the sender's custom string, "" when none
    FILE* ptrFile;             // open file; NULL before opening, after closing and while parked
    // The connection that carried the content ended plainly: its file is
    // closed, so that a content waiting for its sender holds no descriptor,
    // and opened again for appending at the content's next packet.
    bool fParked;
    int lastPacketOrder;       // last order accepted in sequence; -1 before the first
    content_packet_s* l_contentPacket;  // description in host order; owned
    uint8_t fCancel;           // 1: cancel at the next packet; NetworkReceiver::m_mutexGlobal
    int interactionType;       // type of the first packet's header
    sockaddr_in senderAddr;    // peer address and port of the connection of the latest packet
    int nMaxPacket;            // largest message offered to the sender
    VESK::Common::APPInfo m_appInfo;  // APPInfo of the first packet (after old-peer substitution)
    bool fOwnsRequest;         // this content made its request entry
    // 1 while a reader works on the content (from finding it to the end of
    // its packet, the write after the answer included); other readers wait,
    // and no idle cancel takes it meanwhile. NetworkReceiver::m_mutexGlobal.
    uint8_t fBusy;
};

class CIDItem : public VESK::Common::Object {
public:
    // The id is the request id as "%lu" text.
    explicit CIDItem(uint32_t requestId);
    ~CIDItem() override;
    // D "[CIDItem][id:%s]\n".
    void toString() override;

    uint64_t totalSize;      // bytes of every content of the request
    uint32_t requestID;      // shared by every content of one send request
    uint32_t count;          // contents in the request
    uint32_t index;          // index of the content that opened the entry
    std::string directory;   // receive directory, fixed when the entry is made
    sockaddr_in senderAddr;  // peer address of the first content
};

}  // namespace Common
}  // namespace zU
