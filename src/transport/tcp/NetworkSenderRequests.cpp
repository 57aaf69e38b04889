// The TCP content sender's requests: the send calls, request ids, the slot
// limit, priorities, cancel and pause orders, and the walk over a request's
// contents (files, directory trees with their empty-folder markers, and
// in-memory data, carried as a temporary file when it is too large for one
// packet).
//
// Temporary file of in-memory data (type 0x3000), read back by the receiver:
//
//   offset size field
//        0    1 L, the in-memory content's name length % 256
//        1    L the name, no terminator
//      1+L size the data
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "common/ZULogger.h"
#include "transport/base/ContentRequestID.h"
#include "transport/base/FileUtils.h"
#include "transport/tcp/NetworkSender.h"
#include "transport/base/TickClock.h"

using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::Content;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

// An empty string gives false before back() is reached, since back() on an empty string is
// undefined.
bool endsInSeparator(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// Takes what follows the last separator of either kind: "a/b\c.txt" gives "c.txt", a path without
// a separator comes back whole, and one that ends in a separator gives an empty name.
std::string baseName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Empties the list before deleting it; a null list is accepted and does nothing.
void deleteContents(Aggregate* contents) {
    if (contents == nullptr) return;
    contents->clearAllObject();
    delete contents;
}

// The empty-folder markers being sent, by path, with the number of requests
// sending each: two requests of one tree (to two peers, say) share the one
// file, which the first makes and the last deletes, and no walk takes a
// marker in use for a file of its tree.
std::mutex g_markerLock;
std::map<std::string, int> g_markerUsers;

bool takeMarker(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_markerLock);
    auto it = g_markerUsers.find(path);
    if (it == g_markerUsers.end()) {
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        fclose(f);
        it = g_markerUsers.emplace(path, 0).first;
    }
    ++it->second;
    return true;
}

void dropMarker(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_markerLock);
    auto it = g_markerUsers.find(path);
    if (it == g_markerUsers.end() || --it->second > 0) return;
    g_markerUsers.erase(it);
    deleteFile(path);
}

bool isMarkerInUse(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_markerLock);
    return g_markerUsers.count(path) != 0;
}

}  // namespace

// One request on a pool worker. A listed request that the pool deletes
// without running it (stopped first, or refused) leaves the list all the same.
class NetworkSender::RequestTask : public VESK::Common::Task {
public:
    // Takes ownership of target but not of request. The request belongs to the sender's list once
    // listed, and to startRequest until then.
    RequestTask(NetworkSender* sender, NetworkInfo* target, SenderThreadInfo* request)
        : m_sender(sender), m_target(target), m_request(request) {}
    ~RequestTask() override {
        // After a run, m_request already points to freed memory, because runRequest ends by
        // removing the request. The m_ran test therefore has to come before any use of the
        // pointer.
        if (m_listed && !m_ran) m_sender->removeSenderThread(m_request);
        delete m_target;
    }
    void run() override {
        // Set before the work starts, so that the destructor leaves the list alone however
        // runRequest returns.
        m_ran = true;
        m_request->thread = static_cast<long>(pthread_self());
        m_sender->runRequest(m_target, m_request);
    }
    // The request is on the sender's list from now on.
    void listed() { m_listed = true; }

private:
    NetworkSender* m_sender;
    NetworkInfo* m_target;  // owned
    // Not owned, and dangling once run() has returned.
    SenderThreadInfo* m_request;
    bool m_listed = false;
    bool m_ran = false;
};

// The list stays null until Start, which is why the walks over it test for null and startRequest
// refuses until then. The pool takes its idle time in milliseconds: 10 seconds become 10000.
NetworkSender::NetworkSender()
    : m_plstSenderThreadInfo(nullptr),
      m_nCurrentTopPriority(1),
      m_requests(ZU_MAX_REQUEST_THREADS, ZU_IDLE_THREAD_SECONDS * 1000),
      m_fRunning(false) {}

// The pool has to be stopped before the list goes, because each ending request calls
// removeSenderThread, which searches that list. The pointer is cleared under the lock, so a late
// getRequestCount finds null and answers 0.
NetworkSender::~NetworkSender() {
    if (m_fRunning) Stop();
    m_fStop = 1;
    m_requests.stop();  // idle workers end now; running requests end at their next wait
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    Aggregate* list = m_plstSenderThreadInfo;
    m_plstSenderThreadInfo = nullptr;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    delete list;
}

