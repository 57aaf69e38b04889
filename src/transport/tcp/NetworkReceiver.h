// The transport's TCP server on port 20013. The listen thread accepts peer
// connections and lists each as a receiver socket in the connection table;
// one detached reader thread per connection cuts the byte stream into
// messages by their 11-byte header, confirms and delivers data messages
// ("zUChk", "zUUni", "zUSin") and hands content packets ("zUCon") to the
// content reception. It also keeps the receive directory per interaction
// type and local app, and per type whether a clashing file name is replaced.
//
// A reader reads one message at a time under its connection's I/O lock and
// releases it before processing. A data message whose version byte asks for
// it is confirmed before it is delivered, so delivery is at least once: a
// confirmation that reaches the sender too late makes it send the message
// again. Deliveries of all readers to the per-type callbacks happen one at a
// time (m_mutexCallBack).
//
// The reader of one connection can also run on any thread through
// serveConnection, which is how a single connection's bytes are replayed.
//
// Lock order: m_mutexCallBack is taken alone; a callback may call into the
// transport (send, close sockets) but not wait for another delivery.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/Aggregate.h"
#include "common/OSAbstractLayer.h"
#include "transport/tcp/NetworkUnicast.h"
#include "transport/tcp/SocketManager.h"

namespace zU {
namespace Common {

class NetworkReceiver;
class ReceiverContentInfo;
class ReceiverContentReception;

// The parameter block of a reader thread, made by the listen thread and
// freed by the reader.
struct ClientSockArgs {
    NetworkReceiver* owner;
    long clientSocket;    // the accepted descriptor
    sockaddr_in peer;     // the peer's address as accept returned it
    SocketInfo* entry;    // its table entry, counted in for the reader's life
};

class NetworkReceiver : public NetworkUnicast {
public:
    // Largest regular message (header and payload) the reader's buffer holds;
    // 16 more bytes carry the peer's address behind a delivered payload.
    static constexpr int ZU_MAX_PACKET = 8192;
    // A connection without a message for more than this many whole seconds
    // is reset.
    static constexpr int ZU_IDLE_SECONDS = 59;
    // Seconds a read inside one message may pause, and seconds the whole
    // message may take from its first byte.
    static constexpr int ZU_READ_TIMEOUT_SECONDS = 30;
    static constexpr int ZU_MESSAGE_SECONDS = 60;
    // App ids per interaction type with a receive directory.
    static constexpr int ZU_APP_SLOTS = 16;

    // Results of processSendContentPacket.
    static constexpr int ZU_CONTENT_ERROR = -1;     // the connection ends, contents cancelled
    static constexpr int ZU_CONTENT_FINISHED = -2;  // a content ended with its last packet
    static constexpr int ZU_CONTENT_CANCELLED = -3; // a content was cancelled

    // Every directory "", renaming on for every type, no lists.
    NetworkReceiver();
    // Waits until the last reader has ended, then frees what Stop kept for
    // it. The owner calls Stop first.
    ~NetworkReceiver() override;

    // Listens on port (all interfaces) with table as connection table and
    // waits for the listen thread: 1 listening; 0 when the socket could not
    // be set up (logged) or the receiver runs already. Owner's thread.
    int Start(int port, SocketManager* table);
    // Ends the listen thread (joined), closes every connection of the table
    // so that each reader leaves, and waits at most 10 s for the receiver
    // sockets to leave the table ("Break after 10s..." otherwise). Lists and
    // locks are freed once the last reader has ended. Owner's thread.
    void Stop();

    // The listen thread's body; param is the start block.
    void execute(void* param) override;
    // A reader thread's body; args is a ClientSockArgs.
    static unsigned int thread_clientSock(void* args);

    // Runs the reader of an accepted connection fd from peer on this thread
    // until the connection ends: the descriptor is listed as a receiver
    // socket, and closed and removed at the end. 1; 0 (fd closed) when it
    // could not be listed. The connection table must be set. Any thread.
    int serveConnection(long fd, const sockaddr_in& peer);

