// Request server: accept loop, receive threads, framing, response thread.
#include "server/ActionServer.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/ByteCodec.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/ServerVersion.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/ActionID.h"
#include "server/protocol/AppRequests.h"
#include "server/protocol/RequestFactory.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

namespace {

// Start arguments of one receive thread, allocated by acceptLoop. thread_onReceive copies the
// fields, deletes the pair and from then on owns conn as well.
struct ReceivePair {
    ActionServer* server;
    TransferServer* conn;
    uint32_t serial;
};

// _exit runs no exit handlers and flushes no streams, hence the fflush before it.
[[noreturn]] void fatal(const char* text) {
    ZULOGF("%s", text);
    fflush(nullptr);
    _exit(1);
}

}  // namespace

ActionServer* ActionServer::m_actionServerInstance = nullptr;

ActionServer* ActionServer::getInstance() {
    if (m_actionServerInstance == nullptr) m_actionServerInstance = new ActionServer();
    return m_actionServerInstance;
}

// Returns 0 when there was no instance and 1 otherwise, even when the object is kept. The pointer
// is cleared first, so the next getInstance creates a fresh server; one is needed after a stop,
// because m_bStopRequested stays set and would end a new run at once.
int ActionServer::destroyInstance() {
    if (m_actionServerInstance == nullptr) return 0;
    ActionServer* server = m_actionServerInstance;
    m_actionServerInstance = nullptr;
    if (server->receiveThreadCount() > 0) {
        // A receive thread still uses the object: keeping it is the only safe choice.
        ZULOGE("ActionServer kept: %d receive threads still running", server->receiveThreadCount());
        return 1;
    }
    delete server;
    return 1;
}

ActionServer::ActionServer() { OSAbstractLayer::osal_init_mutex(&m_lock); }

// A run that was begun but not stopped still needs stopServer, even if its accept loop ended by
// itself, because the response thread must be joined. A server that never ran skips this and does
// not wait for a run that will not come. The logger goes last because the earlier steps still
// write lines.
ActionServer::~ActionServer() {
    bool runOpen;
    {
        std::lock_guard<std::mutex> guard(m_stateMutex);
        runOpen = m_bRunBegun && !m_bStopRequested;
    }
    if (runOpen || m_bRunning.load()) stopServer();
    ActionHandler* handler = m_pActionHandler.exchange(nullptr);
    if (handler != nullptr) handler->stop();
    if (m_pListener != nullptr) {
        m_pListener->closeSocket();
        delete m_pListener;
        m_pListener = nullptr;
    }
    ActionHandler::destroyInstance();
    OSAbstractLayer::osal_destroy_mutex(&m_lock);
    ZULOGI("ActionServer destroyed");
    VESK::Common::ZULogger::destroyDefaultLogger();
}

void ActionServer::lock() {
    ZULOGD("before ActionServer::lock");
    if (pthread_mutex_lock(&m_lock) != 0) ZULOGE("ActionServer::lock error");
    ZULOGD("after ActionServer::lock");
}

void ActionServer::unlock() {
    ZULOGD("before ActionServer:unlock");
    if (pthread_mutex_unlock(&m_lock) != 0) ZULOGE("ActionServer::unlock error");
    ZULOGD("after ActionServer::unlock");
}