int NetworkSender::Start(int port, SocketManager* socketManager) {
    if (m_fRunning) {
        ZULOGW("NetworkSender already started!");
        return 0;
    }
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    // The list outlives a Stop, so a later Start finds it and reuses it, along with requests that
    // have not ended yet.
    if (m_plstSenderThreadInfo == nullptr) m_plstSenderThreadInfo = new Aggregate();
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    m_nPort = port;
    pSocketManager = socketManager;
    // Cleared before the pool starts: a worker that still saw the stop flag would give up while
    // waiting for a slot.
    m_fStop = 0;
    m_fRunning = true;
    m_requests.start();
    createThreadPool(5);
    return 1;
}

// Works in two stages. The cancel orders go out first, while m_fStop is still 0, so that requests
// can act on them in the ordinary way; only after the bounded wait does m_fStop cut short the
// waits of those that remain.
void NetworkSender::Stop() {
    if (!m_fRunning) return;
    destroyThreadPool();
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    int n = 0;
    for (int i = 0; m_plstSenderThreadInfo != nullptr && i < m_plstSenderThreadInfo->size(); ++i) {
        SenderThreadInfo* request = static_cast<SenderThreadInfo*>(m_plstSenderThreadInfo->item(i));
        if (request != nullptr) request->nCommand = SenderThreadInfo::ZU_COMMAND_CANCEL;
        ++n;
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    // Polls rather than joins, and leaves as soon as the list is empty. With n = 3 the passes run
    // from 0 to 3, at most four sleeps or 400 ms; with no requests it does not sleep at all.
    for (int i = 0; i <= n && getRequestCount() > 0; ++i) {
        usleep(100 * 1000);
        if (i == n && getRequestCount() > 0) ZULOGW("[ZUCOMMON] Network Manager cancel Send failed\n");
    }
    // Requests still running end at their next wait; the destructor waits
    // for them before the list goes. Idle threads end now.
    m_fStop = 1;
    m_requests.shutdown();
    m_fRunning = false;
}

int NetworkSender::getRequestCount() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    const int n = m_plstSenderThreadInfo != nullptr ? m_plstSenderThreadInfo->size() : 0;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    return n;
}

// Sleeps in slices of 100 ms, so a stop is noticed within about one slice: pause(5) makes up to 50
// of them. With 0 seconds it only reports whether the sender is stopped.
bool NetworkSender::pause(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (m_fStop.load() != 0) return false;
        usleep(100 * 1000);
    }
    return m_fStop.load() == 0;
}

unsigned long NetworkSender::sendcontent(Content* content, NetworkInfo* pNetInfo, ZUInteractionType type,
                                         int priority) {
    if (content == nullptr || pNetInfo == nullptr) return 0;
    if (content->getCount() == 0) {
        ZULOGE("[zUCommon] NetworkSender::file does not exist\n");
        return 0;
    }
    Content* copy = CopyNewContent(content);
    // A failed copy leaves contents null as well, so the single test below covers both failures;
    // deleting a null copy does nothing.
    Aggregate* contents = copy != nullptr ? new (std::nothrow) Aggregate() : nullptr;
    if (contents == nullptr) {
        ZULOGE("Out of memory!");
        delete copy;
        return 0;
    }
    // From here the list holds the copy, and startRequest takes over the list, freeing it on its
    // failure paths.
    contents->attach(copy);
    return startRequest(contents, pNetInfo, type, priority);
}

unsigned long NetworkSender::sendcontents(Aggregate* contents, NetworkInfo* pNetInfo, ZUInteractionType type,
                                          int priority) {
    if (contents == nullptr || pNetInfo == nullptr || contents->size() == 0) return 0;
    Aggregate* copies = new (std::nothrow) Aggregate();
    if (copies == nullptr) {
        ZULOGE("Out of memory!");
        return 0;
    }
    for (int i = 0; i < contents->size(); ++i) {
        Content* c = static_cast<Content*>(contents->item(i));
        if (c == nullptr) continue;
        Content* copy = CopyNewContent(c);
        if (copy == nullptr) {
            ZULOGE("Out of memory!");
            // One failed copy abandons the whole call; a request is not started with part of what
            // the caller asked for.
            deleteContents(copies);
            return 0;
        }
        // Contents without files are dropped here, so startRequest can rely on a list with at
        // least one non-null item.
        if (copy->getCount() == 0) {
            delete copy;
            continue;
        }
        copies->attach(copy);
    }
    if (copies->size() == 0) {
        delete copies;
        return 0;
    }
    return startRequest(copies, pNetInfo, type, priority);
}

