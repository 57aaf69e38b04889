// The simulated devices: two devices reach each other over their bridge, by
// unicast and by broadcast, nothing else is reachable from them, and a
// device child that leaks fails in AddressSanitizer builds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/TestNetwork.h"

using vesk_test::TestNetwork;

namespace {

constexpr uint16_t kPort = 29999;

// Binds UDP kPort and waits up to 5 s for one datagram; 0 when it came.
int receiveOne(const char* expected) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 10;
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {0};
    ssize_t n = recv(s, buf, sizeof buf - 1, 0);
    close(s);
    if (n <= 0) return 11;
    return strcmp(buf, expected) == 0 ? 0 : 12;
}

int sendOne(const char* to, const char* text, bool broadcast) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (broadcast) setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, to, &a.sin_addr);
    // Repeat a few times: the receiver may still be binding.
    int rc = 20;
    for (int i = 0; i < 20; ++i) {
        if (sendto(s, text, strlen(text) + 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) rc = 0;
        usleep(100000);
    }
    close(s);
    return rc;
}

}  // namespace

TEST(TestNetwork, TwoDevicesReachEachOtherByUnicastAndBroadcast) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    for (const char* to : {"10.231.7.2", "255.255.255.255", "10.231.7.255"}) {
        pid_t receiver = net.spawn(1, [] { return receiveOne("hello"); });
        ASSERT_GT(receiver, 0);
        const bool broadcast = strcmp(to, "10.231.7.2") != 0;
        pid_t sender = net.spawn(0, [to, broadcast] { return sendOne(to, "hello", broadcast); });
        ASSERT_GT(sender, 0);
        EXPECT_EQ(0, net.wait(receiver, 10000)) << "to " << to;
        EXPECT_EQ(0, net.wait(sender, 10000)) << "to " << to;
    }
}

TEST(TestNetwork, DeviceHasItsOwnLinkAndSdcard) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    int rc = net.runOn(0, [&net] {
        if (if_nametoindex("eth0") == 0) return 1;
        // The device's /sdcard starts empty but for VESK/ and is its own.
        FILE* f = fopen("/sdcard/VESK/mark", "w");
        if (f == nullptr) return 2;
        fclose(f);
        return 0;
    });
    EXPECT_EQ(0, rc);
    rc = net.runOn(1, [] {
        struct stat st;
        return stat("/sdcard/VESK/mark", &st) == 0 ? 3 : 0;
    });
    EXPECT_EQ(0, rc) << "devices must not share /sdcard";
}

TEST(TestNetwork, NothingOutsideTheTestNetworkIsReachable) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    int rc = net.runOn(0, [] {
        // A TCP connect to an address outside the test subnet finds no host:
        // the default route leads only onto the test bridge. A non-blocking
        // connect must not complete within a second.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9);
        inet_pton(AF_INET, "10.231.8.1", &a.sin_addr);
        int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r == 0) return 1;
        fd_set w;
        FD_ZERO(&w);
        FD_SET(s, &w);
        timeval tv{1, 0};
        int ready = select(s + 1, nullptr, &w, nullptr, &tv);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready > 0) getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        close(s);
        return (ready > 0 && err == 0) ? 2 : 0;
    });
    EXPECT_EQ(0, rc);
    // The bridge namespace has no route out either: the device namespaces'
    // only links are their eth0 ends on the test bridge.
    rc = net.runOn(1, [] {
        struct if_nameindex* names = if_nameindex();
        int count = 0;
        for (auto* p = names; p->if_index != 0; ++p) ++count;
        if_freenameindex(names);
        return count == 2 ? 0 : 4;  // lo and eth0
    });
    EXPECT_EQ(0, rc);
}

namespace {
void* volatile g_lost = nullptr;  // volatile: the allocation is not optimised away
}  // namespace

TEST(TestNetwork, DeviceChildThatLeaksFailsInAddressSanitizerBuilds) {
    TestNetwork net(1);
    ASSERT_TRUE(net.ok()) << net.error();
    const int rc = net.runOn(0, [] {
        g_lost = new char[64];
        g_lost = nullptr;
        return 0;
    });
    EXPECT_EQ(TestNetwork::checksLeaks() ? TestNetwork::kLeakedStatus : 0, rc);
}
