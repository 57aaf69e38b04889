// Action handler, the requests that move data to peer apps: TCP data
// messages with a time-out or asynchronous (with or without a later outcome
// event), acknowledged or single datagrams, large datagrams, and datagrams
// to an address, the multicast group or every known peer of the type; and
// the transport callbacks that turn the outcomes of these sends into events
// for the sending app; files and directories over TCP or UDP with the
// send's progress events.
//
// A timed send waits on the request thread while a short-lived thread sends.
// The two share one outcome record per send, so a thread that finishes after
// its waiter gave up can never hand its result to a later send.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/Aggregate.h"
#include "common/ByteCodec.h"
#include "common/Content.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "transport/base/PacketHeader.h"
#include "transport/base/TickClock.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

namespace {

using zU::Common::ZUInteractionType;

// A time-out of 39999 still goes through the send thread and can end in RESULT_SEND_TIMEOUT, while
// 40000 or more makes the caller block in the transport call for as long as that takes.
constexpr int kUntimedSend = 40000;     // ticks; from here on a send waits for the transport alone
constexpr int kWaitSlack = 50;          // ticks the waiter allows beyond the time-out
constexpr int kSendThreadDelayMs = 100; // the send-data thread's first pause
constexpr int kWaitStepMs = 10;

ZUInteractionType interactionOf(int type) { return static_cast<ZUInteractionType>(type); }

// Elapsed ticks since start, right across the tick clock's wrap (a plain
// 32-bit difference there is some 3 billion ticks: a time-out).
uint32_t ticksSince(long start) { return static_cast<uint32_t>(zU::Common::getTickAgeNow(start)); }

// The send's APPInfo: the sending app's, addressed to the request's peer app.
VESK::Common::APPInfo sendInfo(const CApplication& app, const InteractionApp& peer) {
    VESK::Common::APPInfo info = app.getAppInfo();
    // Only the low byte of the peer's app id fits the field, so 0x105 would be stored as 5.
    info.remoteAppID = static_cast<uint8_t>(peer.nAppID & 0xff);
    return info;
}

// A copy of the request's peer with the sending app's type.
InteractionApp peerOfType(const InteractionApp& requested, int type) {
    // The type in the request is ignored in favour of the sender's, so the peer record that is
    // looked up afterwards belongs to the type the message was really sent under.
    InteractionApp peer(requested);
    peer.nInteractionType = type;
    return peer;
}

}  // namespace

// What one timed send's waiter and its thread share.
struct ActionHandler::SendOutcome {
    // -1 means no result yet, 1 that the transport took the message and 0 that it refused it. The
    // thread writes it at most once.
    std::atomic<int> result{-1};      // the transport's result once the thread has it
    std::atomic<bool> abandoned{false}; // the waiter has answered without it
};

// Runs on the requesting thread before the send thread exists, so the count covers a thread from
// before its first instruction.
void ActionHandler::sendThreadStarted() {
    std::lock_guard<std::mutex> guard(m_sendThreadsMutex);
    ++m_nSendThreads;
}

// Notifying while the mutex is held means a waiter cannot leave waitForSendThreads until this
// notification is complete.
void ActionHandler::sendThreadEnded() {
    std::lock_guard<std::mutex> guard(m_sendThreadsMutex);
    --m_nSendThreads;
    m_sendThreadsCond.notify_all();
}

// Send threads are detached and use the handler through a raw pointer, so they cannot be joined.
// Blocking here until the count is zero is what guarantees that none of them still needs the
// handler. It has no time limit of its own and lasts as long as the slowest transport call.
void ActionHandler::waitForSendThreads() {
    std::unique_lock<std::mutex> guard(m_sendThreadsMutex);
    m_sendThreadsCond.wait(guard, [this] { return m_nSendThreads == 0; });
}

