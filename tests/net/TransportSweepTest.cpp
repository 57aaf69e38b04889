// The facade's address-block sweeps and its interface list on simulated
// devices. Device A runs the whole transport; the others listen on UDP 20012
// with plain sockets and report every datagram with the address it was sent
// to. Counters in A's output path show which addresses A ever named: the
// block's, each once per sweep, and nothing outside the test network.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DatagramNetSupport.h"
#include "support/TestNetwork.h"
#include "transport/base/NetworkInfo.h"
#include "transport/facade/LocalNetInfo.h"
#include "transport/facade/ZUCommonInterface.h"

using namespace datagram_net;
using VESK::Common::APPInfo;
using VESK::Common::LocalNetInfo;
using vesk_test::TestNetwork;
using zU::Common::NetworkInfo;

namespace {

// Passed to both sweeps and read back by the listeners from two bytes of each datagram, so a
// change here moves both sides of the check together.
constexpr int kType = 7;
// Both texts are sent with their sizeof minus 1, so the terminating null does not travel; the
// listener looks for them anywhere in the datagram.
const char kSearch[] = "VESK:join|02-00-0a-e7-07-01|sweeper";
const char kHello[] = "hello-block";

// Plain UDP on 20012: one line per datagram,
//   got tag=zUSin type=7 from=10.231.7.1 dst=10.231.7.3 carries=1
// until "quit"; then "stopped count=<datagrams>".
int listenerDevice(Channel& ch) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The socket is bound to INADDR_ANY, so recvmsg alone cannot tell which address a datagram was
    // sent to; this option makes the kernel attach it as control data.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(20012);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Also catches a failed socket call, since fd is not looked at before. Returning here means
    // "ready" is never reported, and the test stops at its wait for it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 10;
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread reader([&] {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit lets the loop see stop when nothing arrives; a blocking recvmsg
            // would leave the join below hanging.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[9000];
            char control[256];
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            // recvmsg overwrites this length with what it delivered, so the header is built anew
            // on each pass.
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd, &msg, 0);
            if (n < 0) continue;
            // Stays "?" when no packet info came along, which then fails the test's comparison
            // with the device address.
            char dst[INET_ADDRSTRLEN] = "?";
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    // Copied out because CMSG_DATA need not be aligned for the struct. ipi_addr is
                    // the destination in the packet's header, so a datagram sent to a broadcast
                    // address would show that address, not the device's own.
                    in_pktinfo info;
                    memcpy(&info, CMSG_DATA(c), sizeof info);
                    inet_ntop(AF_INET, &info.ipi_addr, dst, sizeof dst);
                }
            }
            char src[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
            // Built with an explicit length, so null bytes in the packet do not cut the search for
            // the payload short.
            const std::string bytes(buf, static_cast<size_t>(n));
            // The type is big-endian at offsets 9 and 10: bytes 00 07 give 7. The unsigned casts
            // keep bytes from 0x80 up from turning negative, and a datagram under 11 bytes gives
            // -1.
            const int type = n >= 11 ? (static_cast<unsigned char>(buf[9]) << 8) | static_cast<unsigned char>(buf[10]) : -1;
            const bool carries = bytes.find(kSearch) != std::string::npos || bytes.find(kHello) != std::string::npos;
            // Counts whatever arrives on the port, whatever its tag or payload, so the final total
            // also exposes datagrams the test did not expect.
            ++count;
            ch.report("got tag=%s type=%d from=%s dst=%s carries=%d", bytes.substr(0, 5).c_str(), type, src, dst,
                      carries ? 1 : 0);
        }
    });
    ch.report("ready");
    const std::string command = ch.awaitCommand(120000);
    // The order matters: the join follows stop so the reader can end, close follows the join so no
    // poll uses a closed descriptor, and the count is read when nothing can raise it.
    stop = true;
    reader.join();
    close(fd);
    ch.report("stopped count=%d", count.load());
    return command == "quit" ? 0 : 11;
}

// The whole transport on device A; each sweep on command.
int sweeperDevice(Channel& ch, const std::string& start, const std::string& end) {
    ZUCommonInterface facade;
    APPInfo app;
    app.localAppID = 1;
    app.interactionType = kType;
    ch.report("up");
    for (;;) {
        const std::string command = ch.awaitCommand(120000);
        if (command == "search") {
            ch.report("searched result=%d",
                      facade.broadSearchVESKAppData(kSearch, sizeof kSearch - 1, start, end, kType, &app));
        } else if (command == "unicast") {
            ch.report("unicast result=%d", facade.broadunicast(kHello, sizeof kHello - 1, start, end, kType, &app));
        } else {
            // Anything that is neither a sweep nor "quit" ends the device with 20, which the
            // test's wait for exit code 0 turns into a failure.
            return command == "quit" ? 0 : 20;
        }
    }
}

}  // namespace

