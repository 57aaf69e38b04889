// The pieces of the UDP content transfer that need no socket: the reorder
// ring (positions, runs, the last-packet flag, a short write that keeps the
// run) and the send task's window and retransmission time-out rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "transport/base/PacketHeader.h"
#include "transport/datagram/RecvBuffer.h"
#include "transport/datagram/SendContentTask.h"

using namespace zU::Common;

namespace {

UDPPack packet(int32_t order, const std::string& data) {
    UDPPack p;
    p.packType = ZU_UDP_PACK_CONTENT;
    p.packetOrder = order;
    p.bufLen = static_cast<int>(data.size());
    p.buf = new char[data.size() + 1];
    data.copy(p.buf, data.size());
    return p;
}

std::string readAll(FILE* f) {
    rewind(f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

}  // namespace

TEST(RecvBuffer, AGapHoldsTheRunUntilItClosesThenWritesItInOrder) {
    RecvBuffer ring(8);
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    int n = -1;
    ASSERT_EQ(0, ring.addRecvData(packet(3, "CC"), 2));
    ASSERT_EQ(0, ring.addRecvData(packet(4, "DD"), 3));
    EXPECT_EQ(0, ring.scanData(n));
    EXPECT_EQ(0, n) << "position 1 is still missing";
    UDPPack again = packet(3, "cc");
    EXPECT_EQ(-1, ring.addRecvData(again, 2)) << "a taken slot";
    delete[] again.buf;
    ASSERT_EQ(0, ring.addRecvData(packet(2 | ZU_LASTPACKET_FLAG, "B"), 1));
    // The run ends at 3 without the flag there.
    EXPECT_EQ(0, ring.scanData(n));
    EXPECT_EQ(3, n);
    ASSERT_EQ(0, ring.writeToFile(f));
    EXPECT_EQ("BCCDD", readAll(f));
    EXPECT_TRUE(ring.isEmpty());
    // Positions count from the new base; the flag on the last of a run completes.
    ASSERT_EQ(0, ring.addRecvData(packet(5 | ZU_LASTPACKET_FLAG, "E"), 1));
    EXPECT_EQ(1, ring.scanData(n));
    EXPECT_EQ(1, n);
    fseek(f, 0, SEEK_END);
    ASSERT_EQ(0, ring.writeToFile(f));
    EXPECT_EQ("BCCDDE", readAll(f));
    fclose(f);
}

TEST(RecvBuffer, PositionsOutsideTheRingAreRefused) {
    RecvBuffer ring(8);
    for (int rel : {0, 8, -1, 1000}) {
        UDPPack p = packet(1, "x");
        EXPECT_EQ(-1, ring.addRecvData(p, rel)) << rel;
        delete[] p.buf;
    }
    UDPPack p = packet(7, "x");
    EXPECT_EQ(0, ring.addRecvData(p, 7));
    EXPECT_TRUE(ring.isFull());
    EXPECT_EQ(-1, ring.getAbsolutePos(8));
    EXPECT_EQ(-1, ring.getRelativePos(-1));
}

TEST(RecvBuffer, AShortWriteKeepsTheRunAndTheBase) {
    FILE* full = fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    RecvBuffer ring(8);
    ASSERT_EQ(0, ring.addRecvData(packet(1, std::string(100, 'a')), 1));
    EXPECT_EQ(-1, ring.writeToFile(full));
    fclose(full);
    int n = 0;
    EXPECT_EQ(0, ring.scanData(n));
    EXPECT_EQ(1, n) << "the packet is still stored, nothing counts as written";
    EXPECT_EQ(-1, ring.writeToFile(nullptr));
}

namespace {

// A task whose first packet was acknowledged, with window w and the last
// acknowledgement `acked` (packets up to sent kept).
void prepare(SendContentTask& t, double w, int32_t acked, int32_t sent) {
    t.acceptInfoAck(1000);
    t.nFlowWndSize = w;
    t.fSlowStart = false;
    for (int32_t o = 1; o <= sent; ++o) {
        UDPPack p;
        p.packetOrder = o;
        p.buf = new char[1];
        p.bufLen = 1;
        t.addUDPPack(p);
    }
    t.onAcknowledge(acked);
    t.nLastAckOrder = acked;
    t.nLastSendOrder = sent;
}

}  // namespace

TEST(SendContentTask, TheThirdDuplicateResendsAndStartsFastRecovery) {
    struct Case {
        double window;
        int ssthresh;
        double recovery;
    };
    for (const Case& c : {Case{10.0, 5, 8.0}, Case{3.5, 2, 5.0}}) {
        SCOPED_TRACE(c.window);
        APPInfo app;
        SendContentTask t(1, 7, app);
        prepare(t, c.window, 5, 12);
        EXPECT_EQ(SendContentTask::ACK_NOTHING, t.onAck(5, 2000));
        EXPECT_EQ(SendContentTask::ACK_NOTHING, t.onAck(5, 2000));
        EXPECT_EQ(SendContentTask::ACK_RESEND_NEXT, t.onAck(5, 2000));
        EXPECT_EQ(c.ssthresh, t.ssthresh);
        EXPECT_DOUBLE_EQ(c.recovery, t.nFlowWndSize);
        EXPECT_TRUE(t.fFastRecovery);
        ASSERT_NE(nullptr, t.findSentPacket(6));
        EXPECT_EQ(SendContentTask::ACK_NOTHING, t.onAck(5, 2000)) << "only the third resends";
    }
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 10.0, 5, 12);
    for (int i = 0; i < 3; ++i) t.onAck(5, 2000);
    // A partial acknowledgement (below the last order sent when recovery
    // began) resends the next hole at once and stays in recovery.
    EXPECT_EQ(SendContentTask::ACK_RESEND_NEXT, t.onAck(9, 2100));
    EXPECT_TRUE(t.fFastRecovery);
    EXPECT_EQ(nullptr, t.findSentPacket(9)) << "acknowledged packets are freed";
    EXPECT_NE(nullptr, t.findSentPacket(10));
    // The acknowledgement of everything sent leaves recovery at the threshold, then grows it.
    EXPECT_EQ(SendContentTask::ACK_NOTHING, t.onAck(12, 2200));
    EXPECT_FALSE(t.fFastRecovery);
    EXPECT_DOUBLE_EQ(5.2, t.nFlowWndSize);
}

TEST(SendContentTask, ATimeOutCollapsesTheWindowAndResendsOnlyTheOldestUnacknowledgedPacket) {
    for (const auto& c : {std::make_pair(3.0, 2), std::make_pair(9.0, 4)}) {
        APPInfo app;
        SendContentTask t(1, 7, app);
        prepare(t, c.first, 2, 6);
        t.rto = 300;
        t.resetRetransTimer(1000);
        EXPECT_EQ(201, t.msUntilTimeOut(1100));
        EXPECT_FALSE(t.checkRetransTimer(1300)) << "not beyond the rto yet";
        EXPECT_TRUE(t.checkRetransTimer(1301));
        EXPECT_EQ(c.second, t.ssthresh);
        EXPECT_DOUBLE_EQ(1.0, t.nFlowWndSize);
        EXPECT_TRUE(t.fSlowStart);
        EXPECT_EQ(600, t.rto);
        EXPECT_EQ(1, t.retransCount);
        // Packets 4 to 6 may well be at the receiver already: resending
        // them would only bring duplicate acknowledgements.
        EXPECT_EQ((std::set<int32_t>{3}), t.lossList);
    }
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 4.0, 6, 6);
    t.resetRetransTimer(0);
    EXPECT_FALSE(t.checkRetransTimer(200000)) << "nothing outstanding";
    EXPECT_EQ(-1, t.msUntilTimeOut(0));
}

