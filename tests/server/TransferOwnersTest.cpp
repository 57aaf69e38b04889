// The owners of file transfers: sends and receptions apart, a reception
// noted from its start event for the app it is addressed to, a transfer
// forgotten by its last event and by its app's leaving.
#include <gtest/gtest.h>

#include "server/app/TransferOwners.h"
#include "transport/facade/FileTransferEvent.h"

using VESK::Server::TransferOwners;

namespace {

file_transfer_event event(uint32_t id, uint32_t code, uint32_t index, uint32_t count) {
    file_transfer_event ev;
    ev.id = id;
    ev.nEventType = code;
    ev.fileIndex = index;
    ev.fileCount = count;
    ev.appInfo = new VESK::Common::APPInfo();
    ev.appInfo->localAppID = 3;   // the sending app on the peer
    ev.appInfo->remoteAppID = 2;  // the app here
    ev.appInfo->interactionType = 7;
    return ev;
}

TEST(TransferOwners, AReceptionBelongsToTheAddressedAppUntilItsLastEvent) {
    using namespace zU::Common;
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t index;
        uint32_t count;
        bool stillOwned;
    };
    for (const Case& c : {Case{"progress", ZU_FT_RECEIVE | ZU_FT_PROGRESS, 1, 2, true},
                          Case{"first of two contents done", ZU_FT_RECEIVE | ZU_FT_DONE, 1, 2, true},
                          Case{"content done, count unknown", ZU_FT_RECEIVE | ZU_FT_DONE, 1, 0, true},
                          Case{"last content done", ZU_FT_RECEIVE | ZU_FT_DONE, 2, 2, false},
                          Case{"cancelled", ZU_FT_RECEIVE | ZU_FT_END, 1, 2, false},
                          Case{"failed", ZU_FT_RECEIVE | ZU_FT_ERROR | 5, 1, 2, false}}) {
        SCOPED_TRACE(c.what);
        TransferOwners owners;
        owners.onEvent(false, event(40, ZU_FT_RECEIVE | ZU_FT_START, 1, 2));
        EXPECT_TRUE(owners.owns(false, 40, 7, 2));
        EXPECT_FALSE(owners.owns(false, 40, 7, 3));  // not the sender's id
        EXPECT_FALSE(owners.owns(true, 40, 7, 2));   // not a send
        owners.onEvent(false, event(40, c.code, c.index, c.count));
        EXPECT_EQ(owners.owns(false, 40, 7, 2), c.stillOwned);
    }
}

TEST(TransferOwners, SendsAreNotedByTheirStarterAndForgottenAtTheirEndOrWhenTheAppLeaves) {
    using namespace zU::Common;
    TransferOwners owners;
    owners.add(true, 0, 7, 1);  // no send
    EXPECT_EQ(owners.size(), 0);
    owners.add(true, 10, 7, 1);
    owners.add(true, 11, 7, 1);
    owners.add(true, 12, 8, 1);
    owners.add(false, 10, 7, 1);
    // A send's events never note anything, its end forgets only the send.
    owners.onEvent(true, event(13, ZU_FT_SEND | ZU_FT_START, 1, 1));
    EXPECT_FALSE(owners.owns(true, 13, 7, 2));
    owners.onEvent(true, event(11, ZU_FT_SEND | ZU_FT_END, 1, 1));
    EXPECT_FALSE(owners.owns(true, 11, 7, 1));
    EXPECT_TRUE(owners.owns(true, 10, 7, 1));
    EXPECT_FALSE(owners.owns(true, 12, 7, 1));  // another type's app 1
    owners.removeApp(7, 1);
    EXPECT_FALSE(owners.owns(true, 10, 7, 1));
    EXPECT_FALSE(owners.owns(false, 10, 7, 1));
    EXPECT_TRUE(owners.owns(true, 12, 8, 1));
    EXPECT_EQ(owners.size(), 1);
}

}  // namespace
