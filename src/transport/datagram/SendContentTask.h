// One UDP content send request: the copies of its contents, its own
// datagram socket, and the state of the reliable transfer of the content
// being sent (window, round-trip estimate, retransmission timer, the data
// packets sent and not yet acknowledged, the orders to resend).
//
// The window follows TCP Reno in packets: slow start from 2.0 (threshold
// 44), congestion avoidance (+1/window per new acknowledgement), fast
// retransmit at the third duplicate acknowledgement and fast recovery, which
// resends at every partial acknowledgement as NewReno does; the
// retransmission time-out is TCP's (smoothed rtt + 4 x variation, 200 to
// 120000 ticks, doubled by every time-out).
//
// Since the receiver keeps what arrives beyond a gap, the packet after the
// cumulative acknowledgement is the one packet known to be missing. A
// time-out therefore resends only that packet (not every unacknowledged
// one, which the receiver mostly holds already and would answer with
// duplicate acknowledgements that look like new losses), and the recovery
// it starts resends each next gap at its partial acknowledgement, with no
// new fast retransmit until everything sent before it is acknowledged.
// A resent packet that is lost as well would otherwise wait for the
// time-out: when the cumulative acknowledgement has not moved for a few
// round trips (measured in microseconds, since the tick of 1 ms is coarser
// than a round trip between neighbours), that packet is probed once more,
// backing off with every probe that brings no progress; probes leave the
// window and the time-out count alone.
//
// Locks: every transfer field below taskMutex is written and read under it
// (the receive thread's acknowledgements, the timer thread, the send loop),
// and `progressed` is signalled under it whenever the window may have room
// again, so a send loop with a full window sleeps instead of spinning.
// nCommand is written under the engine's task-map lock. Lock order: the engine's
// task-map lock, then taskMutex.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/APPInfo.h"
#include "common/Aggregate.h"
#include "transport/base/PacketHeader.h"
#include "transport/datagram/UDPPack.h"
#include "transport/datagram/UDPTask.h"

namespace zU {
namespace Common {

// New data packets of one round of the send loop, each the whole datagram,
// sent to one peer in one system call. The batch owns them until the task
// keeps them for resending (kept), and the system call sends the kept ones.
struct OutBatch {
    static constexpr int kMax = 16;
    OutBatch() = default;
    ~OutBatch() { clear(); }
    OutBatch(const OutBatch&) = delete;
    OutBatch& operator=(const OutBatch&) = delete;
    // Takes message (new[]) with the order written in it; the caller keeps
    // to alive until the send.
    void add(char* message, int len, int32_t order, const sockaddr_in& to) {
        messages[count] = message;
        orders[count] = order;
        iov[count].iov_base = message;
        iov[count].iov_len = static_cast<size_t>(len);
        headers[count] = mmsghdr{};
        headers[count].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
        headers[count].msg_hdr.msg_namelen = sizeof to;
        headers[count].msg_hdr.msg_iov = &iov[count];
        headers[count].msg_hdr.msg_iovlen = 1;
        ++count;
    }
    void clear() {
        if (!kept) {
            for (int i = 0; i < count; ++i) delete[] messages[i];
        }
        count = 0;
        kept = false;
    }
    int count = 0;
    bool kept = false;  // the messages belong to the task's kept packets
    char* messages[kMax] = {};
    int32_t orders[kMax] = {};
    iovec iov[kMax];
    mmsghdr headers[kMax];
};

struct SendContentTask : public BaseUDPTask {
    static constexpr int ZU_NETWORK_SENDER_SEND = 0;
    static constexpr int ZU_NETWORK_SENDER_CANCEL = 1;
    static constexpr int ZU_NETWORK_SENDER_PAUSE = 2;
    static constexpr long ZU_MIN_RTO = 200;
    static constexpr long ZU_MAX_RTO = 120000;
    static constexpr long ZU_INITIAL_RTO = 3000;
    static constexpr int ZU_INITIAL_SSTHRESH = 44;
    // Time-outs in a row without progress that end the task.
    static constexpr int ZU_MAX_RETRANS = 11;
    // The window never offers more packets than the receiver's reorder ring
    // can hold beyond its last in-sequence packet; more would only be
    // dropped there and sent again.
    static constexpr double ZU_MAX_WINDOW = 1000.0;
    // The shortest wait before a probe, in microseconds: scheduling on a
    // busy host delays an acknowledgement by about that much.
    static constexpr long long ZU_MIN_PROBE_US = 1000;

    SendContentTask(uint32_t id, ZUInteractionType type, const APPInfo& app);
    // Closes the socket, frees every kept datagram and the copies.
    ~SendContentTask();

    // Prepares the next content of the task (window 2.0, threshold 44, no
    // samples, nothing acknowledged, rto 3000); frees what the previous
    // content kept. Caller holds taskMutex.
    void resetStatus(long now);

