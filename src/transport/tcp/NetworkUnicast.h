// TCP data messages on port 20013: "zUUni" application data, "zUSin"
// discovery messages and "zUChk" connection checks, sent on the peer's
// connection from the connection table, optionally confirmed by the peer's
// 16-byte "zUEco", retried once, synchronously or on a pool of workers with
// the outcome reported to the type's data-transfer callback.
//
// Wire format of a data message (header of PacketHeader.h, then payload):
//
//   offset size field
//        0    5 tag "zUUni", "zUChk" or "zUSin"
//        5    2 payload length n, u16 big-endian
//        7    1 (localAppID & 0xF) | (remoteAppID << 4) of the target's APPInfo
//        8    1 version: the target APPInfo's version, 1 when no
//               confirmation will be waited for
//        9    2 interaction type, u16 big-endian
//       11    n payload as given
//
// A message that will not be waited for always carries version 1, so the
// peer never answers it and no stray confirmation is left on the connection
// for the next exchange to misread.
//
// Base of the TCP workers: the sender (content and data messages), the
// receiver and the content reception records derive from it for its locks
// and its connection-table pointer.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "common/Task.h"
#include "common/ThreadPool.h"
#include "transport/base/NetworkClass.h"
#include "transport/base/NetworkInfo.h"
#include "transport/tcp/SocketManager.h"

namespace VESK {
namespace Common {
class Content;
}  // namespace Common
}  // namespace VESK

namespace zU {
namespace Common {

// The kind of a data message and its tag.
enum _UnicastDataType {
    ZU_UNICAST_DATA = 0,           // "zUUni": application data, delivered with kind 0x1000
    ZU_CONNECTION_CHECK_DATA = 1,  // "zUChk": confirmed, not delivered
    ZU_SEARCH_VESK_DATA = 2,       // "zUSin": discovery message, delivered with kind 0x1100
};

class AsynSendDataTask;
struct content_packet_s;

class NetworkUnicast : public NetworkClass {
public:
    // Seconds a message may take to go out.
    static constexpr int ZU_SEND_TIMEOUT_SECONDS = 5;
    // Milliseconds the confirmation wait lasts: the receive time-out of a
    // sender socket.
    static constexpr int ZU_CONFIRMATION_WAIT_MS = SocketManager::ZU_RECEIVE_TIMEOUT_MS;

    // Milliseconds after a confirmed exchange during which the next message
    // on that connection is sent without looking at the connection first:
    // far below the peer's idle close (NetworkReceiver::ZU_IDLE_SECONDS).
    static constexpr int ZU_IN_STEP_TRUST_MS = 1000;

    // Connections a sender opens at most to one peer app pair when every
    // one it has is busy (one per pool worker); more senders wait.
    static constexpr int ZU_CONNECTIONS_PER_PAIR = 5;

    // Results of send_packet.
    static constexpr int ZU_SEND_DONE = 0;           // sent (and confirmed when awaited)
    static constexpr int ZU_SEND_FAILED = 1;         // failed on a connection, which was dropped
    static constexpr int ZU_SEND_NO_CONNECTION = 2;  // no connection could be had

    // Outcome codes of notifyDataTransferEvent.
    static constexpr int ZU_NOTIFY_SUCCESS = 0;
    static constexpr int ZU_NOTIFY_TIMEOUT = 1;
    static constexpr int ZU_NOTIFY_ERROR = 2;

    NetworkUnicast();
    // Stops and deletes a pool the subclass left behind.
    ~NetworkUnicast() override;

    // Sends one data message of len bytes to pNetInfo's ip (its APPInfo
    // names the apps and must be present). async below 0 sends on this
    // thread; 0 or more queues the message on the pool, and nonzero makes
    // the outcome go to the type's data-transfer callback. Without confirm
    // the target's APPInfo version becomes 1 (the change stays in the
    // caller's target). A synchronous message that failed on a connection
    // is sent once more on a new one, with the same confirmation choice.
    // port is not used. 1 sent (or queued); 0 failed (or not queued). Any
    // thread.
    int senddata(char* data, int len, NetworkInfo* pNetInfo, ZUInteractionType type, int port,
                 _UnicastDataType dataType, bool confirm, int async);
    // The same with the worker's own port.
    int senddata(char* data, int len, NetworkInfo* pNetInfo, ZUInteractionType type, _UnicastDataType dataType,
                 bool confirm, int async);

    // Sends a whole message on the peer's connection (found in the table or
    // opened) under the connection's I/O lock and, when confirm is set, the
    // target's remote app id is known and the message's version byte asks
    // for it, reads the whole 16-byte confirmation within about 5 s. A found
    // connection with unread bytes on it is out of step: it is dropped and
    // a new one opened. The look for them is left out when the connection's
    // last exchange, confirmed with nothing behind it, ended no more than
    // ZU_IN_STEP_TRUST_MS ago. packet is not changed; its version byte must
    // ask for a confirmation only when one will be waited for (senddata
    // builds it so). With notify the outcome is reported. ZU_SEND_DONE,
    // ZU_SEND_FAILED or ZU_SEND_NO_CONNECTION.
    int send_packet(char* packet, int len, NetworkInfo* pNetInfo, bool confirm, bool notify);

    // Called in the send path with the connection found in the table, after
    // the table lock is released and before the connection is used. For
    // tests; NULL (the default) for none.
    using SendPathHook = void (*)(SocketInfo* entry);
    static void setSendPathHook(SendPathHook hook);

