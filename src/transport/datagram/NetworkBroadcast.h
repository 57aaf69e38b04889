// The datagram engine on UDP port 20012: one socket bound on all interfaces
// and joined to the multicast group on every local interface, one receive
// thread that dispatches every datagram by its tag, the sends (broadcast,
// multicast, acknowledged directed datagrams and large datagrams) and the
// acknowledgements "zUEco" and "zUHue".
//
// Directed datagrams that must be acknowledged are queued on a send task of
// their destination (one per destination, or per destination and request id
// for large datagrams), whose one thread sends them one at a time with up to
// ten attempts, each waiting for its acknowledgement on the task's own
// socket, with a random growing pause in between. When nothing is queued or
// in flight on the task, the first attempt of an acknowledged "zUBrd" goes
// out on the caller's thread and the task only waits for its
// acknowledgement; a send thread that has just finished a datagram watches
// its socket for a while, so that acknowledgement wakes it directly, without
// a wake-up from the caller. The receive side is a plain step over a buffer
// (handleDatagram), so a datagram can be handled without a socket.
//
// Lock order: m_mutexUDPTask before a task's queue lock; every other lock
// (last orders, receive directories, the worker base's tables, the shared
// random generator) is taken alone. No callback runs under any of them; the
// one network send under a lock is that first attempt, under
// m_mutexUDPTask on a socket that never blocks, so that no stop closes the
// socket during it.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Aggregate.h"
#include "common/Content.h"
#include "transport/base/CallBacks.h"
#include "transport/datagram/ContentTaskTables.h"
#include "transport/base/NetworkClass.h"
#include "transport/base/NetworkInfo.h"
#include "transport/datagram/UDPPack.h"
#include "transport/datagram/UDPTask.h"

namespace zU {
namespace Common {

constexpr int ZU_BROADCAST_PORT = 20012;
constexpr const char ZU_MULTICAST_GROUP[] = "224.5.1.126";
// The largest datagram a receiver takes whole; a sender refuses larger ones.
constexpr int ZU_BCAST_MAX_SOCKET_BUFFER_SIZE = 8192;
// The receive buffer: a datagram, the sender address a record puts behind
// it, and a zero byte.
constexpr int ZU_BCAST_RECEIVE_BUFFER_SIZE = ZU_BCAST_MAX_SOCKET_BUFFER_SIZE + 16 + 1;
// Keys of the order table in all and of one sending address: one host that
// floods request ids drops only its own oldest keys.
constexpr size_t ZU_MAX_LAST_PACKET_ORDERS = 4096;
constexpr size_t ZU_MAX_LAST_PACKET_ORDERS_PER_ADDRESS = ZU_MAX_LAST_PACKET_ORDERS / 4;
// Orders delivered beyond a gap that one key remembers, so that their
// repeats are not delivered again.
constexpr size_t ZU_MAX_ORDERS_BEYOND_GAP = 32;
constexpr int ZU_BCAST_SOCKET_RCVBUF = 233016;
// Attempts of one acknowledged datagram.
constexpr int ZU_UDP_SEND_ATTEMPTS = 10;
// How long a send thread watches its socket after a datagram before it
// sleeps: shorter than any idle period worth the name, longer than the gap
// between one outcome and a caller's next datagram.
constexpr int ZU_UDP_TASK_LINGER_MS = 50;

// How the wait for an acknowledgement starts: when its attempt went out (the
// monotonic milliseconds, -1 for now) and whether the socket is known to be
// readable already.
struct AckWaitStart {
    long long sentMs = -1;
    bool readable = false;
};

// The bytes of a received datagram that a log line may show: received is its
// whole length (a receive with MSG_TRUNC reports it even when the buffer took
// less), held what the buffer holds.
inline int loggableLength(long received, int held) {
    if (received < 0) return 0;
    return received < held ? static_cast<int>(received) : held;
}

// How broadcast() sends: 2 broadcast, 3 multicast; any other value (callers
// use 0) a directed datagram with acknowledgement.
typedef int SocketOption;
constexpr SocketOption ZU_SOCKET_UNICAST = 0;
constexpr SocketOption ZU_SOCKET_BROADCAST = 2;
constexpr SocketOption ZU_SOCKET_MULTICAST = 3;

struct content_packet_s;

class NetworkBroadcast : public NetworkClass {
public:
    typedef zU::Common::SendUDPDataCallBack SendUDPDataCallBack;

