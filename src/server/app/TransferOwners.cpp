// The owners of file transfers (see TransferOwners.h).
#include "server/app/TransferOwners.h"

#include "transport/facade/FileTransferEvent.h"

namespace VESK {
namespace Server {

namespace {

using namespace zU::Common;

// The last event of a transfer: cancelled, failed, or its last content done.
bool endsTransfer(const file_transfer_event& ev) {
    const uint32_t kind = ev.nEventType & ~(ZU_FT_RECEIVE | ZU_FT_SEND);
    if ((kind & (ZU_FT_END | ZU_FT_ERROR)) != 0) return true;
    // fileIndex counts from 1; a count of 0 tells nothing about the end.
    return kind == ZU_FT_DONE && ev.fileCount != 0 && ev.fileIndex >= ev.fileCount;
}

}  // namespace

void TransferOwners::add(bool send, unsigned long id, int type, int appID) {
    if (id == 0) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    (send ? m_sends : m_receptions)[id] = Owner{type, appID};
}

bool TransferOwners::owns(bool send, unsigned long id, int type, int appID) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    const std::map<unsigned long, Owner>& owners = send ? m_sends : m_receptions;
    const auto found = owners.find(id);
    return found != owners.end() && found->second.type == type && found->second.appID == appID;
}

void TransferOwners::removeApp(int type, int appID) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (std::map<unsigned long, Owner>* owners : {&m_sends, &m_receptions}) {
        for (auto it = owners->begin(); it != owners->end();) {
            it = it->second.type == type && it->second.appID == appID ? owners->erase(it) : std::next(it);
        }
    }
}

void TransferOwners::onEvent(bool send, const file_transfer_event& ev) {
    if (endsTransfer(ev)) {
        std::lock_guard<std::mutex> guard(m_mutex);
        (send ? m_sends : m_receptions).erase(ev.id);
        return;
    }
    if (send || ev.appInfo == nullptr) return;
    // The reception's APPInfo is the sender's view: its remote id is the app here.
    add(false, ev.id, ev.appInfo->interactionType, ev.appInfo->remoteAppID);
}

int TransferOwners::size() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(m_sends.size() + m_receptions.size());
}

}  // namespace Server
}  // namespace VESK