// Runs on the caller's thread until a stop or a failure to accept. Returns 1 also when a stop came
// before or during start-up, and 0 when another run is open or the listener or handler could not
// be set up. The handler is stored before the response and receive threads are created, because
// both use it.
int ActionServer::runServer() {
    {
        std::lock_guard<std::mutex> guard(m_stateMutex);
        if (m_bRunBegun && !m_bRunOver) {
            ZULOGW("VESK server already running!");
            return 0;
        }
        m_bRunBegun = true;
        m_bRunOver = false;
        if (m_bStopRequested) {
            // Stopped before it began: nothing to open.
            m_bRunOver = true;
            m_stateCond.notify_all();
            return 1;
        }
    }
    int result = 1;
    lock();
    ZULOGI("Starting Action server, version:%ld...", static_cast<long>(kVersionNumber));
    ZULOGD("WSAStartup called.");
    m_pListener = new TransferServer(-1);
    if (m_pListener->start() == 0) {
        ZULOGW("Cannot start transfer server!");
        delete m_pListener;
        m_pListener = nullptr;
        result = 0;
    } else {
        {
            // Local apps may connect from here on, so the port counts as served.
            std::lock_guard<std::mutex> guard(m_stateMutex);
            m_bListening = true;
        }
        ActionHandler* handler = ActionHandler::getInstance();
        m_pActionHandler.store(handler);
        if (handler->createActionHandlerThread() == 0) {
            ZULOGW("Cannot create action handler thread!");
            m_pActionHandler.store(nullptr);
            ActionHandler::destroyInstance();
            m_pListener->closeSocket();
            delete m_pListener;
            m_pListener = nullptr;
            result = 0;
        }
    }
    bool serve = false;
    if (result == 1) {
        // Decided under the mutex that stopServer holds while it sets the stop flag and clears
        // m_bRunning. Either the stop is seen here and nothing is served, or stopServer finds
        // m_bRunning set and wakes the accept loop. When nothing is served, stopServer still
        // releases the listener and the handler.
        std::lock_guard<std::mutex> guard(m_stateMutex);
        serve = !m_bStopRequested;
        if (serve) m_bRunning.store(true);
    }
    if (serve) {
        if (OSAbstractLayer::osal_create_thread(&m_nResponseThread, &ActionServer::thread_getResponse, this) != 0) {
            fatal("Cannot create response thread!");
        }
        ZULOGD("thread_getResponse started");
        ZULOGD("Action Server started.");
        acceptLoop();
    }
    ZULOGD("ActionServer stopped.");
    m_bRunning.store(false);
    // Released before m_bRunOver is announced, so that a stopServer woken by the announcement gets
    // through its own lock call without waiting for this run.
    unlock();
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_bListening = false;
    m_bRunOver = true;
    m_stateCond.notify_all();
    return result;
}

// Ends on a stop, a failed wait or a failed accept. The 200000 microseconds bound each wait to 200
// ms, so a stop is noticed even without a wake-up.
void ActionServer::acceptLoop() {
    while (m_bRunning.load()) {
        const int listenSocket = m_pListener->listenSocket();
        int ready = OSAbstractLayer::osal_socketReadable(listenSocket, 0, 200000);
        if (ready < 0) {
            ZULOGE("select fail! socket=%d, error=%d", listenSocket, errno);
            break;
        }
        // The shutdown in stopServer can also end the wait; checking the flag again keeps accept
        // from being called then.
        if (ready == 0 || !m_bRunning.load()) continue;
        TransferServer* conn = m_pListener->accept();
        if (conn == nullptr) break;
        ReceivePair* pair = new ReceivePair{this, conn, m_connections.add(conn)};
        {
            // Counted before the thread is created: if the thread counted itself, stopServer could
            // find 0 and release the handler while a new thread is about to use it.
            std::lock_guard<std::mutex> guard(m_stateMutex);
            ++m_nReceiveThreads;
        }
        if (OSAbstractLayer::osal_create_thread(&m_nReceiveThread, &ActionServer::thread_onReceive, pair) != 0) {
            fatal("Cannot create receive thread!");
        }
        OSAbstractLayer::osal_destroy_thread(&m_nReceiveThread);
    }
}

unsigned int ActionServer::thread_onReceive(void* arg) {
    pthread_detach(pthread_self());
    ReceivePair* pair = static_cast<ReceivePair*>(arg);
    ActionServer* server = pair->server;
    TransferServer* conn = pair->conn;
    const uint32_t serial = pair->serial;
    delete pair;
    // The order matters: the connection is closed in the table, then deleted, and only then does
    // the count drop, so a count of 0 means that no receive thread still uses a connection or the
    // handler.
    server->handleNewConnection(conn, serial);
    delete conn;
    server->receiveThreadEnded();  // the last touch of the server
    return 1;
}

void ActionServer::receiveThreadEnded() {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    --m_nReceiveThreads;
    m_stateCond.notify_all();
}

int ActionServer::receiveThreadCount() {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return m_nReceiveThreads;
}