    // One data message of len bytes (header included) read on clientSocket;
    // buf has 16 bytes of room behind it for the peer's address. Confirms it
    // when its version asks for it, then delivers it (not "zUChk"). len, or -1
    // when it is refused: length field not len - 11, interaction type above
    // 254, or a "zUUni"/"zUSin" for the file-transfer channel. bufSize is not
    // used. Reader threads.
    int processSendDataPacket(char* buf, int len, sockaddr_in peer, long clientSocket, int bufSize);

    // Content reception (content packets "zUCon"); reader threads.
    // One content packet of len bytes: len, or ZU_CONTENT_*.
    int processSendContentPacket(char* buf, int len, sockaddr_in peer, long clientSocket, int reserved,
                                 int nMaxPacket);
    // Cancels every content being received from peer (address and port);
    // buf is the reader's buffer. The number cancelled, -1 on a lock failure.
    int removeCanceledContent(char* buf, sockaddr_in peer, long clientSocket, int nMaxPacket);
    // Closes the files of the contents whose latest packet came over the
    // connection of peer (address and port), which ended plainly: each waits
    // for its sender's next connection without holding a descriptor, and its
    // file is opened again for appending at its next packet. The number parked.
    int parkConnectionContents(sockaddr_in peer);
    // Cancels the reception with that request id: 1 when known, else 0.
    int cancelReceiveID(unsigned long id);
    // Cancels the reception written to path, and when app is given, whose
    // local and remote app ids are app's: 1 when known, else 0. The content
    // ends at its next packet, as with cancelReceiveID. Any thread.
    int cancelReceivecontent(const std::string& path, const VESK::Common::APPInfo* app);
    // Logs the contents being received, I "%d: %s, id=%s" (position from 1,
    // local name, id) or I "%d: NULL" per record, I "No receiver contents."
    // when there is none. Any thread.
    void listContentInfo();

    // Receive directories: slot (type, app's localAppID), and also (type, 0)
    // when that app is the type's handler app; (type, 0) without app. A
    // non-empty directory gets a trailing '/'. 1 stored (directory created
    // or present); 0 when it cannot be created, or type or app id are out of
    // range. Any thread.
    int setContentDirectory(const std::string& dir, ZUInteractionType type, const VESK::Common::APPInfo* app);
    // A copy of slot (type, app's localAppID), of (type, 0) without app; ""
    // out of range. Any thread.
    std::string getContentDirectory(ZUInteractionType type, const VESK::Common::APPInfo* app);
    // Empties the 16 directories of type. Any thread.
    void clearContentDirectories(ZUInteractionType type);

    // Per type: true (default) gives a received file whose name is taken a
    // free name, false overwrites. Any thread; out-of-range types ignored.
    void setRenamedReceiveOption(bool rename, ZUInteractionType type);
    bool getRenamedReceiveOption(ZUInteractionType type) const;

    // A confirmed, synchronous "zUChk" of data to target at the receiver's
    // own port; senddata's result.
    int sendconnection(char* data, int len, NetworkInfo* target, ZUInteractionType type);

    // Thread creation for readers; tests replace it to make it fail. NULL
    // restores osal_create_thread.
    using ReaderThreadCreator = int (*)(long* thread, VESK::Common::OSALThreadFunc fn, void* arg);
    static void setReaderThreadCreator(ReaderThreadCreator creator);

