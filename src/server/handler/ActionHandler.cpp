// Action handler, first form: queues, app list, the request thread and a
// dispatcher that answers without the transport.
#include "server/handler/ActionHandler.h"

#include <new>
#include <type_traits>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/protocol/Messages.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

ActionHandler* ActionHandler::m_pInstance = nullptr;

ActionHandler* ActionHandler::getInstance() {
    if (m_pInstance == nullptr) m_pInstance = new ActionHandler();
    return m_pInstance;
}

int ActionHandler::destroyInstance() {
    if (m_pInstance == nullptr) return 0;
    delete m_pInstance;
    m_pInstance = nullptr;
    return 1;
}

ActionHandler::ActionHandler()
    : m_pRequestQueue(new RequestQueue()),
      m_pResponseQueue(new ResponseQueue()),
      m_pApplicationList(new CApplicationList()) {}

namespace {

template <typename Record, typename Queue, typename Pop>
void dropQueued(Queue* queue, Pop pop) {
    Record record;
    while ((queue->*pop)(record) == 1) {
        if constexpr (std::is_same<Record, stRequest>::value) {
            delete record.pRequest;
        } else {
            delete record.pResponse;
        }
    }
}

}  // namespace

ActionHandler::~ActionHandler() {
    if (m_bStarted.load()) stop();
    // Records still queued own their messages.
    dropQueued<stRequest>(m_pRequestQueue, &RequestQueue::getRequest);
    dropQueued<stResponse>(m_pResponseQueue, &ResponseQueue::getResponse);
    delete m_pRequestQueue;
    delete m_pResponseQueue;
    delete m_pApplicationList;
    ZULOGI("ActionHandler Destroyed");
}

int ActionHandler::createActionHandlerThread() {
    m_bStarted.store(true);
    if (OSAbstractLayer::osal_create_thread(&m_nHandleRequestThreadID, &ActionHandler::run, this) != 0) {
        m_nHandleRequestThreadID = 0;
        return 0;
    }
    ZULOGD("m_nHandleRequestThreadID=%p", reinterpret_cast<void*>(m_nHandleRequestThreadID));
    return 1;
}

unsigned int ActionHandler::run(void* self) {
    static_cast<ActionHandler*>(self)->loop();
    return 0;
}

int ActionHandler::loop() {
    PollRhythm rhythm;
    while (m_bStarted.load()) {
        stRequest req;
        if (m_pRequestQueue->getRequest(req) == 1) {
            dispatchMessage(req);
            rhythm.reset();
            continue;
        }
        m_pRequestQueue->waitForRequest(rhythm.nextWait());
    }
    ZULOGD("Request loop finished.");
    return 1;
}

int ActionHandler::postRequest(stRequest& req) { return m_pRequestQueue->sendRequest(req); }

int ActionHandler::getResponse(stResponse& res) { return m_pResponseQueue->getResponse(res); }

void ActionHandler::waitForResponse(int milliseconds) { m_pResponseQueue->waitForResponse(milliseconds); }

int ActionHandler::sendResponse(int socket, uint32_t serial, ReqResBase* message) {
    if (message == nullptr) return 0;
    stResponse res;
    res.nSocketID = socket;
    res.pResponse = message;
    res.nSerial = serial;
    if (m_pResponseQueue->sendResponse(res) == 1) return 1;
    delete message;
    return 0;
}

