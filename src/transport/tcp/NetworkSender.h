// The TCP content sender: files, directory trees and small in-memory data to
// one peer over port 20013. Each send call becomes one request
// (SenderThreadInfo) with a thread of its own while it runs, a worker of the
// sender's request pool (a worker whose request ended waits a while for the
// next one rather than ending); at most 15 requests send at once, a request
// pauses while one of higher priority exists, and cancel and pause orders
// reach a request by its id. Each content travels as "zUCon" packets on
// the peer's connection, each waiting for its "zUCak" acknowledgement (stop
// and wait) before the next goes out.
//
// Content packet "zUCon" (every packet carries the name):
//
//   offset size field
//        0   11 header: "zUCon", payload length u16 BE, app-id byte of the
//               target, version 3, interaction type u16 BE
//       11    4 order, i32 BE: 0 first, 1, 2, ... data, -1 last, -2 only
//               packet, -3 cancel, -4 pause
//       15    1 n, the wire name's length
//       16    n wire name: the name below the base directory, then
//               "_$ZU$_<request id>" unless the peer is an old one
//     16+n    4 first packet only: L, custom-string length, u32 BE
//     20+n    L first packet only: the custom string
//   20+n+L   64 first packet only: the description (ContentPacket.h)
//     rest      data (none in a file's first packet)
//
// The whole message never exceeds the packet size, 8192 bytes until the
// receiver's first acknowledgement offers a size from 1024 to 8192. The
// acknowledgement (NetworkReceiverContent.cpp) is read whole, n + 20 bytes.
//
// Locks: m_mutexGlobal guards the request list, nCommand and fStarted, and is
// never held across a connect or a network round trip; a connection's I/O
// lock is held from a packet's send until its acknowledgement is read, so
// requests sharing a connection take turns packet by packet. Lock order: the
// connection table's lock, then a connection's I/O lock; m_mutexGlobal is
// never held while a request is handed to the pool.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/Aggregate.h"
#include "common/Content.h"
#include "common/ThreadPool.h"
#include "transport/base/ContentPacket.h"
#include "transport/tcp/NetworkUnicast.h"
#include "transport/tcp/SenderThreadInfo.h"

namespace zU {
namespace Common {

class NetworkSender : public NetworkUnicast {
public:
    static constexpr int ZU_MAX_PACKET = 8192;        // initial and largest packet size
    static constexpr int ZU_MIN_PACKET = 1024;        // smallest packet size a receiver may ask for
    static constexpr int ZU_PACKET_BUFFER = 8192 + 16;
    static constexpr int ZU_SEND_ATTEMPTS = 3;
    static constexpr int ZU_ACK_WAIT_SECONDS = 30;    // whole seconds an acknowledgement may take
    static constexpr int ZU_RETRY_PAUSE_SECONDS = 5;  // before a retry after a send or receive failure
    static constexpr int ZU_MAX_SENDING = 15;         // requests sending at once
    static constexpr int ZU_TOP_PRIORITY = 5;
    // In-memory data above 932 - (base name length % 256) bytes travels as a
    // temporary file.
    static constexpr int ZU_IN_PACKET_DATA_LIMIT = 932;

    // Results of processIPV4packet.
    static constexpr int ZU_PACKET_ACKNOWLEDGED = 0;
    static constexpr int ZU_PACKET_GIVEN_UP = 1;
    static constexpr int ZU_PACKET_CANCELLED = 14;

    // Error numbers of a -3 notification.
    static constexpr int ZU_ERROR_NONE = 0;
    static constexpr int ZU_ERROR_NETWORK = 1;
    static constexpr int ZU_ERROR_NO_CONNECTION = 6;
    static constexpr int ZU_ERROR_PROTOCOL = 7;

    NetworkSender();
    // Stops a sender still running, then waits until every request thread
    // has ended (they end soon once stopped) before freeing the list.
    ~NetworkSender() override;

    // Empty request list, port (20013) and connection table; starts the pool
    // for asynchronous data messages. 1; 0 when already started. Owner's thread.
    int Start(int port, SocketManager* socketManager);
    // Cancels every request and waits (n + 1) x 100 ms for n requests to end
    // ("[ZUCOMMON] Network Manager cancel Send failed\n" when some remain);
    // then stops: waiting requests end, running ones end at their next wait.
    // Owner's thread.
    void Stop();