    // ---- Under taskMutex.
    void caculateRTO(long rtt);
    void recaculateRTO();
    void resetRetransTimer(long now);
    // The time-out check (the timer thread's every 500 ms, the send loop's
    // when its wait for the deadline ends): true when it timed out (the
    // window collapsed and the oldest unacknowledged packet was queued for
    // resending).
    bool checkRetransTimer(long now);
    // Milliseconds until the time-out check can fire (at least 1), or -1
    // when no timer runs.
    long msUntilTimeOut(long now) const;
    // Keeps pack (owning its datagram) under its order without the flag,
    // replacing (and freeing) an entry already there.
    void addUDPPack(const UDPPack& pack);
    // The kept packet of order (flag ignored), or NULL.
    const UDPPack* findSentPacket(int32_t order) const;
    // Frees the kept packets up to order (flag ignored); those of a batch
    // still on its way (sendingFrom) are only retired.
    void onAcknowledge(int32_t order);
    // The batch of new packets from order first on is being sent from the
    // kept packets' own data (first = INT32_MAX: none); clearing it frees
    // what was retired meanwhile.
    void setSendingFrom(int32_t first);
    // Queues every kept packet for resending (what a time-out would do
    // without the knowledge that only the oldest is surely missing).
    void pushUnackIntoLossList();
    // Queues the oldest kept packet, the one after the cumulative
    // acknowledgement, for resending.
    void pushOldestIntoLossList();
    void growWindow();
    // The first packet's acknowledgement: order 0 counts as acknowledged,
    // the window grows by 1.0 and the first round-trip sample is taken.
    void acceptInfoAck(long now);

    // What an acknowledgement asks of the caller.
    enum AckAction { ACK_NOTHING, ACK_RESEND_NEXT };
    // Whether order (flag included) names a packet of this content that
    // went out: the last sent or one before it.
    bool wasSent(int32_t order) const;
    // A "zUCak" of order at now. ACK_RESEND_NEXT: the caller resends the
    // kept packet order + 1 at once (fast retransmit). An order beyond the
    // packets sent (an answer to the previous content) changes nothing.
    AckAction onAck(int32_t order, long now);
    // A "zUNak" of order.
    AckAction onNak(int32_t order, long now);

    // ---- Probes (under taskMutex; times in monotonic microseconds).
    // A data packet went out (first send or resend) at us.
    void noteSent(int32_t order, long long us);
    // Before an acknowledgement of order is handled: a round-trip sample
    // from the packet it acknowledges when that went out once and no gap
    // is being recovered; the progress time when it moves the cumulative
    // acknowledgement. sample false: no round-trip sample (a "zUNak").
    void noteAck(int32_t order, long long us, bool sample = true);
    // How long the cumulative acknowledgement may stand still before the
    // packet after it is probed.
    long long probeWaitUs() const;
    // The packet to probe now (the one after the cumulative
    // acknowledgement), or NULL; a probe returned counts as sent at us.
    const UDPPack* takeProbe(long long us);
    // Microseconds until takeProbe can return a packet, or -1 when none is
    // outstanding.
    long long usUntilProbe(long long us) const;

    // ---- Written under the engine's task-map lock; the send loop reads it
    // once per round without the lock, which the acknowledgements take.
    std::atomic<int> nCommand{ZU_NETWORK_SENDER_SEND};

    // ---- Set before the thread starts, then read only.
    uint32_t nContentCount = 0;
    uint64_t ullTotalSize = 0;
    VESK::Common::Aggregate* pContents = nullptr;
    // The name each content is announced under, in the order of pContents:
    // a file's base name, or a path relative to the parent of the directory
    // it was found in.
    std::vector<std::string> wireNames;
    ZUInteractionType interactionType;
    APPInfo appInfo;
    // ---- The task's thread only.
    uint32_t nContentIndex = 0;

    // ---- taskMutex.
    pthread_mutex_t taskMutex;
    pthread_cond_t progressed;
    double nFlowWndSize = 2.0;
    bool fSlowStart = true;
    int ssthresh = ZU_INITIAL_SSTHRESH;
    int dupacks = 0;
    long retransTimer = 0;
    int retransCount = 0;
    long rtts = 0;
    long rttVar = 0;
    bool rttTiming = false;  // a packet is being timed
    long rttStartTime = 0;
    int32_t rttOrder = 0;
    long rto = ZU_INITIAL_RTO;
    int32_t nLastSendOrder = -1;
    // Highest order acknowledged; -3 when the receiver cancelled.
    int32_t nLastAckOrder = -1;
    bool infoAcked = false;  // the current content's first packet was acknowledged
    bool fFastRecovery = false;
    // The highest order sent when fast recovery or a time-out's recovery
    // began: acknowledgements below it are partial and resend the next
    // packet (NewReno), so several losses in one window do not wait for the
    // retransmission timer.
    int32_t recoverOrder = 0;
    bool timeOutRecovery = false;  // recovering after a time-out
    // The send loop sleeps with a full window until the acknowledgement
    // reaches wakeAck (room for a few packets at once, so it is not woken
    // for every single acknowledgement); anything else that needs it
    // (a command, the end, a cancel, a time-out) wakes it at once.
    bool sleeping = false;
    int32_t wakeAck = 0;
    // Round trips in microseconds (0: no sample yet) and the probe state.
    long long fineRtt = 0;
    long long fineRttVar = 0;
    long long progressAt = 0;  // when the cumulative acknowledgement last moved, or the last probe
    int probeBackoff = 0;      // probes since the last progress
    // What this content's transfer did, for the end-of-content log line.
    struct Counts {
        int timeOuts = 0;
        int fastResends = 0;
        int partialResends = 0;
        int lossResends = 0;
        int probes = 0;
        int dupAcks = 0;
    } counts;
    struct Kept {
        UDPPack pack;
        long long sentAt = 0;  // last send, monotonic microseconds
        bool resent = false;
    };
    std::map<int32_t, Kept> sentPackets;
    // Kept packets from this order on are being sent without the lock:
    // acknowledged meanwhile, their data wait in retired until the send is
    // done.
    int32_t sendingFrom = INT32_MAX;
    std::vector<char*> retired;
    std::set<int32_t> lossList;  // orders to resend (flag stripped), ascending, each once
};

}  // namespace Common
}  // namespace zU
