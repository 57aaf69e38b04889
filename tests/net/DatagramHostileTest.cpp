// Hostile datagrams from a third simulated device: datagrams that are too
// short, whose length fields lie, with an unknown tag, too large for the
// receive buffer, acknowledgements sent to the service port, and forged
// acknowledgements (from the device's own address, and with the peer's
// address spoofed through a raw socket) sent to a sender waiting for one.
// The service delivers and acknowledges none of them and goes on working.
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include "DatagramNetSupport.h"
#include "common/CapturedLog.h"
#include "support/TestNetwork.h"
#include "transport/DatagramTestSupport.h"
#include "transport/base/SharedRandom.h"

using namespace datagram_net;
using namespace zU::Common;
using datagram_test::be16;
using datagram_test::be32;
using datagram_test::dataDatagram;
using datagram_test::header;
using datagram_test::hugeDatagram;
using datagram_test::le32;
using vesk_test::TestNetwork;

namespace {

// Builds the acknowledgement for the given order. The header's length field counts what follows
// the header: 4 order bytes and the 5 of "dummy" make 9.
std::string echoAck(int32_t order) { return header("zUEco", 9) + be32(uint32_t(order)) + "dummy"; }

// Must run inside the device child, because the address has to exist in the caller's network
// namespace. Replies go to the datagram's source, so a fixed local address and port is also where
// the caller listens. Returns -1 when the socket or the bind fails.
int boundSocket(const std::string& ip, uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = datagram_test::address(ip.c_str(), port);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return -1;
    return s;
}

// Datagrams that arrive at s within ms.
std::vector<std::string> repliesWithin(int s, int ms) {
    // Uses up the whole window however many datagrams come, since "no reply" can be told only by
    // waiting it out.
    std::vector<std::string> out;
    const long long end = nowMs() + ms;
    while (nowMs() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(end - nowMs())) <= 0) continue;
        char buf[10000];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        // A zero-length datagram is a valid arrival in UDP, so n == 0 counts as a reply too.
        if (n >= 0) out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

// A UDP datagram with any source address and port, through a raw socket.
bool sendSpoofed(const std::string& srcIp, uint16_t srcPort, const std::string& dstIp, uint16_t dstPort,
                 const std::string& payload) {
    // With IPPROTO_RAW the kernel takes the IP header from the buffer, which is what lets the
    // source address be chosen freely. It still fills in the IP checksum, so that field stays
    // zero. Opening the socket needs the raw-network privilege.
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0) return false;
    std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
    iphdr ip{};
    // The header length is counted in 32-bit words: 5 words are the 20 bytes of iphdr, without
    // options.
    ip.ihl = 5;
    ip.version = 4;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    // Both length fields are in network order and include their own headers: a 20-byte payload
    // gives 20 + 8 + 20 = 48 here and 28 in the UDP header.
    ip.tot_len = htons(static_cast<uint16_t>(packet.size() + payload.size()));
    inet_pton(AF_INET, srcIp.c_str(), &ip.saddr);
    inet_pton(AF_INET, dstIp.c_str(), &ip.daddr);
    udphdr udp{};
    udp.source = htons(srcPort);
    udp.dest = htons(dstPort);
    udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));  // checksum 0: none
    memcpy(&packet[0], &ip, sizeof ip);
    memcpy(&packet[sizeof ip], &udp, sizeof udp);
    packet += payload;
    const sockaddr_in to = datagram_test::address(dstIp.c_str(), dstPort);
    const bool ok = sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(packet.size());
    close(s);
    return ok;
}

// Registers the type before starting, so that no datagram can arrive without a callback, and
// reports "ready" once the port is open. It then keeps the service alive until "quit"; the
// distinct return codes tell the test which step failed.
int receiverDevice(Channel& ch) {
    ReportingBroadcast service(ch);
    service.reportTypes({7});
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 10;
    ch.report("ready");
    if (ch.awaitCommand(60000) != "quit") return 11;
    return 0;
}

struct Hostile {
    const char* name;
    std::string datagram;
};