// Reads frames, a length and then that many body bytes, until the peer closes, a read fails or the
// server stops. A connection found closed or broken while a frame is read is reported to the
// handler; a stop is not, since the handler is then being shut down too.
void ActionServer::handleNewConnection(TransferServer* conn, uint32_t serial) {
    const int socket = conn->socket();
    while (m_bRunning.load()) {
        int ready = conn->select(200);
        if (ready < 0) {
            ZULOGW("Select failed! error=%d, socket=%ld", errno, static_cast<long>(socket));
            break;
        }
        if (ready == 0 || !conn->readable() || !m_bRunning.load()) continue;
        uint32_t length = 0;
        int rc = conn->getBufferLen(&length, m_bRunning, kFrameReadLimitMs);
        if (rc == TransferServer::READ_STOPPED) break;
        if (rc == TransferServer::READ_CLOSED) {
            makeSocketClosedRequest(socket, serial);
            break;
        }
        if (rc != TransferServer::READ_OK) {
            ZULOGW("getBufferLen fail, error=%d", errno);
            makeSocketClosedRequest(socket, serial);
            break;
        }
        // The length is compared unsigned, so 0xFFFFFFFF counts as too long rather than as
        // negative, though the log line shows it as -1.
        if (length == 0 || length > static_cast<uint32_t>(TransferServer::kMaxBody)) {
            // The connection stays; the next four bytes are read as the next length.
            ZULOGW("Wrong buffer size %d!", static_cast<int>(length));
            continue;
        }
        char* body = static_cast<char*>(malloc(length));
        if (body == nullptr) {
            ZULOGW("get buffer fail!");
            makeSocketClosedRequest(socket, serial);
            break;
        }
        rc = conn->receiveAll(body, static_cast<int>(length), m_bRunning, kFrameReadLimitMs);
        if (rc == TransferServer::READ_STOPPED) {
            free(body);
            break;
        }
        if (rc != TransferServer::READ_OK) {
            ZULOGW("get buffer fail!");
            makeSocketClosedRequest(socket, serial);
            free(body);
            break;
        }
        makeRequest(socket, serial, body, static_cast<int>(length));
        free(body);
    }
    ZULOGI("handleNewConnection finished.");
    m_connections.close(conn, serial);
}

// Returns the request's GetSize, or -1 when no request could be made. The action ID is the first
// four bytes, low byte first: 05 01 00 00 reads as 0x105, or 261. FromBuffer gets the whole body,
// ID included; body remains the caller's.
int ActionServer::makeRequest(int socket, uint32_t serial, const char* body, int length) {
    if (length <= 0 || body == nullptr) {
        ZULOGE("nLen <= 0 || pRecvBuf == NULL");
        return -1;
    }
    VESK::ByteReader reader(body, static_cast<size_t>(length));
    int32_t actionID = 0;
    reader.getI32Le(actionID);  // a body of 1 to 3 bytes reads as id 0: unknown
    ZULOGD("receive actionID=%d, buffLen=%d", actionID, length);
    if (!isRequestActionID(actionID)) {
        ZULOGW("Unknown actionID: %d", actionID);
        return -1;
    }
    ReqResBase* request = createRequest(actionID);
    if (request == nullptr) {
        ZULOGE("Out of memory!");
        return -1;
    }
    request->FromBuffer(body, static_cast<unsigned int>(length));
    // Taken before posting: once postRequest returns 1 the request is no longer owned here and may
    // be gone at any moment. On any other result it is deleted below.
    const int size = static_cast<int>(request->GetSize());
    stRequest record;
    record.nSocketID = socket;
    record.pRequest = request;
    record.nSerial = serial;
    ActionHandler* handler = m_pActionHandler.load();
    if (handler == nullptr || handler->postRequest(record) != 1) delete request;
    return size;
}

// Posted to the handler like an ordinary request. The serial goes along because the system may
// give the same socket number to a newer connection.
void ActionServer::makeSocketClosedRequest(int socket, uint32_t serial) {
    ZULOGD("Socket %d closed", socket);
    stRequest record;
    record.nSocketID = socket;
    record.pRequest = new UnregisterReq(ACT_SOCKET_CLOSED, 0);
    record.nSerial = serial;
    ActionHandler* handler = m_pActionHandler.load();
    if (handler == nullptr || handler->postRequest(record) != 1) delete record.pRequest;
}

unsigned int ActionServer::thread_getResponse(void* server) {
    static_cast<ActionServer*>(server)->handleResponse();
    return 0;
}

// The handler is loaded once and stays valid because stopServer joins this thread before releasing
// it. Responses are sent back to back while there are any; the thread waits only when getResponse
// has none, and each response taken resets the rhythm.
int ActionServer::handleResponse() {
    ActionHandler* handler = m_pActionHandler.load();
    PollRhythm rhythm;
    while (m_bRunning.load()) {
        stResponse res;
        if (handler->getResponse(res) == 1) {
            sendResponse(res.nSocketID, res.nSerial, res.pResponse);
            rhythm.reset();
            continue;
        }
        handler->waitForResponse(rhythm.nextWait());
    }
    ZULOGD("ActionServer::handleResponse() finished.");
    return 1;
}

