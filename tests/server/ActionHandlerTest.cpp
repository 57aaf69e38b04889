// The action handler's life on one device without interfaces (only lo):
// threads started and stopped in order, the sleep and wake-up handshake
// with the check-alive thread, the removal events of prepareStop, a device
// whose MAC is not known sending no discovery text, received messages
// that reach no app, and a newmember at a loopback address.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/APPInfo.h"
#include "common/ByteCodec.h"
#include "server/ServerTestSupport.h"
#include "server/handler/ActionHandler.h"
#include "transport/base/ReceivedDataRecord.h"

using VESK::Server::ActionHandler;
using VESK::Server::CApplication;

namespace {

// The steady clock never jumps with the system time, so the difference of two readings is a true
// elapsed time; a single reading means nothing as a date.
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
    // This holds only while no instance is left over from an earlier test in the same process,
    // which is why the tests that create the singleton themselves also destroy it before they end.
    EXPECT_EQ(ActionHandler::destroyInstance(), 0);
    ActionHandler* handler = ActionHandler::getInstance();
    ASSERT_NE(handler, nullptr);
    // stop() gives 1 only when it ends a started handler. An instance that merely exists gives 0,
    // and so does the second stop() below.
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
    // Without a MAC the builder returns 0 and leaves the output string empty, so a caller must
    // look at the result before sending the text.
    EXPECT_EQ(handler->makeInteractionAppMessage("VESK:join", "Chat", text), 0);
    EXPECT_EQ(text, "");
    CApplication app;
    app.setID(1);
    app.setInteractionType(7);
    app.setName("Chat");
    const long long start = nowMs();
    EXPECT_EQ(handler->leaveNotify(app), 0);
    // leaveNotify() has to give up before its first send, because one round of sends with pauses
    // would already use up this time.
    EXPECT_LT(nowMs() - start, 200);  // none of the five sends and their pauses
    ActionHandler::destroyInstance();
}

TEST(ActionHandler, SleepAndWakeupAreAcknowledgedByTheCheckAliveThread) {
    ActionHandler* handler = ActionHandler::getInstance();
    ASSERT_EQ(handler->createActionHandlerThread(), 1);
    // A request for the state the handler is already in succeeds too, so callers need not ask
    // isSleeping() first.
    EXPECT_EQ(handler->wakeup(), 1);  // awake already
    EXPECT_EQ(handler->sleep(), 1);
    EXPECT_TRUE(handler->isSleeping());
    EXPECT_EQ(handler->sleep(), 1);  // asleep already
    // Rounds go by while asleep; none of them may answer a later request.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(handler->wakeup(), 1);
    EXPECT_FALSE(handler->isSleeping());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // The thread has gone through further rounds awake since the last request. This sleep() must
    // get its own acknowledgement, not one left over from those rounds.
    EXPECT_EQ(handler->sleep(), 1);
    EXPECT_EQ(handler->wakeup(), 1);

    // Without the check-alive thread nothing acknowledges: the requests time
    // out and the flag is restored, whatever earlier rounds did.
    EXPECT_EQ(handler->stop(), 1);
    const long long start = nowMs();
    // The failed request blocks its caller for at least 4900 ms, so this test alone takes about
    // five seconds.
    EXPECT_EQ(handler->sleep(), 0);
    EXPECT_GE(nowMs() - start, 4900);
    EXPECT_FALSE(handler->isSleeping());
    ActionHandler::destroyInstance();
}

// Hands the handler a received record of kind with payload from
// 10.231.7.9, as the transport does, for app id `to` of type from app 3.
void receive(ActionHandler* handler, uint32_t kind, const std::string& payload, int to, int type = 7) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0ae70709);
    int len = 0;
    // make() returns an array that the caller owns and stores the full record length in len. The
    // unique_ptr frees it after the callback has returned.
    std::unique_ptr<char[]> record(
        zU::Common::ReceivedDataRecord::make(kind, payload.data(), static_cast<int>(payload.size()), from, &len));
    // In a helper, ASSERT leaves only the helper. The calling test goes on with the failure
    // recorded.
    ASSERT_NE(record, nullptr);
    VESK::Common::APPInfo header;
    // The header is written from the sender's side: localAppID is the sending app, remoteAppID the
    // app on this device that shall get the data.
    header.localAppID = 3;
    header.remoteAppID = static_cast<uint8_t>(to);
    header.interactionType = type;
    ActionHandler::zuReceiveDataCallBack(record.get(), len, handler, &header);
}