// Takes one of three ways: input that does not fit one message fails at once, a long time-out
// calls the transport directly, and a shorter one hands the send to a detached thread and polls
// their shared outcome. RESULT_SEND_TIMEOUT says only that no result came in time; the message may
// still go out afterwards.
int ActionHandler::zuSendData(const char* data, int len, const char* ip, int type, const VESK::Common::APPInfo* app,
                              bool confirm, int timeout) {
    // A null pointer is accepted with length 0, which sends an empty message.
    if (len < 0 || len > zU::Common::ZU_MAX_PACKET_PAYLOAD || (data == nullptr && len > 0)) {
        ZULOGW("Data of %d bytes cannot be sent in one message", len);
        return RESULT_SEND_FAILED;
    }
    if (timeout >= kUntimedSend) {
        return m_pCommonInterface->unicast(data, len, ip, interactionOf(type), app, confirm, -1) != 0
                   ? RESULT_SUCCESS
                   : RESULT_SEND_FAILED;
    }
    // Taken before the thread starts, so both sides measure from the same moment and the thread's
    // first pause counts against the time-out.
    const long start = zU::Common::getCurrentMilliSeconds();
    std::shared_ptr<SendOutcome> outcome = std::make_shared<SendOutcome>();
    // The thread can outlive this call, and with it the caller's buffer, address string and
    // APPInfo (a local variable in onSendData). It therefore gets copies of all three, and app
    // must not be null on this path.
    std::vector<char> payload(data, data + len);
    const std::string address(ip);
    const VESK::Common::APPInfo info = *app;
    // Counting has to come before the thread is created. Otherwise a fast thread could end before
    // it was counted, or waitForSendThreads could see zero and return while a thread was just
    // starting.
    sendThreadStarted();
    try {
        std::thread([this, outcome, payload, address, info, type, confirm, start, timeout] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSendThreadDelayMs));
            const int r = m_pCommonInterface->unicast(payload.data(), static_cast<int>(payload.size()), address,
                                                      interactionOf(type), &info, confirm, -1);
            // Measured after the transport call returns, so the time spent sending counts too.
            // With a time-out of 2000, a send that returns at 2100 is logged and its result
            // dropped, even if the transport took the message.
            const uint32_t elapsed = ticksSince(start);
            if (elapsed > static_cast<uint32_t>(timeout) || outcome->abandoned.load()) {
                ZULOGI("unicast return %d, but timeout %dms for receiving response!", r, static_cast<int>(elapsed));
            } else {
                outcome->result.store(r != 0 ? 1 : 0);
            }
            // The thread's last use of the handler. Once the count falls, waitForSendThreads may
            // return, so nothing that touches a member may follow this call.
            sendThreadEnded();
        }).detach();
    } catch (const std::exception&) {
        // No thread exists to lower the count in this case; without this call waitForSendThreads
        // would block for good.
        sendThreadEnded();
        ZULOGE("Cannot start the send-data thread");
        return RESULT_SEND_FAILED;
    }
    ZULOGI("threadSendData started, timeout=%d", timeout);

    // The slack lets a result stored just at the time-out still be seen by a poll. With a time-out
    // of 2000 the thread may store until tick 2000, and the waiter gives up only after 2050.
    const uint32_t limit = static_cast<uint32_t>(timeout) + kWaitSlack;
    int result = RESULT_SEND_FAILED;
    // When the handler stops, the loop ends without waiting for the thread, and the answer stays
    // RESULT_SEND_FAILED unless a result was already picked up.
    while (m_bStarted.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
        // The thread's result counts first: it is only stored within the time-out.
        const int r = outcome->result.load();
        if (r != -1) {
            ZULOGI("Thread returned %d", r);
            result = r == 1 ? RESULT_SUCCESS : RESULT_SEND_FAILED;
            break;
        }
        const uint32_t elapsed = ticksSince(start);
        if (elapsed > limit) {
            ZULOGI("timeout %dms for receiving response!", static_cast<int>(elapsed));
            result = RESULT_SEND_TIMEOUT;
            break;
        }
    }
    // Set on every way out of the loop. After a time-out or a stop it makes the thread log its
    // late result instead of storing it; after a normal result it changes nothing.
    outcome->abandoned.store(true);
    return result;
}

// Holds the request thread until zuSendData has a result, then answers with it. A connection
// without a registered app gets no response at all, only a return of 0.
int ActionHandler::onSendData(const stRequest& req) {
    const SendDataReq* request = static_cast<const SendDataReq*>(req.pRequest);
    const CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        ZULOGE("app == NULL!");
        return 0;
    }
    const InteractionApp peer = peerOfType(request->interApp, app->getInteractionType());
    const VESK::Common::APPInfo info = sendInfo(*app, request->interApp);
    const int result = zuSendData(request->pData, request->nDataLen, request->interApp.szIP,
                                  app->getInteractionType(), &info, request->fConfirm != 0, request->nTimeout);
    // Only a successful send counts as a sign of life from the peer; a failure or time-out leaves
    // its time as it was.
    if (result == RESULT_SUCCESS) {
        updateInterAppTime(peer);
    }
    sendResponse(req.nSocketID, req.nSerial, new SendDataRes(result));
    return 1;
}

