// The datagram engine's receive side, one datagram at a time from a buffer:
// what it delivers to which callback, what it acknowledges, the order check,
// and malformed datagrams.
#include <gtest/gtest.h>

#include <climits>

#include "common/CapturedLog.h"
#include "transport/DatagramTestSupport.h"

using namespace datagram_test;
using zU::Common::ZU_PACKET_BCAST;
using zU::Common::ZU_PACKET_BCAST_SEARCH_VESK;
using zU::Common::ZU_UDP_HUGE_PACKET_TYPE;
using zU::Common::ZU_FINALPACKET;

namespace {

// Sender for nearly all the tests. Order state is looked up by IPv4 address and request id, so a
// second port on this address still meets the state kept for it.
const sockaddr_in kPeer = address("10.231.7.9", 40000);

// Each test, or each case in a table, builds its own Fixture, so no order state, delivery or
// acknowledgement carries over. The sink listens on interaction type 7, and a datagram of another
// type leaves its count unchanged.
struct Fixture {
    Fixture() { sink.installOn(service, 7); }
    RecordingBroadcast service;
    Sink sink;
};

// The tag is the first five bytes of a message, ahead of the length field.
std::string ackTag(const RecordingBroadcast::Ack& ack) { return ack.bytes.substr(0, 5); }

}  // namespace