// Checks each sweep from two sides: packet counters in A's output show what was sent, including to
// addresses without a device, and the listeners' reports show what arrived and with which content.
TEST(TransportSweep, ASweepNamesExactlyTheBlocksAddressesOncePerSweep) {
    // A = .1 sweeps .3 to .8: B, C and D (.3, .4, .5) are in the block, X (.2)
    // lies just below it, .6 to .8 have no device.
    TestNetwork net(5);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string start = "10.231.7.3";
    const std::string end = "10.231.7.8";
    const std::vector<std::string> inBlock = {"3", "4", "5", "6", "7", "8"};
    // A itself, the neighbours just outside both ends of the block, and the subnet's broadcast
    // address: an off-by-one at either end or a broadcast in place of single sends would count
    // here.
    const std::vector<std::string> notInBlock = {"1", "2", "9", "255"};

    const std::string& nsA = net.namespaceName(0);
    ASSERT_TRUE(nftSetUp(nsA));
    for (const std::vector<std::string>* group : {&inBlock, &notInBlock}) {
        for (const std::string& n : *group) {
            // The rule has no verdict, so a packet goes on to the later rules: one to .3 raises
            // both "to-3" and "all-20012".
            ASSERT_TRUE(nftRule(nsA, "out", "ip daddr 10.231.7." + n + " udp dport 20012 counter comment \"to-" + n + "\""));
        }
    }
    // Catches addresses in neither list, such as .10, which would raise this total without raising
    // a counter of their own.
    ASSERT_TRUE(nftRule(nsA, "out", "udp dport 20012 counter comment \"all-20012\""));
    // Loopback traffic and IGMP are left out because their destinations lie outside the /24
    // without being part of a sweep.
    ASSERT_TRUE(nftRule(nsA, "out", "oifname != \"lo\" meta l4proto != igmp ip daddr != 10.231.7.0/24 counter comment \"off-lan\""));

    Channel sweeper;
    std::vector<Channel> listeners(4);  // X, B, C, D on devices 1 to 4
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, while the channels are shared by reference; listener i runs on
        // device i + 1 because device 0 is A.
        const pid_t pid = net.spawn(i + 1, [&, i] { return listenerDevice(listeners[i]); });
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // A datagram that reaches a port not yet bound is lost, so the sweeping device starts after
    // the four sockets are listening.
    for (Channel& l : listeners) ASSERT_TRUE(l.expectPrefix("ready", 15000)) << l.all();
    const pid_t a = net.spawn(0, [&] { return sweeperDevice(sweeper, start, end); });
    ASSERT_GT(a, 0);
    children.push_back(a);
    ASSERT_TRUE(sweeper.expectPrefix("up", 20000)) << sweeper.all();

    struct Sweep {
        const char* command;
        const char* tag;
    };
    // The counters are not reset between sweeps, so the expected value per address grows with
    // this: 1 after the search, 2 after the unicast.
    int sweeps = 0;
    for (const Sweep& s : {Sweep{"search", "zUSin"}, Sweep{"unicast", "zUBrd"}}) {
        SCOPED_TRACE(s.command);
        sweeper.command(s.command);
        std::string done;
        // The reply to "search" starts with "searched", the one to "unicast" with the command's
        // own word; the first letter picks between them.
        ASSERT_TRUE(sweeper.expectPrefix(s.command[0] == 's' ? "searched" : "unicast", 20000, &done)) << sweeper.all();
        EXPECT_EQ("1", field(done, "result"));
        ++sweeps;
        // The sweep runs on the calling thread: every datagram has left A.
        for (const std::string& n : inBlock) EXPECT_EQ(sweeps, nftCounter(nsA, "to-" + n)) << "10.231.7." << n;
        for (const std::string& n : notInBlock) EXPECT_EQ(0, nftCounter(nsA, "to-" + n)) << "10.231.7." << n;
        // Six addresses give 6 after the first sweep and 12 after the second; with the per-address
        // counts met, no other destination on this port fits in the total.
        EXPECT_EQ(static_cast<long>(sweeps * inBlock.size()), nftCounter(nsA, "all-20012"));
        EXPECT_EQ(0, nftCounter(nsA, "off-lan"));

        // B, C and D each get this sweep's datagram, sent to their own address.
        for (int i = 1; i < 4; ++i) {
            Channel& l = listeners[i];
            // A listener's lines pile up over both sweeps, so in the second round the first
            // sweep's line is still there and the tag has to separate them.
            const auto ofSweep = [&] {
                std::vector<std::string> got;
                for (const std::string& line : l.lines("got")) {
                    if (field(line, "tag") == s.tag) got.push_back(line);
                }
                return got;
            };
            // Leaving A does not mean the listener has reported yet, so this waits for the line
            // before counting.
            ASSERT_TRUE(l.expect([&](const std::string&) { return !ofSweep().empty(); }, 10000)) << l.all();
            const std::vector<std::string> got = ofSweep();
            ASSERT_EQ(1u, got.size()) << l.all();
            EXPECT_EQ(net.address(0), field(got[0], "from"));
            EXPECT_EQ(net.address(i + 1), field(got[0], "dst"));
            EXPECT_EQ(std::to_string(kType), field(got[0], "type"));
            EXPECT_EQ("1", field(got[0], "carries"));
        }
    }

    // A stops first, so nothing more is sent while the listeners give their totals.
    sweeper.command("quit");
    EXPECT_EQ(0, net.wait(a, 30000));
    for (int i = 0; i < 4; ++i) {
        listeners[i].command("quit");
        std::string stopped;
        ASSERT_TRUE(listeners[i].expectPrefix("stopped", 10000, &stopped)) << listeners[i].all();
        // X below the block got nothing; B, C and D one datagram per sweep.
        EXPECT_EQ(i == 0 ? "0" : std::to_string(sweeps), field(stopped, "count")) << listeners[i].all();
        // The listeners were pushed first and in order, so children[i] belongs to listeners[i];
        // A's entry at index 4 was waited for above.
        EXPECT_EQ(0, net.wait(children[static_cast<size_t>(i)], 10000));
    }
}