// Called in the hostile child and again in the test, so the order must be the same each time: the
// reported index is what ties a reply count to its case.
std::vector<Hostile> hostileDatagrams() {
    std::string lyingSecond = dataDatagram(-1, "first");
    // The big-endian length follows the 5-byte tag, at bytes 5 and 6. For "first" it was 4 + 5 =
    // 9; setting the low byte to 2 makes it smaller than the 4-byte order, although the datagram
    // itself is still complete.
    lyingSecond[6] = 2;  // its length field now ends it inside its order field
    return {
        {"empty", ""},
        {"tag only", "zUBrd"},
        {"header only", header("zUBrd", 0)},
        {"shorter than its order field", header("zUBrd", 3) + "abc"},
        {"length field ending inside the order field", lyingSecond},
        {"large datagram without request id and order", header("zUHpt", 7) + "1234567"},
        {"large datagram whose length field lies short", header("zUHpt", 4) + le32(1) + le32(0) + "data"},
        {"unknown tag", std::string("zUXyz") + be16(9) + "\x21\x03" + be16(7) + be32(0) + "dummy"},
        {"9000-byte datagram", dataDatagram(0, std::string(9000 - 15, 'x'))},
        {"acknowledgement to the service port", echoAck(0)},
        {"large acknowledgement to the service port", header("zUHue", 8) + be32(1) + be32(0)},
    };
}

int hostileDevice(Channel& ch, const std::string& self, const std::string& target) {
    const int s = boundSocket(self, 31000);
    if (s < 0) return 30;
    const sockaddr_in to = datagram_test::address(target.c_str(), ZU_BROADCAST_PORT);
    const auto cases = hostileDatagrams();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& d = cases[i].datagram;
        if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return 31;
        // Waiting after each case, before the next is sent, keeps a reply from being counted for a
        // later case.
        ch.report("case index=%zu replies=%zu", i, repliesWithin(s, 150).size());
    }
    // Then well-formed datagrams: the service still takes and acknowledges them.
    for (const std::string& d : {dataDatagram(-1, "alive"), dataDatagram(0, "alive-acked")}) {
        if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return 32;
    }
    const auto replies = repliesWithin(s, 500);
    // The hex text is a temporary that lives until the end of this call, long enough for report to
    // format it.
    ch.report("good replies=%zu first=%s", replies.size(), replies.empty() ? "" : hex(replies[0]).c_str());
    close(s);
    return 0;
}

}  // namespace

TEST(DatagramHostile, HostileDatagramsAreNeitherDeliveredNorAcknowledged) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    Channel atService, atHostile;
    const pid_t b = net.spawn(1, [&] { return receiverDevice(atService); });
    ASSERT_GT(b, 0);
    ASSERT_TRUE(atService.expectPrefix("ready", 15000)) << atService.all();
    const pid_t h = net.spawn(2, [&] { return hostileDevice(atHostile, net.address(2), net.address(1)); });
    ASSERT_GT(h, 0);
    std::string good;
    ASSERT_TRUE(atHostile.expectPrefix("good", 20000, &good)) << atHostile.all();
    EXPECT_EQ(0, net.wait(h, 5000));

    const auto cases = hostileDatagrams();
    // Waiting for "good" has already read and kept the case lines before it, so they can be picked
    // out here.
    const auto replies = atHostile.lines("case");
    ASSERT_EQ(cases.size(), replies.size()) << atHostile.all();
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ("0", field(replies[i], "replies")) << cases[i].name;
    // Two good datagrams but one reply: order -1 asks for no acknowledgement, order 0 does.
    EXPECT_EQ("1", field(good, "replies"));
    EXPECT_EQ(hex(echoAck(0)), field(good, "first"));

    // Deliveries come through another pipe than the hostile device's reports, so they may still be
    // unread. A hostile datagram that was delivered would add a third "got" line.
    atService.collect(300);
    const auto got = atService.lines("got");
    ASSERT_EQ(2u, got.size()) << atService.all();
    EXPECT_EQ(digest("alive"), field(got[0], "data"));
    EXPECT_EQ(digest("alive-acked"), field(got[1], "data"));
    atService.command("quit");
    EXPECT_EQ(0, net.wait(b, 15000));
}