// Runs in the caller's thread: copies the target, makes sure of a connection, builds the request,
// then lists it under the lock and hands it to the pool. It owns contents from the start, so every
// early return has to free them, and what else must be freed depends on how far the call has come.
unsigned long NetworkSender::startRequest(Aggregate* contents, NetworkInfo* pNetInfo, ZUInteractionType type,
                                          int priority) {
    // The target's copy: its APPInfo, or {0, 0, 3, 0} of this type.
    APPInfo app;
    // Only used when the caller's target has no APPInfo; otherwise the target keeps its own
    // interaction type, whatever type says.
    app.interactionType = type;
    NetworkInfo* target = new (std::nothrow) NetworkInfo(pNetInfo->getId(), pNetInfo->ip,
                                                         pNetInfo->appInfo != nullptr ? pNetInfo->appInfo : &app);
    if (target == nullptr) {
        ZULOGE("Out of memory!");
        deleteContents(contents);
        return 0;
    }
    target->networkType = pNetInfo->networkType;
    // The connection is set up without any lock held, so a slow peer holds
    // up only this call.
    bool opened = false;
    SocketInfo* entry = obtainConnection(target, &opened);
    if (entry == nullptr) {
        ZULOGW("[zUCommon] NetworkSender::socket connect error\n");
        delete target;
        deleteContents(contents);
        return 0;
    }
    // obtainConnection counted this call in as a user. The call only needed to know that a
    // connection exists, so the count is given back at once and entry is not touched again.
    entry->finishUsing();
    if (opened) {
        char check[5] = {0, 0, 0, 0, 0};
        NetworkInfo copy(*target);
        // Sent only on a connection this call has just opened. A failure is logged and the request
        // still goes ahead; its own packets will meet the error if the connection is bad.
        if (senddata(check, sizeof check, &copy, copy.appInfo->interactionType, ZU_CONNECTION_CHECK_DATA, true, -1) !=
            1) {
            ZULOGE("Cannot send data to %s, appInfo=[%d,%d,%d]", target->ip.c_str(), target->appInfo->localAppID,
                   target->appInfo->remoteAppID, target->appInfo->interactionType);
        }
        ZULOGD("Sending content, Connected to %s", target->ip.c_str());
    }
    // Item 0 exists and is not null, because both send calls refuse an empty list and attach only
    // real copies.
    Content* first = static_cast<Content*>(contents->item(0));
    SenderThreadInfo* request = new (std::nothrow) SenderThreadInfo(first->getName() + target->ip);
    // Stays null when either allocation failed. The task has not taken the target in that case, so
    // the branch below deletes it directly.
    RequestTask* task = request != nullptr ? new (std::nothrow) RequestTask(this, target, request) : nullptr;
    if (task == nullptr) {
        ZULOGE("Out of memory!");
        delete request;
        delete target;
        deleteContents(contents);
        return 0;
    }
    request->strContentName = first->getName();
    request->fReady = 1;
    request->pContents = contents;
    // The top priority is at least 1: a request below it would pause after
    // its first packet for ever, so 0 and below count as the lowest, 1.
    request->nPriority = priority < 1 ? 1 : priority;
    request->strIP = target->ip;
    request->appInfo = *target->appInfo;
    // Taken from the call's argument, so it can differ from the interaction type inside
    // request->appInfo, which comes from the target.
    request->interactionType = type;
    request->nCommand = SenderThreadInfo::ZU_COMMAND_SEND;
    // Not counted against the slot limit until runRequest sets it.
    request->fStarted = 0;

    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    // Tested only now, under the lock, because connecting may have taken long enough for a Stop to
    // happen meanwhile.
    if (m_plstSenderThreadInfo == nullptr || m_fStop.load() != 0) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
        ZULOGW("NetworkSender is not running, request refused");
        delete task;  // the target goes with it
        // The task was never marked as listed, so its destructor leaves the request alone and it
        // has to be freed here.
        delete request;
        deleteContents(contents);
        return 0;
    }
    uint32_t candidate = newContentRequestID();
    uint32_t lastID = 0;
    for (int i = 0; i < m_plstSenderThreadInfo->size(); ++i) {
        SenderThreadInfo* old = static_cast<SenderThreadInfo*>(m_plstSenderThreadInfo->item(i));
        if (old == nullptr) continue;
        // A single pass steps over equal ids only when they come in rising order. With 7, 5, 6
        // listed and candidate 5, it passes 7, moves to 6 and then to 7, which is taken; the loop
        // below finds that clash and moves on to 8.
        if (old->nId == candidate) ++candidate;
        if (i > 0 && old->nId <= lastID) ZULOGE("pOldThread->nId <= lastID!");
        lastID = old->nId;
    }
    // Ids are unique among the listed requests whatever their order.
    for (bool clash = true; clash;) {
        clash = false;
        for (int i = 0; i < m_plstSenderThreadInfo->size() && !clash; ++i) {
            SenderThreadInfo* old = static_cast<SenderThreadInfo*>(m_plstSenderThreadInfo->item(i));
            if (old != nullptr && old->nId == candidate) clash = true;
        }
        // After each step the whole list is searched again, since the next number may belong to a
        // request already passed.
        if (clash) ++candidate;
    }
    if (candidate == 0) candidate = 1;  // 0 means failure to the caller
    request->nId = candidate;
    ZULOGD("[ZUCOMMON] pNewSenderThreadInfo->nId = %d", static_cast<int>(candidate));
    m_plstSenderThreadInfo->attach(request);
    // Marked while the lock is still held and before the pool sees the task. From here a task
    // deleted without running removes the request and its contents.
    task->listed();
    refreshCurrentTopPriority();
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    // Handed over without the lock: a refused task takes its request off
    // the list, which needs it.
    if (m_requests.addTaskOrRefuse(task) != 0) {
        // Nothing is freed here: the refused task's destructor has already taken the request off
        // the list and freed it together with the target.
        ZULOGE("[ZUCOMMON] Sender Thread cannot created\n");
        return 0;
    }
    // Returns the local value rather than request->nId, because a quick request may have run and
    // been freed by now.
    return candidate;
}

