// The file-transfer front end: notifications in, events out on one thread,
// send callbacks kept from the send call to the request's end.
#include "transport/facade/FileTransfer.h"

#include <algorithm>
#include <new>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/base/PacketHeader.h"
#include "transport/facade/NetworkManager.h"

namespace zU {
namespace Common {

using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::Content;
using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

// The constructor leaves this pointer alone; the destructor clears it, and only when it names the
// object being destroyed.
FileTransfer* FileTransfer::m_instance = nullptr;

namespace {

// A size with every bit set is exempt from the currentSize > totalSize warning in makeEvent, so
// such a value on either side is passed on without a log line.
constexpr uint64_t kAllOnes = ~0ULL;

}  // namespace

FileTransfer::FileTransfer()
    : m_recvCallBack(nullptr), m_recvUserData(nullptr), m_pNetworkManager(nullptr), m_fRunning(1),
      m_lastSendCall(0) {
    // The queue and its lock are ready before the type-4 callback is
    // installed: the workers may already be running.
    OSAbstractLayer::osal_init_cond(&m_semEvent);
    OSAbstractLayer::osal_init_mutex(&m_mutexEventQueue);
    OSAbstractLayer::osal_init_mutex(&m_mutexSendCallBack);
    // The manager is shared through its static pointer: one that exists already is reused, and one
    // already started is not started again. Whichever way it came about, the destructor of this
    // object deletes it.
    if (NetworkManager::m_instance == nullptr) NetworkManager::m_instance = new NetworkManager();
    m_pNetworkManager = NetworkManager::m_instance;
    if (!m_pNetworkManager->isStarted()) m_pNetworkManager->start();
    // The object registers itself as the class pointer, which processFileTransferMessage gets back
    // and casts. From here on events can be queued, even before the event thread below runs; they
    // wait in m_eventQueue until it does.
    m_pNetworkManager->addCallBackPerInteraction(ZU_INTERACTION_FILETRANSFER, &FileTransfer::processFileTransferMessage,
                                                 this);
    if (startThread(nullptr) != 0) ZULOGE("Cannot start the file-transfer event thread");
}

FileTransfer::~FileTransfer() {
    // The flag goes down before the signal, so the event thread sees 0 when it wakes and leaves
    // both of its loops. The join then ends the use of the callback entries and the held events,
    // which is why they are freed only after it.
    m_fRunning.store(0);
    OSAbstractLayer::osal_unlock_cond(&m_semEvent);
    joinThread();
    {
        MutexLock lock(&m_mutexSendCallBack);
        for (FileTransferCallBack* entry : m_sendCallBack) delete entry;
        m_sendCallBack.clear();
    }
    // No lock is taken here: the held list belongs to the event thread alone, and that thread has
    // been joined.
    m_heldSendEvents.clear();
    // The workers may report while they stop: the queue stays usable until
    // the manager is gone.
    delete NetworkManager::m_instance;
    NetworkManager::m_instance = nullptr;
    m_pNetworkManager = nullptr;
    ZULOGI("FileTransfer destroyed");
    {
        MutexLock lock(&m_mutexEventQueue);
        m_eventQueue.clear();
    }
    // These go last because queueEvent, called by workers until the manager is deleted, locks the
    // queue mutex and signals the condition.
    OSAbstractLayer::osal_destroy_cond(&m_semEvent);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexEventQueue);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexSendCallBack);
    if (m_instance == this) m_instance = nullptr;
}

// ---- settings ----------------------------------------------------------------

ZUInteractionType FileTransfer::typeOf(const APPInfo* app) const {
    // Without an app, settings apply to the transport's own interaction type.
    return app != nullptr ? static_cast<ZUInteractionType>(app->interactionType) : ZU_INTERACTION_FILETRANSFER;
}

int FileTransfer::addReceiveCallBack(FileTransferEventCallBackFn fn, void* userData) {
    // The queue mutex also guards this pair, and deliver copies both under it, so a function is
    // never called with another's user data. The copy is called after the lock is released, so a
    // delivery already under way may still reach the previous callback after this returns.
    MutexLock lock(&m_mutexEventQueue);
    m_recvCallBack = fn;
    m_recvUserData = fn != nullptr ? userData : nullptr;
    return 1;
}

void FileTransfer::setRenamedReceiveOption(bool rename, const APPInfo* app) {
    m_pNetworkManager->setRenamedReceiveOption(rename, typeOf(app));
}