void ActionHandler::dispatchMessage(const stRequest& req) {
    const int32_t action = req.pRequest->nActionID;
    ZULOGD("reqBase->nActionID=%d, action=%d", action, action);
    switch (action) {
        case ACT_SOCKET_CLOSED:
        case ACT_UNREGISTER:
            ZULOGD("case ACT_UNREGISTER");
            onUnregister(req);
            break;
        case ACT_REGISTER:
            ZULOGD("case ACT_REGISTER");
            onRegister(req);
            break;
        case ACT_PAUSE:
            ZULOGD("case ACT_PAUSE");
            onTransferControl(req);
            break;
        case ACT_RESUME:
            ZULOGD("case ACT_RESUME");
            onTransferControl(req);
            break;
        case ACT_CANCEL_RECEIVE:
            ZULOGD("case ACT_CANCEL_RECEIVE");
            onTransferControl(req);
            break;
        case ACT_CANCEL_SEND:
            ZULOGD("case ACT_CANCEL_SEND");
            onTransferControl(req);
            break;
        case ACT_SEND_FILE:
        case ACT_SEND_FILE_UDP:
            ZULOGD("case ACT_SEND_FILE");
            onSendFile(req);
            break;
        case ACT_SET_RECEIVE_OPTION:
            ZULOGD("case ACT_SET_RECEIVE_OPTION");
            onSetReceiveOption(req);
            break;
        case ACT_BROADCAST:
            ZULOGD("case ACT_BROADCAST");
            onDatagramSend(req);
            break;
        case ACT_GET_LOCAL_NETWORK_DEVICE:
            ZULOGD("case ACT_GET_LOCAL_NETWORK_DEVICE");
            onGetLocalNetworkDevice(req);
            break;
        case ACT_SEND_DATA:
            ZULOGD("case ACT_SEND_DATA");
            onSendData(req);
            break;
        case ACT_SEARCH_APP:
            ZULOGD("case ACT_SEARCH_APP");
            onSearchApp(req);
            break;
        case ACT_SEND_UDP_DATA:
            ZULOGD("case ACT_SEND_UDP_DATA");
            onDatagramSend(req);
            break;
        case ACT_REFRESH_APP:
            ZULOGD("case ACT_REFRESH_APP");
            onRefreshApp(req);
            break;
        case ACT_SEND_UDP_HUGE_DATA:
            ZULOGD("case ACT_SEND_UDP_HUGE_DATA");
            onDatagramSend(req);
            break;
        case ACT_ASYN_SEND_TCP_DATA:
            // Never answered: the outcome event needs the transport.
            ZULOGD("case ACT_ASYN_SEND_TCP_DATA");
            break;
        default:
            ZULOGW("Error action:%d", action);
            break;
    }
    delete req.pRequest;
    ZULOGD("finish dispatch: action=%d", action);
}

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
    app.setConnectionSerial(req.nSerial);
    app.setID(id);
    app.setDeviceChangeCallBack(request->fDeviceChangeCallBack != 0);
    app.setAppChangeCallBack(request->fAppChangeCallBack != 0);
    ZULOGD("App registered, ID=%d", id);
    m_pApplicationList->add(app);
    res->nAppID = id;
    res->nResult = RESULT_SUCCESS;
    sendResponse(req.nSocketID, req.nSerial, res);
    return 1;
}

int ActionHandler::onUnregister(const stRequest& req) {
    CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    const bool closedConnection = req.pRequest->nActionID == ACT_SOCKET_CLOSED;
    if (app == nullptr) {
        if (!closedConnection) ZULOGW("No application found for unregister:req.nSocketID=%d", req.nSocketID);
        return 0;
    }
    ZULOGD("Unregisterring :req.nSocketID=%d, appID=%d", req.nSocketID, app->getID());
    CApplication::unassignID(app->getInteractionType(), app->getID());
    m_pApplicationList->remove(app);
    ZULOGD("Application unregistered successfully");
    if (!closedConnection) sendResponse(req.nSocketID, req.nSerial, new UnregisterRes(RESULT_SUCCESS));
    return 1;
}

int ActionHandler::onSearchApp(const stRequest& req) {
    // The peer list stays empty until discovery runs: no records.
    SearchAppRes* res = new SearchAppRes();
    const bool known = m_pApplicationList->getAppBySocketID_lock(req.nSocketID) != nullptr;
    res->nResult = known ? RESULT_SUCCESS : RESULT_FAILURE;
    sendResponse(req.nSocketID, req.nSerial, res);
    return known ? 1 : 0;
}

int ActionHandler::onRefreshApp(const stRequest& req) {
    const bool known = m_pApplicationList->getAppBySocketID_lock(req.nSocketID) != nullptr;
    sendResponse(req.nSocketID, req.nSerial, new RefreshAppRes(known ? RESULT_SUCCESS : RESULT_FAILURE));
    return known ? 1 : 0;
}

