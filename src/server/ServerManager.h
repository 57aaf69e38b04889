// The process-wide object that starts, stops, puts to sleep, wakes and checks
// the one action server, and keeps the server status. Starts and stops may
// come from any host thread; every test and change of m_server happens under
// the manager's mutex, so two starts cannot both pass and two stops at once
// (host and in-thread) never reach a cleared server. A start's thread does not
// take the mutex after its run returns, so a stop (which holds it for the
// whole shutdown) and the ending start never wait on each other.
#pragma once

#include <pthread.h>

#include <atomic>

namespace VESK {
namespace Server {

class ActionServer;

enum ServerStatus : int {
    SERVERSTATUS_STOPPED = 0x100,
    SERVERSTATUS_STARTING = 0x200,
    SERVERSTATUS_STARTED = 0x300,
    SERVERSTATUS_STOPPING = 0x600,
};

class ServerManager {
public:
    static ServerManager* getInstance();

    // Blocks while the server runs: 1 it ran and stopped, 0 it did not start.
    int startVESKServer();
    // Runs startVESKServer on a new thread: 1 created, 0 refused or failed.
    int startVESKServerInThread();
    // 1 stopped, 0 no server was running.
    int stopVESKServer();
    // 1 when the request port and the transport's TCP port accept local connections.
    int checkVESKServerStarted();
    int sleepVESKServer();
    int wakeupVESKServer();
    int status() const { return m_ServerStatus.load(); }

    static unsigned int Thread_runServer(void* manager);
    static unsigned int Thread_stopServer(void* manager);

    void lock();
    void unlock();

    ~ServerManager();
    ServerManager(const ServerManager&) = delete;
    ServerManager& operator=(const ServerManager&) = delete;

private:
    ServerManager();
    // Sleep or wake-up of a running server: its result, 0 without a server.
    int orderServer(const char* what, int (ActionServer::*order)());

    ActionServer* m_server = nullptr;  // guarded by m_mutex
    std::atomic<int> m_ServerStatus{SERVERSTATUS_STOPPED};
    pthread_mutex_t m_mutex;
};

}  // namespace Server
}  // namespace VESK