int FileTransfer::setFileInfoFreq(int freq, const APPInfo* app) {
    // Both limits are themselves accepted; a value outside them returns 0 and leaves the manager's
    // setting as it was.
    if (freq < ZU_MIN_FILE_INFO_FREQ || freq > ZU_MAX_FILE_INFO_FREQ) return 0;
    m_pNetworkManager->setFileInfoFreq(freq, typeOf(app));
    return 1;
}

std::string FileTransfer::getReceiveDirectory(const APPInfo* app) {
    return m_pNetworkManager->getContentDirectory(typeOf(app), app);
}

int FileTransfer::setReceiveDirectory(const std::string& dir, const APPInfo* app) {
    return m_pNetworkManager->setContentDirectory(dir, typeOf(app), app);
}

int FileTransfer::cancelReceiveID(unsigned long id) { return m_pNetworkManager->cancelReceiveID(id); }
int FileTransfer::cancelSendID(unsigned long id) { return m_pNetworkManager->cancelSendID(id); }
int FileTransfer::pauseSendID(unsigned long id, bool pause) { return m_pNetworkManager->pauseSendID(id, pause); }

int FileTransfer::registerHandlerAppID(unsigned char appID) {
    return m_pNetworkManager->registerHandlerAppID(ZU_INTERACTION_FILETRANSFER, appID);
}

int FileTransfer::unRegisterHandlerAppID(unsigned char appID) {
    return m_pNetworkManager->unRegisterHandlerAppID(ZU_INTERACTION_FILETRANSFER, appID);
}

// ---- sends -------------------------------------------------------------------

std::string FileTransfer::destinationKey(const NetworkInfo* target, int mode) {
    // The UDP content sender sends to the broadcast-address field, or to the
    // IP when that field is empty; its events carry that address.
    if (mode == 1 && !target->broadcastAddr.empty()) return target->broadcastAddr;
    // Every other mode, and mode 1 without a broadcast address, is keyed by the IP. The key is
    // compared as text with the address of an event, which Inet_ntoa produced, so both must have
    // the same spelling.
    return target->ip;
}

uint64_t FileTransfer::beginSendCall() {
    // The number is drawn and listed in one hold, so once lookUp can read it from m_lastSendCall,
    // the call is also in m_sendCalls. Numbers start at 1 and grow, which lets lookUp tell older
    // calls from newer ones. Every call begun here must be ended by endSendCall, or events could
    // be held for it without end.
    MutexLock lock(&m_mutexSendCallBack);
    const uint64_t call = ++m_lastSendCall;
    m_sendCalls.insert(call);
    return call;
}

void FileTransfer::endSendCall(uint64_t call, unsigned long id, const std::string& key,
                               FileTransferEventCallBackFn fn, void* userData, int mode) {
    FileTransferCallBack* entry = nullptr;
    // A failed send (id 0) lists nothing, and neither does mode 2, so lookUp drops any send event
    // that names such a request. A null fn is still listed: its events then find an entry and end
    // it in the usual way, without the warning for a missing callback.
    if (id != 0 && mode != 2) {
        entry = new (std::nothrow) FileTransferCallBack{fn, userData, id, key, mode};
        if (entry == nullptr) ZULOGF("Out of memory!");
    }
    {
        // The callback is listed before the call leaves the list, in one
        // hold: the event thread never sees neither.
        MutexLock lock(&m_mutexSendCallBack);
        // Once the lock is released the event thread may deliver the last event and delete the
        // entry, so it must not be touched after this block.
        if (entry != nullptr) m_sendCallBack.push_back(entry);
        m_sendCalls.erase(call);
    }
    // Events held for this call can go now.
    OSAbstractLayer::osal_unlock_cond(&m_semEvent);
}

unsigned long FileTransfer::startSend(NetworkInfo* target, FileTransferEventCallBackFn fn, void* userData, int mode,
                                      int priority, const std::function<unsigned long(ZUInteractionType, int)>& send) {
    // The call is registered before the transport is asked to send, because workers can report on
    // the transfer before its id is known here. No lock is held during the send itself, so those
    // reports are looked up and held meanwhile. The target is dereferenced unchecked: callers test
    // it for null first.
    const uint64_t call = beginSendCall();
    // A target without an addressed app goes as the transport's own type.
    const bool addressed = target->appInfo != nullptr && target->appInfo->remoteAppID != 0;
    // The caller's priority counts only for an addressed app; otherwise 3 is passed whatever was
    // asked for.
    const unsigned long id =
        addressed ? send(target->appInfo->interactionType, priority) : send(ZU_INTERACTION_FILETRANSFER, 3);
    endSendCall(call, id, destinationKey(target, mode), fn, userData, mode);
    return id;
}