// Sends no response in any case. The app learns of the outcome only through an event, and only if
// it set fNotifyStatus; without that flag a refused message leaves no trace but the log.
int ActionHandler::onAsynSendData(const stRequest& req) {
    const AsynSendDataReq* request = static_cast<const AsynSendDataReq*>(req.pRequest);
    const CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        ZULOGE("app == NULL!");
        return 0;
    }
    const VESK::Common::APPInfo info = sendInfo(*app, request->interApp);
    const bool notify = request->fNotifyStatus != 0;
    const ZUInteractionType type = interactionOf(app->getInteractionType());
    // Stays 0 for a length out of range, so that case reaches the same failure event below as a
    // refusal by the transport.
    int sent = 0;
    if (request->nDataLen < 0 || request->nDataLen > zU::Common::ZU_MAX_PACKET_PAYLOAD) {
        ZULOGW("Data of %d bytes cannot be sent in one message", request->nDataLen);
    } else {
        sent = m_pCommonInterface->unicast(request->pData, request->nDataLen, request->interApp.szIP, type, &info,
                                           request->fConfirm != 0, notify ? 1 : 0);
    }
    if (sent == 0 && notify) {
        // The transport never took the message, so no outcome will follow from it.
        zuSendTCPDataCallBack(data_transfer_event(-1, request->interApp.szIP, zU::Common::ZU_DATATRANSFER_ERROR, &info),
                              this);
    }
    return 1;
}

// Only the acknowledged way registers a callback, so only it can lead to a later outcome event.
// The other way ends with the transport's return value.
int ActionHandler::zuSendUDPData(const char* data, int len, const char* ip, int type,
                                 const VESK::Common::APPInfo* app, bool acknowledge) {
    if (acknowledge) {
        return m_pCommonInterface->unicastUDP(data, len, ip, interactionOf(type), app,
                                              &ActionHandler::zuSendUDPDataCallBack, this);
    }
    return m_pCommonInterface->broadcast(data, len, ip, interactionOf(type), false, app);
}

int ActionHandler::zuBroadcast(const char* data, int len, const char* ip, int type, bool flag,
                               VESK::Common::APPInfo* app) {
    if (strcmp(ip, "0.0.0.0") != 0) return m_pCommonInterface->broadcast(data, len, ip, interactionOf(type), flag, app);
    int result = 1;
    lockInterAppList();
    // The list lock is held at the top of each pass and released only around a send. Walking down
    // by index and checking it again copes with a list that shrinks meanwhile: if it falls from 5
    // entries to 2 during the send for index 4, indexes 3 and 2 are skipped and 1 is next.
    for (int i = m_interApps.size() - 1; i >= 0; --i) {
        if (i >= m_interApps.size()) continue;
        // A copy, because the entry in the list may move or vanish once the lock is released.
        const InteractionApp entry = m_interApps.at(i);
        if (entry.nInteractionType != type) continue;
        // Keeps the app from sending to itself. Other apps on this device are still served, since
        // both the local flag and the app id must match.
        if (entry.fLocalDevice != 0 && entry.nAppID == app->localAppID) continue;
        unlockInterAppList();
        // The version differs from peer to peer, so it is set again before each send. The caller's
        // APPInfo is left with the last peer's version.
        app->version = getInterAppVersion(entry);
        if (zuSendUDPData(data, len, entry.szIP, type, app, flag) == 1) {
            ZULOGD("zuSendUDPData to %s success.", entry.szIP);
        } else {
            ZULOGW("zuSendUDPData to %s fail!", entry.szIP);
            // One failure decides the result but does not stop the loop: with three peers and the
            // second failing, the third is still sent to and the result is 0.
            result = 0;
        }
        lockInterAppList();
    }
    unlockInterAppList();
    return result;
}

namespace {

// The datagram requests share their frame: no app on the connection is
// answered with failure; otherwise send(request, app, info) gives the
// result, info being the send's APPInfo with the peer's version.
template <typename Res, typename Req, typename Send>
int answerDatagram(ActionHandler& handler, const stRequest& req, Send send) {
    const Req* request = static_cast<const Req*>(req.pRequest);
    const CApplication* app = handler.getApplicationList()->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        ZULOGW("App == NULL");
        handler.sendResponse(req.nSocketID, req.nSerial, new Res(RESULT_FAILURE));
        return 0;
    }
    VESK::Common::APPInfo info = sendInfo(*app, request->interApp);
    // Must be set before send runs, which hands info to the transport.
    info.version = handler.getInterAppVersion(request->interApp);
    // The send runs while the response object is being built, so the response always follows the
    // transport call and carries its result.
    handler.sendResponse(req.nSocketID, req.nSerial, new Res(send(*request, *app, info)));
    return 1;
}

}  // namespace

