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

#include "net/ChildCheck.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"
#include "transport/facade/FileTransfer.h"
#include "transport/facade/NetworkManager.h"
#include "transport/tcp/NetworkSender.h"

using namespace vesk_test;
using namespace zU::Common;
using VESK::Common::APPInfo;

namespace {

constexpr int kType = 9;

// Listens on 20013 and keeps every connection open without answering, for
// at most seconds; a connection whose first byte is 'Q' ends it (and with it
// every connection it kept).
int silentPeer(int seconds) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 2;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20013);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return 3;
    std::vector<pollfd> fds{{s, POLLIN, 0}};
    bool quit = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!quit && std::chrono::steady_clock::now() < until) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            // One byte (or the end) is read, then no more from that connection.
            char first = 0;
            quit = quit || (recv(fds[i].fd, &first, 1, 0) == 1 && first == 'Q');
            fds[i].fd = ~fds[i].fd;  // kept open, no longer polled
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int c = accept(s, nullptr, nullptr);
            if (c >= 0) fds.push_back(pollfd{c, POLLIN, 0});
        }
    }
    for (const pollfd& p : fds) close(p.fd < 0 ? ~p.fd : p.fd);
    return 0;
}

// Connects to ip:20013 and sends 'Q' when quit is set.
bool canConnect(const std::string& ip, bool quit = false) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20013);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && quit) ok = send(s, "Q", 1, 0) == 1;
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

// App 1 of kType sending to app 2 of its peer.
APPInfo sendingApp() {
    APPInfo app;
    app.localAppID = 1;
    app.remoteAppID = 2;
    app.interactionType = kType;
    return app;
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

// Device 1 is the silent peer; the test body runs on device 0.
class FileTransferSlowPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net.ok()) << net.error();
        silent = net.address(1);
        peer = net.spawn(1, [] { return silentPeer(90); });
        ASSERT_GT(peer, 0);
    }
    void TearDown() override {
        if (peer > 0) {
            EXPECT_EQ(net.wait(peer, 10000), 0);
        }
    }

    TestNetwork net{2};
    std::string silent;
    pid_t peer = -1;
};

}  // namespace

TEST_F(FileTransferSlowPeer, ASendCallWaitingOnASilentPeerHoldsBackNoOtherTransfer) {
    const int rc = net.runOn(
        0,
        [&]() -> int {
            CHECK(waitFor([&] { return canConnect(silent); }, 10000), 10);
            mkdir("/sdcard/out", 0777);
            writeFile("/sdcard/out/slow.bin", std::string(50000, 's'));
            writeFile("/sdcard/out/fast.bin", std::string(50000, 'f'));
            FileTransfer* ft = new FileTransfer();
            APPInfo receiverApp;
            receiverApp.localAppID = 2;
            receiverApp.interactionType = kType;
            CHECK(ft->setReceiveDirectory("/sdcard/in", &receiverApp) == 1, 11);
            const APPInfo senderApp = sendingApp();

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
            // The silent peer goes away; the slow request gives up and ends
            // before the front end is deleted.
            const bool quit = canConnect(silent, true);
            NetworkSender* sender = ft->getNetworkManager()->pSender;
            const bool slowEnded = waitFor([&] { return sender->getRequestCount() == 0; }, 60000);
            delete ft;
            CHECK(quit, 17);
            CHECK(slowEnded, 18);
            CHECK(underWay, 12);
            CHECK(id != 0, 13);
            CHECK(fastReturnedFirst, 14);
            CHECK(fastDone, 15);
            CHECK(fast.doneBeforeSlowReturned.load(), 16);
            return 0;
        },
        120000);
    EXPECT_EQ(rc, 0);
}

// The front end goes while a send request is still waiting on the silent
// peer: its thread uses the connection table until it ends, so deleting the
// front end must wait for it before the table goes (the sanitizer flavours
// see a freed table; the plain build may crash).
TEST_F(FileTransferSlowPeer, DeletingTheFrontEndWhileARequestWaitsOnASilentPeerIsSafe) {
    const int rc = net.runOn(
        0,
        [&]() -> int {
            CHECK(waitFor([&] { return canConnect(silent); }, 10000), 10);
            mkdir("/sdcard/out", 0777);
            writeFile("/sdcard/out/slow.bin", std::string(50000, 's'));
            FileTransfer* ft = new FileTransfer();
            const APPInfo senderApp = sendingApp();
            NetworkInfo target("default", silent, &senderApp);
            const unsigned long id = ft->sendFile("/sdcard/out/slow.bin", &target, nullptr, nullptr, 0, 3);
            NetworkSender* sender = ft->getNetworkManager()->pSender;
            const bool pending = sender->getRequestCount() > 0;
            delete ft;
            canConnect(silent, true);
            CHECK(id != 0, 11);
            CHECK(pending, 12);
            return 0;
        },
        120000);
    EXPECT_EQ(rc, 0);
}
