// Bounded loads: many connections registering and unregistering at once,
// each request answered exactly once; and repeated start/stop cycles that
// leave no thread or descriptor behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cstdint>

#include "server/ServerTestSupport.h"

using namespace VESK;
using VESK::Client::LocalClient;

namespace {

// 32-bit targets have no address space for a thousand thread stacks.
constexpr int kClients = sizeof(void*) == 4 ? 150 : 1000;

void raiseDescriptorLimit() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t want = 4 * kClients + 64;
    if (limit.rlim_cur < want) {
        limit.rlim_cur = limit.rlim_max < want ? limit.rlim_max : want;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Reads exactly one frame from every client, within a shared time limit.
// Returns the frames by client; a client with no frame or two frames fails.
bool collectOneEach(std::vector<LocalClient>& clients, std::vector<std::vector<uint8_t>>* bodies) {
    bodies->assign(clients.size(), {});
    for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].readFrame(&(*bodies)[i], 20000) != 1) {
            ADD_FAILURE() << "client " << i << " got no answer";
            return false;
        }
    }
    // Nothing more may come on any connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < clients.size(); ++i) {
        std::vector<uint8_t> extra;
        if (clients[i].readFrame(&extra, 0) != 0) {
            ADD_FAILURE() << "client " << i << " got a second answer";
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(ServerLoadTest, ManyClientsRegisterAndUnregisterEachAnsweredOnce) {
    raiseDescriptorLimit();
    ASSERT_TRUE(vesk_test::startServer());
    std::vector<LocalClient> clients(kClients);
    // Connected one after the other (the listen backlog is 10, and a burst of
    // connects beyond it waits for SYN retransmissions), all kept open.
    for (int i = 0; i < kClients; ++i) {
        std::string error;
        ASSERT_TRUE(clients[i].connect("127.0.0.1", 20014, &error)) << i << ": " << error;
        ASSERT_TRUE(clients[i].send(SearchAppReq()));
        ASSERT_TRUE(vesk_test::nextResponse(clients[i], 10000)) << i;
    }
    // Types 0..99: ten apps per type, all within the 15 ids of a type.
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i].send(vesk_test::registerRequest(i % 100, "load")));
    }
    std::vector<std::vector<uint8_t>> bodies;
    ASSERT_TRUE(collectOneEach(clients, &bodies));
    std::vector<std::vector<int>> idsByType(100);
    for (int i = 0; i < kClients; ++i) {
        auto res = Client::parseResponse(bodies[i]);
        ASSERT_TRUE(res && res->nActionID == ACT_REGISTER) << i;
        RegisterRes* reg = static_cast<RegisterRes*>(res.get());
        // The transport keeps type 4 for itself: the first app of that type
        // is registered but told that the type's messages cannot reach it.
        const int refused = i % 100 == 4 && reg->nAppID == 1 ? 1 : 0;
        ASSERT_EQ(refused, reg->nResult) << i;
        idsByType[i % 100].push_back(reg->nAppID);
    }
    for (auto& ids : idsByType) {
        std::sort(ids.begin(), ids.end());
        for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(static_cast<int>(k) + 1, ids[k]);
    }
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i].send(UnregisterReq()));
    ASSERT_TRUE(collectOneEach(clients, &bodies));
    for (int i = 0; i < kClients; ++i) {
        auto res = Client::parseResponse(bodies[i]);
        ASSERT_TRUE(res && res->nActionID == ACT_UNREGISTER) << i;
        EXPECT_EQ(0, static_cast<UnregisterRes*>(res.get())->nResult) << i;
    }
    clients.clear();
    EXPECT_TRUE(vesk_test::stopServer());
}

TEST(ServerLoadTest, HundredStartStopCyclesLeaveNoThreadOrDescriptor) {
    // One cycle first, so that lazily made process-wide objects exist.
    ASSERT_TRUE(vesk_test::startServer());
    ASSERT_TRUE(vesk_test::stopServer());
    // The detached start thread of that cycle ends shortly after the stop;
    // sanitizer runtimes may keep threads of their own.
    int threads = vesk_test::threadCount();
    for (int same = 0, polls = 0; same < 10 && polls < 250; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = vesk_test::threadCount();
        same = now == threads ? same + 1 : 0;
        threads = now;
    }
    const int fds = vesk_test::fdCount();
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(vesk_test::startServer());
        LocalClient app;
        ASSERT_TRUE(app.connect("127.0.0.1", 20014, nullptr));
        ASSERT_TRUE(vesk_test::registerApp(app, cycle % 7));
        ASSERT_TRUE(vesk_test::stopServer());
    }
    EXPECT_TRUE(vesk_test::waitFor([&] { return vesk_test::threadCount() == threads; }, 5000))
        << vesk_test::threadCount() << " threads, " << threads << " before";
    EXPECT_EQ(fds, vesk_test::fdCount());
}