// The pointer found is good only while the lock is held, except for the request's own thread,
// which is the one that removes it.
SenderThreadInfo* NetworkSender::isTransferringID(unsigned long id) {
    for (int i = 0; m_plstSenderThreadInfo != nullptr && i < m_plstSenderThreadInfo->size(); ++i) {
        SenderThreadInfo* request = static_cast<SenderThreadInfo*>(m_plstSenderThreadInfo->item(i));
        if (request != nullptr && request->nId == id) return request;
    }
    return nullptr;
}

int NetworkSender::cancelSendID(unsigned long id) {
    if (id == 0) {
        ZULOGW("wrong ulID:%ld", static_cast<long>(id));
        return 0;
    }
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    SenderThreadInfo* request = isTransferringID(id);
    // Only leaves the order in the request; the request's thread acts on it later, so a result of
    // 1 does not mean that sending has ended.
    if (request != nullptr) request->nCommand = SenderThreadInfo::ZU_COMMAND_CANCEL;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    if (request == nullptr) ZULOGW("the sending task %ld is not sending...", static_cast<long>(id));
    return request != nullptr ? 1 : 0;
}

int NetworkSender::pauseSendID(unsigned long id, bool pauseIt) {
    if (id == 0) return 0;
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    SenderThreadInfo* request = isTransferringID(id);
    if (request != nullptr)
        request->nCommand = pauseIt ? SenderThreadInfo::ZU_COMMAND_PAUSE : SenderThreadInfo::ZU_COMMAND_SEND;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    return request != nullptr ? 1 : 0;
}