TEST(DatagramReceive, DeliversEachKindToItsTypeWithTheSenderAddress) {
    // `data` is what the callback must receive. For a large datagram that includes the eight bytes
    // of request id and order in front of the payload, while a plain datagram's order field is
    // stripped.
    struct Case {
        const char* name;
        std::string datagram;
        uint32_t kind;
        std::string data;
        const char* ackTag;  // "" when none is sent
    };
    // Whether an acknowledgement goes out depends on order and version: order -1 asks for none,
    // and version 2 gets none even with order 0.
    const Case cases[] = {
        {"broadcast without acknowledgement", dataDatagram(-1, "hello"), ZU_PACKET_BCAST, "hello", ""},
        {"acknowledged datagram", dataDatagram(0, "one"), ZU_PACKET_BCAST, "one", "zUEco"},
        {"discovery datagram", dataDatagram(-1, "VESK:join|m|n", 3, 7, "zUSin"), ZU_PACKET_BCAST_SEARCH_VESK,
         "VESK:join|m|n", ""},
        {"datagram of an old peer has no order field", dataDatagram(0, "x", 2), ZU_PACKET_BCAST, "x", ""},
        {"large datagram keeps its request id and order", hugeDatagram(9, 0, "big"), ZU_UDP_HUGE_PACKET_TYPE,
         le32(9) + le32(0) + "big", "zUHue"},
        {"large datagram of an old peer is not acknowledged", hugeDatagram(9, 0, "big", 2), ZU_UDP_HUGE_PACKET_TYPE,
         le32(9) + le32(0) + "big", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.service.feed(c.datagram, kPeer);
        const auto got = f.sink.deliveries();
        // ASSERT rather than EXPECT, because the lines below index got[0]. A failure here ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.kind, got[0].kind);
        EXPECT_EQ(c.data, got[0].data);
        // A record is 20 bytes longer than its data: "hello" gives 25, and the large "big" gives 8
        // + 3 + 20 = 31.
        EXPECT_EQ(static_cast<int>(c.data.size()) + 20, got[0].recordLen);
        EXPECT_EQ(kPeer.sin_addr.s_addr, got[0].from.sin_addr.s_addr);
        EXPECT_EQ(kPeer.sin_port, got[0].from.sin_port);
        EXPECT_EQ(1, got[0].app.localAppID);
        EXPECT_EQ(2, got[0].app.remoteAppID);
        EXPECT_EQ(7, got[0].app.interactionType);
        const auto acks = f.service.acks();
        if (c.ackTag[0] == '\0') {
            EXPECT_TRUE(acks.empty());
        } else {
            ASSERT_EQ(1u, acks.size());
            EXPECT_EQ(c.ackTag, ackTag(acks[0]));
        }
    }
}

// The record can be longer than the datagram it came from. Eleven header bytes and one data byte
// arrive, without an order field in version 2, and the record takes 1 + 20 = 21 bytes.
TEST(DatagramReceive, TwelveByteDatagramOfAnOldPeerIsATwentyOneByteRecord) {
    Fixture f;
    const std::string datagram = dataDatagram(0, "z", 2);
    ASSERT_EQ(12u, datagram.size());
    f.service.feed(datagram, kPeer);
    const auto got = f.sink.deliveries();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(21, got[0].recordLen);
}

TEST(DatagramReceive, AcknowledgementsAnswerWithTheDatagramsFieldsToItsSource) {
    Fixture f;
    // Interaction type 300 has no callback: still acknowledged.
    f.service.feed(dataDatagram(5, "d", 4, 300, "zUBrd", 0x5A), kPeer);
    // Request id and order sit at the edges of their ranges: the id has its top bit set and would
    // turn negative as a signed value, and the order is one below the largest.
    f.service.feed(hugeDatagram(0x80000001u, 0x7FFFFFFE, "h", 3, 7, 0x21), kPeer);
    const auto acks = f.service.acks();
    ASSERT_EQ(2u, acks.size());

    const std::string& eco = acks[0].bytes;
    ASSERT_EQ(20u, eco.size());
    // The acknowledgement repeats the id byte, version and type of the datagram it answers. Its
    // length field counts what follows the 11-byte header: 4 bytes of order and 5 of "dummy" make
    // 9, and 20 in total.
    EXPECT_EQ(header("zUEco", 9, 0x5A, 4, 300), eco.substr(0, 11));
    EXPECT_EQ(5u, readBe32(eco, 11));
    EXPECT_EQ("dummy", eco.substr(15));
    EXPECT_EQ(kPeer.sin_addr.s_addr, acks[0].to.sin_addr.s_addr);
    EXPECT_EQ(kPeer.sin_port, acks[0].to.sin_port);

    const std::string& hue = acks[1].bytes;
    ASSERT_EQ(19u, hue.size());
    EXPECT_EQ(header("zUHue", 8, 0x21, 3, 7), hue.substr(0, 11));
    // Byte order changes on the way: the large datagram carries its request id and order
    // little-endian, the acknowledgement returns them big-endian. The id arrives as 01 00 00 80
    // and leaves as 80 00 00 01.
    EXPECT_EQ(0x80000001u, readBe32(hue, 11));
    EXPECT_EQ(0x7FFFFFFEu, readBe32(hue, 15));
    EXPECT_EQ(1u, f.sink.count()) << "type 300 has no callback, type 7 has";
}

// The steps share one sender and build on each other, so inserting or moving a step changes what
// the later ones should expect.
TEST(DatagramReceive, OrderCheckDeliversAcknowledgesAndFiltersPerSender) {
    struct Step {
        int32_t order;
        bool delivered;
        bool acknowledged;
    };
    const Step steps[] = {
        {5, true, true},    // new sender: taken
        {5, false, true},   // repeat: acknowledged again, not delivered
        {4, false, false},  // older: neither
        {7, true, true},    // beyond a gap: taken, last stays 5
        {6, true, true},    // the missing one is still taken; last 7
        {6, false, true},   // a repeat of it
        {-4, true, true},   // pause: taken, last unchanged
        {7, false, true},   // taken beyond the gap before: a repeat now
        {8, true, true},    // last + 1
        {-2, true, true},   // final: last back to 0
        {0, true, true},    // a new first datagram
        {1, true, true},
    };
    Fixture f;
    size_t delivered = 0;
    size_t acknowledged = 0;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++) + " order " + std::to_string(s.order));
        f.service.feed(dataDatagram(s.order, "p"), kPeer);
        // The expected totals accumulate and are compared after each step, so a surplus delivery
        // or acknowledgement is caught at the step that caused it.
        delivered += s.delivered ? 1 : 0;
        acknowledged += s.acknowledged ? 1 : 0;
        ASSERT_EQ(delivered, f.sink.count());
        ASSERT_EQ(acknowledged, f.service.acks().size());
        if (s.acknowledged) {
            // Negative orders are echoed too, as their two's complement: -4 comes back as
            // 0xFFFFFFFC.
            EXPECT_EQ(uint32_t(s.order), readBe32(f.service.acks().back().bytes, 11));
        }
    }
}

TEST(DatagramReceive, RepeatsOfOrdersTakenBeyondAGapAreNotDeliveredAgain) {
    // Order 2 was given up by the sender; every later datagram is resent
    // once because its first acknowledgement was lost.
    const int32_t orders[] = {0, 1, 1, 3, 3, 4, 4, 2, 3, 5, 5};
    // The first occurrence of each order, in arrival order. Order 2 closes the gap, which moves
    // the last order from 1 to 4 because 3 and 4 were already taken.
    const char* const delivered = "013425";
    Fixture f;
    std::string seen;
    // The payload is the order itself as text. All orders here have one digit, so the joined
    // payloads can be read back one character per delivery.
    for (int32_t order : orders) f.service.feed(dataDatagram(order, std::to_string(order)), kPeer);
    for (const Delivery& d : f.sink.deliveries()) seen += d.data;
    EXPECT_EQ(delivered, seen);
    // Every copy is acknowledged, also the 3 that came after the gap closed.
    EXPECT_EQ(11u, f.service.acks().size());
    // Plain datagrams keep their order under request id 0 of the sender's address.
    EXPECT_EQ(5, f.service.findLastPacketOrder(zU::Common::NetworkBroadcast::createMapKey(kPeer.sin_addr.s_addr, 0)));
}

