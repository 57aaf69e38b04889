// Transport worker base: start handshake and the per-type tables under one lock.
#include "transport/base/NetworkClass.h"

#include <unistd.h>

#include <new>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace zU {
namespace Common {

using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

namespace {

// One lock for the whole process, apart from the per-object table lock. The static initializer
// makes it usable before any constructor has run.
pthread_mutex_t g_macMutex = PTHREAD_MUTEX_INITIALIZER;

// The string is built on the first call, so it is ready even for code running during static
// initialization. Both users hold g_macMutex while they touch the reference.
std::string& macText() {
    static std::string mac("00-00-00-00-00-00");
    return mac;
}

}  // namespace

// Consumes the block: the fields are copied out before it is freed, and delete[] matches the new[]
// in launchWorker. Either output may be null. A null param leaves both outputs unchanged.
void ThreadStartInfo::take(void* param, NetworkClass** owner, sem_t** started) {
    if (param == nullptr) return;
    ThreadStartInfo* info = static_cast<ThreadStartInfo*>(param);
    if (owner != nullptr) *owner = info->owner;
    if (started != nullptr) *started = info->started;
    delete[] info;
}

NetworkClass::NetworkClass()
    : m_fStop(0), m_nSocket(-1), m_nPort(0), m_fStarted(0), m_nStartWaitSeconds(ZU_START_WAIT_SECONDS) {
    OSAbstractLayer::osal_init_mutex(&m_mutexTables);
    OSAbstractLayer::osal_init_cond(&m_semStarted);
    for (int i = 0; i < ZU_INTERACTION_TYPE_COUNT; ++i) {
        // Each slot carries its own type number and starts with null pointers, so invokeCallBack
        // returns 0 for a type until setCallBack has given it a function.
        m_callBackPerInteraction[i] = InteractionCallBack{i, nullptr, nullptr, 5, 0, 0};
    }
}

NetworkClass::~NetworkClass() {
    // The worker was handed a pointer to m_semStarted, so it has to be joined before the semaphore
    // is destroyed. Members of a derived class are already gone at this point.
    if (m_fStarted == 1) Stop();
    OSAbstractLayer::osal_destroy_cond(&m_semStarted);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexTables);
}

void NetworkClass::execute(void* param) {
    if (param != nullptr) ZULOGD("arguments passed for code inspection\n");
    // Taking the block with no outputs just frees it. The started semaphore is not posted here.
    ThreadStartInfo::take(param, nullptr, nullptr);
}

// Returns -1 when no worker was created, otherwise the result of the wait: 0 when the worker
// signalled, 1 when the wait failed, 2 on timeout.
int NetworkClass::launchWorker(int port) {
    m_nPort = port;
    // A signal left over from a worker that signalled after an earlier
    // Start had stopped waiting must not count for this one.
    while (sem_trywait(&m_semStarted) == 0) {
    }
    ThreadStartInfo* info = new (std::nothrow) ThreadStartInfo[1];
    if (info == nullptr) {
        ZULOGE("Out of memory!");
        return -1;
    }
    info[0].owner = this;
    info[0].started = &m_semStarted;
    // Cleared before the thread exists, because an earlier Stop leaves it at 1 and the new worker
    // would find a stop request waiting.
    m_fStop = 0;
    if (startThread(info) != 0) {
        // Only a failed start leaves the block with this method. Once the thread runs, the worker
        // frees it through ThreadStartInfo::take, possibly before the wait below ends.
        delete[] info;
        m_param = nullptr;
        // A zero m_thread tells Stop that there is nothing to join.
        m_thread = 0;
        return -1;
    }
    return OSAbstractLayer::osal_lock_cond(&m_semStarted, m_nStartWaitSeconds);
}

// Returns 1 only when the worker signalled in time. After a timeout the result is 0 although the
// worker counts as started, so further calls also give 0 until Stop has run.
int NetworkClass::Start(int port) {
    if (m_fStarted == 1) {
        ZULOGW("Worker already started!");
        return 0;
    }
    const int rc = launchWorker(port);
    // No thread exists in this case, so m_fStarted stays 0 and Start may be called again.
    if (rc == -1) {
        ZULOGE("Cannot create worker thread!");
        return 0;
    }
    if (rc == 1) ZULOGE("osal_lock_cond failed!");
    if (rc == 2) ZULOGW("osal_lock_cond timeout! Please check it!");
    // Started also without the signal, so that Stop joins the thread.
    m_fStarted = 1;
    return rc == 0 ? 1 : 0;
}

void NetworkClass::Stop() {
    if (m_fStarted == 1) {
        // The order matters: the flag asks the worker to end, the join waits for it, and only then
        // is the socket closed, so the descriptor is not closed while the worker may still use it.
        m_fStop = 1;
        if (m_thread != 0) joinThread();
        // The exchange hands the descriptor to one caller and leaves -1, so the same number is not
        // closed twice from here.
        const int sock = m_nSocket.exchange(-1);
        if (sock != -1 && close(sock) != 0) ZULOGW("Cannot close socket:%d", sock);
    }
    m_fStarted = 0;
}

InteractionCallBackFn NetworkClass::getCallBack(ZUInteractionType type) const {
    if (!isValidInteractionType(type)) return nullptr;
    MutexLock lock(&m_mutexTables);
    return m_callBackPerInteraction[type].callBack;
}

void* NetworkClass::getClassPointer(ZUInteractionType type) const {
    if (!isValidInteractionType(type)) return nullptr;
    MutexLock lock(&m_mutexTables);
    return m_callBackPerInteraction[type].classPointer;
}

