// The request server: owns the listening socket on 127.0.0.1:20014, runs the
// accept loop on the thread that calls runServer, gives each connection a
// detached receive thread that cuts its byte stream into frames and posts one
// request per frame to the action handler, and runs the response thread,
// the only writer of frames to the connections.
//
// Frame (both directions): u32 little-endian body length N, then N body
// bytes starting with the i32 little-endian action id. Requests of 1 to
// 65852 bytes are read; other lengths are logged and skipped.
//
// Stop: stopServer clears the running flag; every loop polls it at least
// every 200 ms. It waits for the accept loop, the response thread and (with a
// bound) every receive thread before the action handler and the listener go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "server/ConnectionTable.h"
#include "server/ServerRecords.h"
#include "server/SocketServer.h"

namespace VESK {
namespace Server {

class ActionHandler;

class ActionServer {
public:
    // The instance, created on first use. The server manager only, which
    // serialises its calls.
    static ActionServer* getInstance();
    // Destroys the instance: 1; 0 when there is none.
    static int destroyInstance();

    ~ActionServer();
    ActionServer(const ActionServer&) = delete;
    ActionServer& operator=(const ActionServer&) = delete;

    // Listens, starts the action handler and the response thread and runs the
    // accept loop until stopped: 1 after a normal end (also when a stop came
    // before the run began), 0 when the start failed. Failing to open the
    // request port ends the process with status 1.
    int runServer();
    // Ends the run (any thread but the run's); 1, or 0 when the response
    // thread could not be joined.
    int stopServer();

    // 20014 from the moment the run listens until a stop, -1 otherwise.
    int getListenPort();
    int sleepServer();
    int wakeupServer();

    void lock();
    void unlock();

    // Limit of one frame's read once its first byte arrived.
    static constexpr int kFrameReadLimitMs = 10000;
    // Bound of the stop's wait for the receive threads.
    static constexpr int kReceiveThreadsStopLimitMs = 10000;

    // Number of receive threads still running (tests).
    int receiveThreadCount();

private:
    ActionServer();

    static unsigned int thread_getResponse(void* server);
    static unsigned int thread_onReceive(void* pair);

    void acceptLoop();
    void handleNewConnection(TransferServer* conn, uint32_t serial);
    int makeRequest(int socket, uint32_t serial, const char* body, int length);
    void makeSocketClosedRequest(int socket, uint32_t serial);
    int handleResponse();
    int sendResponse(int socket, uint32_t serial, ReqResBase* message);
    void receiveThreadEnded();

    static ActionServer* m_actionServerInstance;

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bSleeping{false};
    long m_nReceiveThread = 0;
    long m_nResponseThread = 0;
    std::atomic<ActionHandler*> m_pActionHandler{nullptr};  // set and cleared by the run and the stop
    TransferServer* m_pListener = nullptr;
    pthread_mutex_t m_lock;  // held by runServer for its whole run

    // Run and stop meet here: a stop that comes before the run has begun
    // makes the run end at once, and the stop waits for the run to be over.
    std::mutex m_stateMutex;
    std::condition_variable m_stateCond;
    bool m_bStopRequested = false;  // guarded by m_stateMutex
    bool m_bRunBegun = false;       // guarded by m_stateMutex
    bool m_bRunOver = false;        // guarded by m_stateMutex
    bool m_bListening = false;      // the run has its listener; guarded by m_stateMutex
    int m_nReceiveThreads = 0;      // guarded by m_stateMutex

    ConnectionTable m_connections;
};

}  // namespace Server
}  // namespace VESK
