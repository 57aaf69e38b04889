// Action handler: its life (transport up in the constructor, down in the
// destructor before the queues), the request loop and dispatcher, the stop
// in its two steps, and the sleep and wake-up handshake with the check-alive
// thread (ActionHandlerLiveness.cpp).
#include "server/handler/ActionHandler.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <type_traits>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/protocol/Messages.h"
#include "transport/base/NetworkInfo.h"
#include "transport/facade/LocalNetInfo.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

std::atomic<ActionHandler*> ActionHandler::m_pInstance{nullptr};

// The first loop copies and the second fills the whole rest with NULs. With n = 4, "abcdef"
// becomes "abc" and one NUL, "a" becomes "a" and three NULs, and a null src gives four NULs. A
// null dst or n = 0 writes nothing.
char* STRNCPY(char* dst, const char* src, unsigned n) {
    if (dst == nullptr || n == 0) return dst;
    unsigned i = 0;
    for (; src != nullptr && i + 1 < n && src[i] != '\0'; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = '\0';
    return dst;
}

// The pointer is atomic, but the test and the creation are two separate steps, which is why the
// first call has to come before other threads use the handler. The pointer is stored after the
// constructor has returned, so peekInstance gives NULL while the transport is still coming up.
ActionHandler* ActionHandler::getInstance() {
    if (m_pInstance.load() == nullptr) m_pInstance.store(new ActionHandler());
    return m_pInstance.load();
}

int ActionHandler::destroyInstance() {
    // The exchange clears the pointer before the delete, so peekInstance gives NULL while the
    // destructor runs, and of two concurrent calls just one gets the handler to delete.
    ActionHandler* handler = m_pInstance.exchange(nullptr);
    if (handler == nullptr) return 0;
    delete handler;
    return 1;
}

ActionHandler::ActionHandler()
    : m_pRequestQueue(new RequestQueue()),
      m_pResponseQueue(new ResponseQueue()),
      m_pApplicationList(new CApplicationList()) {
    OSAbstractLayer::osal_init_mutex(&m_mutexNetworkDevice);
    // The facade is a process-wide object: one that exists already is taken over here, and the
    // destructor deletes it in either case.
    if (ZUCommonInterface::m_pInstance == nullptr) ZUCommonInterface::m_pInstance = new ZUCommonInterface();
    m_pCommonInterface = ZUCommonInterface::m_pInstance;
    m_pCommonInterface->addReceiveCallBack(&ActionHandler::zuReceiveFileCallBack, this);
    lockNetworkDevice();
    // A failure here does not fail the construction; a later call can still fill the interface
    // record and learn the MAC. A result of 1 does not promise a MAC either, since the interfaces
    // may all lack one.
    if (zuGetLocalNetworkDevice(true) != 0) {
        m_pCommonInterface->setMacInfo(getMacAddress());
        ZULOGI("Local network address initiated.");
    } else {
        ZULOGW("Cannot get local network address!");
    }
    unlockNetworkDevice();
}

namespace {

// Empties a queue at the end of the handler's life. Pop is a pointer to the queue's member
// function that fills a record and returns 1 as long as there was one.
template <typename Record, typename Queue, typename Pop>
void dropQueued(Queue* queue, Pop pop) {
    Record record;
    while ((queue->*pop)(record) == 1) {
        // Each branch names a member of its own record type, so the choice has to be made at
        // compile time; with an ordinary if, both branches would have to compile for both types.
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
    // Send threads still use the transport, so they have to end before it is deleted below. The
    // wait stands outside the test of m_bStarted because stop does not wait for them.
    waitForSendThreads();
    // The transport goes first: its threads run the callbacks into this
    // handler (per datagram and per send too, which stop cannot remove).
    ZULOGD("Stopping zUCommon...");
    delete ZUCommonInterface::m_pInstance;
    ZUCommonInterface::m_pInstance = nullptr;
    m_pCommonInterface = nullptr;
    // Records still queued own their messages.
    dropQueued<stRequest>(m_pRequestQueue, &RequestQueue::getRequest);
    dropQueued<stResponse>(m_pResponseQueue, &ResponseQueue::getResponse);
    delete m_pRequestQueue;
    delete m_pResponseQueue;
    m_updateInterAppQueue.drain();
    delete m_pApplicationList;
    delete m_pLocalNetInfo;
    OSAbstractLayer::osal_destroy_mutex(&m_mutexNetworkDevice);
    ZULOGI("ActionHandler Destroyed");
}

int ActionHandler::createActionHandlerThread() {
    // Set before the first thread starts: the request loop runs only while the flag is true and
    // would end at once if it got ahead of this line.
    m_bStarted.store(true);
    struct Start {
        long* handle;
        VESK::Common::OSALThreadFunc entry;
        const char* line;
    };
    // Each row ties the member that keeps a thread's handle to its entry function and log format,
    // so the loop below starts them in this order.
    const Start starts[] = {
        {&m_nHandleRequestThreadID, &ActionHandler::run, "m_nHandleRequestThreadID=%p"},
        {&m_nCheckAliveThreadID, &ActionHandler::checkAppAlive, "m_nCheckAliveThreadID=%p"},
        {&m_nUpdateInterAppListID, &ActionHandler::updateInterApp, "m_nUpdateInterAppListID=%p"},
    };
    for (const Start& start : starts) {
        // On a failure the flag stays true and the threads already running go on, so stop is still
        // needed to join them. The zeroed handle makes the join skip the thread that never began.
        if (OSAbstractLayer::osal_create_thread(start.handle, start.entry, this) != 0) {
            *start.handle = 0;
            return 0;
        }
        ZULOGD(start.line, reinterpret_cast<void*>(*start.handle));
    }
    return 1;
}

unsigned int ActionHandler::run(void* self) {
    static_cast<ActionHandler*>(self)->loop();
    return 0;
}

int ActionHandler::loop() {
    PollRhythm rhythm;
    // The flag is read before each request, so a stop takes effect after the current one. Requests
    // left in the queue are not dispatched; the destructor deletes them.
    while (m_bStarted.load()) {
        stRequest req;
        // Requests are taken back to back without a wait while the queue has any. Only an empty
        // queue leads to a wait, and each request taken resets the rhythm of the waits.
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
    // A refused response never reaches the response thread, so its message has to be deleted here.
    delete message;
    return 0;
}

// Runs on the request thread, one request at a time. The handlers only borrow the request: it is
// deleted after the switch whatever they return, so one that needs data for longer must copy it.
// pRequest must not be null.
void ActionHandler::dispatchMessage(const stRequest& req) {
    // Copied out because the last log line still needs the action after the request has been
    // deleted.
    const int32_t action = req.pRequest->nActionID;
    ZULOGD("reqBase->nActionID=%d, action=%d", action, action);
    switch (action) {
        // A closed connection takes the same path as an explicit unregister, so an app that
        // vanishes without a word is removed as well. The handler gets the whole request and can
        // tell the two apart by the action id.
        case ACT_SOCKET_CLOSED:
        case ACT_UNREGISTER:
            ZULOGD("case ACT_UNREGISTER");
            onUnregister(req);
            break;
        case ACT_REGISTER:
            ZULOGD("case ACT_REGISTER");
            onRegister(req);
            break;
        // Pause, resume and the two cancels share one handler, which gets the action with the
        // request.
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
            onBroadcast(req);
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
            onSendUDPData(req);
            break;
        case ACT_REFRESH_APP:
            ZULOGD("case ACT_REFRESH_APP");
            onRefreshApp(req);
            break;
        case ACT_SEND_UDP_HUGE_DATA:
            ZULOGD("case ACT_SEND_UDP_HUGE_DATA");
            onSendHugeUDPData(req);
            break;
        case ACT_ASYN_SEND_TCP_DATA:
            // Never answered: its outcome comes later as an event.
            ZULOGD("case ACT_ASYN_SEND_TCP_DATA");
            onAsynSendData(req);
            break;
        // An unknown action is logged and its request deleted below; no response is queued from
        // here.
        default:
            ZULOGW("Error action:%d", action);
            break;
    }
    delete req.pRequest;
    ZULOGD("finish dispatch: action=%d", action);
}

int ActionHandler::prepareStop() {
    ZULOGD("before lockInterAppList...");
    lockInterAppList();
    ZULOGD("after lockInterAppList...");
    // Goes from the newest peer to the oldest and only reports them: the entries themselves stay
    // in the list.
    for (int i = m_interApps.size() - 1; i >= 0; --i) {
        const InteractionApp entry = m_interApps.at(i);
        // Called with the peer list's lock held. The callback takes the app list's lock inside it,
        // which fits the lock order; it must not take the peer list's lock, which is not
        // recursive.
        appChangeCallBack(entry, APP_CHANGE_REMOVED);
        ZULOGD("prepareStop: delete interaction app from list : %s:%s", entry.szIP, entry.szName);
    }
    unlockInterAppList();
    ZULOGD("Waiting for App remove event to be handled");
    // The response thread still sends these events before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ZULOGD("After sleep");
    return 1;
}

namespace {

// Joins *handle when set; a failure is logged and counts against the stop.
int joinThread(long* handle, const char* waiting, const char* failed, const char* finished) {
    ZULOGD(waiting, reinterpret_cast<void*>(*handle));
    // A handle of 0 stands for a thread that was not started or has been joined before, and counts
    // as success.
    if (*handle == 0) return 1;
    int result = 1;
    if (OSAbstractLayer::osal_join_thread(handle) != 0) {
        ZULOGW("%s", failed);
        result = 0;
    } else {
        ZULOGD("%s", finished);
    }
    *handle = 0;
    // The handle has been zeroed even after a failed join, so the same thread is not joined a
    // second time.
    return result;
}

}  // namespace

int ActionHandler::stop() {
    if (!m_bStarted.load()) {
        ZULOGW("ActionHandler not started.");
        return 0;
    }
    {
        // The flag changes under the mutex that pause waits with. Otherwise a thread that had just
        // tested the flag but was not yet waiting would miss the notification and sleep out its
        // whole time.
        std::lock_guard<std::mutex> guard(m_stopMutex);
        m_bStarted.store(false);
    }
    m_stopCond.notify_all();
    m_bSleep.store(false);
    ZULOGD("Waiting for action handler stop...");
    if (m_pCommonInterface != nullptr) {
        m_pCommonInterface->addReceiveCallBack(nullptr, nullptr);
        m_pCommonInterface->deleteAllCallBack();
    }
    // Joined before the byebyes: once this thread has ended, no register or unregister request
    // changes the app list that is walked next.
    int result = joinThread(&m_nHandleRequestThreadID, "Waiting  m_nHandleRequestThreadID=%p",
                            "Cannot join HandleRequestThread", "HandleRequestThread finished.");

    ZULOGD("On stop, sending leave notify");
    m_pApplicationList->lock();
    for (int i = m_pApplicationList->getAppCount() - 1; i >= 0; --i) {
        const CApplication* app = m_pApplicationList->getApp(i);
        if (app == nullptr) {
            ZULOGE("App == NULL!");
            continue;
        }
        // leaveNotify sends five times with pauses that add up to 250 ms, too long to hold the app
        // list's lock. It therefore works on a copy, with the lock released around the call and
        // taken again for the next index.
        const CApplication copy(*app);
        m_pApplicationList->unlock();
        if (leaveNotify(copy) == 0) ZULOGW("leaveNotify failure!");
        m_pApplicationList->lock();
    }
    m_pApplicationList->unlock();
    CApplication::clearID();

    // &= runs each join even after an earlier one has failed, where && would skip it. One failure
    // is enough for the final result: 1 & 0 & 1 gives 0.
    result &= joinThread(&m_nCheckAliveThreadID, "Waiting  m_nCheckAliveThreadID=%p", "Cannot join CheckAliveThread",
                         "CheckAliveThread finished.");
    result &= joinThread(&m_nUpdateInterAppListID, "Waiting  m_nUpdateInterAppListID=%p",
                         "Cannot join UpdateInterAppListThread", "UpdateInterAppListThread finished.");
    ZULOGD("ActionHandler stopped.");
    return result;
}

void ActionHandler::pause(int milliseconds) {
    std::unique_lock<std::mutex> guard(m_stopMutex);
    // The predicate makes the wait return at once when the handler has already stopped, and keeps
    // a spurious wake-up from cutting the pause short.
    m_stopCond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return !m_bStarted.load(); });
}

// ---- Sleep and wake-up.

int ActionHandler::waitForSleepState(bool sleeping) {
    std::unique_lock<std::mutex> guard(m_sleepMutex);
    // A flag that already has the wanted value returns at once, without a new request number and
    // without waiting for a round.
    if (m_bSleep.load() == sleeping) return 1;
    // The flag and the number change under one hold of the mutex, so the acknowledging thread
    // cannot see the new number with the old state.
    m_bSleep.store(sleeping);
    // Only a round that begins after this request acknowledges it.
    const unsigned long request = ++m_sleepRequest;
    // The wait releases the mutex, which lets acknowledgeSleepState in. The test is >= because one
    // round may answer several callers: with requests 4 and 5 open, acknowledging 5 releases both.
    const bool acknowledged = m_sleepCond.wait_for(guard, std::chrono::seconds(5),
                                                   [&] { return m_sleepAcknowledged >= request; });
    if (acknowledged) return 1;
    ZULOGW("Can not make checkalive sleep!");
    // The number is not taken back. If request 7 timed out and the next call takes 8, a late
    // acknowledgement of 7 does not satisfy it.
    m_bSleep.store(!sleeping);
    return 0;
}

int ActionHandler::sleep() { return waitForSleepState(true); }

int ActionHandler::wakeup() { return waitForSleepState(false); }

void ActionHandler::acknowledgeSleepState() {
    std::lock_guard<std::mutex> guard(m_sleepMutex);
    // Equal numbers mean that nothing was asked since the last acknowledgement, so an ordinary
    // round wakes nobody.
    if (m_sleepAcknowledged == m_sleepRequest) return;
    m_sleepAcknowledged = m_sleepRequest;
    m_sleepCond.notify_all();
}

// ---- This device.

int ActionHandler::lockNetworkDevice() {
    const int result = pthread_mutex_lock(&m_mutexNetworkDevice);
    if (result != 0) ZULOGW("Cannot lock NetworkDevice! error=%d", errno);
    return result;
}

int ActionHandler::unlockNetworkDevice() { return pthread_mutex_unlock(&m_mutexNetworkDevice); }

// Compares the exact text, so the same address in other letter case or with other separators does
// not match.
bool ActionHandler::isLocalAddress(const char* mac) const {
    const std::string own = getMacAddress();
    ZULOGD("current mac vs interapp mac: %s:%s", own.c_str(), mac == nullptr ? "" : mac);
    return mac != nullptr && own == mac;
}

std::string ActionHandler::getMacAddress() const {
    // The acquire pairs with the release store in zuGetLocalNetworkDevice: a thread that sees true
    // also sees the complete text. As the text is not written again after that, it can be read
    // without a lock.
    if (!m_bMacKnown.load(std::memory_order_acquire)) return std::string();
    return m_macAddress;
}

int ActionHandler::zuGetLocalNetworkDevice(bool refresh) {
    // A record with at least one interface is reused; a missing or empty one is read anew even
    // without refresh.
    if (!refresh && m_pLocalNetInfo != nullptr && m_pLocalNetInfo->networkInfo != nullptr &&
        m_pLocalNetInfo->networkInfo->size() > 0) {
        return 1;
    }
    // The old record is gone before the new one is read, so pointers into it must not outlive the
    // caller's hold of the lock, and a failed read does not bring the earlier interfaces back.
    delete m_pLocalNetInfo;
    m_pLocalNetInfo = new VESK::Common::LocalNetInfo();
    if (m_pCommonInterface == nullptr || !m_pCommonInterface->getLocalNetworkInfo(m_pLocalNetInfo)) {
        ZULOGW("Cannot get local network info!");
        return 0;
    }
    ZULOGD("getLocalNetworkInfo ok, m_macAddress=%s", getMacAddress().c_str());
    // Once learnt, the MAC stays for the handler's life, even when a later refresh finds other
    // interfaces. Writing it again would race with the readers that take no lock.
    if (m_bMacKnown.load()) return 1;
    VESK::Common::Aggregate* list = m_pLocalNetInfo->networkInfo;
    const int count = list == nullptr ? 0 : list->size();
    ZULOGD("m_macAddress == null, networkInfo->size=%d", count);
    for (int i = 0; i < count; ++i) {
        // Entries of another type give null from the cast and are passed over.
        const zU::Common::NetworkInfo* info = dynamic_cast<const zU::Common::NetworkInfo*>(list->item(i));
        if (info == nullptr) continue;
        if (info->macAddress.empty()) {
            ZULOGD("%s has no mac address", info->ip.c_str());
            continue;
        }
        // The text must be complete before the flag is set, or a reader could see true and read a
        // half-written string.
        m_macAddress = info->macAddress;
        m_bMacKnown.store(true, std::memory_order_release);
        break;
    }
    ZULOGD("after setting, m_macAddress == %s", getMacAddress().c_str());
    // The result speaks for the record, not the MAC. When no interface had one, a later call has
    // to pass refresh to look again, since a filled record otherwise returns early.
    return 1;
}

bool ActionHandler::checkAgentAppInList(const CApplication& app) {
    m_pApplicationList->lock();
    // The pointer is only compared with null under the lock and not kept, because the app could be
    // removed once the lock is released. The answer holds for the moment of the look-up.
    const bool found = m_pApplicationList->getAppByID(app.getInteractionType(), app.getID()) != nullptr;
    m_pApplicationList->unlock();
    if (!found) ZULOGE("Can not find AgentApp[id: %d, type: %d]", app.getID(), app.getInteractionType());
    return found;
}

}  // namespace Server
}  // namespace VESK
