// A UDP content send task: its life and the window, round-trip and
// retransmission rules it applies to acknowledgements and time-outs.
#include "transport/datagram/SendContentTask.h"

#include <unistd.h>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/TickClock.h"

using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

// The last-packet flag is a bit within the order itself. Stripping it gives the plain number that
// keys sentPackets and lossList.
int32_t withoutFlag(int32_t order) { return order & ~ZU_LASTPACKET_FLAG; }

long boundRto(long rto) {
    if (rto < SendContentTask::ZU_MIN_RTO) return SendContentTask::ZU_MIN_RTO;
    if (rto > SendContentTask::ZU_MAX_RTO) return SendContentTask::ZU_MAX_RTO;
    return rto;
}

}  // namespace

SendContentTask::SendContentTask(uint32_t id, ZUInteractionType type, const APPInfo& app)
    : interactionType(type), appInfo(app) {
    requestID = id;
    OSAbstractLayer::osal_init_mutex(&taskMutex);
    pthread_cond_init(&progressed, nullptr);
}

// A buffer sits either in sentPackets or in retired, since onAcknowledge() erases the entry when
// it moves the buffer, so the two loops free nothing twice.
SendContentTask::~SendContentTask() {
    if (udpSock != -1) close(static_cast<int>(udpSock));
    for (auto& kept : sentPackets) delete[] kept.second.pack.buf;
    for (char* buf : retired) delete[] buf;
    if (pContents != nullptr) {
        pContents->clearAllObject();
        delete pContents;
    }
    pthread_cond_destroy(&progressed);
    OSAbstractLayer::osal_destroy_mutex(&taskMutex);
    ZULOGI("mutex destroyed for %p", static_cast<void*>(this));
}

// Readies the task for another content. Order -1 means nothing sent or acknowledged yet, which
// differs from 0, the acknowledged info packet. Kept buffers are freed here directly, so no send
// may still be reading them.
void SendContentTask::resetStatus(long now) {
    nLastSendOrder = -1;
    nLastAckOrder = -1;
    infoAcked = false;
    nFlowWndSize = 2.0;
    ssthresh = ZU_INITIAL_SSTHRESH;
    dupacks = 0;
    fFastRecovery = false;
    recoverOrder = 0;
    timeOutRecovery = false;
    fineRtt = fineRttVar = 0;
    progressAt = 0;
    probeBackoff = 0;
    counts = Counts();
    rtts = rttVar = 0;
    rttTiming = false;
    rttStartTime = 0;
    rttOrder = 0;
    rto = ZU_INITIAL_RTO;
    // Packets of the previous content can never be acknowledged now.
    setSendingFrom(INT32_MAX);
    for (auto& kept : sentPackets) delete[] kept.second.pack.buf;
    sentPackets.clear();
    lossList.clear();
    resetRetransTimer(now);
}

// Smooths one round-trip sample in milliseconds, weighting it 1/8 in the mean and 1/4 in the
// deviation. With rtts 80 and rttVar 10, a sample of 120 gives rtts 85, rttVar (40 + 30) / 4 = 17
// and a time-out of 85 + 68 = 153 before bounding.
void SendContentTask::caculateRTO(long rtt) {
    // While the last acknowledged order is 0 the sample replaces the estimate instead of blending
    // in. Callers therefore take the sample before they advance nLastAckOrder past 0.
    if (nLastAckOrder == 0) {
        rtts = rtt;
        rttVar = rtt >> 1;
    } else {
        const long old = rtts;
        rtts = static_cast<long>((static_cast<uint32_t>(rtt) + 7u * static_cast<uint32_t>(old)) >> 3);
        long err = rtt - old;
        if (err < 0) {
            ZULOGD("error=%ld, error>>3=%ld", err, err >> 3);
            err = old - rtt;
        }
        rttVar = (err + 3 * rttVar) / 4;
    }
    rto = boundRto(rtts + 4 * rttVar);
    ZULOGD("rtt=%ld, rtts=%ld, rttvar=%ld, rto=%ld", rtt, rtts, rttVar, rto);
}

