// Records of the TCP content reception.
#include "transport/tcp/ReceiverContentInfo.h"

#include <cstring>

#include "common/ZULogger.h"
#include "transport/base/FileUtils.h"

namespace zU {
namespace Common {

ReceiverContentInfo::ReceiverContentInfo(const std::string& id)
    : VESK::Common::Object(id),
      ptrFile(nullptr),
      fParked(false),
      lastPacketOrder(-1),
      l_contentPacket(nullptr),
      fCancel(0),
      interactionType(0),
      nMaxPacket(0),
      fOwnsRequest(false),
      fBusy(0) {
    memset(&senderAddr, 0, sizeof senderAddr);
}

ReceiverContentInfo::~ReceiverContentInfo() {
    discardPartialFile();
    delete l_contentPacket;
}

void ReceiverContentInfo::discardPartialFile() {
    if (ptrFile == nullptr && !fParked) return;
    if (ptrFile != nullptr) closeFile(ptrFile);
    ptrFile = nullptr;
    fParked = false;
    if (!pathName.empty() && deleteFile(pathName) == 0) ZULOGI("[ZUCOMMON] File %s deleted.", pathName.c_str());
}

void ReceiverContentInfo::toString() { ZULOGD("[ReceiverContentInfo][id:%s]\n", getId().c_str()); }

bool ReceiverContentInfo::isFrom(const sockaddr_in& peer) const {
    return senderAddr.sin_addr.s_addr == peer.sin_addr.s_addr;
}

bool ReceiverContentInfo::isOnConnection(const sockaddr_in& peer) const {
    return isFrom(peer) && senderAddr.sin_port == peer.sin_port;
}

bool ReceiverContentInfo::hasAppIds(const VESK::Common::APPInfo& app) const {
    return m_appInfo.localAppID == app.localAppID && m_appInfo.remoteAppID == app.remoteAppID;
}

namespace {
std::string requestText(uint32_t id) {
    char text[16];
    // The largest id, 4294967295, takes ten digits and a terminator, so 16 bytes are enough. The
    // cast makes the argument match %lu.
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(id));
    return text;
}
}  // namespace

// The base is built before the members, so its text id comes from the parameter and not from
// requestID, which is not set yet.
CIDItem::CIDItem(uint32_t requestId)
    : VESK::Common::Object(requestText(requestId)), totalSize(0), requestID(requestId), count(0), index(0) {
    memset(&senderAddr, 0, sizeof senderAddr);
}

CIDItem::~CIDItem() {}

void CIDItem::toString() { ZULOGD("[CIDItem][id:%s]\n", getId().c_str()); }

}  // namespace Common
}  // namespace zU