TEST(SendContentTask, TheRecoveryAfterATimeOutResendsEachGapAndTakesNoDuplicateForANewLoss) {
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 9.0, 2, 12);
    t.rto = 300;
    t.resetRetransTimer(1000);
    ASSERT_TRUE(t.checkRetransTimer(1400));
    // Duplicates of packets sent before the time-out are no new loss.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SendContentTask::ACK_NOTHING, t.onAck(2, 1500));
    EXPECT_FALSE(t.fFastRecovery);
    EXPECT_DOUBLE_EQ(1.0, t.nFlowWndSize);
    // A partial acknowledgement names the next gap: resent at once, and the
    // window grows as in slow start.
    EXPECT_EQ(SendContentTask::ACK_RESEND_NEXT, t.onAck(7, 1510));
    EXPECT_DOUBLE_EQ(2.0, t.nFlowWndSize);
    EXPECT_EQ(nullptr, t.findSentPacket(7));
    EXPECT_EQ(SendContentTask::ACK_NOTHING, t.onAck(12, 1520)) << "everything sent before the time-out";
    EXPECT_FALSE(t.timeOutRecovery);
    EXPECT_DOUBLE_EQ(3.0, t.nFlowWndSize);
    EXPECT_EQ(0, t.retransCount) << "progress resets the count";
}

