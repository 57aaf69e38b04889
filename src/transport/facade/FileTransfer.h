// The file-transfer front end: the process's one owner of the network
// manager, and the one place where content transfers become events for the
// local apps.
//
// Every transfer notification of the workers (a FileTransferMessage record,
// on a worker's thread) is turned into a file_transfer_event and queued; one
// event thread delivers the queue in order, the events of a reception to the
// receive callback and those of a send request to the callback given with
// that send, which is dropped once the request has ended. The workers report
// while a send call is still starting the transfer, before its id is known
// here; the event thread holds such an event back until every send call that
// was under way when it looked has returned, so a callback registered by its
// send call is never missed, and no lock is held across a send call.
//
// Locks (never nested, never held across a callback or a send):
//   m_mutexEventQueue  the queue and the receive callback;
//   m_mutexSendCallBack the send-callback list and the send calls under way.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/APPInfo.h"
#include "common/Aggregate.h"
#include "common/Content.h"
#include "common/Thread.h"
#include "transport/base/NetworkInfo.h"
#include "transport/base/PacketHeader.h"
#include "transport/facade/FileTransferEvent.h"

namespace zU {
namespace Common {

class NetworkManager;

// Final: the constructor starts the event thread, which calls execute.
class FileTransfer final : public VESK::Common::Thread<void> {
public:
    // A send request that still expects events.
    struct FileTransferCallBack {
        FileTransferEventCallBackFn fn;
        void* userData;
        unsigned long sendID;
        // The destination key: the target's IP text for TCP, its datagram
        // destination for UDP (the broadcast-address field, else the IP).
        std::string ip;
        // The send mode (1 UDP, else TCP): a TCP request stops at its first
        // failed content, a UDP request still reports every later one.
        int mode;
    };

    // Progress steps a type may have (records per content, about).
    static constexpr int ZU_MIN_FILE_INFO_FREQ = 1;
    static constexpr int ZU_MAX_FILE_INFO_FREQ = 100;
    // The event thread looks at the queue at least this often.
    static constexpr int ZU_EVENT_POLL_MS = 100;

    // The one front end of the process; the transport facade creates and
    // deletes it.
    static FileTransfer* m_instance;

    // Creates the network manager when there is none, starts it when it is
    // not started, installs the notification callback of type 4 and starts
    // the event thread. Owner's thread.
    FileTransfer();
    // Ends the event thread, drops every send callback, deletes the network
    // manager (its workers still queue events while they stop) and then the
    // events never delivered. Owner's thread; clears m_instance when it is
    // this one.
    ~FileTransfer() override;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // ---- Settings. Any thread. The type is the APPInfo's, 4 without one.

    // Sets the receive callback; fn NULL clears it and its user pointer. 1.
    int addReceiveCallBack(FileTransferEventCallBackFn fn, void* userData);
    void setRenamedReceiveOption(bool rename, const VESK::Common::APPInfo* app);
    // freq 1 to 100: the type's progress step, 1; anything else 0 and no change.
    int setFileInfoFreq(int freq, const VESK::Common::APPInfo* app);
    std::string getReceiveDirectory(const VESK::Common::APPInfo* app);
    int setReceiveDirectory(const std::string& dir, const VESK::Common::APPInfo* app);
    // Transfer control: the network manager's result.
    int cancelReceiveID(unsigned long id);
    int cancelSendID(unsigned long id);
    int pauseSendID(unsigned long id, bool pause);
    // Handler app ids of type 4: the network manager's result.
    int registerHandlerAppID(unsigned char appID);
    int unRegisterHandlerAppID(unsigned char appID);

    // ---- Sends: mode 0 TCP (with priority), 1 UDP, 2 refused by the
    // manager. The send id, 0 on failure; fn (may be NULL) gets the request's
    // events until its end. A target without an addressed app (remote id 0)
    // is sent to as type 4 with priority 3. Any thread; no lock is held
    // while the manager starts the transfer.
    unsigned long sendContent(VESK::Common::Content* content, NetworkInfo* target, FileTransferEventCallBackFn fn,
                              void* userData, int mode, int priority);
    unsigned long sendContents(VESK::Common::Aggregate* contents, NetworkInfo* target,
                               FileTransferEventCallBackFn fn, void* userData, int mode, int priority);
    // sendContent of a file content of path (the workers keep their copies).
    unsigned long sendFile(const std::string& path, NetworkInfo* target, FileTransferEventCallBackFn fn,
                           void* userData, int mode, int priority);

