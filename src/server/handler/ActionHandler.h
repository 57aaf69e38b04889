// The action handler: owns the request and response queues and the list of
// registered local apps, and dispatches each request on its request thread.
//
// This is the handler's first form, the one the request server needs: it
// answers what it can answer without the transport (registration and
// unregistration with their app ids, the app's receive flags, searches of an
// empty peer list) and refuses what needs the transport with the failure
// result the message defines (1; 1450 for a data send; transfer id 0 for a
// file send). Discovery, the peer list and the transport come with the full
// handler.
#pragma once

#include <atomic>

#include "server/ServerQueues.h"
#include "server/ServerRecords.h"
#include "server/app/ApplicationList.h"

namespace VESK {
namespace Server {

class ActionHandler {
public:
    // The singleton, created on the first call (on the request server's
    // starting thread, before any other thread of the handler exists).
    static ActionHandler* getInstance();
    // Deletes the singleton: 1; 0 when there is none.
    static int destroyInstance();

    virtual ~ActionHandler();
    ActionHandler(const ActionHandler&) = delete;
    ActionHandler& operator=(const ActionHandler&) = delete;

    // Starts the request thread: 1 started, 0 failed.
    int createActionHandlerThread();

    // Pushes a request (receive threads). 1 stored.
    int postRequest(stRequest& req);
    // Pops the next response without blocking (response thread): 1 taken, 0 none.
    int getResponse(stResponse& res);
    // Waits up to milliseconds for a queued response (response thread).
    void waitForResponse(int milliseconds);
    // Queues a response or event (request thread and later the handler's
    // other threads and callbacks).
    int sendResponse(int socket, uint32_t serial, ReqResBase* message);

    // Stopping: prepareStop, then (after the response thread ended) stop.
    int prepareStop();
    int stop();
    // 1 done or already in that state.
    int sleep();
    int wakeup();

    bool isStarted() const { return m_bStarted.load(); }

private:
    ActionHandler();

    static unsigned int run(void* self);
    int loop();
    void dispatchMessage(const stRequest& req);

    int onRegister(const stRequest& req);
    int onUnregister(const stRequest& req);
    int onSearchApp(const stRequest& req);
    int onRefreshApp(const stRequest& req);
    int onSetReceiveOption(const stRequest& req);
    int onGetLocalNetworkDevice(const stRequest& req);
    int onTransferControl(const stRequest& req);
    int onSendFile(const stRequest& req);
    int onSendData(const stRequest& req);
    int onDatagramSend(const stRequest& req);

    static ActionHandler* m_pInstance;

    RequestQueue* m_pRequestQueue;
    ResponseQueue* m_pResponseQueue;
    CApplicationList* m_pApplicationList;
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bSleep{false};
    long m_nHandleRequestThreadID = 0;
};

}  // namespace Server
}  // namespace VESK