unsigned char NetworkClass::getHandleOldLocalID(ZUInteractionType type) const {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    const InteractionCallBack& rec = m_callBackPerInteraction[type];
    // 0 means either that no ID is set or that the stored ID is 0; hasHandlerAppID tells the two
    // apart.
    return rec.fHandlerAppID == 1 ? rec.handlerAppID : 0;
}

int NetworkClass::getFileInfoFreq(ZUInteractionType type) const {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    return m_callBackPerInteraction[type].fileInfoFreq;
}

// Copies the whole record under one lock, so function and class pointer belong together. Separate
// calls of getCallBack and getClassPointer could have a setCallBack between them.
int NetworkClass::getInteractionCallBack(ZUInteractionType type, InteractionCallBack* out) const {
    if (!isValidInteractionType(type) || out == nullptr) return 0;
    MutexLock lock(&m_mutexTables);
    *out = m_callBackPerInteraction[type];
    return 1;
}

int NetworkClass::setCallBack(ZUInteractionType type, InteractionCallBackFn fn, void* classPointer,
                              bool dropHandlerAppID) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    InteractionCallBack& rec = m_callBackPerInteraction[type];
    rec.callBack = fn;
    rec.classPointer = classPointer;
    if (dropHandlerAppID) {
        rec.fHandlerAppID = 0;
        rec.handlerAppID = 0;
    }
    return 1;
}

int NetworkClass::clearCallBack(ZUInteractionType type, bool dropHandlerAppID) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    InteractionCallBack& rec = m_callBackPerInteraction[type];
    // classPointer keeps its value, but invokeCallBack does not use it while the function is null.
    rec.callBack = nullptr;
    if (dropHandlerAppID) {
        rec.fHandlerAppID = 0;
        rec.handlerAppID = 0;
    }
    return 1;
}

int NetworkClass::setFileInfoFreq(ZUInteractionType type, int freq) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    m_callBackPerInteraction[type].fileInfoFreq = freq;
    return 1;
}

int NetworkClass::hasHandlerAppID(ZUInteractionType type) const {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    return m_callBackPerInteraction[type].fHandlerAppID == 1 ? 1 : 0;
}

int NetworkClass::setHandlerAppID(ZUInteractionType type, unsigned char appID) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    // Flag and number change under one lock, so getHandleOldLocalID cannot see the flag with a
    // number from before.
    m_callBackPerInteraction[type].fHandlerAppID = 1;
    m_callBackPerInteraction[type].handlerAppID = appID;
    return 1;
}

int NetworkClass::clearHandlerAppID(ZUInteractionType type) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    m_callBackPerInteraction[type].fHandlerAppID = 0;
    m_callBackPerInteraction[type].handlerAppID = 0;
    return 1;
}

int NetworkClass::releaseHandlerAppID(ZUInteractionType type, unsigned char appID) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    InteractionCallBack& rec = m_callBackPerInteraction[type];
    // Comparing and clearing under one lock keeps an ID that someone else has set: with 7 stored,
    // releasing 3 returns 0 and leaves the 7 in place.
    if (rec.fHandlerAppID != 1 || rec.handlerAppID != appID) return 0;
    rec.fHandlerAppID = 0;
    rec.handlerAppID = 0;
    return 1;
}

int NetworkClass::invokeCallBack(ZUInteractionType type, char* data, int len, void* appInfo) const {
    InteractionCallBack rec;
    if (getInteractionCallBack(type, &rec) == 0 || rec.callBack == nullptr) return 0;
    // Runs on the copy with the table lock released, so the callback may itself call setCallBack
    // or clearCallBack and a slow one blocks nobody. A call already under way can outlast
    // clearCallBack, so classPointer has to stay valid until it returns.
    rec.callBack(data, len, rec.classPointer, appInfo);
    return 1;
}

int NetworkClass::getDataTransferCallback(ZUInteractionType type, ZUDataTransferCallBack& out) const {
    MutexLock lock(&m_mutexTables);
    // The type needs no range check, since an unknown one is simply not found. out is then left
    // unchanged.
    auto it = m_dataTransferCallBack.find(type);
    if (it == m_dataTransferCallBack.end()) return 0;
    out = it->second;
    return 1;
}

int NetworkClass::addDataTransferCallback(ZUInteractionType type, const ZUDataTransferCallBack& cb) {
    if (!isValidInteractionType(type)) return 0;
    MutexLock lock(&m_mutexTables);
    // insert does not overwrite: a second registration for a type returns 0 and the first stays in
    // force. Replacing one takes removeDataTransferCallback first.
    return m_dataTransferCallBack.insert(std::make_pair(type, cb)).second ? 1 : 0;
}

int NetworkClass::removeDataTransferCallback(ZUInteractionType type) {
    MutexLock lock(&m_mutexTables);
    return m_dataTransferCallBack.erase(type) > 0 ? 1 : 0;
}

void NetworkClass::clearDataTransferCallbacks() {
    MutexLock lock(&m_mutexTables);
    m_dataTransferCallBack.clear();
}

void NetworkClass::setMacAddress(const std::string& mac) {
    OSAbstractLayer::osal_lock_mutex(&g_macMutex);
    macText() = mac;
    OSAbstractLayer::osal_unlock_mutex(&g_macMutex);
}

std::string NetworkClass::getMacAddress() {
    OSAbstractLayer::osal_lock_mutex(&g_macMutex);
    // The copy is made while the lock is held, so a caller never reads the text while
    // setMacAddress is assigning it.
    std::string mac = macText();
    OSAbstractLayer::osal_unlock_mutex(&g_macMutex);
    return mac;
}

}  // namespace Common
}  // namespace zU