    // Readers running now (listed or ending); for tests.
    int readerCount();

protected:
    // The first record written to path and, when app is given, with app's
    // local and remote app ids; NULL when none. The caller holds
    // m_mutexGlobal, for as long as it uses the record.
    ReceiverContentInfo* getReceiverContentInfo(const std::string& path, const VESK::Common::APPInfo* app);
    // Rounds of 200 ms Stop waits for receiver sockets (50 unless changed).
    void setStopWaitRounds(int rounds) { m_nStopWaitRounds = rounds; }
    // Limits of the reads inside one message, in milliseconds: each pause,
    // and the whole message (defaults 30 s and 60 s). For tests.
    void setReadLimits(int pauseMs, int messageMs) {
        m_nReadPauseMs = pauseMs;
        m_nMessageLimitMs = messageMs;
    }

private:
    friend class ReceiverContentReception;  // the content reception's steps (NetworkReceiverContent.cpp)

    // How a reader's loop goes on: END_NONE with the next step, else how
    // the connection ends (plainly; with its contents cancelled; reset
    // after a time-out, contents cancelled too).
    enum ReaderEnd { END_NONE, END_PLAIN, END_CANCEL, END_TIMEOUT };
    struct Connection;
    // The length field ends at this byte of the header.
    static constexpr int ZU_LENGTH_END = 7;
    // Longest blocking step of a quiet connection's reader, in milliseconds.
    static constexpr int ZU_WAIT_STEP_MS = 1000;

    SocketInfo* makeReceiverEntry(int fd, const sockaddr_in& peer);
    // The reader loop: wait, read, dispatch, consume, until the connection
    // ends; gives up entry's count and removes the entry at the end.
    void readConnection(SocketInfo* entry, const sockaddr_in& peer);
    // Waits (at most the idle limit) until the next message begins; on a
    // socket with a receive time-out the wait is a look at its first bytes,
    // which are read at once only when the message is not there whole.
    ReaderEnd waitForMessage(Connection& c);
    // Reads one whole message into the buffer, under the entry's I/O lock,
    // within the read limits; *len is its length.
    ReaderEnd readMessage(Connection& c, int* len);
    bool growBuffer(Connection& c, int len);
    // Hands the message to the data delivery or the content reception.
    ReaderEnd dispatchMessage(Connection& c, int len);
    // Takes a message that was only looked at off the stream, and moves the
    // next message's first bytes to the front of the buffer.
    ReaderEnd consumeMessage(Connection& c, int len);
    // Drops the bytes of a message that was only looked at; false when the
    // stream failed first.
    bool dropLookedAt(Connection& c);
    // Cancels contents when due, closes and removes the connection.
    void endConnection(Connection& c, ReaderEnd end);
    int processDataPacket(SocketInfo* entry, char* buf, int len, const sockaddr_in& peer);
    void enterReader();
    void leaveReader();
    // Frees the content lists once no reader can touch them.
    void releaseLists();
    // Content reception set-up and shut-down, with the content code.
    void startContentReception();
    void stopContentReception();

    pthread_mutex_t m_mutexCallBack;  // one delivery at a time
    std::atomic<uint8_t> m_renamedReceiveOption[ZU_INTERACTION_TYPE_COUNT];
    pthread_mutex_t m_mutexDirectories;  // guards m_contentDirectory
    std::string m_contentDirectory[ZU_INTERACTION_TYPE_COUNT][ZU_APP_SLOTS];
    VESK::Common::Aggregate* m_plstReceiverContentInfo;  // contents being received; m_mutexGlobal
    VESK::Common::Aggregate* m_plstCIDItem;              // content requests being received; m_mutexGlobal

    pthread_mutex_t m_mutexReaders;  // guards m_nReaders
    pthread_cond_t m_condReaders;    // signalled when m_nReaders drops
    int m_nReaders;                  // readers counted in (listener or serveConnection)
    bool m_fRunning;                 // between Start and Stop; owner's thread
    bool m_fListsPending;            // Stop left the lists to the last reader; owner's thread
    int m_nStopWaitRounds;
    std::atomic<int> m_nReadPauseMs;     // each pause inside a message
    std::atomic<int> m_nMessageLimitMs;  // a whole message from its first byte
};

}  // namespace Common
}  // namespace zU
