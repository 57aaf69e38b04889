// The local apps' requests about themselves on one device (only lo), each
// through the local protocol: registration ids and results, the answers to
// a connection without a registered app, receive options, and transfer
// control refused to anyone but the app a transfer belongs to. A first app
// id given again keeps the receive directories of the type's other apps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/APPInfo.h"
#include "server/ServerTestSupport.h"
#include "server/handler/ActionHandler.h"
#include "transport/facade/ZUCommonInterface.h"

using VESK::Server::ActionHandler;
using VESK::Client::LocalClient;

namespace {

class AppRequests : public vesk_test::RunningHandler {
protected:
    // Sends the request and returns the next frame, which must carry action.
    std::unique_ptr<VESK::ReqResBase> ask(LocalClient& client, const VESK::ReqResBase& req, int action) {
        EXPECT_TRUE(client.send(req));
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(client);
        EXPECT_TRUE(res != nullptr) << "no answer, action " << action;
        if (res) {
            EXPECT_EQ(res->nActionID, action);
        }
        // An answer with another action becomes null, so callers may cast the result to the
        // action's response type without checking again.
        return res && res->nActionID == action ? std::move(res) : nullptr;
    }

    // Each response type has its own nResult, so the action picks the cast. No usable answer gives
    // -1, which no test here expects, so it can't pass for the 0 of success or the 1 of failure.
    int32_t resultOf(LocalClient& client, const VESK::ReqResBase& req, int action) {
        std::unique_ptr<VESK::ReqResBase> res = ask(client, req, action);
        if (!res) return -1;
        switch (action) {
            case VESK::ACT_SEARCH_APP:
                return static_cast<VESK::SearchAppRes*>(res.get())->nResult;
            case VESK::ACT_REFRESH_APP:
                return static_cast<VESK::RefreshAppRes*>(res.get())->nResult;
            case VESK::ACT_SET_RECEIVE_OPTION:
                return static_cast<VESK::SetReceiveOptionRes*>(res.get())->nResult;
            case VESK::ACT_GET_LOCAL_NETWORK_DEVICE:
                return static_cast<VESK::GetLocalNetworkDeviceRes*>(res.get())->nResult;
            case VESK::ACT_UNREGISTER:
                return static_cast<VESK::UnregisterRes*>(res.get())->nResult;
            // Pause, resume and both cancels share one response type. Any action not listed above
            // lands here, so req must then be a FileTransferCtrlReq; the answer has to carry the
            // same transfer id as the request.
            default: {
                const auto* ctrl = static_cast<VESK::FileTransferCtrlRes*>(res.get());
                EXPECT_EQ(ctrl->nTransferID, static_cast<const VESK::FileTransferCtrlReq&>(req).nTransferID);
                return ctrl->nResult;
            }
        }
    }

    // Registers on client and checks the RegisterRes.
    static void expectRegistered(LocalClient& client, int type, int id, int result) {
        std::unique_ptr<VESK::RegisterRes> res = vesk_test::registerApp(client, type);
        // A failed ASSERT leaves only this function, which is why the callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(res) << type << "/" << id;
        EXPECT_EQ(res->nAppID, id) << type;
        EXPECT_EQ(res->nResult, result) << type << "/" << id;
    }

    static VESK::FileTransferCtrlReq control(int action, uint32_t id) {
        VESK::FileTransferCtrlReq req;
        req.nActionID = action;
        req.nTransferID = id;
        return req;
    }

    static VESK::SetReceiveOptionReq receiveOption(const char* dir, int freq) {
        VESK::SetReceiveOptionReq req;
        VESK::copyText(req.szDirectory, dir);
        req.fReceiveFileCallBack = 1;
        req.nFileInfoFreq = freq;
        return req;
    }