    NetworkBroadcast();
    // Stops a running service first.
    ~NetworkBroadcast() override;

    // Opens the receive socket on port (20012) and starts the receive and
    // timer threads; returns once the receive thread is listening or after
    // 10 s. 1 listening, 0 otherwise (the service still sends). Owner's thread.
    int Start(int port);
    // Ends every thread of the service, receive thread first, then closes the
    // socket. A datagram being sent at that moment reports
    // ZU_DATATRANSFER_TIMEOUT to its callback, each one still queued
    // ZU_DATATRANSFER_ERROR (on the send thread, before Stop returns).
    // Owner's thread; nothing when not started.
    void Stop();
    bool isRunning() const { return m_fRunning; }

    // The receive thread.
    void execute(void* param) override;
    // The timer thread: checks the content send timers every 500 ms.
    static unsigned int thread_checkTimer(void* broadcast);

    // ---- Sending. Any thread. 1 sent or queued, 0 refused (logged; nothing
    // queued, no callback called), also when the destination's task already
    // holds ZU_UDP_TASK_MAX_QUEUED datagrams or ZU_UDP_TASK_MAX_QUEUED_BYTES. data may hold up to 8192 bytes of
    // datagram in all (header and order field included). The target's
    // broadcastAddr is the destination: "" means 255.255.255.255, text that
    // is not an IPv4 address is refused.

    // The general send. opt: ZU_SOCKET_BROADCAST sends once from a new
    // socket, ZU_SOCKET_MULTICAST once from the receive socket to the group,
    // anything else queues an acknowledged datagram whose outcome goes to cb
    // (may be NULL) on the destination's send thread. search selects "zUSin"
    // instead of "zUBrd". port is not used: datagrams go to 20012. A target
    // APPInfo of version below 3 gets no order field and no acknowledgement:
    // an acknowledged send to it is sent once and cb is never called.
    int broadcast(char* data, int len, NetworkInfo* info, ZUInteractionType type, int port,
                  SocketOption opt, bool search, DataTransferEventCallBackFn cb, void* userData);
    // A "zUSin" discovery datagram, sent once.
    int searchVESKApp(char* data, int len, NetworkInfo* info, ZUInteractionType type);
    // A "zUBrd" datagram to 224.5.1.126, sent once from port 20012.
    int multicast(char* data, int len, NetworkInfo* info, ZUInteractionType type);
    // An acknowledged "zUBrd" datagram; cb (may be NULL) gets its outcome.
    int unicastUDP(char* data, int len, NetworkInfo* info, ZUInteractionType type,
                   DataTransferEventCallBackFn cb, void* userData);
    // A "zUBrd" datagram, sent once.
    int broadcast(char* data, int len, NetworkInfo* info, ZUInteractionType type);

    // A large "zUHpt" datagram, acknowledged by "zUHue", without outcome
    // callback. data starts with the request id (u32) and the packet order
    // (i32), little-endian; the datagrams of one request id count 0, 1, 2, ...
    // and the one with order -2 ends the request (and its send task). Fewer
    // than 8 bytes are refused.
    int unicastHugeUDP(char* data, int len, NetworkInfo* info, ZUInteractionType type);
    // The same under another tag (5 characters).
    int unicastHugeUDP(const char* tag, char* data, int len, NetworkInfo* info,
                       ZUInteractionType type);

    // ---- Receiving.

