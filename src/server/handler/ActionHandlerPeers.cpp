// Action handler, peer list: the list operations with their socket releases
// and app-change events, the update items and the update thread.
#include <chrono>
#include <thread>

#include "common/ZULogger.h"
#include "server/discovery/DiscoveryText.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

namespace {

// Keeps the list of peer apps in step with the transport and the local apps. When a peer entry
// goes, its sockets are released too, and local apps of the same type that asked for it get an
// event through appChangeNotification. Announcements don't go out on the calling thread:
// refreshRelatedApp and startupSearching queue copies of local apps, and updateLoop takes them off
// the queue and broadcasts them. The peer list and the app list have separate locks, and the peer
// list's is released around each send in checkInterAppList.
zU::Common::ZUInteractionType interactionOf(int type) { return static_cast<zU::Common::ZUInteractionType>(type); }

}  // namespace

// Returns 0 when the list reports no change, and then nothing is announced. Otherwise the local
// apps of the peer's type are queued for a new join, so that the peer can learn of them.
int ActionHandler::addInterApp(const InteractionApp& app, unsigned char version) {
    if (m_interApps.addInterApp(app, version) == 0) return 0;
    refreshRelatedApp(app);
    return 1;
}

// Raises no event: a caller that wants the local apps told calls appChangeCallBack itself, as
// checkInterAppList does.
int ActionHandler::removeInterApp(const InteractionApp& app) {
    if (m_interApps.removeInterApp(app) == 0) return 0;
    if (m_pCommonInterface != nullptr) {
        m_pCommonInterface->removeRemoteAppSockets(interactionOf(app.nInteractionType), app.szIP, app.nAppID);
    }
    return 1;
}

// The entry taken out can differ from the app passed in, so the sockets and the event use the old
// entry that the list hands back.
int ActionHandler::removeInterAppWithSameIP(const InteractionApp& app) {
    InteractionApp old;
    if (m_interApps.removeInterAppWithSameIP(app, &old) == 0) return 0;
    if (m_pCommonInterface != nullptr) {
        m_pCommonInterface->removeRemoteAppSockets(interactionOf(old.nInteractionType), old.szIP, old.nAppID);
    }
    appChangeCallBack(old, APP_CHANGE_REMOVED);
    return 1;
}

// Releases the sockets of each entry as the list drops it, without events; unregisterApp calls
// this when the last local app of the type leaves.
void ActionHandler::removeInterAppWithSameType(int type) {
    ZUCommonInterface* facade = m_pCommonInterface;
    m_interApps.removeInterAppWithSameType(type, [facade](const InteractionApp& old) {
        if (facade != nullptr) facade->removeRemoteAppSockets(interactionOf(old.nInteractionType), old.szIP, old.nAppID);
    });
}

void ActionHandler::appChangeCallBack(const InteractionApp& app, int event) {
    // A transport thread may still report while the handler goes away.
    ActionHandler* handler = peekInstance();
    if (handler == nullptr) return;
    CApplicationList* apps = handler->m_pApplicationList;
    apps->lock();
    for (int i = apps->getAppCount() - 1; i >= 0; --i) {
        const CApplication* local = apps->getApp(i);
        if (local == nullptr) {
            ZULOGE("App == NULL!");
            continue;
        }
        handler->appChangeNotification(app, event, *local);
    }
    apps->unlock();
}

// Returns 0 without an event if the app did not ask for changes or is of another type. The event
// goes to the connection the app registered with.
int ActionHandler::appChangeNotification(const InteractionApp& app, int event, const CApplication& localApp) {
    if (!localApp.getAppChangeCallBack() || localApp.getInteractionType() != app.nInteractionType) return 0;
    InterAppChangeRes* res = new InterAppChangeRes();
    res->nResult = RESULT_SUCCESS;
    res->nEventType = event;
    res->interApp = app;
    // Among the apps of this device only the addressed app itself is local.
    res->interApp.fLocalDevice = app.fLocalDevice == 1 && app.nAppID == localApp.getID() ? 1 : 0;
    ZULOGD("App changed: type=%d, source ip:%s, mac:%s, name=%s", event, app.szIP, app.szMac, app.szName);
    return sendResponse(localApp.getSocketID(), localApp.getConnectionSerial(), res);
}