unsigned long FileTransfer::sendContent(Content* content, NetworkInfo* target, FileTransferEventCallBackFn fn,
                                        void* userData, int mode, int priority) {
    // Refused arguments return before startSend, so no call is registered and no callback is kept
    // for them.
    if (content == nullptr || target == nullptr || content->getCount() == 0) return 0;
    const unsigned long id = startSend(target, fn, userData, mode, priority, [&](ZUInteractionType type, int p) {
        return m_pNetworkManager->sendcontent(content, target, type, mode, p);
    });
    ZULOGD("Sending file %s, ulContentsID=%lu", content->getNameChar(), id);
    return id;
}

unsigned long FileTransfer::sendContents(Aggregate* contents, NetworkInfo* target, FileTransferEventCallBackFn fn,
                                         void* userData, int mode, int priority) {
    if (contents == nullptr || contents->size() == 0 || target == nullptr) return 0;
    const unsigned long id = startSend(target, fn, userData, mode, priority, [&](ZUInteractionType type, int p) {
        return m_pNetworkManager->sendcontents(contents, target, type, mode, p);
    });
    if (id == 0) ZULOGW("cannot send files!");
    return id;
}

unsigned long FileTransfer::sendFile(const std::string& path, NetworkInfo* target, FileTransferEventCallBackFn fn,
                                     void* userData, int mode, int priority) {
    // The Content made here stays owned by this function and is deleted after the send call,
    // whether that gave an id or 0.
    Content* content = new (std::nothrow) Content(path, VESK::Common::ZU_FILETYPE);
    if (content == nullptr) {
        ZULOGE("Out of memory!");
        return 0;
    }
    const unsigned long id = sendContent(content, target, fn, userData, mode, priority);
    delete content;
    return id;
}

// ---- the send-callback list ----------------------------------------------------

int FileTransfer::addSendCallBack(unsigned long id, std::string ip, FileTransferEventCallBackFn fn, void* userData,
                                  int mode) {
    FileTransferCallBack* entry = new (std::nothrow) FileTransferCallBack{fn, userData, id, std::move(ip), mode};
    if (entry == nullptr) ZULOGF("Out of memory!");
    // The entry is built before the lock is taken, which keeps the hold short. Nothing checks for
    // an entry with the same id and address: a second one is appended, and lookups return the
    // older one first.
    MutexLock lock(&m_mutexSendCallBack);
    m_sendCallBack.push_back(entry);
    return 1;
}

FileTransfer::FileTransferCallBack* FileTransfer::getSendCallBack(unsigned long id, std::string ip) {
    MutexLock lock(&m_mutexSendCallBack);
    ZULOGD("m_sendCallBack.size()=%d", static_cast<int>(m_sendCallBack.size()));
    for (FileTransferCallBack* entry : m_sendCallBack) {
        // The list still owns the returned entry and the lock ends with this call, so the pointer
        // holds only until someone removes the entry. The event thread uses lookUp instead, which
        // copies the entry under the lock.
        if (entry->sendID == id && entry->ip == ip) return entry;
    }
    return nullptr;
}

int FileTransfer::deleteSendCallBack(unsigned long id, std::string ip) {
    MutexLock lock(&m_mutexSendCallBack);
    for (auto it = m_sendCallBack.begin(); it != m_sendCallBack.end(); ++it) {
        // Both id and address must match, and only the first match is removed; a duplicate needs
        // another call.
        if ((*it)->sendID == id && (*it)->ip == ip) {
            delete *it;
            m_sendCallBack.erase(it);
            return 1;
        }
    }
    ZULOGW("Cannot find callback for removing");
    return 0;
}

int FileTransfer::deleteSendCallBack(unsigned long id) {
    MutexLock lock(&m_mutexSendCallBack);
    for (auto it = m_sendCallBack.begin(); it != m_sendCallBack.end(); ++it) {
        // The address is ignored here, so with several entries under one id the oldest goes, one
        // per call. Finding none is reported by the result alone, without a warning.
        if ((*it)->sendID == id) {
            delete *it;
            m_sendCallBack.erase(it);
            return 1;
        }
    }
    return 0;
}