// Rebuilds the time-out from the current estimate without a new sample, which drops the doubling
// that earlier time-outs added.
void SendContentTask::recaculateRTO() {
    rto = boundRto(rtts + 4 * rttVar);
    ZULOGD("rtts=%ld, rttvar=%ld, rto=%ld", rtts, rttVar, rto);
}

void SendContentTask::resetRetransTimer(long now) {
    retransTimer = now;
    retransCount = 0;
}

// Handles an expired retransmission timer: shrinks the window, backs off and queues one packet for
// resending. It returns true just when a time-out was taken; the sending itself is left to the
// caller.
bool SendContentTask::checkRetransTimer(long now) {
    if (nLastSendOrder < 0 || !infoAcked) {
        // Until the info packet is acknowledged the timer is held at the present, so that waiting
        // time does not count against the first data packets.
        retransTimer = now;
        return false;
    }
    const long elapsed = getTickAge(retransTimer, now);
    if (elapsed <= rto || sentPackets.empty()) return false;
    ZULOGD("retransTimer Time out = %ld, RTO = %ld", elapsed, rto);
    // Half the window, but at least 2: a window of 9.0 gives 4, one of 3.0 gives 2. It must be
    // computed before the window drops to 1.
    ssthresh = nFlowWndSize * 0.5 < 2.0 ? 2 : static_cast<int>(nFlowWndSize * 0.5);
    nFlowWndSize = 1.0;
    fSlowStart = true;
    rto = boundRto(2 * rto);
    retransCount += 1;
    // Once a packet is resent, an answer could belong to either copy, so the running measurement
    // is abandoned.
    rttTiming = false;
    counts.timeOuts += 1;
    ZULOGD("[time out] nFlowWndSize change to %lf, ssthresh change to %d, rto=%ld, retransCount=%d, rtts=%ld, "
           "rttVar=%ld",
           nFlowWndSize, ssthresh, rto, retransCount, rtts, rttVar);
    // Only the packet after the cumulative acknowledgement is surely
    // missing; the partial acknowledgements of the recovery bring out the
    // gaps after it one by one.
    pushOldestIntoLossList();
    fFastRecovery = false;
    timeOutRecovery = true;
    // Marks the end of the recovery: onAck() treats acknowledgements below this number as partial
    // and leaves recovery once it is reached.
    recoverOrder = nLastSendOrder & ~ZU_LASTPACKET_FLAG;
    retransTimer = now;
    return true;
}

long SendContentTask::msUntilTimeOut(long now) const {
    if (nLastSendOrder < 0 || !infoAcked || sentPackets.empty()) return -1;
    // checkRetransTimer() fires when the age exceeds rto, not when it equals it, hence the extra
    // millisecond: rto 200 at age 150 leaves 51. An overdue timer yields 1, keeping -1 for no
    // running timer.
    const long left = rto + 1 - getTickAge(retransTimer, now);
    return left < 1 ? 1 : left;
}

// Keeps pack for retransmission and takes over its buffer. Storing an order again frees the former
// buffer unless it is the same one, and clears the send time and resent mark.
void SendContentTask::addUDPPack(const UDPPack& pack) {
    Kept& slot = sentPackets[withoutFlag(pack.packetOrder)];
    if (slot.pack.buf != pack.buf) delete[] slot.pack.buf;
    slot = Kept();
    slot.pack = pack;
}

const UDPPack* SendContentTask::findSentPacket(int32_t order) const {
    auto it = sentPackets.find(withoutFlag(order));
    return it == sentPackets.end() ? nullptr : &it->second.pack;
}