    // ---- The send-callback list. Any thread; each takes m_mutexSendCallBack.

    // Appends an entry for (id, ip). 1.
    int addSendCallBack(unsigned long id, std::string ip, FileTransferEventCallBackFn fn, void* userData,
                        int mode = 0);
    // The first entry of (id, ip), or NULL; it stays listed (and valid until
    // it is deleted).
    FileTransferCallBack* getSendCallBack(unsigned long id, std::string ip);
    // Removes and frees the first entry of (id, ip): 1; 0 when there is none.
    int deleteSendCallBack(unsigned long id, std::string ip);
    // Removes and frees the first entry of id: 1; 0 when there is none.
    int deleteSendCallBack(unsigned long id);
    // Entries listed now.
    size_t getSendCallBackCount();

    // ---- Notifications.

    // The message callback of type 4: turns the record into an event and
    // queues it. classPointer is the FileTransfer, appInfo the transfer's
    // APPInfo (may be NULL). Any worker thread; takes m_mutexEventQueue.
    static void processFileTransferMessage(char* data, int len, void* classPointer, void* appInfo);
    // The event of a record: false (logged) when the record is of no known
    // type, malformed, or a start or completion without a content. The
    // record's content is freed in every case.
    static bool makeEvent(const char* data, int len, const VESK::Common::APPInfo* app, file_transfer_event* out);
    // Whether a send request has ended with this event of one of its
    // contents: the done, end or error event of its last content, or any
    // end or error of a TCP request (which stops at its first failed content).
    static bool endsRequest(const file_transfer_event& event, int mode);

    NetworkManager* getNetworkManager() const { return m_pNetworkManager; }

    // The event thread's body.
    void execute(void* param) override;

    // The two ends of every send call, also for tests that stand in for a
    // slow one. begin numbers the call and lists it as under way; end
    // registers the callback of a started send (id not 0, mode not 2), then
    // takes the call off the list and wakes the event thread. Any thread.
    uint64_t beginSendCall();
    void endSendCall(uint64_t call, unsigned long id, const std::string& key, FileTransferEventCallBackFn fn,
                     void* userData, int mode);

private:
    // A send event on the event thread, until its callback is known or can
    // no longer come.
    struct HeldEvent {
        file_transfer_event event;
        uint64_t lastCallSeen = 0;  // the latest send call begun when it was first looked at
        bool looked = false;
    };
    enum class Lookup { Found, Wait, Drop };

    ZUInteractionType typeOf(const VESK::Common::APPInfo* app) const;
    static std::string destinationKey(const NetworkInfo* target, int mode);
    // One send call: send (type, priority) starts the transfer in the
    // manager; its id, with the callback registered when not 0.
    unsigned long startSend(NetworkInfo* target, FileTransferEventCallBackFn fn, void* userData, int mode,
                            int priority, const std::function<unsigned long(ZUInteractionType, int)>& send);
    void queueEvent(file_transfer_event&& event);
    void deliver(file_transfer_event&& event);
    // Delivers the held send events whose callback is known, in order per
    // request, and drops those whose callback cannot come any more.
    void deliverHeldSendEvents();
    Lookup lookUp(HeldEvent* held, FileTransferCallBack* out, FileTransferCallBack** entry);
    void dropEntry(FileTransferCallBack* entry);

    FileTransferEventCallBackFn m_recvCallBack;          // guarded by m_mutexEventQueue
    void* m_recvUserData;                                // guarded by m_mutexEventQueue
    NetworkManager* m_pNetworkManager;                   // NetworkManager::m_instance
    std::deque<file_transfer_event> m_eventQueue;        // guarded by m_mutexEventQueue
    std::vector<FileTransferCallBack*> m_sendCallBack;   // owned; guarded by m_mutexSendCallBack
    sem_t m_semEvent;                                    // posted per queued event and per ended send call
    std::atomic<uint8_t> m_fRunning;                     // 1 while the event thread is to run
    pthread_mutex_t m_mutexEventQueue;
    pthread_mutex_t m_mutexSendCallBack;
    std::set<uint64_t> m_sendCalls;                      // send calls under way; guarded by m_mutexSendCallBack
    uint64_t m_lastSendCall;                             // guarded by m_mutexSendCallBack
    std::deque<HeldEvent> m_heldSendEvents;              // event thread only
};

}  // namespace Common
}  // namespace zU