// With fAcknowledge set, success here means only that the transport accepted the datagram. Whether
// it arrived is told later through zuSendUDPDataCallBack.
int ActionHandler::onSendUDPData(const stRequest& req) {
    return answerDatagram<SendUDPDataRes, SendUDPDataReq>(
        *this, req, [this](const SendUDPDataReq& r, const CApplication& app, VESK::Common::APPInfo& info) {
            return zuSendUDPData(r.pData, r.nDataLen, r.interApp.szIP, app.getInteractionType(), &info,
                                 r.fAcknowledge != 0) == 1
                       ? RESULT_SUCCESS
                       : RESULT_FAILURE;
        });
}

// Any non-zero value from the transport is success here, unlike the other datagram requests, which
// require exactly 1. Success also refreshes the peer's time.
int ActionHandler::onSendHugeUDPData(const stRequest& req) {
    return answerDatagram<SendUDPHugeDataRes, SendUDPHugeDataReq>(
        *this, req, [this](const SendUDPHugeDataReq& r, const CApplication& app, VESK::Common::APPInfo& info) {
            if (m_pCommonInterface->unicastHugeUDP(r.pData, r.nDataLen, r.interApp.szIP,
                                                   interactionOf(app.getInteractionType()), &info) == 0) {
                return RESULT_FAILURE;
            }
            updateInterAppTime(r.interApp);
            return RESULT_SUCCESS;
        });
}

int ActionHandler::onBroadcast(const stRequest& req) {
    return answerDatagram<BroadcastRes, BroadcastReq>(
        *this, req, [this](const BroadcastReq& r, const CApplication& app, VESK::Common::APPInfo& info) {
            return zuBroadcast(r.pData, r.nDataLen, r.interApp.szIP, app.getInteractionType(), r.fMulticast != 0,
                               &info) == 1
                       ? RESULT_SUCCESS
                       : RESULT_FAILURE;
        });
}

// The user pointer is the handler that zuSendUDPData registered along with this callback, so the
// handler must outlive its pending acknowledged sends.
void ActionHandler::zuSendUDPDataCallBack(data_transfer_event ev, void* user) {
    ZULOGD("zuSendUDPDataCallBack");
    static_cast<ActionHandler*>(user)->reportDataOutcome(ev, false);
}

void ActionHandler::zuSendTCPDataCallBack(data_transfer_event ev, void* user) {
    static_cast<ActionHandler*>(user)->reportDataOutcome(ev, true);
}

// Finds the sending app again by type and local app id, because its connection may have closed or
// changed since the send. Without such an app the outcome is logged and dropped.
void ActionHandler::reportDataOutcome(const data_transfer_event& ev, bool tcp) {
    if (ev.appInfo == nullptr) return;
    // Copied first, so the rest of the method does not depend on the transport's object.
    const VESK::Common::APPInfo info = *ev.appInfo;
    AppConnection app;
    if (!findAppConnection(info.interactionType, info.localAppID, app)) {
        if (tcp) {
            ZULOGW("zuSendTCPDataCallBack app == NULL!");
        } else {
            ZULOGW("zuSendUDPDataCallBack app == NULL!");
        }
        return;
    }
    touchInterApp(info.interactionType, info.remoteAppID, ev.ip);
    // Both pointers refer to the same new object: fields fills the part that the two event classes
    // share, event is what sendResponse takes.
    DataStatusFields* fields = nullptr;
    ReqResBase* event = nullptr;
    if (tcp) {
        SendTCPDataStatusRes* res = new SendTCPDataStatusRes();
        fields = res;
        event = res;
    } else {
        SendUDPDataStatusRes* res = new SendUDPDataStatusRes();
        fields = res;
        event = res;
    }
    // Always success, even for a failed transfer; the app has to read the real outcome from
    // nEventType.
    fields->nResult = RESULT_SUCCESS;
    fields->nOrder = static_cast<int32_t>(ev.id);
    copyText(fields->szPeerIP, ev.ip);
    fields->nEventType = ev.nEventType;
    fields->appInfo = info;
    sendResponse(app.socket, app.serial, event);
}