// Acknowledgements are cumulative, so everything up to the order is released. With sendingFrom 5
// and packets 3 to 8 kept, acknowledging 6 frees 3 and 4, retires 5 and 6, and leaves 7 and 8.
void SendContentTask::onAcknowledge(int32_t order) {
    const int32_t upTo = withoutFlag(order);
    while (!sentPackets.empty() && sentPackets.begin()->first <= upTo) {
        char* buf = sentPackets.begin()->second.pack.buf;
        // A packet from sendingFrom on may still be in use by a send in progress; its buffer is
        // parked until setSendingFrom() ends that send.
        if (sentPackets.begin()->first >= sendingFrom) {
            retired.push_back(buf);
        } else {
            delete[] buf;
        }
        sentPackets.erase(sentPackets.begin());
    }
    while (!lossList.empty() && *lossList.begin() <= upTo) lossList.erase(lossList.begin());
}

// INT32_MAX means no send is in progress, as no order lies beyond it; that is when the parked
// buffers can be freed.
void SendContentTask::setSendingFrom(int32_t first) {
    sendingFrom = first;
    if (first != INT32_MAX) return;
    for (char* buf : retired) delete[] buf;
    retired.clear();
}

void SendContentTask::pushUnackIntoLossList() {
    for (const auto& kept : sentPackets) lossList.insert(kept.first);
}

void SendContentTask::pushOldestIntoLossList() {
    if (!sentPackets.empty()) lossList.insert(sentPackets.begin()->first);
}

void SendContentTask::noteSent(int32_t order, long long us) {
    auto it = sentPackets.find(withoutFlag(order));
    if (it == sentPackets.end()) return;
    // A zero sentAt means not sent yet. A second stamp marks the packet resent, which bars it from
    // giving a round-trip sample in noteAck().
    if (it->second.sentAt != 0) it->second.resent = true;
    it->second.sentAt = us;
    if (progressAt == 0) progressAt = us;
}

// Feeds the microsecond estimate used for probes. It has to run before onAck() handles the same
// order, because that call erases the packet and advances nLastAckOrder, after which this returns
// at once.
void SendContentTask::noteAck(int32_t order, long long us, bool sample) {
    if (order <= 0 || !infoAcked || order <= nLastAckOrder) return;
    auto it = sentPackets.find(withoutFlag(order));
    if (sample && !fFastRecovery && !timeOutRecovery && it != sentPackets.end() && !it->second.resent &&
        it->second.sentAt != 0) {
        // Outside a recovery every acknowledgement answers the packet it
        // names, so this is one round trip.
        const long long rtt = us - it->second.sentAt;
        if (rtt >= 0) {
            if (fineRtt == 0) {
                fineRtt = rtt;
                fineRttVar = rtt / 2;
            } else {
                // The deviation is taken against the old mean, so it comes first. With fineRtt
                // 8000 and fineRttVar 4000, a sample of 16000 gives 9000 and (12000 + 8000) / 4 =
                // 5000.
                const long long err = rtt > fineRtt ? rtt - fineRtt : fineRtt - rtt;
                fineRtt = (7 * fineRtt + rtt) / 8;
                fineRttVar = (3 * fineRttVar + err) / 4;
            }
        }
    }
    progressAt = us;
    probeBackoff = 0;
}

long long SendContentTask::probeWaitUs() const {
    // Before the first sample: 20 ms, well above a neighbour's round trip.
    long long wait = fineRtt == 0 ? 20000 : 2 * fineRtt + 4 * fineRttVar;
    if (wait < ZU_MIN_PROBE_US) wait = ZU_MIN_PROBE_US;
    // Each unanswered probe doubles the wait: 20000 us at a backoff of 3 becomes 160000. The cap
    // on the shift bounds the growth.
    return wait << (probeBackoff < 16 ? probeBackoff : 16);
}

// Hands out the oldest unacknowledged packet when its probe is due. The packet stays owned by
// sentPackets, and noteSent() marks it resent. A zero from usUntilProbe() also guarantees that the
// map is not empty.
const UDPPack* SendContentTask::takeProbe(long long us) {
    if (usUntilProbe(us) != 0) return nullptr;
    Kept& oldest = sentPackets.begin()->second;
    probeBackoff += 1;
    progressAt = us;
    counts.probes += 1;
    noteSent(sentPackets.begin()->first, us);
    return &oldest.pack;
}