// Takes ownership of message and deletes it on every path. Returns 1 when sendFrame reports a
// positive result, otherwise 0.
int ActionServer::sendResponse(int socket, uint32_t serial, ReqResBase* message) {
    if (message == nullptr) return 0;
    ZULOGD("sending response, actionID: %d", message->nActionID);
    if (!isResponseActionID(message->nActionID)) {
        ZULOGE("Unknown actionID: %d", message->nActionID);
        delete message;
        return 0;
    }
    const unsigned int size = message->GetSize();
    char* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) {
        ZULOGE("Out of memory!");
        delete message;
        return 0;
    }
    message->GetBuffer(buf);
    delete message;
    int rc = m_connections.sendFrame(socket, serial, buf, static_cast<int>(size));
    free(buf);
    if (rc == ConnectionTable::kStale) {
        ZULOGW("Response for closed connection %d dropped", socket);
        return 0;
    }
    ZULOGD("Response sent return:%d/%d", rc, static_cast<int>(size));
    return rc > 0 ? 1 : 0;
}

// Works in a fixed order: flag and wake-up, end of the run, response thread, receive threads, and
// only then the handler and the listener they use. Returns 0 only when the response thread could
// not be joined; receive threads that outlast their limit do not change the result.
int ActionServer::stopServer() {
    ZULOGD("Stopping VESK server...");
    ActionHandler* handler = m_pActionHandler.load();
    if (handler != nullptr) handler->prepareStop();
    {
        std::unique_lock<std::mutex> guard(m_stateMutex);
        m_bStopRequested = true;
        if (m_bRunning.exchange(false) && m_pListener != nullptr) {
            // Wake the accept loop and the receive threads now instead of at
            // the end of their 200 ms waits; they see the flag and end.
            shutdown(m_pListener->listenSocket(), SHUT_RDWR);
            m_connections.shutdownReading();
        }
        // The run may not have begun yet (a stop right after a start): wait
        // for it to begin and end, so that nothing is torn down under it.
        m_stateCond.wait_for(guard, std::chrono::milliseconds(kReceiveThreadsStopLimitMs),
                             [this] { return m_bRunBegun && m_bRunOver; });
    }
    // The wait above is limited, this one is not: runServer holds the lock from opening the
    // listener to the end of its accept loop, so the pair returns only after that. Nothing needs
    // protecting in between.
    lock();
    unlock();
    int result = 1;
    if (m_nResponseThread != 0) {
        if (OSAbstractLayer::osal_join_thread(&m_nResponseThread) != 0) {
            ZULOGW("Cannot join HandleResponseThread");
            result = 0;
        } else {
            ZULOGD("Handle Response Thread finished");
        }
        m_nResponseThread = 0;
    }
    bool receiveThreadsDone;
    {
        std::unique_lock<std::mutex> guard(m_stateMutex);
        receiveThreadsDone = m_stateCond.wait_for(guard, std::chrono::milliseconds(kReceiveThreadsStopLimitMs),
                                                  [this] { return m_nReceiveThreads == 0; });
    }
    // A receive thread that is still running may yet post a request, so the handler must outlive
    // it.
    if (!receiveThreadsDone) {
        ZULOGE("receive threads still running after %d ms; the action handler is kept",
               kReceiveThreadsStopLimitMs);
    } else {
        handler = m_pActionHandler.exchange(nullptr);
        if (handler != nullptr) handler->stop();
        ActionHandler::destroyInstance();
    }
    if (m_pListener != nullptr) {
        m_pListener->closeSocket();
        delete m_pListener;
        m_pListener = nullptr;
    }
    ZULOGD("TransferServer destroyed");
    return result;
}

// The port is reported from the moment local apps can connect, which is before m_bRunning is set,
// and no longer once a stop is requested.
int ActionServer::getListenPort() {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return m_bListening && !m_bStopRequested ? TransferServer::kPort : -1;
}

// Passes the call to the handler only when the server runs and is awake, so repeated calls have no
// further effect until wakeupServer. Returns 0 in every case.
int ActionServer::sleepServer() {
    if (m_bRunning.load() && !m_bSleeping.load()) {
        m_bSleeping.store(true);
        ActionHandler* handler = m_pActionHandler.load();
        if (handler != nullptr) handler->sleep();
    }
    return 0;
}

// Does nothing unless sleepServer took effect before and the server still runs.
int ActionServer::wakeupServer() {
    if (m_bRunning.load() && m_bSleeping.load()) {
        m_bSleeping.store(false);
        ActionHandler* handler = m_pActionHandler.load();
        if (handler != nullptr) handler->wakeup();
    }
    return 0;
}

}  // namespace Server
}  // namespace VESK