// The sender under test uses more request ids than the whole table may hold. A limit per address
// makes it displace its own entries and not those of others.
TEST(DatagramReceive, OneSenderFloodingRequestIdsKeepsOtherSendersOrders) {
    Fixture f;
    const sockaddr_in quiet = address("10.231.7.21", 40002);
    f.service.feed(hugeDatagram(1, 5, "q"), quiet);
    for (uint32_t id = 1; id <= zU::Common::ZU_MAX_LAST_PACKET_ORDERS + 100; ++id) {
        f.service.feed(hugeDatagram(id, 1, "h"), kPeer);
    }
    // The extra one is the quiet sender's single entry.
    EXPECT_LE(f.service.getLastPacketOrderCount(), zU::Common::ZU_MAX_LAST_PACKET_ORDERS_PER_ADDRESS + 1);
    const size_t before = f.sink.count();
    // Had the quiet sender's entry been displaced, order 5 would look like that of a new sender
    // and be delivered, raising the count.
    f.service.feed(hugeDatagram(1, 5, "q"), quiet);
    EXPECT_EQ(before, f.sink.count()) << "the quiet sender's repeat still counts as one";
}

// The key is address plus request id. Ids 1 and 0x80000001 differ only in the top bit, so they
// would share an entry if that bit were lost.
TEST(DatagramReceive, OrdersAreKeptPerSenderAndPerLargeRequest) {
    Fixture f;
    const sockaddr_in other = address("10.231.7.10", 40000);
    f.service.feed(dataDatagram(3, "a"), kPeer);
    f.service.feed(dataDatagram(3, "b"), other);            // another sender: new
    f.service.feed(hugeDatagram(1, 3, "c"), kPeer);         // request 1: new
    f.service.feed(hugeDatagram(0x80000001u, 3, "d"), kPeer);  // request 0x80000001: new
    f.service.feed(hugeDatagram(1, 3, "e"), kPeer);         // repeat of request 1
    std::string seen;
    // Large datagrams deliver eight bytes ahead of their payload, so the last byte is the one that
    // identifies both kinds.
    for (const Delivery& d : f.sink.deliveries()) seen += d.data.back();
    EXPECT_EQ("abcd", seen);
    // Four deliveries and one repeat: the repeat is acknowledged as well.
    EXPECT_EQ(5u, f.service.acks().size());
}

// INT32_MAX has no successor. INT32_MIN, which a wrapping last + 1 would produce, counts as older
// and is neither delivered nor acknowledged, leaving three acknowledgements for a, b and d.
TEST(DatagramReceive, OrdersCompareAsSignedThirtyTwoBitValues) {
    Fixture f;
    f.service.feed(hugeDatagram(2, INT32_MAX - 1, "a"), kPeer);
    f.service.feed(hugeDatagram(2, INT32_MAX, "b"), kPeer);   // last + 1
    f.service.feed(hugeDatagram(2, INT32_MIN, "c"), kPeer);   // below last: out of order
    f.service.feed(hugeDatagram(2, INT32_MAX, "d"), kPeer);   // repeat
    std::string seen;
    for (const Delivery& d : f.sink.deliveries()) seen += d.data.back();
    EXPECT_EQ("ab", seen);
    EXPECT_EQ(3u, f.service.acks().size());
}

TEST(DatagramReceive, DatagramWithTwoMessagesDeliversTwoRecords) {
    Fixture f;
    // The first message's length field tells where the second starts: 11 header bytes, 4 of order
    // and 5 of "first" put it at offset 20.
    f.service.feed(dataDatagram(-1, "first") + dataDatagram(-1, "second", 3, 7, "zUSin"), kPeer);
    const auto got = f.sink.deliveries();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(ZU_PACKET_BCAST, got[0].kind);
    EXPECT_EQ("first", got[0].data);
    EXPECT_EQ(ZU_PACKET_BCAST_SEARCH_VESK, got[1].kind);
    EXPECT_EQ("second", got[1].data);
    EXPECT_EQ(kPeer.sin_addr.s_addr, got[1].from.sin_addr.s_addr);
}