// Returns 0 when a probe is due and -1 when none is to be awaited, so callers must tell the two
// apart.
long long SendContentTask::usUntilProbe(long long us) const {
    if (!infoAcked || sentPackets.empty() || nLastAckOrder < 0) return -1;
    const Kept& oldest = sentPackets.begin()->second;
    if (oldest.sentAt == 0) return -1;
    const long long wait = probeWaitUs();
    // Probes never come as late as the time-out, which is left to the
    // retransmission timer.
    if (wait / 1000 >= rto) return -1;
    // Counts from the later of the packet's last send and the last progress, so fresh
    // acknowledgements postpone the probe.
    const long long since = oldest.sentAt > progressAt ? oldest.sentAt : progressAt;
    const long long left = since + wait - us;
    return left > 0 ? left : 0;
}

// In slow start each call adds a whole packet until the window passes ssthresh. After that it adds
// 1/window, about one packet per round trip: 4.0 becomes 4.25.
void SendContentTask::growWindow() {
    if (!fSlowStart) {
        nFlowWndSize += 1.0 / nFlowWndSize;
    } else {
        nFlowWndSize += 1.0;
        if (nFlowWndSize > ssthresh) fSlowStart = false;
    }
    if (nFlowWndSize > ZU_MAX_WINDOW) nFlowWndSize = ZU_MAX_WINDOW;
}

void SendContentTask::acceptInfoAck(long now) {
    infoAcked = true;
    // Must precede caculateRTO(), which recognises the first sample by this zero.
    nLastAckOrder = 0;
    nFlowWndSize += 1.0;
    // With nothing acknowledged before, this sample starts the estimate.
    if (rttTiming) caculateRTO(getTickAge(rttStartTime, now));
    rttTiming = false;
    resetRetransTimer(now);
    ZULOGD("pSendContentTask->nFlowWndSize=%lf, pSendContentTask->rto=%ld, pSendContentTask->rtts=%ld, "
           "pSendContentTask->rttVar=%ld",
           nFlowWndSize, rto, rtts, rttVar);
}

// A flagged order matches just the flagged last packet, an unflagged one any number up to the last
// sent. If packet 7 went out flagged, flagged 7 and plain 5 pass, but flagged 6 does not.
bool SendContentTask::wasSent(int32_t order) const {
    if (nLastSendOrder < 0) return false;
    const int32_t number = order & ~ZU_LASTPACKET_FLAG;
    const int32_t sent = nLastSendOrder & ~ZU_LASTPACKET_FLAG;
    if ((order & ZU_LASTPACKET_FLAG) != 0) return (nLastSendOrder & ZU_LASTPACKET_FLAG) != 0 && number == sent;
    return number <= sent;
}

