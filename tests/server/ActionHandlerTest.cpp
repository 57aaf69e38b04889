// The action handler's life on one device without interfaces (only lo):
// threads started and stopped in order, the sleep and wake-up handshake
// with the check-alive thread, the removal events of prepareStop, and a
// device whose MAC is not known sending no discovery text.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/ByteCodec.h"
#include "server/ServerTestSupport.h"
#include "server/handler/ActionHandler.h"

using VESK::Server::ActionHandler;
using VESK::Server::CApplication;

namespace {

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

InteractionApp peer(int type, int id, const char* ip) {
    InteractionApp app;
    app.nInteractionType = type;
    app.nAppID = id;
    VESK::copyText(app.szIP, ip);
    VESK::copyText(app.szMac, "02-00-0a-e7-07-09");
    VESK::copyText(app.szName, "peer");
    return app;
}

TEST(ActionHandler, WithoutAnInstanceDestroyGivesZeroAndAHandlerNotStartedDoesNotStop) {
    EXPECT_EQ(ActionHandler::destroyInstance(), 0);
    ActionHandler* handler = ActionHandler::getInstance();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->stop(), 0);
    ASSERT_EQ(handler->createActionHandlerThread(), 1);
    EXPECT_EQ(handler->stop(), 1);
    EXPECT_EQ(handler->stop(), 0);
    EXPECT_EQ(ActionHandler::destroyInstance(), 1);
    EXPECT_EQ(ActionHandler::destroyInstance(), 0);
}

TEST(ActionHandler, ADeviceWithoutMacBuildsNoTextAndSendsNoByebye) {
    ActionHandler* handler = ActionHandler::getInstance();
    // Only lo: no interface with a MAC.
    EXPECT_EQ(handler->getMacAddress(), "");
    EXPECT_TRUE(handler->isLocalAddress(""));
    EXPECT_FALSE(handler->isLocalAddress("00-00-00-00-00-00"));
    std::string text;
    EXPECT_EQ(handler->makeInteractionAppMessage("VESK:join", "Chat", text), 0);
    EXPECT_EQ(text, "");
    CApplication app;
    app.setID(1);
    app.setInteractionType(7);
    app.setName("Chat");
    const long long start = nowMs();
    EXPECT_EQ(handler->leaveNotify(app), 0);
    EXPECT_LT(nowMs() - start, 200);  // none of the five sends and their pauses
    ActionHandler::destroyInstance();
}

TEST(ActionHandler, SleepAndWakeupAreAcknowledgedByTheCheckAliveThread) {
    ActionHandler* handler = ActionHandler::getInstance();
    ASSERT_EQ(handler->createActionHandlerThread(), 1);
    EXPECT_EQ(handler->wakeup(), 1);  // awake already
    EXPECT_EQ(handler->sleep(), 1);
    EXPECT_TRUE(handler->isSleeping());
    EXPECT_EQ(handler->sleep(), 1);  // asleep already
    // Rounds go by while asleep; none of them may answer a later request.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(handler->wakeup(), 1);
    EXPECT_FALSE(handler->isSleeping());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(handler->sleep(), 1);
    EXPECT_EQ(handler->wakeup(), 1);

    // Without the check-alive thread nothing acknowledges: the requests time
    // out and the flag is restored, whatever earlier rounds did.
    EXPECT_EQ(handler->stop(), 1);
    const long long start = nowMs();
    EXPECT_EQ(handler->sleep(), 0);
    EXPECT_GE(nowMs() - start, 4900);
    EXPECT_FALSE(handler->isSleeping());
    ActionHandler::destroyInstance();
}

using ActionHandlerServer = vesk_test::RunningHandler;

