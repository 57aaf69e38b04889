// The server manager's status and orders, through the entry points that the
// native methods call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "server/ServerManager.h"
#include "server/ServerTestSupport.h"

using VESK::Server::ServerManager;
using namespace VESK::Server;

namespace {
ServerManager* manager() { return ServerManager::getInstance(); }

// A listener on 127.0.0.1:port, standing in for another server; -1 on failure.
int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

TEST(ServerManagerTest, BeforeAnyStartTheServerIsStoppedAndNotReachable) {
    EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
    EXPECT_EQ(0, manager()->checkVESKServerStarted());
    EXPECT_EQ(0, manager()->stopVESKServer());
    EXPECT_EQ(0, manager()->sleepVESKServer());
    EXPECT_EQ(0, manager()->wakeupVESKServer());
    EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
}

// Before any test that runs the transport: after such a run port 20013 may
// linger in TIME_WAIT (the transport closes the connections it accepted) and
// could not be bound by the blocker.
TEST(ServerManagerTest, CheckFindsTheTransportPortMissingAndStopsTheServer) {
    // Port 20013 belongs to the transport; a socket bound to it that does not
    // listen keeps the transport from serving it.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(20013);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_TRUE(vesk_test::startServer());
    EXPECT_EQ(0, manager()->checkVESKServerStarted());
    EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
    EXPECT_EQ(0, manager()->stopVESKServer());
    close(blocker);
}

TEST(ServerManagerTest, InThreadStartRunsTheServerAndASecondStartIsRefused) {
    ASSERT_EQ(1, manager()->startVESKServerInThread());
    ASSERT_TRUE(vesk_test::waitFor([] { return vesk_test::portAccepts("127.0.0.1", 20014); }, 5000));
    EXPECT_EQ(SERVERSTATUS_STARTED, manager()->status());
    EXPECT_EQ(0, manager()->startVESKServerInThread());
    EXPECT_EQ(0, manager()->startVESKServer());
    EXPECT_EQ(0, manager()->sleepVESKServer());
    EXPECT_EQ(0, manager()->sleepVESKServer());
    EXPECT_EQ(0, manager()->wakeupVESKServer());
    EXPECT_EQ(1, manager()->stopVESKServer());
    EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
    EXPECT_EQ(0, manager()->stopVESKServer());
    EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
    EXPECT_FALSE(vesk_test::portAccepts("127.0.0.1", 20014));
}

TEST(ServerManagerTest, StopMakesTheBlockingStartReturnOne) {
    std::atomic<int> started{-1};
    std::thread host([&] { started = manager()->startVESKServer(); });
    ASSERT_TRUE(vesk_test::waitFor([] { return vesk_test::portAccepts("127.0.0.1", 20014); }, 5000));
    EXPECT_EQ(1, manager()->stopVESKServer());
    host.join();
    EXPECT_EQ(1, started.load());
    EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
}

TEST(ServerManagerTest, CheckSucceedsWhenBothPortsServe) {
    int transport = listenOn(20013);
    ASSERT_GE(transport, 0);
    ASSERT_TRUE(vesk_test::startServer());
    EXPECT_EQ(1, manager()->checkVESKServerStarted());
    EXPECT_EQ(1, manager()->stopVESKServer());
    close(transport);
}

TEST(ServerManagerTest, StopRightAfterStartAndTwoStopsAtOnceAreSafe) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> started{-1};
        std::thread host([&] { started = manager()->startVESKServer(); });
        // Wait only for the start to have taken the server, not for the port.
        ASSERT_TRUE(vesk_test::waitFor([] { return manager()->status() != SERVERSTATUS_STOPPED; }, 5000));
        std::atomic<int> stops{0};
        std::thread other([&] { stops += manager()->stopVESKServer(); });
        stops += manager()->stopVESKServer();
        other.join();
        host.join();
        EXPECT_EQ(1, stops.load());
        EXPECT_EQ(1, started.load());
        EXPECT_EQ(SERVERSTATUS_STOPPED, manager()->status());
    }
}

TEST(ServerManagerTest, StartEndsTheProcessWithOneWhenTheRequestPortIsTaken) {
    int holder = listenOn(20014);
    ASSERT_GE(holder, 0);
    pid_t child = fork();
    if (child == 0) {
        manager()->startVESKServer();
        _exit(99);  // not reached: the start ends the process
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    close(holder);
}