// Applies one acknowledgement to the window, timers and kept packets. It sends nothing:
// ACK_RESEND_NEXT asks the caller to resend the packet after nLastAckOrder.
SendContentTask::AckAction SendContentTask::onAck(int32_t order, long now) {
    AckAction action = ACK_NOTHING;
    if (order < 0) {
        // A negative order is the receiver's cancel; storing it leaves nLastAckOrder negative,
        // which also stops usUntilProbe() from asking for probes.
        nLastAckOrder = order;
        ZULOGW("Receive cancel packet %ld", static_cast<long>(order));
        return action;
    }
    if (!infoAcked) {
        if (order == 0) {
            acceptInfoAck(now);
        } else {
            ZULOGI("Receive error packet!");
        }
        return action;
    }
    if (order > nLastAckOrder && !wasSent(order)) {
        // An answer to the task's previous content, which shares the task
        // id and the orders: never an acknowledgement of this one.
        ZULOGW("Acknowledgement %ld of a packet not sent (last sent %ld): ignored", static_cast<long>(order),
               static_cast<long>(nLastSendOrder));
        return action;
    }
    if (order == nLastAckOrder) {
        dupacks += 1;
        counts.dupAcks += 1;
        // During a time-out's recovery duplicates come from packets sent
        // before it; they are no news of another loss.
        if (dupacks > 2 && !timeOutRecovery) {
            if (!fFastRecovery) {
                counts.fastResends += 1;
                rttTiming = false;
                retransTimer = now;
                action = ACK_RESEND_NEXT;
                const int w = static_cast<int>(nFlowWndSize);
                ssthresh = w > 3 ? w >> 1 : 2;
                fSlowStart = false;
                nFlowWndSize = ssthresh + 3;
                fFastRecovery = true;
                recoverOrder = nLastSendOrder & ~ZU_LASTPACKET_FLAG;
            } else if (nFlowWndSize < ssthresh) {
                nFlowWndSize += 1.0;
            }
        }
        ZULOGD("dupacks times: %d, nFlowWndSize change to %lf, ssthresh: %d", dupacks, nFlowWndSize, ssthresh);
    } else if (order > nLastAckOrder) {
        dupacks = 0;
        resetRetransTimer(now);
        recaculateRTO();
        // A cumulative acknowledgement at or beyond the timed order covers that packet too.
        // nLastAckOrder is still the old value here, as caculateRTO() needs.
        if (rttTiming && rttOrder <= order) {
            caculateRTO(getTickAge(rttStartTime, now));
            rttTiming = false;
        }
        const bool recovering = fFastRecovery || timeOutRecovery;
        // With recoverOrder 20, an acknowledgement of 12 means 13 is missing too. The early return
        // keeps the recovery running until 20 is reached.
        if (recovering && (order & ~ZU_LASTPACKET_FLAG) < recoverOrder) {
            // A partial acknowledgement: the next hole of the same window
            // goes again at once instead of waiting for a time-out. After a
            // time-out the window grows meanwhile, as slow start does.
            if (timeOutRecovery) growWindow();
            onAcknowledge(order);
            nLastAckOrder = order;
            counts.partialResends += 1;
            ZULOGD("Partial acknowledgement %ld in recovery: resend", static_cast<long>(order));
            return ACK_RESEND_NEXT;
        }
        timeOutRecovery = false;
        if (fFastRecovery) {
            fFastRecovery = false;
            // Takes back the extra 3 granted on entering fast recovery before normal growth
            // resumes.
            nFlowWndSize = ssthresh;
        }
        growWindow();
        ZULOGD("nFlowWndSize change to %lf, ssthresh: %d, rto=%ld", nFlowWndSize, ssthresh, rto);
        onAcknowledge(order);
        nLastAckOrder = order;
    } else {
        ZULOGI("2current receive order: %ld, processContentAckPacket update window last order:%ld",
               static_cast<long>(order), static_cast<long>(nLastAckOrder));
    }
    return action;
}

// A negative acknowledgement names the last order received in sequence. A repeat of nLastAckOrder
// requests the next packet at once, without waiting for three duplicates or shrinking the window;
// a higher sent order counts as a cumulative acknowledgement.
SendContentTask::AckAction SendContentTask::onNak(int32_t order, long now) {
    ZULOGW("for nak packet, nlastAckOrder=%ld, nRecvPacketOrder=%ld", static_cast<long>(nLastAckOrder),
           static_cast<long>(order));
    if (order < 0) return ACK_NOTHING;
    if (!infoAcked) {
        if (order == 0) acceptInfoAck(now);
        return ACK_NOTHING;
    }
    if (order == nLastAckOrder) {
        rttTiming = false;
        return ACK_RESEND_NEXT;
    }
    if (order > nLastAckOrder && wasSent(order)) {
        dupacks = 0;
        // The measurement is dropped rather than used as a sample, so the time-out is rebuilt from
        // the existing estimate.
        rttTiming = false;
        recaculateRTO();
        resetRetransTimer(now);
        growWindow();
        onAcknowledge(order);
        nLastAckOrder = order;
    }
    return ACK_NOTHING;
}

}  // namespace Common
}  // namespace zU