    // One content (copied) to pNetInfo. The request id, or 0 when content or
    // target is NULL, the content has no file (count 0), or the request could
    // not be started. Any thread.
    unsigned long sendcontent(VESK::Common::Content* content, NetworkInfo* pNetInfo, ZUInteractionType type,
                              int priority);
    // Several contents (copied; those without files dropped). Request id or 0.
    unsigned long sendcontents(VESK::Common::Aggregate* contents, NetworkInfo* pNetInfo, ZUInteractionType type,
                               int priority);
    // Orders to a request by id: 1 found, 0 not. Any thread. A cancel or
    // pause given while the request waits for a slot is kept.
    int cancelSendID(unsigned long id);
    int pauseSendID(unsigned long id, bool pause);
    // Requests sending now (started, not paused or cancelled). Any thread.
    int getSenderThreadCount();
    // Requests listed now; for tests.
    int getRequestCount();
    int getCurrentTopPriority();

    // The 64-byte description of content in network byte order; the caller
    // frees it. NULL when it cannot be allocated.
    static content_packet_s* makeNetworkContentInstance(VESK::Common::Content* content, SenderThreadInfo* request);

    // The packet loop of one content (file or in-memory): 1 sent to its end,
    // 0 failed, cancelled by either side or given up. Request thread.
    int sendcontentInternal(VESK::Common::Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request);
    // Sends one whole packet of len bytes and reads its acknowledgement into
    // recvBuf (wire name length + 20 bytes), with up to three attempts. off
    // is where the data starts in the payload. 0 acknowledged (for order 0:
    // the receiver's packet size when it offered one), 14 a cancel was
    // acknowledged or the receiver cancelled, 1 given up. Every outcome but
    // a pause is reported through callCallBack. whileWaiting, when given,
    // runs once after the first send, while the acknowledgement travels.
    // Request thread.
    int processIPV4packet(long packetOrder, int off, char* packet, int len, char* recvBuf,
                          const std::string& strContentName, content_packet_s* contentPacket, NetworkInfo* pNetInfo,
                          int nMaxPacket, ZUInteractionType type, const std::string& strWireName,
                          const std::function<void()>& whileWaiting = nullptr);

private:
    class RequestTask;

    // Reads one acknowledgement of len bytes whole into buf, within
    // ZU_ACK_WAIT_SECONDS (the rest of a begun one within the send time-out).
    // A stop, or a close of entry by another thread, ends the wait as a
    // time-out. Request thread, with entry locked.
    enum AckRead { ACK_READ = 0, ACK_TIMEOUT, ACK_CLOSED, ACK_ERROR };
    int readAck(int fd, SocketInfo* entry, char* buf, int len);

    unsigned long startRequest(VESK::Common::Aggregate* contents, NetworkInfo* pNetInfo, ZUInteractionType type,
                               int priority);
    // Makes sure a connection to the target exists (opening one sends the
    // confirmed "zUChk" first). 1 usable, 0 none. No lock held.
    int ensureConnection(NetworkInfo* target, bool* opened);
    // The peer's connection, counted in: the table's (probed for a peer that
    // closed it when probe is set), or a new one. NULL when none.
    SocketInfo* obtainConnection(NetworkInfo* target, bool* opened, bool probe = true);
    void runRequest(NetworkInfo* target, SenderThreadInfo* request);
    int sendContents(NetworkInfo* pNetInfo, SenderThreadInfo* request);
    // depth: levels below the request's top directory; a directory deeper
    // than ZU_MAX_TREE_DEPTH (made after the request was measured) is skipped.
    int sendContentInDirectory(VESK::Common::Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request,
                               int depth = 0);
    int sendcontentwrapper(VESK::Common::Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request);
    int sendThroughTemporaryFile(VESK::Common::Content* content, NetworkInfo* pNetInfo, SenderThreadInfo* request);
    int removeSenderThread(SenderThreadInfo* request);
    // Caller holds m_mutexGlobal.
    SenderThreadInfo* isTransferringID(unsigned long id);
    int countSending();
    void refreshCurrentTopPriority();
    int readCommand(SenderThreadInfo* request);
    // Sleeps seconds, ending early once stopped; false when stopped.
    bool pause(int seconds);

    VESK::Common::Aggregate* m_plstSenderThreadInfo;  // requests in creation order; m_mutexGlobal
    std::atomic<int> m_nCurrentTopPriority;           // highest priority listed, 1 when none
    // A thread's start can take milliseconds on a busy machine, a large
    // part of a short transfer: request threads stay for the next request.
    static constexpr int ZU_IDLE_THREAD_SECONDS = 10;
    // Every request has a thread while it waits for a slot or is paused;
    // requests beyond this many wait in the pool's queue.
    static constexpr int ZU_MAX_REQUEST_THREADS = 256;

    VESK::Common::ThreadPool m_requests;              // runs each request on a worker
    bool m_fRunning;                                  // between Start and Stop; owner's thread
};

}  // namespace Common
}  // namespace zU
