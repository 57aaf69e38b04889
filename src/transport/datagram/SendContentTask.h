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
// Locks: every transfer field below taskMutex is written and read under it
// (the receive thread's acknowledgements, the timer thread, the send loop),
// and `progressed` is signalled under it whenever the window may have room
// again, so a send loop with a full window sleeps instead of spinning.
// nCommand belongs to the engine's task-map lock. Lock order: the engine's
// task-map lock, then taskMutex.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <set>

#include "common/APPInfo.h"
#include "common/Aggregate.h"
#include "transport/base/PacketHeader.h"
#include "transport/datagram/UDPPack.h"
#include "transport/datagram/UDPTask.h"

namespace zU {
namespace Common {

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
    // The 500 ms check: true when it timed out (the window collapsed and
    // every unacknowledged packet was queued for resending).
    bool checkRetransTimer(long now);
    // Keeps pack (owning its datagram) under its order without the flag,
    // replacing (and freeing) an entry already there.
    void addUDPPack(const UDPPack& pack);
    // The kept packet of order (flag ignored), or NULL.
    const UDPPack* findSentPacket(int32_t order) const;
    // Frees the kept packets up to order (flag ignored).
    void onAcknowledge(int32_t order);
    void pushUnackIntoLossList();
    void growWindow();
    // The first packet's acknowledgement: order 0 counts as acknowledged,
    // the window grows by 1.0 and the first round-trip sample is taken.
    void acceptInfoAck(long now);

    // What an acknowledgement asks of the caller.
    enum AckAction { ACK_NOTHING, ACK_RESEND_NEXT };
    // A "zUCak" of order at now. ACK_RESEND_NEXT: the caller resends the
    // kept packet order + 1 at once (fast retransmit).
    AckAction onAck(int32_t order, long now);
    // A "zUNak" of order.
    AckAction onNak(int32_t order, long now);

    // ---- Engine's task-map lock.
    int nCommand = ZU_NETWORK_SENDER_SEND;

    // ---- Set before the thread starts, then read only.
    uint32_t nContentCount = 0;
    uint64_t ullTotalSize = 0;
    VESK::Common::Aggregate* pContents = nullptr;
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
    // The highest order sent when fast recovery began: acknowledgements
    // below it are partial and resend the next packet (NewReno), so several
    // losses in one window do not wait for the retransmission timer.
    int32_t recoverOrder = 0;
    std::map<int32_t, UDPPack> sentPackets;
    std::set<int32_t> lossList;  // orders to resend (flag stripped), ascending, each once
};

}  // namespace Common
}  // namespace zU