// The facade is called inside the device and its answers come back as text; one interface read
// twice into the same object must give two equal entries.
TEST(TransportSweep, TheInterfaceListOfADeviceIsItsEth0AndAppendsOnEveryCall) {
    TestNetwork net(1);
    ASSERT_TRUE(net.ok()) << net.error();
    Channel ch;
    const pid_t pid = net.spawn(0, [&] {
        ZUCommonInterface facade;
        // Inverted, so refused_null=1 stands for a call that returned false.
        const bool refused = !facade.getLocalNetworkInfo(nullptr);
        LocalNetInfo info;
        const bool first = facade.getLocalNetworkInfo(&info);
        const bool second = facade.getLocalNetworkInfo(&info);
        char host[128] = {0};
        // One byte less than the zeroed buffer, so the name stays terminated even if it is cut.
        gethostname(host, sizeof host - 1);
        ch.report("read refused_null=%d first=%d second=%d count=%d name_is_host=%d", refused ? 1 : 0, first ? 1 : 0,
                  second ? 1 : 0, info.networkInfo->size(), info.deviceName == host ? 1 : 0);
        for (int i = 0; i < info.networkInfo->size(); ++i) {
            const NetworkInfo* n = dynamic_cast<NetworkInfo*>(info.networkInfo->item(i));
            // A skipped entry still counts in size(), so the test would then see count=2 but fewer
            // than two iface lines.
            if (n == nullptr) continue;
            ch.report("iface id=%s ip=%s bcast=%s mac=%s type=%d app=%d", n->getId().c_str(), n->ip.c_str(),
                      n->broadcastAddr.c_str(), n->macAddress.c_str(), n->networkType, n->appInfo != nullptr ? 1 : 0);
        }
        return 0;
    });
    ASSERT_GT(pid, 0);
    std::string read;
    ASSERT_TRUE(ch.expectPrefix("read", 20000, &read)) << ch.all();
    EXPECT_EQ(0, net.wait(pid, 20000));
    // The wait above ends at the "read" line, and the iface lines are reported after it.
    ch.collect(100);
    EXPECT_EQ("1", field(read, "refused_null"));
    EXPECT_EQ("1", field(read, "first"));
    EXPECT_EQ("1", field(read, "second"));
    EXPECT_EQ("1", field(read, "name_is_host"));
    EXPECT_EQ("2", field(read, "count")) << ch.all();
    const std::vector<std::string> ifaces = ch.lines("iface");
    ASSERT_EQ(2u, ifaces.size()) << ch.all();
    for (const std::string& line : ifaces) {
        EXPECT_EQ("eth0", field(line, "id"));
        EXPECT_EQ(net.address(0), field(line, "ip"));
        EXPECT_EQ(TestNetwork::broadcastAddress(), field(line, "bcast"));
        std::string mac = net.mac(0);
        // The transport writes addresses with dashes: 02:00:0a:e7:07:01 is expected as
        // 02-00-0a-e7-07-01.
        std::replace(mac.begin(), mac.end(), ':', '-');
        EXPECT_EQ(mac, field(line, "mac"));
        EXPECT_EQ("1", field(line, "type"));
        EXPECT_EQ("0", field(line, "app"));
    }
}
