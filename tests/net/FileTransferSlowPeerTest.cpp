// The file-transfer front end with a slow peer: device 1 accepts TCP
// connections on port 20013 and never answers, so a send to it spends
// seconds inside its send call (the new connection's check message waits for
// its confirmation). Meanwhile a send from the same front end to its own
// receiver starts, runs and reports its end to its callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestFiles.h"
#include "support/TestNetwork.h"
#include "transport/facade/FileTransfer.h"

using namespace vesk_test;
using namespace zU::Common;
using VESK::Common::APPInfo;

namespace {

#define CHECK(cond, code)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "check failed (%d): %s\n", code, #cond); \
            return code;                                             \
        }                                                            \
    } while (0)

constexpr int kType = 9;

// Listens on 20013 and keeps every connection open without reading, for at
// most seconds.
int silentPeer(int seconds) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 2;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20013);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return 3;
    std::vector<int> kept;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            const int c = accept(s, nullptr, nullptr);
            if (c >= 0) kept.push_back(c);
        }
    }
    for (int c : kept) close(c);
    close(s);
    return 0;
}

bool canConnect(const std::string& ip) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20013);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Whether this namespace has an established TCP connection to ip:20013.
bool connectedTo(const std::string& ip) {
    in_addr addr{};
    inet_pton(AF_INET, ip.c_str(), &addr);
    char want[32];
    snprintf(want, sizeof want, "%08X:4E2D", static_cast<unsigned>(addr.s_addr));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        char local[64], remote[64], state[8];
        if (sscanf(line.c_str(), " %*d: %63s %63s %7s", local, remote, state) == 3 && want == std::string(remote) &&
            std::string(state) == "01") {
            return true;
        }
    }
    return false;
}

template <typename Pred>
bool waitFor(Pred pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Outcome {
    std::atomic<bool> done{false};
    std::atomic<bool>* slowReturned = nullptr;
    std::atomic<bool> doneBeforeSlowReturned{false};
};

void onFastEvent(file_transfer_event event, void* user) {
    Outcome* o = static_cast<Outcome*>(user);
    if (event.nEventType == (ZU_FT_SEND | ZU_FT_DONE)) {
        o->doneBeforeSlowReturned = !o->slowReturned->load();
        o->done = true;
    }
}

}  // namespace

TEST(FileTransferSlowPeer, ASendCallWaitingOnASilentPeerHoldsBackNoOtherTransfer) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string silent = net.address(1);
    const pid_t peer = net.spawn(1, [] { return silentPeer(40); });
    ASSERT_GT(peer, 0);

    const int rc = net.runOn(
        0,
        [&]() -> int {
            CHECK(waitFor([&] { return canConnect(silent); }, 10000), 10);
            mkdir("/sdcard/out", 0777);
            writeFile("/sdcard/out/fast.bin", std::string(50000, 'f'));
            writeFile("/sdcard/out/slow.bin", std::string(50000, 's'));
            FileTransfer* ft = new FileTransfer();
            APPInfo receiverApp;
            receiverApp.localAppID = 2;
            receiverApp.interactionType = kType;
            CHECK(ft->setReceiveDirectory("/sdcard/in", &receiverApp) == 1, 11);
            APPInfo senderApp;
            senderApp.localAppID = 1;
            senderApp.remoteAppID = 2;
            senderApp.interactionType = kType;

            std::atomic<bool> slowReturned{false};
            std::thread slow([&] {
                NetworkInfo target("default", silent, &senderApp);
                ft->sendFile("/sdcard/out/slow.bin", &target, nullptr, nullptr, 0, 3);
                slowReturned = true;
            });
            // The manager opens its connection inside the send call, then
            // waits there for the check message's confirmation.
            const bool underWay = waitFor([&] { return connectedTo(silent); }, 10000) && !slowReturned.load();

            Outcome fast;
            fast.slowReturned = &slowReturned;
            NetworkInfo self("default", "127.0.0.1", &senderApp);
            const unsigned long id = ft->sendFile("/sdcard/out/fast.bin", &self, &onFastEvent, &fast, 0, 3);
            const bool fastReturnedFirst = !slowReturned.load();
            const bool fastDone = waitFor([&] { return fast.done.load(); }, 10000);
            slow.join();
            delete ft;
            CHECK(underWay, 12);
            CHECK(id != 0, 13);
            CHECK(fastReturnedFirst, 14);
            CHECK(fastDone, 15);
            CHECK(fast.doneBeforeSlowReturned.load(), 16);
            return 0;
        },
        90000);
    EXPECT_EQ(rc, 0);
    net.wait(peer, 100);  // the silent peer is ended here
}