size_t FileTransfer::getSendCallBackCount() {
    MutexLock lock(&m_mutexSendCallBack);
    return m_sendCallBack.size();
}

// ---- notifications --------------------------------------------------------------

bool FileTransfer::makeEvent(const char* data, int len, const APPInfo* app, file_transfer_event* out) {
    // On false, out is left untouched: the event is built in a local and moved out only at the
    // end.
    if (data == nullptr || len < 0 || out == nullptr) return false;
    const uint32_t packetType = FileTransferMessage::packetType(data, static_cast<size_t>(len));
    if (!FileTransferMessage::isContentType(packetType) && !FileTransferMessage::isProgressType(packetType)) {
        ZULOGW("Unknown type: packetType=%x", packetType);
        return false;
    }
    FileTransferRecord record;
    const bool readable = FileTransferMessage::read(data, static_cast<size_t>(len), &record);
    // The record's content is ours from here, whatever follows.
    Content* recordContent = record.content;
    if (!readable) {
        ZULOGW("Malformed file-transfer record: packetType=%x, len=%d", packetType, len);
        delete recordContent;
        return false;
    }
    file_transfer_event event;
    if (app != nullptr) {
        event.appInfo = new (std::nothrow) APPInfo(*app);
        if (event.appInfo == nullptr) ZULOGF("Out of memory!");
    }
    const bool progress = FileTransferMessage::isProgressType(packetType);
    const bool complete = packetType == FileTransferMessage::ZU_FTMSG_COMPLETE;
    if (!progress) {
        if (recordContent == nullptr) {
            ZULOGE("pContent == NULL");
            return false;
        }
        // Only start and complete records come this way. A start reports 0 bytes done and a
        // completion the full size, both taken from the content's description. The event gets its
        // own copy of the content, so the record's can be deleted here.
        event.name = recordContent->getName();
        event.totalSize = recordContent->getSize();
        event.currentSize = complete ? recordContent->getSize() : 0;
        event.nEventType = ZU_FT_RECEIVE | (complete ? ZU_FT_DONE : ZU_FT_START);
        event.content = recordContent->getCopyContent();
        delete recordContent;
    } else {
        event.name = record.name.c_str();  // cut at a NUL byte
        event.currentSize = record.currentSize;
        event.totalSize = record.totalSize;
        event.nEventType = ZU_FT_RECEIVE | ZU_FT_PROGRESS;
        if (event.currentSize > event.totalSize && event.currentSize != kAllOnes && event.totalSize != kAllOnes) {
            ZULOGW("currentSize > totalSize! currentSize:%lld, totalSize:%lld",
                   static_cast<long long>(event.currentSize), static_cast<long long>(event.totalSize));
        }
    }
    event.ip = VESK::Common::Inet_ntoa(record.peerAddress.sin_addr);
    ZULOGD("after Inet_ntoa, ip=%s", event.ip.c_str());
    // The end of a transfer without success: total 0; an error number, when
    // there is one, is what the record's type carries beside the progress bit.
    const uint32_t error = packetType & ~FileTransferMessage::ZU_FTMSG_PROGRESS;
    // A record with only the progress bit leaves error 0 and gives ZU_FT_END; one that also
    // carries 3 gives ZU_FT_ERROR + 3. The number is part of the event type, so endsRequest tests
    // for the error bit instead of comparing the whole value.
    const uint32_t ended = error == 0 ? ZU_FT_END : ZU_FT_ERROR + error;
    // Event types were set above as if for a receiver; records from the sending side replace them
    // here. The last-packet test comes before the test for total 0, so an empty file whose last
    // packet went out is reported as done and not as ended without success.
    if (record.fromSender) {
        if (!progress) {
            // A sender reports no content description.
            event.nEventType = ZU_FT_SEND | (complete ? ZU_FT_DONE : ZU_FT_START);
            delete event.content;
            event.content = nullptr;
        } else if (record.lastPacket) {
            // Only the record of the last packet completes a content: a
            // progress count may reach the size before the last packet.
            event.nEventType = ZU_FT_SEND | ZU_FT_DONE;
        } else if (event.totalSize == 0) {
            event.nEventType = ZU_FT_SEND | ended;
            ZULOGD("send error: ftEvent.nEventType=%x", event.nEventType);
        } else {
            event.nEventType = ZU_FT_SEND | ZU_FT_PROGRESS;
        }
    } else if (progress && event.totalSize == 0) {
        event.nEventType = ZU_FT_RECEIVE | ended;
        ZULOGD("receive error: ftEvent.nEventType=%x", event.nEventType);
    }
    // Without a trailer the event keeps its default id and counts. lookUp drops a send event whose
    // id is 0, while a receive event is delivered regardless.
    if (record.hasTrailer) {
        event.id = record.trailer.requestID;
        event.fileIndex = record.trailer.index;
        event.fileCount = record.trailer.count;
        event.totalContentSize = record.trailer.totalSize;
    }
    *out = std::move(event);
    return true;
}