    // Reads the directory straight from the transport's interface, by type and id, because the
    // answer to a receive option request is only checked for its result.
    static std::string receiveDirectory(int type, int id) {
        VESK::Common::APPInfo info;
        info.localAppID = static_cast<uint8_t>(id);
        info.interactionType = type;
        return ActionHandler::peekInstance()->getCommonInterface()->getReceiveDirectory(&info);
    }
};

constexpr int kControls[] = {VESK::ACT_PAUSE, VESK::ACT_RESUME, VESK::ACT_CANCEL_RECEIVE, VESK::ACT_CANCEL_SEND};

TEST_F(AppRequests, IdsArePerTypeLowestFreeFirstAndTheTransportRefusesTypeFour) {
    LocalClient first = connectClient();
    LocalClient second = connectClient();
    LocalClient files = connectClient();
    struct Step {
        LocalClient* client;
        int type;
        int id;
        int result;
    };
    // The id and the result are independent: the app of type 4 gets id 1 although its result is 1.
    // The two apps of type 5 count up from 1 without regard to the other type.
    for (const Step& s : {Step{&first, 5, 1, 0}, Step{&second, 5, 2, 0}, Step{&files, 4, 1, 1}}) {
        ASSERT_NO_FATAL_FAILURE(expectRegistered(*s.client, s.type, s.id, s.result));
    }
    // The app of type 4 is registered all the same: it can ask and leave.
    EXPECT_EQ(resultOf(files, VESK::SearchAppReq(), VESK::ACT_SEARCH_APP), 0);
    // Id 1 becomes free while the second app still holds 2, so the next app of type 5 must get 1
    // and not 3.
    EXPECT_EQ(resultOf(first, VESK::UnregisterReq(), VESK::ACT_UNREGISTER), 0);
    LocalClient third = connectClient();
    ASSERT_NO_FATAL_FAILURE(expectRegistered(third, 5, 1, 0));

    // Fifteen ids per type; the sixteenth app is refused and not listed.
    std::vector<LocalClient> many(16);
    // Indexes 0 to 14 get the ids 1 to 15 with result 0; index 15 gets id -1 with result 1. The
    // vector keeps all the connections open meanwhile, since a closed one would give its id back.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(many[i].connect("127.0.0.1", 20014, nullptr));
        ASSERT_NO_FATAL_FAILURE(expectRegistered(many[i], 9, i < 15 ? i + 1 : -1, i < 15 ? 0 : 1)) << i;
    }
    EXPECT_EQ(resultOf(many[15], VESK::SearchAppReq(), VESK::ACT_SEARCH_APP), 1);
}

TEST_F(AppRequests, AClosedConnectionUnregistersItsAppAndTheLastAppOfATypeTakesItsPeersAlong) {
    ActionHandler* handler = ActionHandler::peekInstance();
    LocalClient five = connectClient();
    LocalClient seven = connectClient();
    LocalClient fiveAgain = connectClient();
    ASSERT_NO_FATAL_FAILURE(expectRegistered(five, 5, 1, 0));
    ASSERT_NO_FATAL_FAILURE(expectRegistered(seven, 7, 1, 0));
    ASSERT_NO_FATAL_FAILURE(expectRegistered(fiveAgain, 5, 2, 0));
    // Puts two peers of type 5 and one of type 7 straight into the list. The two of type 5 share
    // IP and MAC and differ only in the id taken from the list's size: starting from an empty
    // list, the ids are 1, 2 and 3.
    for (int type : {5, 7, 5}) {
        InteractionApp peer;
        peer.nInteractionType = type;
        peer.nAppID = handler->interApps().size() + 1;
        VESK::copyText(peer.szIP, type == 5 ? "10.231.7.9" : "10.231.7.8");
        VESK::copyText(peer.szMac, "02-00-0a-e7-07-09");
        ASSERT_EQ(handler->interApps().addInterApp(peer, 3), 1);
    }
    auto peersOf = [handler](int type) {
        // The lock spans the whole walk, so that the size and the entries belong to one state of
        // the list while the server's threads run.
        handler->lockInterAppList();
        int n = 0;
        for (int i = 0; i < handler->interApps().size(); ++i) n += handler->interApps().at(i).nInteractionType == type;
        handler->unlockInterAppList();
        return n;
    };
    VESK::Server::CApplicationList* apps = handler->getApplicationList();
    // The first app of type 5 leaves by closing its connection: its id is
    // free again, and the type's peers stay while another app of it is there.
    five.close();
    // A closed connection brings no answer to wait for, so the test polls the server's count. The
    // one app left is fiveAgain with id 2, which makes id 1 the lowest free one for the next
    // client.
    ASSERT_TRUE(vesk_test::waitFor([&] { return apps->getAppCountByType(5) == 1; }, 5000));
    LocalClient next = connectClient();
    ASSERT_NO_FATAL_FAILURE(expectRegistered(next, 5, 1, 0));
    EXPECT_EQ(peersOf(5), 2);
    // The last two apps of type 5 leave: the type's peers go, type 7's stay.
    ASSERT_TRUE(ask(next, VESK::UnregisterReq(), VESK::ACT_UNREGISTER));
    // One app leaves by an answered request and the other by closing its connection, so the peers'
    // removal is tested with both ways of leaving in play.
    fiveAgain.close();
    EXPECT_TRUE(vesk_test::waitFor([&] { return apps->getAppCountByType(5) == 0; }, 5000));
    EXPECT_EQ(peersOf(5), 0);
    EXPECT_EQ(peersOf(7), 1);
}

