// The network manager: life of the four workers and the routing of every
// operation to the worker that serves it.

#include "transport/facade/NetworkManager.h"

#include <mutex>

#include "common/ZULogger.h"
#include "transport/base/TickClock.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/tcp/NetworkReceiver.h"
#include "transport/tcp/NetworkSender.h"
#include "transport/tcp/SocketManager.h"

namespace zU {
namespace Common {

namespace {

// Serialises the per-type changes that span the records of several workers
// (there is one manager per process), so that two registrations cannot both
// see "no handler" and the sender's and receiver's copies never differ. Each
// worker's own step still takes that worker's table lock, which is taken
// after this one and never the other way round.
std::mutex& settingsMutex() {
    // A function-local static is built on first use, and the language makes that first use
    // thread-safe, so no start-up order has to be kept.
    static std::mutex m;
    return m;
}

// Stops a present worker and logs how long that took, in ticks.
template <typename Worker>
void stopTimed(Worker* worker, const char* name) {
    if (worker == nullptr) return;
    // The tick is read before Stop, so the logged figure includes the time Stop spends waiting. A
    // NULL worker returns above without a log line.
    const long begin = getCurrentMilliSeconds();
    worker->Stop();
    ZULOGI("%s stoped, cost time %ld", name, getTickAgeNow(begin));
}

}  // namespace

NetworkManager* NetworkManager::m_instance = nullptr;

NetworkManager::NetworkManager()
    : pSender(nullptr), pReceiver(nullptr), pBroadcast(nullptr), pSocketManager(nullptr), fStarted(0) {
    pBroadcast = new NetworkBroadcast();
    pSocketManager = new SocketManager();
    pReceiver = new NetworkReceiver();
    pSender = new NetworkSender();
    ZULOGD("[ZUCOMMON] Network constructor\n");
}

NetworkManager::~NetworkManager() {
    // Stopping comes before the first delete, so that no worker is deleted while it is still in
    // its started state.
    if (isStarted()) stop();
    // A send request or a connection reader may still be on its way out after
    // stop; the sender's and the receiver's destructors wait for those
    // threads, which use the connection table, so the table goes after them.
    delete pSender;
    pSender = nullptr;
    ZULOGD("pSender destroyed");
    delete pReceiver;
    pReceiver = nullptr;
    ZULOGD("pReceiver destroyed");
    delete pSocketManager;
    pSocketManager = nullptr;
    ZULOGD("pSocketManager destroyed");
    delete pBroadcast;
    pBroadcast = nullptr;
    ZULOGD("NetworkManager destroyed.");
}

int NetworkManager::start() {
    if (isStarted()) return 0;
    // The flag goes up before the first worker starts, and stop lowers it only after the last one
    // has ended. A true isStarted therefore means "between start and stop", not that every worker
    // is running. The test above and this store are separate steps, which is why start and stop
    // belong to one thread.
    fStarted.store(1);
    // The connection table starts first because the receiver and the sender are both handed a
    // pointer to it.
    if (pSocketManager != nullptr) pSocketManager->Start();
    if (pReceiver != nullptr) pReceiver->Start(ZU_TCP_PORT, pSocketManager);
    if (pSender != nullptr) pSender->Start(ZU_TCP_PORT, pSocketManager);
    if (pBroadcast != nullptr) pBroadcast->Start(ZU_UDP_PORT);
    ZULOGI("[ZUCOMMON] Network Manager started\n");
    return 1;
}

int NetworkManager::stop() {
    if (!isStarted()) return 0;
    stopTimed(pBroadcast, "Broadcast");
    stopTimed(pSender, "Sender");
    stopTimed(pReceiver, "Receiver");
    // The table stops last, after the sender and the receiver that work on its connections.
    stopTimed(pSocketManager, "Socket manager");
    fStarted.store(0);
    ZULOGI("[ZUCOMMON] Network Manager stopped\n");
    return 1;
}

// ---- Sends.

int NetworkManager::senddata(char* data, int len, NetworkInfo* target, ZUInteractionType type, bool confirm,
                             int async) {
    if (!isStarted()) return 0;
    return pSender->senddata(data, len, target, type, ZU_UNICAST_DATA, confirm, async);
}

int NetworkManager::sendSearchVESKdata(char* data, int len, NetworkInfo* target, ZUInteractionType type,
                                       bool confirm) {
    if (!isStarted()) return 0;
    // The fixed async value of -1 keeps this send on the calling thread; senddata leaves that
    // choice to its caller.
    return pSender->senddata(data, len, target, type, ZU_SEARCH_VESK_DATA, confirm, -1);
}

int NetworkManager::broadcast(char* data, int len, NetworkInfo* target, ZUInteractionType type) {
    if (!isStarted()) return 0;
    return pBroadcast->broadcast(data, len, target, type);
}

int NetworkManager::multicast(char* data, int len, NetworkInfo* target, ZUInteractionType type) {
    if (!isStarted()) return 0;
    return pBroadcast->multicast(data, len, target, type);
}

int NetworkManager::broadSearchVESKAppData(char* data, int len, NetworkInfo* target, ZUInteractionType type) {
    if (!isStarted()) return 0;
    return pBroadcast->searchVESKApp(data, len, target, type);
}

int NetworkManager::unicastHugeUDP(char* data, int len, NetworkInfo* target, ZUInteractionType type) {
    if (!isStarted()) return 0;
    return pBroadcast->unicastHugeUDP(data, len, target, type);
}

int NetworkManager::unicastUDP(char* data, int len, NetworkInfo* target, ZUInteractionType type,
                               DataTransferEventCallBackFn fn, void* userData) {
    if (!isStarted()) return 0;
    return pBroadcast->unicastUDP(data, len, target, type, fn, userData);
}

unsigned long NetworkManager::sendcontent(VESK::Common::Content* content, NetworkInfo* target,
                                          ZUInteractionType type, int mode, int priority) {
    if (!isStarted()) return 0;
    // Mode 1 is decided before the TCP path, so priority has no effect on a UDP send. In the TCP
    // case priority passes through unchanged for every remaining mode: mode 3 with priority 1 is
    // sent with priority 1, unlike in sendcontents.
    if (mode == 1) return pBroadcast->sendContent(content, target, type, 1);
    if (mode == 2) return 0;
    return pSender->sendcontent(content, target, type, priority);
}

unsigned long NetworkManager::sendcontents(VESK::Common::Aggregate* contents, NetworkInfo* target,
                                           ZUInteractionType type, int mode, int priority) {
    if (!isStarted()) return 0;
    if (mode == 1) return pBroadcast->sendContents(contents, target, type, 1);
    if (mode == 2) return 0;
    // Only mode 0 honours the caller's priority here. Mode 0 with priority 1 goes out with 1,
    // while mode 3 with priority 1 goes out with 3.
    return pSender->sendcontents(contents, target, type, mode == 0 ? priority : 3);
}

// ---- Transfer control.

int NetworkManager::cancelReceiveID(unsigned long id) {
    if (!isStarted()) return 0;
    // Both workers are called before the results are combined, because the id does not tell which
    // transport carries it. Folding the two calls into one || expression would skip the UDP engine
    // whenever the TCP side answered 1.
    const int tcp = pReceiver->cancelReceiveID(id);
    const int udp = pBroadcast->cancelRecvContent(id);
    return tcp == 1 ? 1 : udp;
}

int NetworkManager::cancelSendID(unsigned long id) {
    if (!isStarted()) return 0;
    const int tcp = pSender->cancelSendID(id);
    const int udp = pBroadcast->cancelSendContent(id);
    return tcp == 1 ? 1 : udp;
}

int NetworkManager::pauseSendID(unsigned long id, bool pause) {
    if (!isStarted()) return 0;
    const int tcp = pSender->pauseSendID(id, pause);
    const int udp = pBroadcast->pauseSendContent(id, pause);
    return tcp == 1 ? 1 : udp;
}

// ---- Per-type settings.

int NetworkManager::addCallBackPerInteraction(ZUInteractionType type, InteractionCallBackFn fn,
                                              void* classPointer) {
    if (!NetworkClass::isValidInteractionType(type)) {
        ZULOGW("Invalid type:%d", type);
        return 0;
    }
    // The lock covers all three workers, so two threads setting the same type cannot leave one
    // worker with the first callback and another with the second.
    std::lock_guard<std::mutex> hold(settingsMutex());
    // The last argument makes the worker drop the type's handler app id in the same step. An app
    // must therefore register its callback first and its handler id afterwards; in the other order
    // the id is lost.
    pSender->setCallBack(type, fn, classPointer, true);
    pReceiver->setCallBack(type, fn, classPointer, true);
    pReceiver->clearContentDirectories(type);
    pBroadcast->setCallBack(type, fn, classPointer);
    return 1;
}

int NetworkManager::deleteCallBackPerInteraction(ZUInteractionType type) {
    // Setting no callback clears exactly what deleting one must: callback,
    // user pointer, handler id and the TCP receive directories.
    return addCallBackPerInteraction(type, nullptr, nullptr);
}

int NetworkManager::deleteAllCallBack() {
    // The lock is held over the whole loop, so a registration from another thread falls entirely
    // before or entirely after the clearing. This path does not call clearContentDirectories, as
    // the per-type one does.
    std::lock_guard<std::mutex> hold(settingsMutex());
    for (ZUInteractionType type = 0; type < ZU_INTERACTION_TYPE_COUNT; ++type) {
        pSender->clearCallBack(type, true);
        pReceiver->clearCallBack(type, true);
        pBroadcast->clearCallBack(type);
    }
    pSender->clearDataTransferCallbacks();
    pReceiver->clearDataTransferCallbacks();
    pBroadcast->clearDataTransferCallbacks();
    return 1;
}

int NetworkManager::registerHandlerAppID(ZUInteractionType type, unsigned char appID) {
    if (!NetworkClass::isValidInteractionType(type)) return 0;
    std::lock_guard<std::mutex> hold(settingsMutex());
    // The test and the two writes below form one step under the lock. If apps 5 and 7 both ask for
    // a type without a handler, the first one in, say 5, gets 1, and 7 then finds a handler and
    // gets 0. The UDP engine holds no part in this record.
    if (pSender->hasHandlerAppID(type) || pReceiver->hasHandlerAppID(type)) return 0;
    pSender->setHandlerAppID(type, appID);
    pReceiver->setHandlerAppID(type, appID);
    return 1;
}

int NetworkManager::unRegisterHandlerAppID(ZUInteractionType type, unsigned char appID) {
    if (!NetworkClass::isValidInteractionType(type)) return 0;
    {
        // The inner block frees the settings lock before connections are dropped, so other
        // registrations do not wait for the socket work.
        std::lock_guard<std::mutex> hold(settingsMutex());
        pSender->releaseHandlerAppID(type, appID);
        pReceiver->releaseHandlerAppID(type, appID);
    }
    // This runs even if appID was not the handler. With handler 5 and appID 7, the handler stays
    // 5, the connections of app 7 are dropped and the result is 1.
    if (pSocketManager != nullptr) pSocketManager->removeAppSockets(type, appID);
    return 1;
}

int NetworkManager::setFileInfoFreq(int freq, ZUInteractionType type) {
    pSender->setFileInfoFreq(type, freq);
    pReceiver->setFileInfoFreq(type, freq);
    pBroadcast->setFileInfoFreq(type, freq);
    return 1;
}

void NetworkManager::setRenamedReceiveOption(bool rename, ZUInteractionType type) {
    if (!NetworkClass::isValidInteractionType(type)) return;
    pReceiver->setRenamedReceiveOption(rename, type);
}

int NetworkManager::addDataTransferCallback(ZUInteractionType type, DataTransferEventCallBackFn fn,
                                            void* userData) {
    ZUDataTransferCallBack cb;
    cb.fn = fn;
    cb.userData = userData;
    // Only the sender keeps a per-type callback set from here; a datagram sent with unicastUDP
    // brings its own.
    return pSender->addDataTransferCallback(type, cb);
}

int NetworkManager::removeDataTransferCallback(ZUInteractionType type) {
    return pSender->removeDataTransferCallback(type);
}

std::string NetworkManager::getContentDirectory(ZUInteractionType type, const VESK::Common::APPInfo* app) {
    return pReceiver->getContentDirectory(type, app);
}

int NetworkManager::setContentDirectory(const std::string& dir, ZUInteractionType type,
                                        const VESK::Common::APPInfo* app) {
    // The receiver is asked first, so its refusal leaves the UDP engine's directory as it was. A
    // result of 0 can come from either worker.
    if (pReceiver->setContentDirectory(dir, type, app) == 0) return 0;
    return pBroadcast->setContentDirectory(dir, type, app);
}

// ---- Sockets.

int NetworkManager::removeRemoteAppSockets(ZUInteractionType type, const std::string& ip, int remoteAppID) {
    // UDP tasks are ended by ip alone, so tasks of other types and apps towards the same peer end
    // too. The outcome is not part of the result, which speaks for the TCP connections only.
    if (pBroadcast != nullptr) pBroadcast->stopUDPTask(ip);
    if (pSocketManager == nullptr) {
        ZULOGW("pSocketManager == NULL!");
        return 0;
    }
    return pSocketManager->removeRemoteAppSockets(type, ip, remoteAppID);
}

}  // namespace Common
}  // namespace zU