TEST(ActionHandler, MessagesBeforeTheStartOrAfterTheStopAreDropped) {
    ActionHandler* handler = ActionHandler::getInstance();
    // Round 0 runs on a handler that never had threads. Its last step starts and stops them, so
    // round 1 repeats the same records on a stopped handler.
    for (int round = 0; round < 2; ++round) {
        // Nothing is started (first round) or stopped (second): every
        // record is dropped at once, discovery included.
        receive(handler, zU::Common::ZU_PACKET_UNICAST, "data", 1);
        receive(handler, zU::Common::ZU_PACKET_BCAST, "data", 1);
        receive(handler, zU::Common::ZU_PACKET_BCAST_SEARCH_VESK, "VESK:join|02-00-0a-e7-07-09|peer", 1);
        // The peer list is shared with the handler's threads, so even reading its size is done
        // between lock and unlock.
        handler->lockInterAppList();
        EXPECT_EQ(handler->interApps().size(), 0);
        handler->unlockInterAppList();
        if (round == 0) {
            ASSERT_EQ(handler->createActionHandlerThread(), 1);
            EXPECT_EQ(handler->stop(), 1);
        }
    }
    ActionHandler::destroyInstance();
}

using ActionHandlerServer = vesk_test::RunningHandler;

TEST_F(ActionHandlerServer, ReceivedMessagesThatReachNoAppAreDroppedAndTheShortestIsDelivered) {
    // The fixture has the handler running already, so the tests on it only fetch the instance and
    // neither start nor destroy it.
    ActionHandler* handler = ActionHandler::getInstance();
    VESK::Client::LocalClient a = connectClient();
    std::vector<uint8_t> body;
    // No app registered yet.
    receive(handler, zU::Common::ZU_PACKET_UNICAST, "early", 1);
    receive(handler, zU::Common::ZU_PACKET_BCAST, "early", 1);
    // The records below are addressed to type 7, id 1, so this has to be the first app registered
    // for that type.
    ASSERT_TRUE(vesk_test::registerApp(a, 7));
    VESK::SetReceiveOptionReq options;
    options.fReceiveDataCallBack = 1;
    ASSERT_TRUE(a.send(options));
    // The answer to the option request is taken off the connection before any record is handed in,
    // so that it cannot be mistaken for a data event.
    std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(a);
    ASSERT_TRUE(res && res->nActionID == VESK::ACT_SET_RECEIVE_OPTION);

    // A record of 20 bytes carries no payload; a shorter length is never read past.
    sockaddr_in from{};
    char record[20] = {0};
    ASSERT_EQ(zU::Common::ReceivedDataRecord::write(record, zU::Common::ZU_PACKET_UNICAST, nullptr, 0, from), 20);
    VESK::Common::APPInfo header;
    header.remoteAppID = 1;
    header.interactionType = 7;
    // 20 is exactly the record's header with nothing behind it; 4 ends inside the header, 0 and -1
    // hold nothing. None of them may produce an event.
    for (int len : {20, 4, 0, -1}) ActionHandler::zuReceiveDataCallBack(record, len, handler, &header);
    receive(handler, 0x4242, "unknown kind", 1);
    receive(handler, zU::Common::ZU_PACKET_UNICAST, "nobody", 9);  // no app of id 9
    // The only registered app has type 7, so a broadcast for type 8 finds no receiver although the
    // id matches.
    receive(handler, zU::Common::ZU_PACKET_BCAST, "other type", 1, 8);
    // One byte: the first event the app gets.
    receive(handler, zU::Common::ZU_PACKET_UNICAST, "x", 1);
    // Responses on one connection arrive in order. If any record above had been delivered, its
    // event would come out here instead of "x", so no waiting for silence is needed.
    res = vesk_test::nextResponse(a);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->nActionID, VESK::ACT_RECEIVE_DATA);
    // event only points into the object res owns, so res must not be reassigned while event is in
    // use.
    const auto* event = static_cast<const VESK::ReceiveDataRes*>(res.get());
    EXPECT_EQ(event->nKind, static_cast<int32_t>(zU::Common::ZU_PACKET_UNICAST));
    ASSERT_EQ(event->nDataLen, 1);
    EXPECT_EQ(event->pData[0], 'x');
    // The IP comes from the socket address, the id and type from the header; only the name and MAC
    // would need a peer list entry.
    EXPECT_STREQ(event->interApp.szIP, "10.231.7.9");
    EXPECT_EQ(event->interApp.nAppID, 3);
    EXPECT_EQ(event->interApp.nInteractionType, 7);
    // Not in the peer list.
    EXPECT_STREQ(event->interApp.szName, "UNKNOWN");
    EXPECT_STREQ(event->interApp.szMac, "00-00-00-00-00-00");
    EXPECT_EQ(event->interApp.fLocalDevice, 0);
}

// A running server on a device with a MAC, which it needs to send
// discovery texts (probes among them).
class ActionHandlerWithMac : public vesk_test::RunningHandler {
protected:
    void SetUp() override {
        ASSERT_TRUE(vesk_test::makeOwnLink());
        madeLink_ = true;
        RunningHandler::SetUp();
    }
    void TearDown() override {
        RunningHandler::TearDown();
        if (madeLink_) {
            EXPECT_TRUE(vesk_test::dropOwnLink());
        }
    }
    bool madeLink_ = false;
};

