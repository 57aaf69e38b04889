// Action handler, the requests of local apps about themselves and their
// peers: registration (with the transport's per-type callbacks and the
// app's announcement), unregistration (with its leave notice), search,
// refresh, receive options, the interfaces and transfer control.
#include <cstring>

#include "common/ByteCodec.h"
#include "common/ZULogger.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "transport/base/NetworkInfo.h"
#include "transport/facade/LocalNetInfo.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

namespace {

// Handles what a local app asks for over its connection. Apart from registration, each request
// first finds its app by socket number, and a request from a connection without a registered app
// is refused or ignored. Registration and unregistration keep the app list, the transport's ids
// and callbacks and the peer list in step, so the order of their steps matters. Announcements are
// queued for the update thread, and answers go out through sendResponse, which takes over the
// response object.
zU::Common::ZUInteractionType interactionOf(int type) { return static_cast<zU::Common::ZUInteractionType>(type); }

}  // namespace

// Assigns an id, lists the app, connects it to the transport, answers, and only then reports the
// known peers and queues the join. A negative id ends the registration before anything is listed,
// and is passed back to the app in the response.
int ActionHandler::onRegister(const stRequest& req) {
    const RegisterReq* request = static_cast<const RegisterReq*>(req.pRequest);
    RegisterRes* res = new RegisterRes();
    const int id = CApplication::assignID(request->nInteractionType);
    if (id < 0) {
        ZULOGE("App registered FAILED, ID=%d(Cannot assign ID, ", id);
        res->nAppID = id;
        res->nResult = RESULT_FAILURE;
        sendResponse(req.nSocketID, req.nSerial, res);
        return 0;
    }
    CApplication app;
    app.setInteractionType(request->nInteractionType);
    app.setName(request->szName);
    app.setSocketID(req.nSocketID);
    // The serial is kept beside the socket number because socket numbers are reused: events sent
    // later carry both, to name the connection that registered.
    app.setConnectionSerial(req.nSerial);
    app.setID(id);
    app.setDeviceChangeCallBack(request->fDeviceChangeCallBack != 0);
    app.setAppChangeCallBack(request->fAppChangeCallBack != 0);
    ZULOGD("App registered, ID=%d", id);
    m_pApplicationList->add(app);

    const zU::Common::ZUInteractionType type = interactionOf(app.getInteractionType());
    int32_t result = RESULT_SUCCESS;
    if (id == 1) {
        // The first app of its type brings the type's message and
        // data-transfer callbacks, unless they stayed installed for apps
        // still registered.
        const int slot = app.getInteractionType();
        // A type outside the vector counts as not installed. The flag can still be set when id 1
        // is assigned again, since callbacks are removed only when the last app in the whole list
        // leaves.
        const bool installed = slot >= 0 && slot < static_cast<int>(m_callbackTypes.size()) && m_callbackTypes[slot];
        if (!installed) {
            if (m_pCommonInterface->addCallBackPerInteraction(type, &ActionHandler::zuReceiveDataCallBack, this) == 0) {
                result = RESULT_FAILURE;
            } else {
                m_callbackTypes[slot] = true;
            }
            m_pCommonInterface->addDataTransferCallback(type, &ActionHandler::zuSendTCPDataCallBack, this);
        }
    }
    // The transport gets the id as one byte, and unregisterApp masks it the same way, so both
    // calls name the same id.
    m_pCommonInterface->registerHandlerAppID(type, static_cast<unsigned char>(id & 0xff));
    res->nAppID = id;
    res->nResult = result;
    // The answer with the new id is sent before the events below, which are about peers and go to
    // the same connection.
    sendResponse(req.nSocketID, req.nSerial, res);

    ZULOGD("before lockInterAppList...");
    lockInterAppList();
    ZULOGD("after lockInterAppList...");
    // Tells only the new app about peers already known. With three entries of which two are of its
    // type, it gets two added events, provided it asked for app changes; otherwise
    // appChangeNotification sends nothing.
    for (int i = 0; i < m_interApps.size(); ++i) {
        if (m_interApps.at(i).nInteractionType == app.getInteractionType()) {
            appChangeNotification(m_interApps.at(i), APP_CHANGE_ADDED, app);
        }
    }
    unlockInterAppList();
    // The queue takes its own copy, and the update thread broadcasts the join, so registration
    // does not wait for the network.
    addUpdateInterAppRequest(UpdateInterAppItem{UPDATE_INTERAPP_JOIN, new CApplication(app)});
    return 1;
}

// Serves both an app's own request and the notice of a closed connection. A closed connection
// without an app is normal and is not logged. An explicit request unregisters just the one app
// found for the socket.
int ActionHandler::onUnregister(const stRequest& req) {
    CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    const bool closedConnection = req.pRequest->nActionID == ACT_SOCKET_CLOSED;
    if (app == nullptr) {
        if (!closedConnection) ZULOGW("No application found for unregister:req.nSocketID=%d", req.nSocketID);
        return 0;
    }
    if (closedConnection) {
        // A connection may have registered more than one app: every one of
        // them leaves with it, or the others would stay registered for ever,
        // answering joins, and be taken for the app of a later connection
        // that gets the same socket number.
        for (; app != nullptr; app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID)) unregisterApp(app, req);
        return 1;
    }
    return unregisterApp(app, req);
}