void FileTransfer::processFileTransferMessage(char* data, int len, void* classPointer, void* appInfo) {
    // This runs on the thread that reports the message. It only turns the bytes into an event and
    // queues it; user callbacks are called later, from execute on the event thread, so a slow
    // callback does not hold up the reporting thread.
    FileTransfer* self = static_cast<FileTransfer*>(classPointer);
    file_transfer_event event;
    if (!makeEvent(data, len, static_cast<const APPInfo*>(appInfo), &event)) return;
    if (self == nullptr) {
        ZULOGW("No file-transfer front end for the event of %s", event.name.c_str());
        return;
    }
    self->queueEvent(std::move(event));
}

void FileTransfer::queueEvent(file_transfer_event&& event) {
    {
        MutexLock lock(&m_mutexEventQueue);
        // The log line must come before the push, since the move takes the event's strings away.
        ZULOGD("adding to eventQueue: ip=%s, nEventType=%x, id=%ld", event.ip.c_str(), event.nEventType,
               static_cast<long>(event.id));
        m_eventQueue.push_back(std::move(event));
    }
    OSAbstractLayer::osal_unlock_cond(&m_semEvent);
}

bool FileTransfer::endsRequest(const file_transfer_event& event, int mode) {
    const uint32_t type = event.nEventType;
    // Done must match exactly, while a failure may carry an error number and is recognised by its
    // bits.
    const bool done = type == (ZU_FT_SEND | ZU_FT_DONE);
    const bool failed = type == (ZU_FT_SEND | ZU_FT_END) || ((type & ZU_FT_SEND) != 0 && (type & ZU_FT_ERROR) != 0);
    if (!done && !failed) return false;
    // Whether done or failed, the event with the last index ends the request: index 3 of 3 does,
    // and index 2 of 3 when done does not. A failure at index 1 of 3 ends it too, except in mode
    // 1, where the callback stays listed for the events of the remaining contents.
    if (event.fileIndex >= event.fileCount) return true;
    return failed && mode != 1;
}

// ---- the event thread ---------------------------------------------------------------

void FileTransfer::execute(void* /*param*/) {
    while (m_fRunning.load() == 1) {
        // The wait has a time limit, so the running flag and the held events are looked at again
        // even when no signal comes.
        OSAbstractLayer::osal_lock_cond_ms(&m_semEvent, ZU_EVENT_POLL_MS);
        while (m_fRunning.load() == 1) {
            file_transfer_event event;
            {
                // One event is taken per hold and delivered after the lock is released, so workers
                // can go on queueing while a callback runs, and addReceiveCallBack can take the
                // same mutex from inside one.
                MutexLock lock(&m_mutexEventQueue);
                if (m_eventQueue.empty()) break;
                event = std::move(m_eventQueue.front());
                m_eventQueue.pop_front();
            }
            ZULOGD("Pop from eventQueue: eventType=%x, ip=%s, id=%ld", event.nEventType, event.ip.c_str(),
                   static_cast<long>(event.id));
            deliver(std::move(event));
        }
        // Held events wait for send calls that have returned meanwhile.
        deliverHeldSendEvents();
    }
}

void FileTransfer::deliver(file_transfer_event&& event) {
    // The receive bit is tested first, and such events go straight to the one receive callback.
    // Send events need a lookup by request and may have to wait.
    if ((event.nEventType & ZU_FT_RECEIVE) != 0) {
        FileTransferEventCallBackFn fn = nullptr;
        void* userData = nullptr;
        {
            MutexLock lock(&m_mutexEventQueue);
            fn = m_recvCallBack;
            userData = m_recvUserData;
        }
        if (fn != nullptr) fn(event, userData);
        return;
    }
    if ((event.nEventType & ZU_FT_SEND) != 0) {
        // Behind the events of the same request held already, in order.
        HeldEvent held;
        held.event = std::move(event);
        // Even an event whose callback is listed already passes through the held list; calling it
        // directly could let it overtake an earlier event of its request.
        m_heldSendEvents.push_back(std::move(held));
        deliverHeldSendEvents();
        return;
    }
    ZULOGE("Unknown ftEvent type!");
}