TEST_F(ActionHandlerServer, PrepareStopReportsEveryPeerToEveryAppThatAskedAndKeepsTheList) {
    VESK::Client::LocalClient a = connectClient();
    VESK::Client::LocalClient b = connectClient();
    VESK::Client::LocalClient quiet = connectClient();
    VESK::Client::LocalClient other = connectClient();
    for (auto* c : {&a, &b, &quiet, &other}) {
        VESK::RegisterReq req = vesk_test::registerRequest(c == &other ? 8 : 7, "app");
        req.fAppChangeCallBack = c == &quiet ? 0 : 1;
        ASSERT_TRUE(c->send(req));
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(*c);
        ASSERT_TRUE(res && res->nActionID == VESK::ACT_REGISTER);
    }
    ActionHandler* handler = ActionHandler::getInstance();
    for (int id = 1; id <= 3; ++id) {
        ASSERT_EQ(handler->interApps().addInterApp(peer(7, id, "10.231.7.9"), 3), 1);
    }
    EXPECT_EQ(handler->prepareStop(), 1);

    for (auto* c : {&a, &b}) {
        std::vector<int> removed;
        while (removed.size() < 3) {
            std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(*c);
            ASSERT_TRUE(res) << "after " << removed.size();
            ASSERT_EQ(res->nActionID, VESK::ACT_INTER_APP_CHANGE);
            const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
            EXPECT_EQ(event->nEventType, VESK::APP_CHANGE_REMOVED);
            removed.push_back(event->interApp.nAppID);
        }
        EXPECT_EQ(removed, (std::vector<int>{3, 2, 1}));  // from the last entry to the first
    }
    std::vector<uint8_t> body;
    EXPECT_EQ(quiet.readFrame(&body, 300), 0);
    EXPECT_EQ(other.readFrame(&body, 100), 0);
    handler->lockInterAppList();
    EXPECT_EQ(handler->interApps().size(), 3);
    handler->unlockInterAppList();
}

TEST_F(ActionHandlerServer, ARegisteringAppHearsOfTheKnownPeersOfItsTypeAndSearchListsThem) {
    ActionHandler* handler = ActionHandler::getInstance();
    InteractionApp local = peer(7, 2, "10.231.7.1");
    local.fLocalDevice = 1;
    ASSERT_EQ(handler->interApps().addInterApp(peer(7, 1, "10.231.7.2"), 3), 1);
    ASSERT_EQ(handler->interApps().addInterApp(peer(8, 1, "10.231.7.3"), 3), 1);
    ASSERT_EQ(handler->interApps().addInterApp(local, 3), 1);

    VESK::Client::LocalClient a = connectClient();
    VESK::RegisterReq req = vesk_test::registerRequest(7, "A");
    req.fAppChangeCallBack = 1;
    ASSERT_TRUE(a.send(req));
    std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(a);
    ASSERT_TRUE(res && res->nActionID == VESK::ACT_REGISTER);
    EXPECT_EQ(static_cast<VESK::RegisterRes*>(res.get())->nAppID, 1);
    std::vector<std::string> added;
    for (int i = 0; i < 2; ++i) {
        res = vesk_test::nextResponse(a);
        ASSERT_TRUE(res) << i;
        ASSERT_EQ(res->nActionID, VESK::ACT_INTER_APP_CHANGE) << i;
        const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
        EXPECT_EQ(event->nEventType, VESK::APP_CHANGE_ADDED);
        added.push_back(std::string(event->interApp.szIP) + "/" + std::to_string(event->interApp.fLocalDevice));
    }
    // The local peer carries id 2: to app 1 it is not itself.
    EXPECT_EQ(added, (std::vector<std::string>{"10.231.7.2/0", "10.231.7.1/0"}));

    ASSERT_TRUE(a.send(VESK::SearchAppReq()));
    res = vesk_test::nextResponse(a);
    ASSERT_TRUE(res && res->nActionID == VESK::ACT_SEARCH_APP);
    const auto* search = static_cast<const VESK::SearchAppRes*>(res.get());
    ASSERT_EQ(search->nCount, 2);
    EXPECT_STREQ(search->pInterApp[0].szIP, "10.231.7.2");
    EXPECT_STREQ(search->pInterApp[1].szIP, "10.231.7.1");
    EXPECT_EQ(search->pInterApp[1].fLocalDevice, 0);
}

}  // namespace
