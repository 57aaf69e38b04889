// Helpers of the request-server tests: a server started on a thread of its
// own through the server manager, bounded waits, and requests by name.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"

namespace vesk_test {

// Polls cond every 5 ms for at most ms milliseconds.
inline bool waitFor(const std::function<bool()>& cond, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool portAccepts(const char* ip, int port) {
    VESK::Client::LocalClient probe;
    return probe.connect(ip, port, nullptr);
}

inline int countEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}
inline int threadCount() { return countEntries("/proc/self/task"); }
inline int fdCount() { return countEntries("/proc/self/fd"); }

// Gives the test's own device a MAC (kOwnLinkMac): a veth end named eth0
// with the /32 address 10.231.7.1, so that 127.0.0.1 still reaches this
// device's own transport while 10.231.7.x has no route. Made before the
// server starts, which reads the MAC then; dropOwnLink after it stopped.
constexpr const char* kOwnLinkMac = "02-00-0a-e7-07-01";
inline bool makeOwnLink() {
    return std::system("ip link add eth0 address 02:00:0a:e7:07:01 type veth peer name veskpeer0 && "
                       "ip addr add 10.231.7.1/32 dev eth0 && ip link set veskpeer0 up && ip link set eth0 up") == 0;
}
inline bool dropOwnLink() { return std::system("ip link del eth0") == 0; }

// Starts the server on its own thread and waits until port 20014 accepts.
inline bool startServer() {
    if (VESK::Server::ServerManager::getInstance()->startVESKServerInThread() != 1) return false;
    return waitFor([] { return portAccepts("127.0.0.1", 20014); }, 5000);
}

inline bool stopServer() { return VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1; }

inline std::unique_ptr<VESK::ReqResBase> nextResponse(VESK::Client::LocalClient& client, int timeoutMs = 3000) {
    std::vector<uint8_t> body;
    if (client.readFrame(&body, timeoutMs) != 1) return nullptr;
    return VESK::Client::parseResponse(body);
}

inline VESK::RegisterReq registerRequest(int type, const char* name) {
    VESK::RegisterReq req;
    req.nInteractionType = type;
    VESK::copyText(req.szName, name);
    return req;
}

// Registers on client and returns the RegisterRes (NULL when none came).
inline std::unique_ptr<VESK::RegisterRes> registerApp(VESK::Client::LocalClient& client, int type,
                                                      const char* name = "app") {
    if (!client.send(registerRequest(type, name))) return nullptr;
    std::unique_ptr<VESK::ReqResBase> res = nextResponse(client);
    if (!res || res->nActionID != VESK::ACT_REGISTER) return nullptr;
    return std::unique_ptr<VESK::RegisterRes>(static_cast<VESK::RegisterRes*>(res.release()));
}

// A server per test: started before, stopped after.
class RunningServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startServer()); }
    void TearDown() override { EXPECT_TRUE(stopServer()); }
    VESK::Client::LocalClient connectClient() {
        VESK::Client::LocalClient client;
        std::string error;
        EXPECT_TRUE(client.connect("127.0.0.1", 20014, &error)) << error;
        return client;
    }
};

// The server's port accepts before its handler is built: the tests wait
// for the handler the server made instead of making one of their own.
class RunningHandler : public RunningServer {
protected:
    void SetUp() override {
        RunningServer::SetUp();
        ASSERT_TRUE(waitFor(
            [] {
                const VESK::Server::ActionHandler* handler = VESK::Server::ActionHandler::peekInstance();
                return handler != nullptr && handler->isStarted();
            },
            10000));
    }
};

}  // namespace vesk_test
