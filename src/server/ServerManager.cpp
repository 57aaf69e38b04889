// Server manager: status, start and stop under one mutex.
#include "server/ServerManager.h"

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/ActionServer.h"
#include "server/ServerVersion.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

// Keeps at most one request server alive in the process and takes it through start, check and
// stop. A start publishes m_server under the mutex, releases the mutex and then blocks in the run
// on the calling thread. A stop keeps the mutex until the run is over, the object destroyed and
// the pointer cleared. Whether an order is accepted depends on m_server; m_ServerStatus only
// reports progress. The check calls the stop itself when a server it holds no longer answers.
ServerManager* ServerManager::getInstance() {
    static ServerManager instance;
    ZULOGD("%p, m_ServerStatus=%d", static_cast<void*>(&instance), instance.m_ServerStatus.load());
    return &instance;
}

ServerManager::ServerManager() { OSAbstractLayer::osal_init_mutex(&m_mutex); }

// The stop takes the mutex, so it has to come before the mutex is destroyed.
ServerManager::~ServerManager() {
    stopVESKServer();
    OSAbstractLayer::osal_destroy_mutex(&m_mutex);
}

void ServerManager::lock() {
    ZULOGD("before ServerManager::lock");
    if (pthread_mutex_lock(&m_mutex) != 0) ZULOGE("ServerManager::lock error");
    ZULOGD("after ServerManager::lock");
}

void ServerManager::unlock() {
    ZULOGD("before ServerManager:unlock");
    if (pthread_mutex_unlock(&m_mutex) != 0) ZULOGE("ServerManager::unlock error");
    ZULOGD("after ServerManager::unlock");
}

int ServerManager::startVESKServer() {
    ZULOGD("Starting VESK server...m_server=%p", static_cast<void*>(&m_server));
    lock();
    if (m_server != nullptr) {
        unlock();
        ZULOGW("Server is already running!");
        return 0;
    }
    ActionServer* server = ActionServer::getInstance();
    m_server = server;
    // Kept so that a failed run can put it back: a first start that fails goes from 0x200 and
    // 0x300 back to 0x100.
    const int oldStatus = m_ServerStatus.load();
    m_ServerStatus.store(SERVERSTATUS_STARTING);
    ZULOGI("m_ServerStatus = SERVERSTATUS_STARTING;");
    // Released before the run, which blocks until the server ends; holding it would shut out the
    // very stop that ends the run.
    unlock();
    m_ServerStatus.store(SERVERSTATUS_STARTED);
    ZULOGI("m_ServerStatus = SERVERSTATUS_STARTED;");
    // The server object lives until its run is over: a stop waits for that.
    if (server->runServer() == 1) {
        ZULOGD("VESK server finished");
        return 1;
    }
    ZULOGW("Fail to start VESK server!");
    m_ServerStatus.store(oldStatus);
    ZULOGI("m_ServerStatus = oldstatus;");
    return 0;
}

int ServerManager::startVESKServerInThread() {
    ZULOGD("Starting VESK server...");
    lock();
    // An early refusal only. startVESKServer tests m_server again under the mutex on the new
    // thread, so a result of 1 means that a thread exists, not that the server runs.
    const bool running = m_server != nullptr;
    unlock();
    if (running) {
        ZULOGW("Server is already running!");
        return 0;
    }
    long thread = 0;
    if (OSAbstractLayer::osal_create_thread(&thread, &ServerManager::Thread_runServer, this) != 0) {
        ZULOGE("Cannot create thread!");
        return 0;
    }
    OSAbstractLayer::osal_destroy_thread(&thread);
    return 1;
}

int ServerManager::stopVESKServer() {
    ZULOGI("stopVESKServer");
    lock();
    if (m_server == nullptr) {
        unlock();
        ZULOGW("Server is not running!");
        m_ServerStatus.store(SERVERSTATUS_STOPPED);
        ZULOGI("m_ServerStatus = SERVERSTATUS_STOPPED;");
        return 0;
    }
    m_ServerStatus.store(SERVERSTATUS_STOPPING);
    ZULOGI("m_ServerStatus = SERVERSTATUS_STOPPING;");
    // The order matters: the run must be over before the instance goes, and the pointer is cleared
    // last. The mutex covers all three steps, so no sleep, wake-up or port query can use a server
    // being destroyed.
    m_server->stopServer();
    ActionServer::destroyInstance();
    m_server = nullptr;
    m_ServerStatus.store(SERVERSTATUS_STOPPED);
    unlock();
    ZULOGI("m_ServerStatus = SERVERSTATUS_STOPPED;");
    return 1;
}

int ServerManager::checkVESKServerStarted() {
    lock();
    const bool haveServer = m_server != nullptr;
    // Without a server here the fixed port 20014 is probed instead, so the answer can still be 1
    // when both ports are open.
    const int port = haveServer ? m_server->getListenPort() : kRequestPort;
    unlock();
    // The mutex is already released because stopVESKServer takes it itself. That stop also clears
    // m_server, which lets a later start pass.
    if (haveServer && port == -1) {
        stopVESKServer();
        return 0;
    }
    const int ports[2] = {port, kTransportTcpPort};
    for (int probe : ports) {
        bool open = false;
        if (OSAbstractLayer::osal_checkLocalPortOpen(probe, &open) != 0 || !open) {
            // With no server there is nothing to stop; otherwise one closed port or failed probe
            // is enough to take the server down.
            if (!haveServer) return 0;
            ZULOGW("Port %d is not listening", probe);
            stopVESKServer();
            return 0;
        }
    }
    return 1;
}

int ServerManager::sleepVESKServer() { return orderServer("sleepVESKServer!", &ActionServer::sleepServer); }

int ServerManager::wakeupVESKServer() { return orderServer("wakeupVESKServer!", &ActionServer::wakeupServer); }

int ServerManager::orderServer(const char* what, int (ActionServer::*order)()) {
    // Under the mutex, so that a stop cannot release the server meanwhile.
    lock();
    if (m_server == nullptr) {
        unlock();
        ZULOGW("Server is not running!");
        return 0;
    }
    ZULOGD("%s", what);
    int rc = (m_server->*order)();
    unlock();
    return rc;
}

unsigned int ServerManager::Thread_runServer(void* manager) {
    // Nobody joins this thread, so it detaches itself to have its resources freed when it ends.
    pthread_detach(pthread_self());
    static_cast<ServerManager*>(manager)->startVESKServer();
    return 0;
}

unsigned int ServerManager::Thread_stopServer(void* manager) {
    pthread_detach(pthread_self());
    if (manager == nullptr) {
        ZULOGE("pThis == NULL! Wrong parameter!");
        return static_cast<unsigned int>(-1);
    }
    static_cast<ServerManager*>(manager)->stopVESKServer();
    return 0;
}

}  // namespace Server
}  // namespace VESK