// Undoes the registration while the app is still listed, then removes it and sends the leave
// notice. The app pointer must not be used after the removal.
int ActionHandler::unregisterApp(CApplication* app, const stRequest& req) {
    const bool closedConnection = req.pRequest->nActionID == ACT_SOCKET_CLOSED;
    ZULOGD("Unregisterring :req.nSocketID=%d, appID=%d", req.nSocketID, app->getID());
    const int type = app->getInteractionType();
    const int ok = m_pCommonInterface->unRegisterHandlerAppID(interactionOf(type),
                                                              static_cast<unsigned char>(app->getID() & 0xff));
    CApplication::unassignID(type, app->getID());
    m_pApplicationList->lock();
    // The leaving app is still in the list here, so a count of 1 means no other app of any type
    // remains.
    const bool onlyApp = m_pApplicationList->getAppCount() == 1;
    m_pApplicationList->unlock();
    if (onlyApp) {
        m_pCommonInterface->deleteCallBackPerInteraction(interactionOf(type));
        m_pCommonInterface->removeDataTransferCallback(interactionOf(type));
        if (type >= 0 && type < static_cast<int>(m_callbackTypes.size())) m_callbackTypes[type] = false;
    }
    // The id has just been given back. An ownership left behind would let a later app with the
    // same type and id control these transfers through onTransferControl.
    m_transferOwners.removeApp(type, app->getID());
    // Again the count includes the leaving app: at 1, no local app of this type is left to use the
    // peers, and they are forgotten. With two apps of the type the entries stay.
    if (m_pApplicationList->getAppCountByType(type) == 1) removeInterAppWithSameType(type);
    // Out of the list before its byebyes go: an app still listed would
    // answer joins between the copies, and the peers would take it back.
    const CApplication leaving(*app);
    m_pApplicationList->remove(app);
    leaveNotify(leaving);
    ZULOGD("Application unregistered successfully");
    // After a close nobody is left to read an answer. For an explicit request the result reflects
    // only whether the transport released the id.
    if (!closedConnection) {
        sendResponse(req.nSocketID, req.nSerial, new UnregisterRes(ok == 1 ? RESULT_SUCCESS : RESULT_FAILURE));
    }
    return 1;
}

// Answers from the peer list as it stands and sends no search to the network. Counting and filling
// happen under one lock, so the number of records allocated matches the entries copied.
int ActionHandler::onSearchApp(const stRequest& req) {
    SearchAppRes* res = new SearchAppRes();
    const CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        res->nResult = RESULT_FAILURE;
        sendResponse(req.nSocketID, req.nSerial, res);
        return 0;
    }
    const int type = app->getInteractionType();
    ZULOGD("before lockInterAppList...");
    lockInterAppList();
    ZULOGD("after lockInterAppList...");
    int count = 0;
    for (int i = 0; i < m_interApps.size(); ++i) {
        if (m_interApps.at(i).nInteractionType == type) ++count;
    }
    ZULOGD("App count=%d, type=%d", count, type);
    // With a count of 0 the fill loop does not run, so nothing is written to records that were not
    // allocated.
    if (!res->allocateApps(count)) count = 0;
    int filled = 0;
    for (int i = 0; i < m_interApps.size() && filled < count; ++i) {
        const InteractionApp& entry = m_interApps.at(i);
        if (entry.nInteractionType != type) continue;
        InteractionApp& record = res->pInterApp[filled];
        record = entry;
        // Among the apps of this device only the requester itself is local.
        record.fLocalDevice = entry.fLocalDevice == 1 && entry.nAppID == app->getID() ? 1 : 0;
        ZULOGD("App[%d]: ip=%s, mac=%s, name=%s", filled, record.szIP, record.szMac, record.szName);
        ++filled;
    }
    unlockInterAppList();
    res->nResult = RESULT_SUCCESS;
    sendResponse(req.nSocketID, req.nSerial, res);
    return 1;
}

// The success answer means only that the app was found; the work follows on the update thread.
// With fCheckPeers set, known peers are first contacted one by one and dropped if the send fails,
// otherwise there is just the join broadcast.
int ActionHandler::onRefreshApp(const stRequest& req) {
    const RefreshAppReq* request = static_cast<const RefreshAppReq*>(req.pRequest);
    const CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        sendResponse(req.nSocketID, req.nSerial, new RefreshAppRes(RESULT_FAILURE));
        return 0;
    }
    sendResponse(req.nSocketID, req.nSerial, new RefreshAppRes(RESULT_SUCCESS));
    const int code = request->fCheckPeers != 0 ? UPDATE_INTERAPP_CHECK : UPDATE_INTERAPP_JOIN;
    addUpdateInterAppRequest(UpdateInterAppItem{code, new CApplication(*app)});
    return 1;
}