FileTransfer::Lookup FileTransfer::lookUp(HeldEvent* held, FileTransferCallBack* out, FileTransferCallBack** entry) {
    // Send ids are never 0: an event without a trailer has no request.
    if (held->event.id == 0) return Lookup::Drop;
    // The entry list and the calls under way are examined in one hold, the counterpart of
    // endSendCall. With two holds a call could list its callback and leave in between, and its
    // event would be dropped although the callback exists.
    MutexLock lock(&m_mutexSendCallBack);
    for (FileTransferCallBack* e : m_sendCallBack) {
        if (e->sendID == held->event.id && e->ip == held->event.ip) {
            *out = *e;
            *entry = e;
            // The caller gets a copy to call without the lock. The entry pointer is meant only for
            // dropEntry, which checks that it is still listed before using it.
            return Lookup::Found;
        }
    }
    // The workers report before the send call that started the transfer has
    // returned its id: wait for the calls under way when first looked at.
    if (!held->looked) {
        held->looked = true;
        // The limit is taken once, at the first look. The call that started this transfer had
        // begun before its event was reported, so its number cannot be higher; renewing the limit
        // would make the event wait for unrelated later sends as well.
        held->lastCallSeen = m_lastSendCall;
    }
    // The front of m_sendCalls is taken as the oldest call under way. With calls 5 and 7 open at
    // the first look the limit is 7, and the event waits until both have ended. If only call 8,
    // begun later, is open by then, 8 <= 7 fails and the event is dropped, since no call that
    // could list its callback remains.
    if (!m_sendCalls.empty() && *m_sendCalls.begin() <= held->lastCallSeen) return Lookup::Wait;
    return Lookup::Drop;
}

void FileTransfer::dropEntry(FileTransferCallBack* entry) {
    MutexLock lock(&m_mutexSendCallBack);
    // The pointer is searched for by value before it is followed, because the user callback or
    // another thread may have removed the entry through deleteSendCallBack.
    auto it = std::find(m_sendCallBack.begin(), m_sendCallBack.end(), entry);
    if (it == m_sendCallBack.end()) return;  // removed meanwhile
    delete *it;
    m_sendCallBack.erase(it);
}

void FileTransfer::deliverHeldSendEvents() {
    // Requests with an event still waiting: their later events wait too.
    std::vector<std::pair<unsigned long, std::string>> waiting;
    // The list is used without a lock, as only the event thread walks it. Each pass goes from
    // oldest to newest, and a cleared running flag stops it between two events.
    for (auto it = m_heldSendEvents.begin(); it != m_heldSendEvents.end() && m_fRunning.load() == 1;) {
        const file_transfer_event& event = it->event;
        const std::pair<unsigned long, std::string> key(event.id, event.ip);
        // Order is kept per id and address only. If the first event of request 4 waits, its later
        // ones are skipped in this pass, even if the callback gets listed meanwhile, while events
        // of request 5 go ahead.
        if (std::find(waiting.begin(), waiting.end(), key) != waiting.end()) {
            ++it;
            continue;
        }
        FileTransferCallBack callBack{nullptr, nullptr, 0, std::string(), 0};
        FileTransferCallBack* entry = nullptr;
        const Lookup found = lookUp(&*it, &callBack, &entry);
        if (found == Lookup::Wait) {
            waiting.push_back(key);
            ++it;
            continue;
        }
        if (found == Lookup::Drop) {
            ZULOGW("No callback for sender ip=%s, id=%ld", event.ip.c_str(), static_cast<long>(event.id));
            it = m_heldSendEvents.erase(it);
            continue;
        }
        // No lock is held here, so the callback may start another send or remove its own entry.
        if (callBack.fn != nullptr) callBack.fn(event, callBack.userData);
        if (endsRequest(event, callBack.mode)) {
            ZULOGD("deleting sendCallback, eventType=%x, ip=%s, id=%ld", event.nEventType, event.ip.c_str(),
                   static_cast<long>(event.id));
            dropEntry(entry);
            ZULOGD("after deleting sendCallback");
        }
        // The erase comes last because event is a reference into this list element, and the
        // callback, endsRequest and the log line all read it.
        it = m_heldSendEvents.erase(it);
    }
}

}  // namespace Common
}  // namespace zU