// "behind" has order -1 and would be delivered on its own, but the repeat in front of it stops the
// reading of the datagram. The repeat itself still gets the third acknowledgement.
TEST(DatagramReceive, RepeatedMessageEndsTheRestOfItsDatagram) {
    Fixture f;
    f.service.feed(dataDatagram(0, "a"), kPeer);
    f.service.feed(dataDatagram(1, "b"), kPeer);
    f.service.feed(dataDatagram(1, "again") + dataDatagram(-1, "behind"), kPeer);
    EXPECT_EQ(2u, f.sink.count());
    EXPECT_EQ(3u, f.service.acks().size());
}

TEST(DatagramReceive, LengthFieldLongerThanTheDatagramDeliversOnlyTheBytesReceived) {
    Fixture f;
    // The field claims 60000 bytes while only 9 follow the header. The bytes received set the
    // limit: 4 of order, then the five of "short".
    std::string datagram = header("zUBrd", 60000) + be32(uint32_t(-1)) + "short";
    f.service.feed(datagram, kPeer);
    const auto got = f.sink.deliveries();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("short", got[0].data);
}

TEST(DatagramReceive, ZeroRemoteIdIsReplacedByTheTypesHandlerId) {
    Fixture f;
    f.service.setHandlerAppID(7, 3);
    // The id byte holds the local id in its low four bits and the remote id in its high four, so
    // 0x01 means local 1 and remote 0. Only the zero half is replaced.
    f.service.feed(dataDatagram(-1, "old", 3, 7, "zUBrd", 0x01), kPeer);
    const auto got = f.sink.deliveries();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(3, got[0].app.remoteAppID);
    EXPECT_EQ(1, got[0].app.localAppID);
}