    // Reports one outcome (ZU_NOTIFY_*) of a message to pNetInfo's peer to
    // the data-transfer callback of the target APPInfo's type, under
    // m_mutexDataTransfer; id is the connection's descriptor, -1 when none.
    void notifyDataTransferEvent(int code, long id, NetworkInfo* pNetInfo);

    // Transfer notifications (TransferNotifications.cpp). Reports one
    // handled packet of a TCP content transfer (order 0 first, data orders,
    // -1 last, -3 cancel with error nError) to this worker's type-4 callback
    // as a FileTransferMessage record, when the progress step of type picks
    // it; fSend selects the sender's record. A start or completion record's
    // Content passes to the callback, or is freed when none is called. buf
    // is read only for a received in-memory content's data at buf + off.
    // 1 when the callback was called. Caller's thread.
    int callCallBack(long packetOrder, int off, char* buf, sockaddr_in peer, ZUInteractionType type, int nError,
                     bool fSend, std::string strContentName, content_packet_s* contentPacket,
                     std::string customString, int nMaxPacket, const APPInfo* app);
    // Rebuilds a received content from the file name (a temporary data file
    // of type 0x3000 is read and deleted) or, for in-memory data, from the
    // contentPacket->size bytes at buf + off, which must lie inside the
    // caller's packet. A new Content, or NULL.
    static VESK::Common::Content* makeContent(std::string name, content_packet_s* contentPacket, int off, char* buf);

    // The connection table, not owned; set before any send. Owner's thread.
    void setSocketManager(SocketManager* table) { pSocketManager = table; }
    SocketManager* getSocketManager() const { return pSocketManager; }

protected:
    // Creates and starts the pool for asynchronous messages: 1; 0 when one
    // exists or it cannot be made. Owner's thread.
    int createThreadPool(int maxWorkers);
    // Refuses further asynchronous messages, waits for the running ones and
    // deletes the pool with the messages still queued (not reported).
    // Owner's thread, never a pool worker.
    void destroyThreadPool();

    pthread_mutex_t m_mutexDataTransfer;  // held while a data-transfer callback is found and run
    pthread_mutex_t m_mutexGlobal;        // the subclasses' lists and request records
    SocketManager* pSocketManager;        // the connection table, not owned
    VESK::Common::ThreadPool* m_pThreadPool;  // guarded by m_mutexPool; NULL unless created

private:
    friend class AsynSendDataTask;

    // The steps of send_packet. A found connection in step, or a new one,
    // locked for I/O; NULL when none can be had.
    SocketInfo* takeConnection(NetworkInfo* pNetInfo);
    SocketInfo* findConnection(NetworkInfo* pNetInfo);
    // Whether the answer to packet is waited for.
    static bool awaitsConfirmation(const char* packet, const NetworkInfo* pNetInfo, bool confirm);
    // A message as its header (at least the 11 header bytes) and a payload
    // sent behind it (NULL when bodyLen is 0).
    struct MessageParts {
        const char* head;
        int headLen;
        const char* body;
        int bodyLen;
    };
    // send_packet for a message in parts.
    int sendMessage(const MessageParts& message, NetworkInfo* pNetInfo, bool confirm, bool notify);
    // Sends the message and reads its confirmation when awaited; a failure
    // kind or 0. *inStep: a confirmation was read and nothing behind it.
    int exchange(int fd, const MessageParts& message, bool await, const NetworkInfo* pNetInfo, bool* inStep);
    // Waits for and reads the whole confirmation; a failure kind or 0.
    // *inStep: no byte came behind it.
    int readConfirmation(int fd, const NetworkInfo* pNetInfo, bool* inStep);

    pthread_mutex_t m_mutexPool;  // held while a task is queued and while the pool is taken away
};

// One asynchronous data message waiting for a pool worker. The pool deletes
// it after its run, or unrun when it stops first (no outcome is reported).
class AsynSendDataTask : public VESK::Common::Task {
public:
    // Copies the whole message and the target (id "default", ip, network
    // type 1, a copy of its APPInfo).
    AsynSendDataTask(NetworkUnicast* unicast, char* packet, int len, NetworkInfo* pNetInfo, bool confirm, int async);
    // The same, taking over packet (array new) instead of copying it.
    static AsynSendDataTask* adopt(NetworkUnicast* unicast, char* packet, int len, NetworkInfo* pNetInfo,
                                   bool confirm, int async);
    ~AsynSendDataTask() override;
    AsynSendDataTask(const AsynSendDataTask&) = delete;
    AsynSendDataTask& operator=(const AsynSendDataTask&) = delete;

    // send_packet once, reporting the outcome when async was nonzero.
    void run() override;

    // Whether the copies could be made.
    bool isValid() const { return m_pPacket != nullptr && m_pNetInfo != nullptr; }
    // The sender's pool when the task was made.
    VESK::Common::ThreadPool* getThreadPool() const { return m_pThreadPool; }

private:
    AsynSendDataTask(NetworkUnicast* unicast, int len, NetworkInfo* pNetInfo, bool confirm, int async);

    VESK::Common::ThreadPool* m_pThreadPool;  // the sender's pool when made (kept, not used)
    NetworkUnicast* m_pNetworkUnicast;
    char* m_pPacket;  // owned, array new
    int m_nPacketLen;
    int m_nAsyn;      // nonzero: the outcome is reported
    NetworkInfo* m_pNetInfo;  // owned copy of the target
    bool m_fConfirm;
};

}  // namespace Common
}  // namespace zU