    // Handles one received datagram of len bytes as the receive thread does
    // (copied into a receive buffer first): delivers its messages to the
    // message callbacks and sends its acknowledgements through sendDatagram.
    // A len above 8192 counts as a datagram cut short by the buffer and is
    // dropped. Any one thread at a time (the receive thread, or a test
    // without a running receive thread).
    void handleDatagram(const char* bytes, int len, const sockaddr_in& from);
    // "zUBrd", "zUSin" and "zUHpt" datagrams of len bytes in buf, which has
    // room for bufSize bytes (ZU_BCAST_RECEIVE_BUFFER_SIZE); writes the
    // delivered records into buf.
    void processDataPacket(char* buf, int bufSize, int len, const sockaddr_in& from);
    // 1 deliver, 0 a repeat, -1 out of order; acknowledges (before the
    // caller delivers) all but the out-of-order ones. pack.buf and bufLen,
    // when set, hold the message, which tells a copy of a first or last
    // datagram from a new one with the same order.
    int checkUDPPacketOrder(const UDPPack& pack, const sockaddr_in& from, const APPInfo& app);
    // Sends the acknowledgement of pack from sock to `to`, from the local
    // address the datagram being handled was sent to: 1 sent or not needed
    // (app version below 3), 0 send error.
    int replyUDPAck(long sock, const UDPPack& pack, const APPInfo& app, const sockaddr_in& to);

    // ---- Last accepted order per sender and request id. Any thread; each
    // takes m_mutexLastPacketOrder.
    static unsigned long long createMapKey(uint32_t address, uint32_t requestID) {
        return (static_cast<unsigned long long>(requestID) << 32) | address;
    }
    // The key's last order, -1 when absent.
    int32_t findLastPacketOrder(unsigned long long key);
    void addLastPacketOrder(unsigned long long key, int32_t order);
    // Keys with a last order. At most ZU_MAX_LAST_PACKET_ORDERS are kept, and
    // ZU_MAX_LAST_PACKET_ORDERS_PER_ADDRESS of one sending address: a new key
    // beyond either bound first drops the least recently used quarter of the
    // keys it counts against, so senders of endless request ids cannot grow
    // the table without bound nor push other senders out.
    size_t getLastPacketOrderCount();
    // 1 overwritten; 0 absent (nothing inserted).
    int updateLastPacketOrder(unsigned long long key, int32_t order);
    void removeLastPacketOrder(unsigned long long key);

    // ---- Send tasks. Any thread; each takes m_mutexUDPTask.
    bool hasUDPTask(unsigned long long key);
    int getUDPTaskCount();
    // Send threads still alive (also those of stopped tasks still ending).
    int getSendThreadCount();
    // Ends every send task (and UDP content task) of one peer address; their
    // queued datagrams get the outcome ZU_DATATRANSFER_ERROR. The next
    // datagram to that address gets a new task.
    void stopUDPTask(const std::string& ip);
    // The same for every task.
    void stopAllUDPTask();

    // ---- The send routine of every datagram on port 20012. Any thread.
    // From the task's socket to its destination: 0 sent (and, when waited
    // for, acknowledged), -1 not acknowledged after all attempts or stopped,
    // -2 send error.
    int sendUDPPacket(const UDPPack& pack, BaseUDPTask* task, bool wait);
    // The same from sock to dest, without a task.
    int sendUDPPacket(long sock, const UDPPack& pack, const sockaddr_in& dest, bool wait);
    // Waits for the acknowledgement of pack on sock: 1 acknowledged, 0 the
    // peer answered with order -3 (cancel), -1 none. Only a datagram from
    // dest that holds the fields read from it counts; others are ignored
    // without ending the wait. task (may be NULL) ends the wait when it stops.
    // start tells when the attempt went out and whether sock is readable.
    int checkUDPAck(long sock, const UDPPack& pack, const sockaddr_in& dest, int waitSeconds,
                    BaseUDPTask* task = nullptr, AckWaitStart start = AckWaitStart{});

    // ---- Receive directories of the UDP content transfer, per interaction
    // type and local app id. Any thread; each takes m_mutexContentDirectory.
    // Stores dir (with a final "/" added unless it ends in a separator) after
    // creating it: 1, or 0 when app is NULL or the directory cannot be made.
    int setContentDirectory(const std::string& dir, ZUInteractionType type, const APPInfo* app);
    // 1 and out set when a directory is stored for (type, app's localAppID).
    int getContentDirectory(ZUInteractionType type, const APPInfo* app, std::string& out);