int ActionHandler::onSetReceiveOption(const stRequest& req) {
    const SetReceiveOptionReq* request = static_cast<const SetReceiveOptionReq*>(req.pRequest);
    CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        sendResponse(req.nSocketID, req.nSerial, new SetReceiveOptionRes(RESULT_FAILURE));
        return 0;
    }
    // The receive threads read these two flags under the same lock, so they see both old or both
    // new.
    m_pApplicationList->lock();
    app->setReceiveDataCallBack(request->fReceiveDataCallBack != 0);
    app->setReceiveFileCallBack(request->fReceiveFileCallBack != 0);
    m_pApplicationList->unlock();
    int32_t result = RESULT_SUCCESS;
    // Without a directory only the two flags change; the directory, the file info frequency and
    // the rename option are left alone, and the result is success.
    if (request->szDirectory[0] != '\0') {
        const VESK::Common::APPInfo info = app->getAppInfo();
        const int d = m_pCommonInterface->setReceiveDirectory(request->szDirectory, &info);
        const int f = m_pCommonInterface->setFileInfoFreq(request->nFileInfoFreq, &info);
        m_pCommonInterface->setRenamedReceiveOption(request->fRenamed != 0, &info);
        ZULOGD("Set receive option: %d %d", d, f);
        // Both calls must return non-zero: d = 1 with f = 0 is reported as a failure. The rename
        // option does not affect the result.
        result = d != 0 && f != 0 ? RESULT_SUCCESS : RESULT_FAILURE;
    }
    sendResponse(req.nSocketID, req.nSerial, new SetReceiveOptionRes(result));
    return 1;
}

// Reads the interfaces afresh and copies them into the response. The lock spans both steps because
// the update thread refreshes the same data. The result starts as a failure and turns to success
// only after the copy.
int ActionHandler::onGetLocalNetworkDevice(const stRequest& req) {
    GetLocalNetworkDeviceRes* res = new GetLocalNetworkDeviceRes();
    res->nResult = RESULT_FAILURE;
    if (m_pApplicationList->getAppBySocketID_lock(req.nSocketID) == nullptr) {
        sendResponse(req.nSocketID, req.nSerial, res);
        return 0;
    }
    lockNetworkDevice();
    if (zuGetLocalNetworkDevice(true) == 0) {
        unlockNetworkDevice();
        sendResponse(req.nSocketID, req.nSerial, res);
        return 0;
    }
    VESK::copyText(res->szDeviceName, m_pLocalNetInfo->deviceName);
    VESK::Common::Aggregate* list = m_pLocalNetInfo->networkInfo;
    const int count = list == nullptr ? 0 : list->size();
    if (res->allocateEntries(count)) {
        for (int i = 0; i < count; ++i) {
            const zU::Common::NetworkInfo* info = dynamic_cast<const zU::Common::NetworkInfo*>(list->item(i));
            // An item of another type is skipped but keeps its place, so entry i always
            // corresponds to item i of the list.
            if (info == nullptr) continue;
            VESK::copyText(res->pEntries[i].szIP, info->ip);
            VESK::copyText(res->pEntries[i].szBroadcast, info->broadcastAddr);
            VESK::copyText(res->pEntries[i].szMac, info->macAddress);
        }
        res->nResult = RESULT_SUCCESS;
    }
    unlockNetworkDevice();
    // The response belongs to the response thread once it is queued.
    const int done = res->nResult == RESULT_SUCCESS ? 1 : 0;
    sendResponse(req.nSocketID, req.nSerial, res);
    return done;
}

// Returns 1 even when the request is refused; the app learns the outcome from nResult, next to the
// action and transfer id it sent.
int ActionHandler::onTransferControl(const stRequest& req) {
    const FileTransferCtrlReq* request = static_cast<const FileTransferCtrlReq*>(req.pRequest);
    const unsigned long id = request->nTransferID;
    const int action = request->nActionID;
    // Only a registered app, and only for its own send or a reception
    // addressed to it: any other connection could stop anyone's transfer.
    const CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    // Everything except cancelling a reception is about a send. A pause or resume naming a
    // reception is therefore looked up among the sends, and refused unless the app owns a send
    // with that id.
    const bool send = action != ACT_CANCEL_RECEIVE;
    int done = 0;
    if (app == nullptr || !m_transferOwners.owns(send, id, app->getInteractionType(), app->getID())) {
        ZULOGW("Transfer control refused: action=%d, id=%lu, socket=%d", action, id, req.nSocketID);
    } else if (action == ACT_PAUSE || action == ACT_RESUME) {
        // One call serves both actions: true pauses the send and false resumes it.
        done = m_pCommonInterface->pauseSendByID(id, action == ACT_PAUSE);
    } else {
        done = m_pCommonInterface->cancelTransferByID(id, send);
    }
    FileTransferCtrlRes* res = new FileTransferCtrlRes(action);
    res->nTransferID = request->nTransferID;
    res->nResult = done == 1 ? RESULT_SUCCESS : RESULT_FAILURE;
    sendResponse(req.nSocketID, req.nSerial, res);
    return 1;
}

}  // namespace Server
}  // namespace VESK
