// The datagram engine between three simulated devices: every kind of
// datagram reaches the callback of its interaction type with the right kind
// and the sender's address, acknowledged datagrams report their outcome,
// large datagrams end their task, and the receive socket has its options.
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "DatagramNetSupport.h"
#include "support/TestNetwork.h"
#include "transport/base/SharedRandom.h"

using namespace datagram_net;
using namespace zU::Common;
using vesk_test::TestNetwork;

namespace {

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of this
// process; the names starting with a dot are skipped. Returns -1 when the directory can't be
// opened.
int threadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return n;
}

// Returns -1 when the option can't be read, so a failed read shows up as a wrong value in the
// "ready" line.
int intOption(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
    // Byte-sized options come back in the first byte.
    return len == 1 ? static_cast<unsigned char>(value) : value;
}

// Gives 0 when the limit can't be read or parsed; receiverDevice then computes a wanted size of 0,
// which any buffer size it reads back meets.
long rmemMax() {
    FILE* f = fopen("/proc/sys/net/core/rmem_max", "r");
    long v = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld", &v) != 1) v = 0;
        fclose(f);
    }
    return v;
}

// A device that receives types 7 and 9 and reports its socket options.
int receiverDevice(Channel& ch) {
    ReportingBroadcast service(ch);
    service.reportTypes({7, 9});
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 10;
    const int fd = service.socketFd();
    // Linux caps a requested receive buffer at rmem_max, so the smaller of the two is what can be
    // demanded here. It may also report more than was asked for, hence the >= below.
    const long wanted = std::min<long>(ZU_BCAST_SOCKET_RCVBUF, rmemMax());
    ch.report("ready broadcast=%d reuse=%d ttl=%d mttl=%d mloop=%d rcvbuf_ok=%d", intOption(fd, SOL_SOCKET, SO_BROADCAST),
              intOption(fd, SOL_SOCKET, SO_REUSEADDR), intOption(fd, IPPROTO_IP, IP_TTL),
              intOption(fd, IPPROTO_IP, IP_MULTICAST_TTL), intOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP),
              intOption(fd, SOL_SOCKET, SO_RCVBUF) >= wanted ? 1 : 0);
    // The service has to stay up while the test collects the "got" lines, so the device stops only
    // on command, or gives up after 60 seconds.
    if (ch.awaitCommand(60000) != "quit") return 11;
    service.Stop();
    ch.report("stopped");
    return 0;
}

// The device that sends one of everything.
int senderDevice(Channel& ch, const std::string& peer) {
    seedSharedRandom(7);
    // A sanitizer runtime starts threads of its own with the first thread
    // made: count after one has come and gone.
    std::thread([] {}).join();
    // The baseline is taken before the service exists, so whatever the service starts and leaves
    // behind shows in the count after Stop.
    const int threadsBefore = threadCount();
    ReportingBroadcast service(ch);
    if (service.Start(ZU_BROADCAST_PORT) != 1) return 20;
    Target everyone("");
    Target subnet(TestNetwork::broadcastAddress());
    // Both receivers accept type 9, so the bystander's lack of "to-one" shows that it went to one
    // address and was not merely filtered by type.
    Target direct(peer, 9);
    direct.info.appInfo->interactionType = 9;
    char all[] = "to-all";
    char sub[] = "to-subnet";
    char group[] = "to-group";
    char join[] = "VESK:join|02-00-0a-e7-07-01|app";
    char one[] = "to-one";
    // A result with its low bit clear turns ok to 0 for good, yet the remaining sends still run;
    // the single check after the loop covers them all.
    int ok = 1;
    ok &= service.broadcast(all, sizeof all - 1, &everyone.info, 7);
    ok &= service.broadcast(sub, sizeof sub - 1, &subnet.info, 7);
    ok &= service.multicast(group, sizeof group - 1, &everyone.info, 7);
    // Here the terminating NUL is sent too: 31 characters and the NUL make the 32 bytes the test
    // expects. The sends above leave it out with sizeof - 1.
    ok &= service.searchVESKApp(join, sizeof join, &everyone.info, 7);
    // Passed by address to the callback, so it must outlive the send; it stays in scope until
    // after Stop.
    ReportingBroadcast::Label label{&service, 1};
    ok &= service.unicastUDP(one, sizeof one - 1, &direct.info, 9, &ReportingBroadcast::onOutcome, &label);
    for (int32_t order : {0, 1, ZU_FINALPACKET}) {
        // The explicit length 4 keeps the zero bytes; without it the string would end after the
        // first byte.
        std::string huge = std::string("\x4d\0\0\0", 4);  // request id 77, little-endian
        // The order follows in little-endian too: 1 becomes 01 00 00 00. With the 6000 fill bytes
        // each datagram is 6008 bytes long, filled with 'a' for order 0 and 'b' for order 1.
        for (int i = 0; i < 4; ++i) huge += static_cast<char>((static_cast<uint32_t>(order) >> (8 * i)) & 0xFF);
        huge += std::string(6000, static_cast<char>('a' + (order & 7)));
        // The type argument 7 is what the receiver sees, although direct carries interactionType
        // 9.
        ok &= service.unicastHugeUDP(&huge[0], static_cast<int>(huge.size()), &direct.info, 7);
    }
    if (ok != 1) return 21;
    in_addr peerAddr{};
    inet_pton(AF_INET, peer.c_str(), &peerAddr);
    // The key combines the peer's address in network byte order with request id 77, shared by the
    // three large datagrams.
    const unsigned long long hugeKey = NetworkBroadcast::createMapKey(peerAddr.s_addr, 77);
    // These 15 seconds must stay below the 30 the test allows for the "sent" line, so that a task
    // still left is reported rather than timing out.
    const long long end = nowMs() + 15000;
    while ((service.outcomes() < 1 || service.hasUDPTask(hugeKey)) && nowMs() < end) usleep(10000);
    ch.report("sent huge_task_left=%d", service.hasUDPTask(hugeKey) ? 1 : 0);
    if (ch.awaitCommand(60000) != "quit") return 22;
    service.Stop();
    // Send threads are detached: the last one may still be returning.
    const long long until = nowMs() + 2000;
    while (threadCount() > threadsBefore && nowMs() < until) usleep(1000);
    ch.report("stopped threads_before=%d threads_after=%d", threadsBefore, threadCount());
    return 0;
}