TEST(SendContentTask, AStandingAcknowledgementProbesTheNextPacketWithBackOff) {
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 8.0, 0, 4);
    t.rto = 200;
    const long long t0 = 1000000;
    for (int32_t o = 1; o <= 4; ++o) t.noteSent(o, t0);
    // An acknowledgement 200 us after the send is a 200 us round trip.
    t.noteAck(1, t0 + 200);
    t.onAck(1, 2000);
    EXPECT_EQ(200, t.fineRtt);
    const long long wait = t.probeWaitUs();
    EXPECT_EQ(SendContentTask::ZU_MIN_PROBE_US, wait) << "2 x 200 + 4 x 100 is below the floor";
    EXPECT_EQ(nullptr, t.takeProbe(t0 + 200 + wait - 1));
    EXPECT_EQ(1, t.usUntilProbe(t0 + 200 + wait - 1));
    const UDPPack* probe = t.takeProbe(t0 + 200 + wait);
    ASSERT_NE(nullptr, probe);
    EXPECT_EQ(2, probe->packetOrder) << "the packet after the cumulative acknowledgement";
    // No progress: the next probe waits twice as long.
    EXPECT_EQ(2 * wait, t.probeWaitUs());
    EXPECT_EQ(2 * wait, t.usUntilProbe(t0 + 200 + wait));
    // Progress ends the back-off; a resent packet gives no round-trip sample.
    t.noteAck(2, t0 + 5000);
    t.onAck(2, 2010);
    EXPECT_EQ(wait, t.probeWaitUs());
    EXPECT_EQ(200, t.fineRtt);
    EXPECT_EQ(1, t.counts.probes);
    // A probe never comes as late as the time-out.
    t.probeBackoff = 8;
    EXPECT_EQ(-1, t.usUntilProbe(t0 + 10000000));
}

TEST(SendContentTask, RoundTripSamplesAndBounds) {
    APPInfo app;
    SendContentTask t(1, 7, app);
    t.nLastAckOrder = 0;
    t.caculateRTO(1000);
    EXPECT_EQ(1000, t.rtts);
    EXPECT_EQ(500, t.rttVar);
    EXPECT_EQ(3000, t.rto);
    t.nLastAckOrder = 4;
    t.caculateRTO(600);
    EXPECT_EQ(950, t.rtts);
    EXPECT_EQ(475, t.rttVar);
    EXPECT_EQ(2850, t.rto);
    t.rtts = 10;
    t.rttVar = 5;
    t.recaculateRTO();
    EXPECT_EQ(200, t.rto);
    prepare(t, 2.0, 1, 3);
    t.rto = 90000;
    t.resetRetransTimer(0);
    ASSERT_TRUE(t.checkRetransTimer(90001));
    EXPECT_EQ(120000, t.rto);
}

TEST(SendContentTask, TheReceiversCancelAndANakDuplicate) {
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 4.0, 3, 6);
    // A negative acknowledgement repeating the last order resends the next
    // packet without counting as a duplicate.
    EXPECT_EQ(SendContentTask::ACK_RESEND_NEXT, t.onNak(3, 2000));
    EXPECT_EQ(0, t.dupacks);
    t.onNak(5, 2000);
    EXPECT_EQ(5, t.nLastAckOrder);
    t.onAck(ZU_CANCELPACKET, 2000);
    EXPECT_EQ(ZU_CANCELPACKET, t.nLastAckOrder);
}