int ActionHandler::refreshRelatedApp(const InteractionApp& app) {
    m_pApplicationList->lock();
    for (int i = m_pApplicationList->getAppCount() - 1; i >= 0; --i) {
        const CApplication* local = m_pApplicationList->getApp(i);
        if (local == nullptr || local->getInteractionType() != app.nInteractionType) continue;
        // The queue gets its own copy, because the listed app may be unregistered before the
        // update thread reaches the item.
        addUpdateInterAppRequest(UpdateInterAppItem{UPDATE_INTERAPP_JOIN, new CApplication(*local)});
    }
    m_pApplicationList->unlock();
    return 1;
}

void ActionHandler::startupSearching() {
    m_pApplicationList->lock();
    for (int i = 0; i < m_pApplicationList->getAppCount(); ++i) {
        const CApplication* local = m_pApplicationList->getApp(i);
        if (local == nullptr) continue;
        addUpdateInterAppRequest(UpdateInterAppItem{UPDATE_INTERAPP_JOIN, new CApplication(*local)});
    }
    m_pApplicationList->unlock();
}

unsigned int ActionHandler::updateInterApp(void* self) {
    static_cast<ActionHandler*>(self)->updateLoop();
    return 0;
}

// Each popped item owns its app copy, so every path must delete it. The short wait also bounds how
// long an idle thread takes to notice that m_bStarted was cleared.
void ActionHandler::updateLoop() {
    while (m_bStarted.load()) {
        UpdateInterAppItem item;
        if (m_updateInterAppQueue.pop(item) == 0) {
            // Idle: at most 50 ms, less when an item comes.
            m_updateInterAppQueue.waitForItem(50);
            continue;
        }
        lockNetworkDevice();
        const int read = zuGetLocalNetworkDevice(true);
        unlockNetworkDevice();
        if (read == 0) {
            ZULOGE("cannot get local network device!");
            delete item.app;
            continue;
        }
        if (checkAgentAppInList(*item.app)) {
            const char* name = item.app->getName() == nullptr ? "" : item.app->getName();
            const int type = item.app->getInteractionType();
            const VESK::Common::APPInfo info = item.app->getAppInfo();
            // A failed check is only logged; the join still goes out. The check comes first, so
            // peers that cannot be reached are dropped before the broadcast.
            if (item.code == UPDATE_INTERAPP_CHECK && checkInterAppList(*item.app) == 0) {
                ZULOGW("check InterApp List failure!");
            }
            broadcastAliveMessage(VESK_MSG_JOIN, name, type, info);
            pause(100);
        }
        delete item.app;
    }
    m_updateInterAppQueue.drain();
}

// Sends an accept message straight to each known peer of the app's type and drops those whose send
// fails. Returns 0 only if the message could not be built.
int ActionHandler::checkInterAppList(const CApplication& localApp) {
    const char* name = localApp.getName() == nullptr ? "" : localApp.getName();
    std::string text;
    if (makeInteractionAppMessage(VESK_MSG_ACCEPT, name, text) == 0) {
        ZULOGE("makeInteractionAppMessage failure!");
        return 0;
    }
    const int length = discoveryPayloadLength(text);
    lockInterAppList();
    // Going down keeps the lower indexes valid when entry i is removed. With 5 entries and two
    // lost during the send at i = 4, i = 3 is skipped and the loop goes on at i = 2.
    for (int i = m_interApps.size() - 1; i >= 0; --i) {
        // The list may have shrunk while the lock was released for a send.
        if (i >= m_interApps.size()) continue;
        // A copy, since a reference into the list could go stale once the lock is released below.
        const InteractionApp entry = m_interApps.at(i);
        if (entry.nInteractionType != localApp.getInteractionType()) continue;
        VESK::Common::APPInfo info = localApp.getAppInfo();
        info.remoteAppID = static_cast<uint8_t>(entry.nAppID);
        unlockInterAppList();
        const int sent = m_pCommonInterface->sendSearchVESKAppData(text.c_str(), length, entry.szIP,
                                                                   interactionOf(entry.nInteractionType), &info, true);
        if (sent == 0) {
            removeInterApp(entry);
            appChangeCallBack(entry, APP_CHANGE_REMOVED);
        }
        lockInterAppList();
    }
    unlockInterAppList();
    return 1;
}

}  // namespace Server
}  // namespace VESK