TEST_F(AppRequests, AConnectionWithoutARegisteredAppIsAnsweredWithFailureOrNotAtAll) {
    LocalClient stranger = connectClient();
    struct Case {
        const VESK::ReqResBase* req;
        int action;
    };
    const VESK::SearchAppReq search;
    VESK::RefreshAppReq refresh;
    refresh.fCheckPeers = 1;
    const VESK::SetReceiveOptionReq options = receiveOption("/tmp/vesk-stranger", 10);
    const VESK::GetLocalNetworkDeviceReq device;
    // The cases below keep pointers into this vector, so it must be filled completely before the
    // first of them is taken; a later push_back could move the elements.
    std::vector<VESK::FileTransferCtrlReq> controls;
    for (int action : kControls) controls.push_back(control(action, 77));
    std::vector<Case> cases = {{&search, VESK::ACT_SEARCH_APP},
                               {&refresh, VESK::ACT_REFRESH_APP},
                               {&options, VESK::ACT_SET_RECEIVE_OPTION},
                               {&device, VESK::ACT_GET_LOCAL_NETWORK_DEVICE}};
    for (const VESK::FileTransferCtrlReq& c : controls) cases.push_back({&c, c.nActionID});
    for (const Case& c : cases) EXPECT_EQ(resultOf(stranger, *c.req, c.action), 1) << "action " << c.action;

    // Asked again through ask, because resultOf hands back only the result and the count has to be
    // checked too.
    std::unique_ptr<VESK::ReqResBase> res = ask(stranger, search, VESK::ACT_SEARCH_APP);
    ASSERT_TRUE(res);
    EXPECT_EQ(static_cast<VESK::SearchAppRes*>(res.get())->nCount, 0);
    // Nothing was set for the stranger.
    struct stat st;
    // The path must not exist at all, so a directory left there by something else would also fail
    // this check.
    EXPECT_NE(stat("/tmp/vesk-stranger", &st), 0);

    // An unregistration is not answered; the connection still works after it.
    ASSERT_TRUE(stranger.send(VESK::UnregisterReq()));
    std::vector<uint8_t> body;
    // A return of 0 means that no frame came within 300 ms. Should an answer come later after all,
    // the next request would read it first and fail on its action.
    EXPECT_EQ(stranger.readFrame(&body, 300), 0);
    EXPECT_EQ(resultOf(stranger, search, VESK::ACT_SEARCH_APP), 1);
}

TEST_F(AppRequests, ARegisteredAppWithoutPeersIsAnsweredWithSuccessAndAnEmptyList) {
    LocalClient app = connectClient();
    ASSERT_TRUE(vesk_test::registerApp(app, 5));
    std::unique_ptr<VESK::ReqResBase> res = ask(app, VESK::SearchAppReq(), VESK::ACT_SEARCH_APP);
    ASSERT_TRUE(res);
    // The count is 0 for an unregistered connection as well; only the result tells the two apart,
    // 0 here and 1 there.
    EXPECT_EQ(static_cast<VESK::SearchAppRes*>(res.get())->nCount, 0);
    EXPECT_EQ(static_cast<VESK::SearchAppRes*>(res.get())->nResult, 0);
    // A refresh is answered before its join or check runs, also twice in a row.
    for (uint8_t check : {0, 1, 1}) {
        VESK::RefreshAppReq refresh;
        refresh.fCheckPeers = check;
        // The cast makes the message show a number, as a uint8_t would be printed as a character.
        EXPECT_EQ(resultOf(app, refresh, VESK::ACT_REFRESH_APP), 0) << int(check);
    }
}