// Rebuilds the bytes senderDevice sends for this order, so both must change together. The digest
// covers the 8 leading bytes as well as the fill.
std::string expectedHuge(int32_t order) {
    std::string huge = std::string("\x4d\0\0\0", 4);
    for (int i = 0; i < 4; ++i) huge += static_cast<char>((static_cast<uint32_t>(order) >> (8 * i)) & 0xFF);
    return digest(huge + std::string(6000, static_cast<char>('a' + (order & 7))));
}

}  // namespace

TEST(DatagramService, EveryKindOfDatagramReachesItsTypeOnTheRightDevices) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    Channel sender, peer, bystander;
    // Both receivers must report ready before the sender is spawned: UDP does not resend a
    // broadcast that nobody was listening for.
    const pid_t b = net.spawn(1, [&] { return receiverDevice(peer); });
    const pid_t c = net.spawn(2, [&] { return receiverDevice(bystander); });
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    std::string ready;
    ASSERT_TRUE(peer.expectPrefix("ready", 15000, &ready)) << peer.all();
    ASSERT_TRUE(bystander.expectPrefix("ready", 15000)) << bystander.all();
    EXPECT_EQ("1", field(ready, "broadcast"));
    EXPECT_EQ("1", field(ready, "reuse"));
    EXPECT_EQ("32", field(ready, "ttl"));
    EXPECT_EQ("5", field(ready, "mttl"));
    EXPECT_EQ("1", field(ready, "mloop"));
    EXPECT_EQ("1", field(ready, "rcvbuf_ok"));

    const pid_t a = net.spawn(0, [&] { return senderDevice(sender, net.address(1)); });
    ASSERT_GT(a, 0);
    std::string sent;
    ASSERT_TRUE(sender.expectPrefix("sent", 30000, &sent)) << sender.all();
    EXPECT_EQ("0", field(sent, "huge_task_left")) << "the final large datagram ends its task";
    std::string outcome;
    ASSERT_TRUE(sender.expectPrefix("outcome", 1000, &outcome)) << sender.all();
    EXPECT_EQ("30001000", field(outcome, "code"));
    EXPECT_EQ("0", field(outcome, "id"));
    EXPECT_EQ(net.address(1), field(outcome, "ip"));

    // What each receiver got, as kind/type/data.
    auto got = [&](Channel& ch, size_t n) {
        // Waits for n lines at most 10 seconds; a shortfall is not reported here but makes the
        // comparison of the lists fail.
        ch.expect([&](const std::string&) { return ch.lines("got").size() >= n; }, 10000);
        ch.collect(500);  // and nothing more
        std::vector<std::string> out;
        for (const std::string& l : ch.lines("got")) {
            EXPECT_EQ(net.address(0), field(l, "from")) << l;
            out.push_back(field(l, "kind") + "/" + field(l, "type") + "/" + field(l, "data"));
        }
        // Arrival order is not fixed, so both sides are sorted. Duplicates stay in, so a datagram
        // delivered twice fails the comparison.
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> common = {
        "8000/7/" + digest("to-all"), "8000/7/" + digest("to-subnet"), "8000/7/" + digest("to-group"),
        "8100/7/" + digest(std::string("VESK:join|02-00-0a-e7-07-01|app", 32))};
    // The peer expects 8 entries: the 4 common ones, the acknowledged datagram and 3 large ones.
    std::vector<std::string> forPeer = common;
    forPeer.push_back("8000/9/" + digest("to-one"));
    for (int32_t order : {0, 1, ZU_FINALPACKET}) forPeer.push_back("8101/7/" + expectedHuge(order));
    std::sort(common.begin(), common.end());
    std::sort(forPeer.begin(), forPeer.end());
    EXPECT_EQ(forPeer, got(peer, forPeer.size())) << peer.all();
    EXPECT_EQ(common, got(bystander, common.size())) << bystander.all();

    // Multicast leaves from the service port; the acknowledged datagram from
    // its task's own port; app ids and version come from the sending app.
    for (const std::string& l : peer.lines("got")) {
        if (field(l, "data") == digest("to-group")) {
            EXPECT_EQ("20012", field(l, "port"));
        }
        if (field(l, "data") == digest("to-one")) {
            EXPECT_NE("20012", field(l, "port"));
            EXPECT_EQ("1", field(l, "local"));
            EXPECT_EQ("2", field(l, "remote"));
            EXPECT_EQ("3", field(l, "version"));
        }
    }

    // Sent only after all "got" lines are checked, since it ends the receivers as well as the
    // sender.
    for (Channel* ch : {&sender, &peer, &bystander}) ch->command("quit");
    std::string stopped;
    ASSERT_TRUE(sender.expectPrefix("stopped", 15000, &stopped)) << sender.all();
    EXPECT_EQ(field(stopped, "threads_before"), field(stopped, "threads_after")) << "Stop ends every thread";
    EXPECT_EQ(0, net.wait(a, 15000));
    EXPECT_EQ(0, net.wait(b, 15000));
    EXPECT_EQ(0, net.wait(c, 15000));
}