// A started request that is paused or cancelled is not counted, so its slot can go to a waiting
// one. Caller holds m_mutexGlobal.
int NetworkSender::countSending() {
    int count = 0;
    for (int i = 0; m_plstSenderThreadInfo != nullptr && i < m_plstSenderThreadInfo->size(); ++i) {
        SenderThreadInfo* request = static_cast<SenderThreadInfo*>(m_plstSenderThreadInfo->item(i));
        if (request != nullptr && request->fStarted != 0 && request->nCommand == SenderThreadInfo::ZU_COMMAND_SEND)
            ++count;
    }
    return count;
}

int NetworkSender::getSenderThreadCount() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    const int count = countSending();
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    return count;
}

// Has to run under the lock after each change of the list, as startRequest and removeSenderThread
// do. The search starts at 1, which is also the result for an empty list, and ends early at the
// highest level: with 1, 3, 5, 4 it takes 3, then 5, and never looks at the 4.
void NetworkSender::refreshCurrentTopPriority() {
    int top = 1;
    for (int i = 0; m_plstSenderThreadInfo != nullptr && i < m_plstSenderThreadInfo->size(); ++i) {
        SenderThreadInfo* request = static_cast<SenderThreadInfo*>(m_plstSenderThreadInfo->item(i));
        if (request == nullptr || request->nPriority <= top) continue;
        top = request->nPriority;
        if (top >= ZU_TOP_PRIORITY) break;
    }
    m_nCurrentTopPriority = top;
    ZULOGI("After refreshCurrentTopPriority, m_nCurrentTopPriority=%d", top);
}

// Reads the atomic value without the lock, so it can be called for every packet without holding up
// the list.
int NetworkSender::getCurrentTopPriority() {
    const int top = m_nCurrentTopPriority.load();
    ZULOGD("Current top priority is %d", top);
    return top;
}