int ActionHandler::onSetReceiveOption(const stRequest& req) {
    const SetReceiveOptionReq* request = static_cast<const SetReceiveOptionReq*>(req.pRequest);
    CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        sendResponse(req.nSocketID, req.nSerial, new SetReceiveOptionRes(RESULT_FAILURE));
        return 0;
    }
    m_pApplicationList->lock();
    app->setReceiveDataCallBack(request->fReceiveDataCallBack != 0);
    app->setReceiveFileCallBack(request->fReceiveFileCallBack != 0);
    m_pApplicationList->unlock();
    // A receive directory is the transport's to set: refused until it is there.
    const int32_t result = request->szDirectory[0] == '\0' ? RESULT_SUCCESS : RESULT_FAILURE;
    sendResponse(req.nSocketID, req.nSerial, new SetReceiveOptionRes(result));
    return 1;
}

int ActionHandler::onGetLocalNetworkDevice(const stRequest& req) {
    // The interface record comes from the transport: empty, result 1.
    GetLocalNetworkDeviceRes* res = new GetLocalNetworkDeviceRes();
    res->nResult = RESULT_FAILURE;
    sendResponse(req.nSocketID, req.nSerial, res);
    return 0;
}

int ActionHandler::onTransferControl(const stRequest& req) {
    const FileTransferCtrlReq* request = static_cast<const FileTransferCtrlReq*>(req.pRequest);
    FileTransferCtrlRes* res = new FileTransferCtrlRes(request->nActionID);
    res->nTransferID = request->nTransferID;
    res->nResult = RESULT_FAILURE;  // no transfer is known without the transport
    sendResponse(req.nSocketID, req.nSerial, res);
    return 1;
}

int ActionHandler::onSendFile(const stRequest& req) {
    if (m_pApplicationList->getAppBySocketID_lock(req.nSocketID) == nullptr) {
        ZULOGE("No application found for send file:req.nSocketID=%d", req.nSocketID);
        return 0;
    }
    SendFileRes* res = new SendFileRes(req.pRequest->nActionID);
    res->nTransferID = 0;
    res->nResult = RESULT_FAILURE;
    sendResponse(req.nSocketID, req.nSerial, res);
    return 1;
}

int ActionHandler::onSendData(const stRequest& req) {
    if (m_pApplicationList->getAppBySocketID_lock(req.nSocketID) == nullptr) {
        ZULOGE("No application found for send data:req.nSocketID=%d", req.nSocketID);
        return 0;
    }
    sendResponse(req.nSocketID, req.nSerial, new SendDataRes(RESULT_SEND_FAILED));
    return 1;
}

int ActionHandler::onDatagramSend(const stRequest& req) {
    // Broadcasts and datagrams need the transport: result 1, with or without an app.
    ReqResBase* res = nullptr;
    switch (req.pRequest->nActionID) {
        case ACT_BROADCAST:
            res = new BroadcastRes(RESULT_FAILURE);
            break;
        case ACT_SEND_UDP_DATA:
            res = new SendUDPDataRes(RESULT_FAILURE);
            break;
        default:
            res = new SendUDPHugeDataRes(RESULT_FAILURE);
            break;
    }
    sendResponse(req.nSocketID, req.nSerial, res);
    return 0;
}

int ActionHandler::prepareStop() {
    // No peer is known yet, so there is nothing to report as removed; the
    // response thread still gets its time for what is queued.
    ZULOGD("Waiting for App remove event to be handled");
    return 1;
}

int ActionHandler::stop() {
    if (!m_bStarted.load()) {
        ZULOGW("ActionHandler not started.");
        return 0;
    }
    m_bStarted.store(false);
    m_bSleep.store(false);
    ZULOGD("Waiting for action handler stop...");
    int result = 1;
    ZULOGD("Waiting  m_nHandleRequestThreadID=%p", reinterpret_cast<void*>(m_nHandleRequestThreadID));
    if (m_nHandleRequestThreadID != 0) {
        if (OSAbstractLayer::osal_join_thread(&m_nHandleRequestThreadID) != 0) {
            ZULOGW("Cannot join HandleRequestThread");
            result = 0;
        } else {
            ZULOGD("HandleRequestThread finished.");
        }
        m_nHandleRequestThreadID = 0;
    }
    CApplication::clearID();
    ZULOGD("ActionHandler stopped.");
    return result;
}

int ActionHandler::sleep() {
    m_bSleep.store(true);
    return 1;
}

int ActionHandler::wakeup() {
    m_bSleep.store(false);
    return 1;
}

}  // namespace Server
}  // namespace VESK