// Returns the transport's transfer id, or 0 when the path's type cannot be determined, which
// onSendFile reports as a failure.
unsigned long ActionHandler::zuSendFile(const char* path, const char* ip, const VESK::Common::APPInfo* app, bool udp,
                                        int priority) {
    int kind = 0;
    if (VESK::Common::OSAbstractLayer::osal_file_type(path, &kind) != 0) {
        ZULOGW("Error file type!");
        return 0;
    }
    // Kind 4 is a directory, as in the list that onSendFile builds; every other kind is sent as a
    // file.
    if (kind == 4) {
        return m_pCommonInterface->sendDirectory(path, ip, &ActionHandler::zuSendFileCallBack, this, app, udp,
                                                 priority);
    }
    return m_pCommonInterface->sendFile(path, ip, &ActionHandler::zuSendFileCallBack, this, app, udp, priority);
}

int ActionHandler::onSendFile(const stRequest& req) {
    const SendFileReq* request = static_cast<const SendFileReq*>(req.pRequest);
    const CApplication* app = m_pApplicationList->getAppBySocketID_lock(req.nSocketID);
    if (app == nullptr) {
        ZULOGE("app == NULL!");
        return 0;
    }
    // Starts from the APPInfo in the request, not from the app's own as the data sends do. Only
    // the type is replaced, so an app cannot send under a type other than its registered one.
    VESK::Common::APPInfo info = request->appInfo;
    info.interactionType = app->getInteractionType();
    const bool udp = request->nActionID == ACT_SEND_FILE_UDP;
    unsigned long id = 0;
    // A count of 1 goes out as a plain file or directory. Any other count takes the list way, so a
    // count of 0 hands the transport an empty list.
    if (request->nFileCount == 1) {
        ZULOGD("r->pstrFileName[0]=%s", request->pstrFileName[0]);
        id = zuSendFile(request->pstrFileName[0], request->interApp.szIP, &info, udp, request->nPriority);
    } else {
        VESK::Common::Aggregate contents;
        for (int i = 0; i < request->nFileCount; ++i) {
            int kind = 0;
            // A path whose type cannot be determined is left out without failing the request: of
            // three names with the second one bad, two are sent.
            if (VESK::Common::OSAbstractLayer::osal_file_type(request->pstrFileName[i], &kind) != 0) continue;
            contents.attach(new (std::nothrow) VESK::Common::Content(
                request->pstrFileName[i], kind == 4 ? VESK::Common::ZU_DIRECTORYTYPE : VESK::Common::ZU_FILETYPE));
        }
        id = m_pCommonInterface->sendFileList(&contents, request->interApp.szIP, &ActionHandler::zuSendFileCallBack,
                                              this, &info, udp, request->nPriority);
        contents.clearAllObject();
    }
    // Noted before the answer names the id, so that the app's first
    // transfer control already finds it.
    if (id != 0) transferOwners().add(true, id, app->getInteractionType(), app->getID());
    SendFileRes* res = new SendFileRes(request->nActionID);
    res->nTransferID = static_cast<uint32_t>(id);
    res->nResult = id != 0 ? RESULT_SUCCESS : RESULT_FAILURE;
    sendResponse(req.nSocketID, req.nSerial, res);
    return 1;
}

void ActionHandler::zuSendFileCallBack(file_transfer_event ev, void* user) {
    ZULOGD("zuSendFileCallBack");
    ActionHandler* handler = static_cast<ActionHandler*>(user);
    // Comes before the checks below, so ownership is kept up to date even when the event has no
    // APPInfo or the app has already gone.
    handler->transferOwners().onEvent(true, ev);  // the send's last event forgets its owner
    if (ev.appInfo == nullptr) return;
    const VESK::Common::APPInfo info = *ev.appInfo;
    AppConnection app;
    if (!handler->findAppConnection(info.interactionType, info.localAppID, app)) {
        ZULOGW("app == NULL!");
        return;
    }
    handler->touchInterApp(info.interactionType, info.remoteAppID, ev.ip);
    SendFileStatusRes* res = new SendFileStatusRes();
    res->nResult = RESULT_SUCCESS;
    res->setEventHeader(ev.front());
    copyText(res->szFileName, ev.name);
    copyText(res->interApp.szIP, ev.ip);
    res->appInfo = info;
    handler->sendResponse(app.socket, app.serial, res);
}

}  // namespace Server
}  // namespace VESK