TEST(DatagramReceive, MalformedDatagramsAreDroppedWithoutAcknowledgement) {
    struct Case {
        const char* name;
        std::string datagram;
        size_t delivered;  // messages before the fault are still good
        const char* log;
    };
    // The header and order field take 15 bytes, so this makes a datagram of exactly 9000.
    std::string oversized = dataDatagram(0, std::string(9000 - 15, 'x'));
    // A fault ends the reading of its datagram: messages before it stay delivered, and "next"
    // behind a bad length field is lost. A bare header logs differently as a whole datagram than
    // as a second message.
    const Case cases[] = {
        {"header only", header("zUBrd", 0), 0, "(nReturn <= ZU_PACKET_HEADER_LEN)"},
        {"shorter than its order field", header("zUBrd", 3) + "abc", 0, "shorter than its order field"},
        {"length field too short for the order", header("zUBrd", 2) + "ab" + dataDatagram(-1, "next"), 0,
         "shorter than its order field"},
        {"large datagram shorter than request id and order", header("zUHpt", 7) + "1234567", 0,
         "shorter than its request id and order"},
        {"large datagram whose length field lies short", header("zUHpt", 4) + le32(1) + le32(0) + "data", 0,
         "shorter than its request id and order"},
        {"second message shorter than its order field", dataDatagram(-1, "good") + header("zUBrd", 1) + "z", 1,
         "shorter than its order field"},
        {"second message a bare header", dataDatagram(-1, "good") + header("zUBrd", 0), 1,
         "shorter than its order field"},
        {"larger than the receive buffer", oversized, 0, "exceeds the 8192-byte receive buffer"},
        {"unknown tag", std::string("zUXyz") + be16(4) + "\x21\x03" + be16(7) + be32(0), 0,
         "receive Non-ZUCommon data"},
        {"acknowledgement sent to the service port", header("zUEco", 9) + be32(0) + "dummy", 0,
         "receive Non-ZUCommon data"},
        {"content packet without its name length", header("zUCon", 9) + le32(1) + le32(0), 0,
         "is too short: dropped"},
        {"content first packet without its description", header("zUCon", 9) + le32(1) + le32(0) + std::string(1, '\0'),
         0, "without its description: dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::CapturedLog log;
        Fixture f;
        f.service.feed(c.datagram, kPeer);
        // The count is compared before the follow-up datagram is fed, so the messages ahead of the
        // fault are told apart from "after".
        EXPECT_EQ(c.delivered, f.sink.count());
        EXPECT_TRUE(f.service.acks().empty());
        EXPECT_TRUE(log.contains(c.log));
        // The service goes on as before.
        f.service.feed(dataDatagram(0, "after"), kPeer);
        EXPECT_EQ(c.delivered + 1, f.sink.count());
        // Exactly one acknowledgement, that of "after", since the list was empty before it.
        EXPECT_EQ(1u, f.service.acks().size());
    }
}

TEST(DatagramReceive, FileTransferTypeIsNeverDeliveredFromAPeer) {
    // Type 4 is the transport's own channel: its callback takes in-process
    // records, so a peer's datagram on it is refused and not acknowledged.
    for (int32_t order : {-1, 0}) {
        SCOPED_TRACE(order);
        vesk_test::CapturedLog log;
        RecordingBroadcast service;
        Sink fileTransfer;
        // The sink sits on type 4 itself, so a datagram that slipped through would be counted and
        // not merely lack a callback. Order 0 would normally be acknowledged, which gives the
        // check on acks its weight.
        fileTransfer.installOn(service, 4);
        service.feed(dataDatagram(order, "forged", 3, 4), kPeer);
        EXPECT_EQ(0u, fileTransfer.count());
        EXPECT_TRUE(service.acks().empty());
        EXPECT_TRUE(log.contains("refused: datagram dropped"));
    }
}

TEST(DatagramReceive, OrderTableStaysBoundedAndKeepsRecentSenders) {
    // A sender that never repeats a request id must not grow the table
    // without bound; a sender seen recently keeps its order state.
    Fixture f;
    const sockaddr_in regular = address("10.231.7.20", 40001);
    const unsigned long long regularKey = zU::Common::NetworkBroadcast::createMapKey(regular.sin_addr.s_addr, 0);
    f.service.feed(dataDatagram(0, "first"), regular);
    // Ids start at 1 because 0 is the key of plain datagrams. Each new id asks for a new entry,
    // three times as many as the table may hold.
    for (uint32_t id = 1; id <= 3 * zU::Common::ZU_MAX_LAST_PACKET_ORDERS; ++id) {
        f.service.feed(hugeDatagram(id, 0, "h"), kPeer);
        if (id % 512 == 0) f.service.feed(dataDatagram(static_cast<int32_t>(id / 512), "again"), regular);
        // Checked after each pass, so even a brief overshoot fails.
        ASSERT_LE(f.service.getLastPacketOrderCount(), zU::Common::ZU_MAX_LAST_PACKET_ORDERS);
    }
    // The regular sender's order rises by one per 512 ids. 24 matches a table limit of 4096, as 3
    // x 4096 / 512 = 24, and has to change along with that limit.
    EXPECT_EQ(24, f.service.findLastPacketOrder(regularKey));
}

TEST(DatagramReceive, DatagramOfExactlyTheBufferSizeIsDelivered) {
    Fixture f;
    // 11 header bytes, 4 of order and 8177 of payload fill the buffer to the last byte, the
    // largest size still accepted.
    const std::string datagram = dataDatagram(0, std::string(8192 - 15, 'y'));
    ASSERT_EQ(8192u, datagram.size());
    f.service.feed(datagram, kPeer);
    const auto got = f.sink.deliveries();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::string(8192 - 15, 'y'), got[0].data);
    EXPECT_EQ(1u, f.service.acks().size());
}

// Order alone cannot tell a resent first datagram from a new one, since both carry 0. Source port
// and content decide as well: a change in either makes it new, and the same in both makes it a
// repeat.
TEST(DatagramReceive, CopiesOfAFirstOrFinalDatagramAreRepeatsButANewTasksFirstIsNot) {
    Fixture f;
    // Both sockets have one address and so share one order key; the port is what sets them apart.
    const sockaddr_in task = address("10.231.7.9", 40000);
    const sockaddr_in newTask = address("10.231.7.9", 40001);  // same peer, new socket
    struct Step {
        std::string datagram;
        const sockaddr_in* from;
        bool delivered;
    };
    const Step steps[] = {
        {dataDatagram(0, "a"), &task, true},
        {dataDatagram(0, "a"), &task, false},     // sent again: its acknowledgement was lost
        {dataDatagram(0, "a"), &newTask, true},   // a restarted task counts from 0 again
        {dataDatagram(0, "b"), &newTask, true},   // a new first datagram of other content
        {hugeDatagram(3, ZU_FINALPACKET, "end"), &task, true},
        {hugeDatagram(3, ZU_FINALPACKET, "end"), &task, false},
        {hugeDatagram(3, 0, "next request"), &task, true},
    };
    size_t delivered = 0;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        f.service.feed(s.datagram, *s.from);
        delivered += s.delivered ? 1 : 0;
        EXPECT_EQ(delivered, f.sink.count());
        // `i` was already advanced in the trace line above, so here it equals the number of
        // datagrams fed so far.
        EXPECT_EQ(static_cast<size_t>(i), f.service.acks().size()) << "every copy is acknowledged";
    }
}