namespace {

// Sends one acknowledged datagram and reports its outcome, then how many
// acknowledgements it ignored as forged or short.
int senderDevice(Channel& ch, const std::string& peer) {
    // Fixes the random back-off, so the time over which the datagram is retried is the same in
    // each run.
    seedSharedRandom(1084006);
    vesk_test::CapturedLog log;
    ReportingBroadcast service(ch);
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 20;
    Target target(peer);
    ReportingBroadcast::Label label{&service, 1};
    char data[] = "wait for me";
    // The length leaves out the terminating zero: 11 bytes are sent. The label comes back as the
    // callback's user pointer, so it has to outlive the wait below.
    if (service.unicastUDP(data, sizeof data - 1, &target.info, 7, &ReportingBroadcast::onOutcome, &label) != 1) {
        return 21;
    }
    const long long end = nowMs() + 40000;
    while (service.outcomes() == 0 && nowMs() < end) usleep(10000);
    ch.report("ignored forged=%d short=%d", log.count("ignored: the datagram went to"), log.count("is too short: ignored"));
    if (ch.awaitCommand(60000) != "quit") return 22;
    return 0;
}

// Waits for "forge <port>", since the sender's port is not known until the peer has received its
// datagram. For two seconds it then repeats three forgeries, each wrong in one respect: source
// address, length or source port.
int forgerDevice(Channel& ch, const std::string& self, const std::string& sender, const std::string& peer) {
    const std::string command = ch.awaitCommand(20000);
    if (command.compare(0, 6, "forge ") != 0) return 40;
    const uint16_t port = static_cast<uint16_t>(std::stoi(command.substr(6)));
    // Binding to the service port leaves the address as the sole thing wrong with the first
    // forgery.
    const int s = boundSocket(self, ZU_BROADCAST_PORT);
    if (s < 0) return 41;
    const sockaddr_in to = datagram_test::address(sender.c_str(), port);
    // Going by the field sizes in the unknown-tag case, 11 bytes precede the order, so the 14-byte
    // cut used below ends one byte before the order is complete.
    const std::string right = echoAck(0);
    for (int i = 0; i < 20; ++i) {
        // The right acknowledgement, but from this device's address.
        sendto(s, right.data(), right.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // The peer's address: a short one from its port, a whole one from another port.
        if (!sendSpoofed(peer, ZU_BROADCAST_PORT, sender, port, right.substr(0, 14))) return 42;
        if (!sendSpoofed(peer, 20099, sender, port, right)) return 43;
        usleep(100000);
    }
    close(s);
    ch.report("forged");
    return 0;
}

}  // namespace

TEST(DatagramHostile, ForgedAcknowledgementsDoNotCompleteADatagram) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    // The peer's own acknowledgements do not leave it until the rule goes.
    ASSERT_TRUE(nftSetUp(net.namespaceName(1)));
    // Has to be in place before the sender starts, or the first genuine acknowledgement would
    // complete the datagram. It filters the peer's own output, so packets spoofed by the third
    // device are not caught by it.
    ASSERT_TRUE(nftRule(net.namespaceName(1), "out", "udp sport 20012 drop"));
    Channel atSender, atPeer, atForger;
    const pid_t b = net.spawn(1, [&] { return receiverDevice(atPeer); });
    ASSERT_GT(b, 0);
    ASSERT_TRUE(atPeer.expectPrefix("ready", 15000)) << atPeer.all();
    const pid_t h = net.spawn(2, [&] { return forgerDevice(atForger, net.address(2), net.address(0), net.address(1)); });
    const pid_t a = net.spawn(0, [&] { return senderDevice(atSender, net.address(1)); });
    ASSERT_GT(h, 0);
    ASSERT_GT(a, 0);

    std::string got;
    ASSERT_TRUE(atPeer.expectPrefix("got", 10000, &got)) << atPeer.all();
    // The peer's "got" line shows the source port the sender used, which is where acknowledgements
    // must go.
    atForger.command("forge " + field(got, "port"));
    ASSERT_TRUE(atForger.expectPrefix("forged", 20000)) << atForger.all();
    EXPECT_EQ(0, net.wait(h, 5000));
    EXPECT_TRUE(atSender.lines("outcome").empty()) << "a forged acknowledgement was taken\n" << atSender.all();

    // Must come before the sender runs out of attempts; a later retransmission is then
    // acknowledged by the real peer.
    ASSERT_TRUE(nftFlush(net.namespaceName(1)));
    std::string outcome;
    ASSERT_TRUE(atSender.expectPrefix("outcome", 20000, &outcome)) << atSender.all();
    EXPECT_EQ("30001000", field(outcome, "code"));
    std::string ignored;
    // The outcome counter rises before the outcome line is written, so "ignored" may come first.
    // The search begins again at the first stored line, so either order works.
    ASSERT_TRUE(atSender.expectPrefix("ignored", 5000, &ignored)) << atSender.all();
    EXPECT_NE("0", field(ignored, "forged"));
    EXPECT_NE("0", field(ignored, "short"));
    atPeer.collect(300);
    // The peer received the datagram more than once but delivers it a single time.
    EXPECT_EQ(1u, atPeer.lines("got").size()) << atPeer.all();

    atSender.command("quit");
    atPeer.command("quit");
    EXPECT_EQ(0, net.wait(a, 15000));
    EXPECT_EQ(0, net.wait(b, 15000));
}