    // ---- Sockets.
    void closeBroadcastSock(long sock);
    static unsigned int thread_closeSock(void* sock);
    // Nothing to do on this platform; kept as the receive thread's hook.
    void tryFixResetBug(long sock);

    // ---- The UDP content transfer (NetworkBroadcastContent*.cpp). Any
    // thread. sendContent / sendContents copy the contents and start a task
    // with its own thread; mode must be 1. The task id, or 0 when refused:
    // NULL arguments, nothing sendable, in-memory data larger than one
    // packet's room, a target that is not IPv4, or no thread. A directory
    // goes as the files of its tree, each a content of the task.
    unsigned long sendContent(VESK::Common::Content* content, NetworkInfo* target, ZUInteractionType type,
                              int mode);
    unsigned long sendContents(VESK::Common::Aggregate* contents, NetworkInfo* target, ZUInteractionType type,
                               int mode);
    // 1 when a send task of that id exists (its command is set), else 0.
    int cancelSendContent(unsigned long id);
    int pauseSendContent(unsigned long id, bool pause);
    // 1 when a reception of that task id exists (it ends at its next round
    // and deletes its file), else 0.
    int cancelRecvContent(unsigned long id);
    // Send tasks sending now.
    int getSendContentTaskNum();
    // Tasks listed now (send or receive side); for tests.
    int getContentTaskCount(bool send);
    // The smallest id at or above id that no send task has.
    unsigned long checkSendTaskID(unsigned long id);

    // The UDP content transfer's entry points (receive thread and timer thread).
    void processContentPacket(char* buf, int bufSize, int len, const sockaddr_in& from);
    void processContentAckPacket(char* buf, int bufSize, int len, const sockaddr_in& from);
    void processContentNakPacket(char* buf, int bufSize, int len, const sockaddr_in& from);
    // Shortens the content transfer's fixed waits (ticks; 0 keeps one):
    // the first packet's first acknowledgement wait (2000), the reception's
    // "zUNak" silence (4999) and its give-up silence (240000). For tests.
    void setContentTimesForTest(long firstPacketWait, long nakIdle, long receiveTimeOut);
    // Called by a reception's thread right after the final acknowledgements
    // of a content left, before the next content of its task may start
    // (nullptr: none). For tests, which widen that moment with it.
    static void setFinalAcksHookForTest(void (*hook)());
    // Starts the timer thread (joined by Stop).
    void startContentCheckTimer();
    void checkSendContentTaskTimer();

protected:
    // Sends one whole datagram from sock to `to`, with the source address
    // `source` unless that is INADDR_ANY, and returns what the send returned;
    // with sock -1 nothing is sent and len is returned. Every datagram of the
    // engine leaves through here (tests and the fuzzer replace it to see them).
    virtual long sendDatagram(long sock, const char* buf, int len, const sockaddr_in& to, in_addr source);
    // Receives one datagram on sock into buf (size bytes) as recvfrom with
    // MSG_TRUNC does (the result is the datagram's whole length), waiting
    // at most the socket's one-second receive time-out when the receive
    // loop could set it, else not at all (-1 with EAGAIN when none came or
    // none is queued), with its
    // sender in *from and the local address it was sent to in *local
    // (INADDR_ANY when the system does not tell). Receive thread only.
    virtual long receiveDatagram(int sock, char* buf, int size, sockaddr_in* from, in_addr* local);

private:
    // Whether a send to info may go out: the service runs and info is an
    // IPv4 target. Logs why not.
    bool readyToSendTo(const NetworkInfo* info) const;
    struct SendThreadStart {
        NetworkBroadcast* service;
        UDPTask* task;
    };

    static unsigned int thread_handleUDPSendTask(void* arg);

    // Dispatches one datagram of len bytes held in buf by its tag.
    void processDatagram(char* buf, int bufSize, int len, const sockaddr_in& from);
    // Opens the receive socket with its options; -1 on failure.
    int openReceiveSocket();
    void receiveLoop(int sock);