// Detaches the request under the lock and frees it after. Once off the list no order can find it,
// so the slower freeing needs no lock. Returns 0 when the id is no longer listed; request itself
// must still be valid, because its id is read first.
int NetworkSender::removeSenderThread(SenderThreadInfo* request) {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    SenderThreadInfo* listed = isTransferringID(request->nId);
    if (listed != nullptr) {
        m_plstSenderThreadInfo->detach(listed);
        refreshCurrentTopPriority();
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    if (listed == nullptr) return 0;
    deleteContents(listed->pContents);
    listed->pContents = nullptr;
    delete listed;
    return 1;
}

// Waits for a slot, sends the contents and removes the request on both ways out. The target is
// left to the task, which deletes it.
void NetworkSender::runRequest(NetworkInfo* target, SenderThreadInfo* request) {
    bool stopped = false;
    while (true) {
        // The count and the taking of a slot in one hold, so that requests
        // waiting together never take more than the free slots.
        OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
        // With 14 sending and two requests waiting, the first to get the lock sees 14 and starts;
        // the second then sees 15 and keeps waiting.
        const bool free = countSending() < ZU_MAX_SENDING;
        if (free) request->fStarted = 1;  // an order given meanwhile stays
        OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
        if (free) break;
        // Looked at only when no slot is free. A request that gets a slot after a stop still
        // enters sendContents, and its later waits notice the stop.
        if (m_fStop.load() != 0) {
            stopped = true;
            break;
        }
        usleep(100 * 1000);
    }
    if (!stopped) {
        ZULOGI("Start send file to %s", request->strIP.c_str());
        if (request->fReady != 0 && request->pContents != nullptr && request->pContents->size() > 0) {
            const long start = getCurrentMilliSeconds();
            if (sendContents(target, request) == 0) ZULOGD("[ZUCOMMON] sendContents not success\n");
            ZULOGD("TCP Content Send Task Exit [Request ID: %lu] [ip: %s]!", static_cast<unsigned long>(request->nId),
                   request->strIP.c_str());
            ZULOGD("TCP Content Send cost time[ %lu ms]!", static_cast<unsigned long>(getTickAgeNow(start)));
        }
    }
    // Frees request and its contents, so nothing after this line may use them.
    removeSenderThread(request);
    ZULOGD("[ZUCOMMON] sendcontent completed\n");
}

int NetworkSender::sendContents(NetworkInfo* pNetInfo, SenderThreadInfo* request) {
    Aggregate* contents = request->pContents;
    for (int i = 0; i < contents->size(); ++i) {
        Content* c = static_cast<Content*>(contents->item(i));
        if (c == nullptr || c->getCount() <= 0) continue;
        // The totals are summed over all contents before the first one is sent, so they are
        // complete from the first packet on. The skip test must stay the same as in the sending
        // loop, or the totals would include contents that are not sent.
        request->nCount += static_cast<uint32_t>(c->getCount());
        request->nTotalSize += c->getSize();
    }
    ZULOGD("[ZUCOMMON] sendFiles started nCount = %d nSize = %lld", static_cast<int>(request->nCount),
           static_cast<long long>(request->nTotalSize));
    int result = 1;
    for (int i = 0; i < contents->size() && result == 1; ++i) {
        Content* c = static_cast<Content*>(contents->item(i));
        if (c == nullptr || c->getCount() <= 0) continue;
        // Set anew for each top-level content, as the names on the wire are taken relative to it:
        // "photos" becomes "photos/", and a name that already ends in a separator stays as it is.
        request->strBaseDirectory = c->getName();
        if (!endsInSeparator(request->strBaseDirectory)) request->strBaseDirectory += "/";
        ZULOGD("[zUCommon] call sendContentInDirectory\n");
        result = sendContentInDirectory(c, pNetInfo, request);
        if (result == 0) ZULOGD("sendContentInDirectory not success!");
    }
    ZULOGD("[ZUCOMMON] sendContents results = %d\n", result);
    return result;
}

int NetworkSender::sendContentInDirectory(Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request,
                                          int depth) {
    const std::string dirName = content->getName();
    // The names first, so that no directory stays open while files are sent.
    std::vector<std::string> names;
    if (!listDirectoryNames(dirName, &names)) {
        // A directory that can no longer be listed (made unreadable since
        // the request was measured) fails the request.
        if (isDirectory(dirName)) {
            ZULOGW("Cannot open directory %s", dirName.c_str());
            return 0;
        }
        if (content->getCount() == 0) return 1;
        request->strContentName = dirName;
        request->fInDirectory = 0;
        request->nIndex += 1;
        const int r = sendcontentwrapper(content, pNetInfo, request);
        if (r == 0) ZULOGW("[zUCommon] sendcontentwrapper failed\n");
        return r;
    }
    const std::string prefix = endsInSeparator(dirName) ? dirName : dirName + "/";
    // Entries sent or walked: another request's marker is none, and neither
    // is a file gone since the listing (that marker, deleted meanwhile).
    size_t entries = 0;
    for (const std::string& entry : names) {
        const std::string path = prefix + entry;
        if (isMarkerInUse(path)) continue;
        // A subdirectory is walked by name, not measured as a file (which it
        // is not); a file is measured here.
        const bool directory = isDirectory(path);
        Content* item = directory ? new (std::nothrow) Content(path, VESK::Common::ZU_FILETYPE, 0)
                                  : new (std::nothrow) Content(path, VESK::Common::ZU_FILETYPE);
        if (item == nullptr) return 0;
        int r = 1;
        if (directory && depth >= VESK::Common::ZU_MAX_TREE_DEPTH) {
            ZULOGW("TCP directory send skips %s: more than %d levels deep", path.c_str(),
                   VESK::Common::ZU_MAX_TREE_DEPTH);
        } else if (directory) {
            ++entries;
            r = sendContentInDirectory(item, pNetInfo, request, depth + 1);
        } else if (item->getCount() > 0) {
            ++entries;
            request->strContentName = path;
            request->fInDirectory = 1;
            request->nIndex += 1;
            r = sendcontentwrapper(item, pNetInfo, request);
            if (r == 0) ZULOGW("[zUCommon] sendcontentwrapper failed\n");
        }
        delete item;
        if (r == 0) return 0;
    }
    if (entries > 0) return 1;

    // An empty directory travels as a marker file inside it.
    const std::string marker = emptyFolderMarker(dirName);
    if (!takeMarker(marker)) {
        ZULOGE("Cannot create %s", marker.c_str());
        return 0;
    }
    int r = 1;
    Content* item = new (std::nothrow) Content(marker, VESK::Common::ZU_FILETYPE);
    if (item != nullptr && item->getCount() > 0) {
        request->strContentName = marker;
        request->fInDirectory = 1;
        request->nIndex += 1;
        r = sendcontentwrapper(item, pNetInfo, request);
        if (r == 0) ZULOGI("[zUCommon] sendcontentwrapper failed\n");
    }
    delete item;
    dropMarker(marker);
    return r;
}

int NetworkSender::sendcontentwrapper(Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request) {
    ZULOGD("[zUCommon] sendcontentwrapper started\n");
    const uint32_t type = static_cast<uint32_t>(content->getType());
    const std::string base = baseName(content->getName());
    // For "docs/notes.txt" the base name has 9 bytes and the limit is 923: 923 bytes of data go in
    // the packet, 924 through a temporary file. The remainder is at most 255, so the limit stays
    // at 677 or more and the cast never sees a negative number.
    const unsigned long long limit = static_cast<unsigned long long>(ZU_IN_PACKET_DATA_LIMIT - (base.size() % 256));
    // A type with both bits set counts as a file, so the temporary file's own kind of content is
    // not wrapped again.
    const bool inMemory = (type & VESK::Common::ZU_DATATYPE) != 0 && (type & VESK::Common::ZU_FILETYPE) == 0;
    if (!inMemory || content->getSize() <= limit) return sendcontentInternal(content, pNetInfo, request);
    return sendThroughTemporaryFile(content, pNetInfo, request);
}

int NetworkSender::sendThroughTemporaryFile(Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request) {
    const unsigned long long size = content->getSize();
    // Keeps the size + 1 of the next line from wrapping to 0 where size_t is narrower than the
    // content's size.
    if (size > SIZE_MAX - 1) return 0;
    std::vector<unsigned char> data(static_cast<size_t>(size) + 1);
    unsigned long long got = 0;
    // A short read counts as a failure; otherwise the rest of the zero-filled buffer would be sent
    // as data.
    if (content->getData(data.data(), size, &got) == VESK::Common::ZU_FAIL || got != size) {
        ZULOGE("Cannot read the data of %s", content->getNameChar());
        return 0;
    }
    // A name of its own for every temporary file, even for two requests in
    // one second.
    char path[64];
    // mkstemp replaces the six X with characters that make the name unique and creates the file.
    // The path is relative, so the file lands in the process's working directory.
    snprintf(path, sizeof path, "%ld_XXXXXX", getCurrentSeconds());
    const int fd = mkstemp(path);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        ZULOGE("Cannot create a temporary file for %s", content->getNameChar());
        // Without a stream nothing owns the descriptor, so it is closed by hand and the file
        // already created is removed.
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
        return 0;
    }
    const std::string name = content->getName();
    const unsigned char n = static_cast<unsigned char>(name.size() & 0xFF);
    // With the name "clip" and 1000 bytes of data the file gets the byte 4, the four letters and
    // the data, 1005 bytes in all. A short write ends the chain.
    const bool written = fwrite(&n, 1, 1, f) == 1 && fwrite(name.data(), 1, n, f) == n &&
                         fwrite(data.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    // fclose comes first in the test so that it runs even after a failed write. It also flushes
    // the buffer, so a full disk may show up only here.
    if (fclose(f) != 0 || !written) {
        ZULOGE("Cannot write the temporary file %s", path);
        unlink(path);
        return 0;
    }
    int r = 0;
    Content* temporary = new (std::nothrow) Content(std::string(path), VESK::Common::ZU_DATAFILETYPE);
    if (temporary != nullptr) {
        // The receiver gets its description from the content being sent, so position, size,
        // rotation and custom string have to be carried over from the original.
        temporary->setX(content->getX());
        temporary->setY(content->getY());
        temporary->setWidth(content->getWidth());
        temporary->setHeight(content->getHeight());
        temporary->setRotation(content->getRotation());
        temporary->setCustomString(content->getCustomString());
        // The request names the temporary file only while that file is being sent; the original
        // name is put back afterwards.
        const std::string saved = request->strContentName;
        request->strContentName = path;
        r = sendcontentInternal(temporary, pNetInfo, request);
        request->strContentName = saved;
    }
    delete temporary;
    deleteFile(path);
    return r;
}

}  // namespace Common
}  // namespace zU