// Another device's server announces apps at that device's address. One at a
// loopback address would be this device's own server, which confirms the
// probe: each such newmember left a connection and its reader behind.
TEST_F(ActionHandlerWithMac, ANewmemberAtALoopbackAddressIsNotProbed) {
    ActionHandler* handler = ActionHandler::getInstance();
    ASSERT_EQ(handler->getMacAddress(), vesk_test::kOwnLinkMac);
    const int fds = vesk_test::fdCount();
    for (int k = 0; k < 40; ++k) {
        const std::string text =
            "VESK:newmember|02-00-0a-e7-07-09|127.0.1." + std::to_string(k + 2) + "|02-00-0a-e7-07-77|ghost";
        receive(handler, zU::Common::ZU_PACKET_BCAST_SEARCH_VESK, text + '\0', 1);
    }
    // A probe is sent and confirmed before its newmember is done with.
    EXPECT_LT(vesk_test::fdCount(), fds + 10);
    handler->lockInterAppList();
    EXPECT_EQ(handler->interApps().size(), 0);
    handler->unlockInterAppList();
}

TEST_F(ActionHandlerServer, PrepareStopReportsEveryPeerToEveryAppThatAskedAndKeepsTheList) {
    VESK::Client::LocalClient a = connectClient();
    VESK::Client::LocalClient b = connectClient();
    VESK::Client::LocalClient quiet = connectClient();
    VESK::Client::LocalClient other = connectClient();
    // a and b have type 7 and want change events; quiet has type 7 without the callback, other
    // wants events but has type 8. Only the first two may hear of the type 7 peers.
    for (auto* c : {&a, &b, &quiet, &other}) {
        VESK::RegisterReq req = vesk_test::registerRequest(c == &other ? 8 : 7, "app");
        req.fAppChangeCallBack = c == &quiet ? 0 : 1;
        ASSERT_TRUE(c->send(req));
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(*c);
        ASSERT_TRUE(res && res->nActionID == VESK::ACT_REGISTER);
    }
    ActionHandler* handler = ActionHandler::getInstance();
    for (int id = 1; id <= 3; ++id) {
        // The three peers share IP and MAC and differ in id alone, yet each add gives 1: the id is
        // part of what makes an entry distinct.
        ASSERT_EQ(handler->interApps().addInterApp(peer(7, id, "10.231.7.9"), 3), 1);
    }
    EXPECT_EQ(handler->prepareStop(), 1);

    for (auto* c : {&a, &b}) {
        std::vector<int> removed;
        while (removed.size() < 3) {
            std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(*c);
            // A missing event ends the test here, so the loop cannot spin when fewer than three
            // arrive.
            ASSERT_TRUE(res) << "after " << removed.size();
            ASSERT_EQ(res->nActionID, VESK::ACT_INTER_APP_CHANGE);
            const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
            EXPECT_EQ(event->nEventType, VESK::APP_CHANGE_REMOVED);
            removed.push_back(event->interApp.nAppID);
        }
        EXPECT_EQ(removed, (std::vector<int>{3, 2, 1}));  // from the last entry to the first
    }
    std::vector<uint8_t> body;
    // Both are read after a and b have received all their events; 0 means that no frame came.
    EXPECT_EQ(quiet.readFrame(&body, 300), 0);
    EXPECT_EQ(other.readFrame(&body, 100), 0);
    handler->lockInterAppList();
    // prepareStop() only announces the removals. The entries stay in the list, so code that runs
    // after it still finds them.
    EXPECT_EQ(handler->interApps().size(), 3);
    handler->unlockInterAppList();
}

TEST_F(ActionHandlerServer, ARegisteringAppHearsOfTheKnownPeersOfItsTypeAndSearchListsThem) {
    ActionHandler* handler = ActionHandler::getInstance();
    InteractionApp local = peer(7, 2, "10.231.7.1");
    local.fLocalDevice = 1;
    ASSERT_EQ(handler->interApps().addInterApp(peer(7, 1, "10.231.7.2"), 3), 1);
    // This peer has the wrong type and must show up neither in the events nor in the search
    // result.
    ASSERT_EQ(handler->interApps().addInterApp(peer(8, 1, "10.231.7.3"), 3), 1);
    ASSERT_EQ(handler->interApps().addInterApp(local, 3), 1);

    VESK::Client::LocalClient a = connectClient();
    VESK::RegisterReq req = vesk_test::registerRequest(7, "A");
    req.fAppChangeCallBack = 1;
    ASSERT_TRUE(a.send(req));
    std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(a);
    // The registration answer has to come before the events about known peers, since the app
    // learns its own id from it.
    ASSERT_TRUE(res && res->nActionID == VESK::ACT_REGISTER);
    EXPECT_EQ(static_cast<VESK::RegisterRes*>(res.get())->nAppID, 1);
    std::vector<std::string> added;
    // Exactly two events are expected. A third would be read in place of the search answer below
    // and fail the check of its action id.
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
    // Two of the three listed peers match type 7. They come in list order, and the flag is again
    // sent as 0 for the local one.
    ASSERT_EQ(search->nCount, 2);
    EXPECT_STREQ(search->pInterApp[0].szIP, "10.231.7.2");
    EXPECT_STREQ(search->pInterApp[1].szIP, "10.231.7.1");
    EXPECT_EQ(search->pInterApp[1].fLocalDevice, 0);
}

}  // namespace