    // Queues pack (with its callback record) on the live task of key,
    // making one when there is none; takes ownership of both in every case.
    // takeOrder writes the task's next order into the datagram and the
    // record. 1 queued, 0 refused (both freed).
    int queueOnTask(unsigned long long key, const sockaddr_in& dest, UDPPack pack,
                    SendUDPDataCallBack* record, bool takeOrder, const char* socketError);
    // Makes a task with its socket and send thread; caller holds m_mutexUDPTask.
    UDPTask* createUDPTask(unsigned long long key, const sockaddr_in& dest, uint32_t requestID,
                           const char* socketError);
    // Removes the ending task of the calling send thread: erases its entry
    // (unless a new task took the key), closes its socket, ends what is
    // queued with ZU_DATATRANSFER_ERROR and deletes it.
    void removeUDPTask(unsigned long long key, UDPTask* task);
    // Pops the task's oldest datagram: false when none is queued, and the
    // thread then lingers, or sleeps when lingerOver.
    bool takeQueued(UDPTask* task, UDPSendItem* item, bool lingerOver);
    // The send thread's wait for work: lingering on its wake pipe and its
    // socket for ZU_UDP_TASK_LINGER_MS, or sleeping on the wake pipe alone.
    // What ended the wait: woken, the linger's end, or the socket readable.
    int waitForWork(UDPTask* task, bool sleeping);
    // Marks the matching tasks stopped; all, or those of one address.
    void markTasksStopped(bool all, uint32_t address);
    // The content transfer's part of stopping tasks: send tasks get the
    // cancel command (and, for all, their end at once), receptions of one
    // address their cancel, and all receptions their end. When the service
    // no longer runs (Stop, or a service that never started) it also waits
    // until every content thread has ended.
    void stopContentTasks(bool all, uint32_t address);
    // True, with the task's `running` set, when fewer than limit content
    // send tasks are sending; false (nothing changed) otherwise.
    bool takeSendSlot(SendContentTask* task, int limit);
    // Content send tasks whose `running` is set; caller holds the task-map lock.
    int countSendingContentTasks() const;
    // ---- UDP content transfer internals (NetworkBroadcastContent*.cpp).
    // names: the announced name of each copy (NULL: their base names).
    unsigned long createSendContentTask(VESK::Common::Aggregate* copies, const NetworkInfo* target,
                                        ZUInteractionType type, std::vector<std::string>* names = nullptr);
    static unsigned int thread_sendContent(void* arg);
    static unsigned int thread_recvContent(void* arg);
    void runSendContentTask(SendContentTask* task);
    // One content: 1 acknowledged whole, 0 ended otherwise (reported -3).
    int sendContentTaskInternal(VESK::Common::Content* content, SendContentTask* task);
    int sendContentInfo(char* buf, int len, SendContentTask* task);
    int sendContentPacket(char* buf, int len, SendContentTask* task, bool wait);
    // New data packets of the send loop: kept for resending one by one,
    // then sent together (SendContentTask.h: OutBatch).
    bool keepContentPacket(char* buf, int len, SendContentTask* task, OutBatch* batch);
    int sendContentBatch(SendContentTask* task, OutBatch* batch);
    int getSendContentTaskStatus(const SendContentTask* task);
    void sendTaskCallbackFunc(long order, const content_packet_s* info, const SendContentTask* task,
                              const std::string& name, unsigned long long block);
    void createRecvContentTask(unsigned long long key, const char* name, int nameLen, const char* description,
                               const sockaddr_in& from, const APPInfo& app, ZUInteractionType type, uint32_t id);
    int excuteRecvContentTask(RecvContentTask* task);
    void recvTaskCallbackFunc(long order, const RecvContentTask* task, unsigned long long block);
    // "zUCak" (nak false) or "zUNak" with id and order to `to` from the receive socket.
    int replyContentAck(bool nak, uint32_t id, int32_t order, const APPInfo& app, const sockaddr_in& to);
    ContentTaskTables m_content;