// The contents of one task share its id and their orders: an answer to the
// previous content (its final order, or an order this one has not sent)
// acknowledges nothing here, whether it comes as "zUCak" or as "zUNak".
TEST(SendContentTask, AnAcknowledgementOfAPacketNotSentChangesNothing) {
    struct Case {
        const char* what;
        int32_t sent;  // last order sent, flag included
        int32_t order;
    };
    const Case cases[] = {
        {"the previous content's final order, nothing sent yet", -1, 726 | ZU_LASTPACKET_FLAG},
        {"the previous content's final order, short of it", 6, 726 | ZU_LASTPACKET_FLAG},
        {"the previous content's final order, beyond it but last not sent", 800, 726 | ZU_LASTPACKET_FLAG},
        {"a flagged order below this content's last", 9 | ZU_LASTPACKET_FLAG, 4 | ZU_LASTPACKET_FLAG},
        {"an order beyond the last sent", 6, 7},
    };
    for (const Case& c : cases) {
        for (bool nak : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (nak ? " (zUNak)" : " (zUCak)"));
            APPInfo app;
            SendContentTask t(1, 7, app);
            prepare(t, 4.0, 0, c.sent < 0 ? 0 : (c.sent & ~ZU_LASTPACKET_FLAG));
            t.nLastSendOrder = c.sent;
            const double window = t.nFlowWndSize;
            EXPECT_EQ(SendContentTask::ACK_NOTHING, nak ? t.onNak(c.order, 2000) : t.onAck(c.order, 2000));
            EXPECT_EQ(0, t.nLastAckOrder);
            EXPECT_DOUBLE_EQ(window, t.nFlowWndSize);
            if (c.sent > 0) {
                EXPECT_NE(nullptr, t.findSentPacket(1)) << "nothing freed";
            }
        }
    }
    // This content's own final order completes it.
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 4.0, 0, 9);
    t.nLastSendOrder = 9 | ZU_LASTPACKET_FLAG;
    t.onAck(9 | ZU_LASTPACKET_FLAG, 2000);
    EXPECT_EQ(9 | ZU_LASTPACKET_FLAG, t.nLastAckOrder);
}

// A batch is sent from the kept datagrams without the lock: an
// acknowledgement (a peer's, or a forged one ahead of the send) that comes
// meanwhile must leave their data alone until the send is done.
TEST(SendContentTask, AnAcknowledgementDuringABatchsSendRetiresItsDatagramsUntilTheSendIsDone) {
    APPInfo app;
    SendContentTask t(1, 7, app);
    prepare(t, 8.0, 0, 2);
    std::vector<const char*> batch;
    for (int32_t o = 3; o <= 5; ++o) {
        UDPPack p = packet(o, "data " + std::to_string(o));
        batch.push_back(p.buf);
        t.addUDPPack(p);
    }
    t.nLastSendOrder = 5;
    t.setSendingFrom(3);
    t.onAck(4, 2000);
    EXPECT_EQ(nullptr, t.findSentPacket(2));
    EXPECT_EQ(nullptr, t.findSentPacket(4));
    ASSERT_NE(nullptr, t.findSentPacket(5));
    ASSERT_EQ(2u, t.retired.size()) << "orders 3 and 4, still being sent";
    // Still readable (AddressSanitizer would see a freed one).
    EXPECT_EQ("data 3", std::string(batch[0], 6));
    EXPECT_EQ("data 4", std::string(batch[1], 6));
    t.setSendingFrom(INT32_MAX);
    EXPECT_TRUE(t.retired.empty());
    // Outside a send an acknowledgement frees at once.
    t.onAck(5, 2100);
    EXPECT_EQ(nullptr, t.findSentPacket(5));
    EXPECT_TRUE(t.retired.empty());
}