TEST_F(AppRequests, ReceiveOptionsAnswerOneWhenTheStepIsOutsideItsRangeYetSetTheDirectory) {
    LocalClient app = connectClient();
    ASSERT_TRUE(vesk_test::registerApp(app, 6));
    struct Case {
        const char* dir;
        int freq;
        int result;
        const char* directoryAfter;
    };
    // The order matters, as each row starts from the directory the row before it left. An empty
    // directory changes nothing and answers 0 even with the steps 0 and 101. With a directory
    // given, those two steps answer 1, yet the directory is set, with a slash added at its end;
    // step 50 answers 0.
    for (const Case& c : {Case{"", 0, 0, ""}, Case{"/tmp/vesk-options-a", 0, 1, "/tmp/vesk-options-a/"},
                          Case{"/tmp/vesk-options-b", 50, 0, "/tmp/vesk-options-b/"},
                          Case{"", 101, 0, "/tmp/vesk-options-b/"},
                          Case{"/tmp/vesk-options-a", 101, 1, "/tmp/vesk-options-a/"}}) {
        SCOPED_TRACE(std::string("dir '") + c.dir + "' step " + std::to_string(c.freq));
        EXPECT_EQ(resultOf(app, receiveOption(c.dir, c.freq), VESK::ACT_SET_RECEIVE_OPTION), c.result);
        EXPECT_EQ(receiveDirectory(6, 1), c.directoryAfter);
    }
}

TEST_F(AppRequests, TheFirstIdGivenAgainKeepsTheReceiveDirectoriesOfTheTypesOtherApps) {
    LocalClient first = connectClient();
    LocalClient second = connectClient();
    ASSERT_TRUE(vesk_test::registerApp(first, 7));
    ASSERT_TRUE(vesk_test::registerApp(second, 7));
    // The second app holds id 2, and its directory is the one that must outlast the first app's
    // leaving and the new registration under id 1.
    ASSERT_EQ(resultOf(second, receiveOption("/tmp/vesk-keep", 10), VESK::ACT_SET_RECEIVE_OPTION), 0);
    ASSERT_EQ(resultOf(first, VESK::UnregisterReq(), VESK::ACT_UNREGISTER), 0);
    LocalClient third = connectClient();
    ASSERT_NO_FATAL_FAILURE(expectRegistered(third, 7, 1, 0));
    EXPECT_EQ(receiveDirectory(7, 2), "/tmp/vesk-keep/");
}

TEST_F(AppRequests, TransferControlServesOnlyTheAppTheTransferBelongsTo) {
    LocalClient owner = connectClient();
    LocalClient sameType = connectClient();
    LocalClient otherType = connectClient();
    ASSERT_TRUE(vesk_test::registerApp(owner, 7));
    ASSERT_TRUE(vesk_test::registerApp(sameType, 7));
    ASSERT_TRUE(vesk_test::registerApp(otherType, 8));
    VESK::Server::TransferOwners& owners = ActionHandler::peekInstance()->transferOwners();
    // The first argument tells the kind: true marks 501 as a send, false marks 502 as a receive.
    // Both belong to type 7, id 1, which is the owner registered first above.
    owners.add(true, 501, 7, 1);
    owners.add(false, 502, 7, 1);
    // Not the owner, or the wrong kind of transfer: refused before the
    // transport is asked. The owner's ids are unknown to the transport: 1 too.
    struct Case {
        LocalClient* client;
        int action;
        uint32_t id;
    };
    // The first three rows fail on the app: sameType has id 2, and otherType has id 1 too but
    // under type 8. The next two come from the owner but name the wrong kind, a receive cancel for
    // the send 501 and a pause for the receive 502. The last three match in app and kind, so they
    // get as far as the transport.
    for (const Case& c : {Case{&sameType, VESK::ACT_PAUSE, 501}, Case{&otherType, VESK::ACT_CANCEL_SEND, 501},
                          Case{&sameType, VESK::ACT_CANCEL_RECEIVE, 502}, Case{&owner, VESK::ACT_CANCEL_RECEIVE, 501},
                          Case{&owner, VESK::ACT_PAUSE, 502}, Case{&owner, VESK::ACT_RESUME, 501},
                          Case{&owner, VESK::ACT_CANCEL_SEND, 501}, Case{&owner, VESK::ACT_CANCEL_RECEIVE, 502}}) {
        EXPECT_EQ(resultOf(*c.client, control(c.action, c.id), c.action), 1) << c.action << "/" << c.id;
    }
    // An app's transfers are forgotten when it leaves.
    ASSERT_EQ(resultOf(owner, VESK::UnregisterReq(), VESK::ACT_UNREGISTER), 0);
    // Checked right after the answer without waiting, so both entries have to be gone by the time
    // the unregistration is answered.
    EXPECT_FALSE(owners.owns(true, 501, 7, 1));
    EXPECT_FALSE(owners.owns(false, 502, 7, 1));
}

}  // namespace