    // The attempts of one datagram; firstSentAt (a tick, -1 when none) is
    // the first attempt that the caller's thread made already, firstWait how
    // its acknowledgement wait starts.
    int sendAttempts(long sock, const UDPPack& pack, const sockaddr_in& dest, bool wait,
                     BaseUDPTask* task, long firstSentAt, AckWaitStart firstWait = AckWaitStart{});
    bool keepSending(const BaseUDPTask* task) const;
    // Sleeps ticks in 10 ms steps while keepSending(task).
    void pause(long ticks, const BaseUDPTask* task) const;
    // Waits until sock is ready (POLLIN or POLLOUT) within ms, in slices that
    // notice a stop: 1 ready, 0 time-out, -1 error, -2 stopped.
    int waitSocket(long sock, bool forWrite, long long ms, const BaseUDPTask* task) const;

    pthread_mutex_t m_mutexUDPTask;
    pthread_mutex_t m_mutexLastPacketOrder;
    pthread_mutex_t m_mutexContentDirectory;
    std::map<unsigned long long, UDPTask*> m_mapUDPTask;  // guarded by m_mutexUDPTask
    int m_nSendThreads;  // live send threads; guarded by m_mutexUDPTask
    // The last accepted order of one sender and request id, the orders
    // delivered beyond a gap after it, and the datagram that last started or
    // ended a run (orders 0, -2, -3): a copy of that datagram (same order,
    // source port and bytes) is a repeat, although the order table takes
    // every 0 as a new first datagram.
    struct LastPacketOrder {
        int32_t order = 0;
        // The order that last moved the last order: every order from it up
        // to the last order was delivered in that step.
        int32_t stepFrom = 0;
        std::vector<int32_t> beyondGap;  // ascending, all above order + 1, at most ZU_MAX_ORDERS_BEYOND_GAP
        bool anchored = false;
        int32_t anchorOrder = 0;
        uint16_t anchorPort = 0;
        unsigned long long anchorDigest = 0;
        unsigned long long lastUse = 0;  // m_nLastPacketOrderUses when last read or written
    };
    // Whether a datagram of order (from port, with the digest of its bytes
    // when it starts or ends a run) was delivered already under entry.
    static bool isRepeat(const LastPacketOrder& entry, int32_t order, uint16_t port, unsigned long long digest);
    // Takes order after entry's last order or beyond a gap: moves the last
    // order over every remembered order that now follows on.
    static void acceptInOrder(LastPacketOrder& entry, int32_t order);
    static void rememberBeyondGap(LastPacketOrder& entry, int32_t order);
    // The entry of a new key, room made first. Holds m_mutexLastPacketOrder.
    LastPacketOrder& insertLastPacketOrder(unsigned long long key);
    // Drops the least recently used quarter of the keys of one address, or
    // of all keys. Holds m_mutexLastPacketOrder.
    void dropLeastRecentQuarter(bool oneAddress, uint32_t address);
    void eraseLastPacketOrder(std::map<unsigned long long, LastPacketOrder>::iterator it);
    std::map<unsigned long long, LastPacketOrder> m_mapLastPacketOrder;  // guarded by m_mutexLastPacketOrder
    std::map<uint32_t, size_t> m_mapLastPacketOrderKeys;  // keys per sending address; the same lock
    unsigned long long m_nLastPacketOrderUses = 0;         // guarded by m_mutexLastPacketOrder
    std::map<int, std::string> m_mapContentDirectory;  // guarded by m_mutexContentDirectory
    sem_t m_semCheckTimer;  // wakes the timer thread early
    long m_timerThread;     // 0 when none; owner's thread
    std::atomic<bool> m_fRunning;
    // Multicast sends borrow the receive socket; Stop closes it only once
    // none of them is still using it.
    std::atomic<int> m_nReceiveSocketUsers;
    // The local address the datagram being handled was sent to: its
    // acknowledgements leave from there, the address the peer waits on.
    // INADDR_ANY lets the system choose. Only the thread handling datagrams.
    in_addr m_replySource;
    char m_recvBuf[ZU_BCAST_RECEIVE_BUFFER_SIZE];  // the receive thread's buffer
    // The receive socket has its one-second receive time-out, so a receive
    // waits for the next datagram; receive thread only.
    bool m_fReceiveTimed = false;
};

}  // namespace Common
}  // namespace zU
