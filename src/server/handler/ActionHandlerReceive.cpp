// Action handler, what peers send to the local apps: data messages and
// datagrams become ReceiveDataRes events (a TCP data message for the one
// app it addresses, a datagram or large datagram for every app of its type),
// and the events of received files become ReceiveFileRes events for the
// addressed app. Only apps that asked for them get events. Runs on the
// transport's receive threads and on the file-transfer event thread. Also
// the two lookups that every event callback makes: the addressed app's
// connection, and the peer entry whose traffic it notes.
#include <string>

#include "common/ByteCodec.h"
#include "common/ZULogger.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "transport/base/ReceivedDataRecord.h"

namespace VESK {
namespace Server {

namespace {

// The sending app as the header and the sender's address give it; the
// caller fills name, MAC and local-device flag from the peer list.
InteractionApp sendingApp(const std::string& senderIP, int type, int id) {
    InteractionApp sender;
    STRNCPY(sender.szIP, senderIP.c_str(), sizeof sender.szIP);
    sender.nInteractionType = type;
    sender.nAppID = id;
    return sender;
}

// A ReceiveDataRes with its own copy of the payload; false (logged) when
// the copy could not be made: the event then carries no data.
bool makeDataEvent(uint32_t kind, const InteractionApp& sender, const char* payload, int length,
                   ReceiveDataRes*& event) {
    event = new ReceiveDataRes();
    event->nResult = RESULT_SUCCESS;
    event->nKind = static_cast<int32_t>(kind);
    event->interApp = sender;
    if (event->setData(payload, length)) return true;
    ZULOGE("Out of memory");
    return false;
}

}  // namespace

bool ActionHandler::findAppConnection(int type, int id, AppConnection& out) {
    m_pApplicationList->lock();
    const CApplication* app = m_pApplicationList->getAppByID(type, id);
    if (app != nullptr) {
        out.socket = app->getSocketID();
        out.serial = app->getConnectionSerial();
        out.receivesData = app->getReceiveDataCallBack();
        out.receivesFiles = app->getReceiveFileCallBack();
    }
    m_pApplicationList->unlock();
    return app != nullptr;
}

void ActionHandler::touchInterApp(int type, int id, const std::string& ip) {
    lockInterAppList();
    updateInterAppTime(findInterAppIndex(type, id, ip.c_str()));
    unlockInterAppList();
}

void ActionHandler::onReceivedData(uint32_t kind, const char* payload, int length, const std::string& senderIP,
                                   const VESK::Common::APPInfo& header) {
    InteractionApp sender = sendingApp(senderIP, header.interactionType, header.localAppID);
    if (kind == zU::Common::ZU_PACKET_UNICAST) {
        AppConnection app;
        if (!findAppConnection(header.interactionType, header.remoteAppID, app)) {
            ZULOGW("app == NULL!App%d not exist", header.remoteAppID);
            return;
        }
        if (!app.receivesData) return;
        setRemoteAppName(sender);
        ReceiveDataRes* event = nullptr;
        makeDataEvent(kind, sender, payload, length, event);
        sendResponse(app.socket, app.serial, event);
        return;
    }
    // Datagrams: the peer list's lock is taken before the app list's, never inside it.
    setRemoteAppName(sender);
    m_pApplicationList->lock();
    for (int i = m_pApplicationList->getAppCount() - 1; i >= 0; --i) {
        const CApplication* app = m_pApplicationList->getApp(i);
        if (app == nullptr) {
            ZULOGE("App == NULL!");
            continue;
        }
        if (app->getInteractionType() != header.interactionType || !app->getReceiveDataCallBack()) continue;
        ReceiveDataRes* event = nullptr;
        const bool copied = makeDataEvent(kind, sender, payload, length, event);
        sendResponse(app->getSocketID(), app->getConnectionSerial(), event);
        if (!copied) break;
    }
    m_pApplicationList->unlock();
}

void ActionHandler::zuReceiveFileCallBack(file_transfer_event ev, void* user) {
    ZULOGD("zuReceiveFileCallBack");
    ActionHandler* handler = static_cast<ActionHandler*>(user);
    if (handler == nullptr || !handler->isStarted()) return;
    handler->transferOwners().onEvent(false, ev);  // the reception's last event forgets its owner
    if (ev.appInfo == nullptr) return;
    // The sender's view: its local app id is the sending app, its remote
    // app id the app of this device.
    const VESK::Common::APPInfo info = *ev.appInfo;
    AppConnection app;
    if (!handler->findAppConnection(info.interactionType, info.remoteAppID, app)) {
        ZULOGW("app == NULL!");
        return;
    }
    handler->touchInterApp(info.interactionType, info.localAppID, ev.ip);
    if (!app.receivesFiles) return;
    ReceiveFileRes* res = new ReceiveFileRes();
    res->nResult = RESULT_SUCCESS;
    res->setEventHeader(ev.front());
    copyText(res->szFileName, ev.name);
    res->appInfo = info;
    res->interApp = sendingApp(ev.ip, info.interactionType, info.localAppID);
    handler->setRemoteAppName(res->interApp);
    ZULOGD("receive file from %s, %s", ev.ip.c_str(), res->interApp.szIP);
    handler->sendResponse(app.socket, app.serial, res);
}

}  // namespace Server
}  // namespace VESK
