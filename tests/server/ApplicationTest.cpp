// Registered apps: the per-type id assigner and the app record's copies.
#include <gtest/gtest.h>

#include <cstring>

#include "common/CapturedLog.h"
#include "server/app/Application.h"

using VESK::Server::CApplication;

namespace {

// The id tables are static and shared by all tests in the process. Clearing them on both sides
// makes each test start at id 1 and leaves no taken ids to the next one.
class ApplicationIDTest : public ::testing::Test {
protected:
    void SetUp() override { CApplication::clearID(); }
    void TearDown() override { CApplication::clearID(); }
};

TEST_F(ApplicationIDTest, EachTypeHandsOutIdsOneToFifteenThenRefusesTheSixteenth) {
    for (int expected = 1; expected <= 15; ++expected) {
        EXPECT_EQ(CApplication::assignID(9), expected);
    }
    // A full type answers -1, and asking again changes nothing. Callers must check for it before
    // using the result as an id.
    EXPECT_EQ(CApplication::assignID(9), -1);
    EXPECT_EQ(CApplication::assignID(9), -1);
    EXPECT_EQ(CApplication::getMaxID(9), 15);
    // Another type has its own ids.
    EXPECT_EQ(CApplication::assignID(10), 1);
    // The values 0 and 254 are ordinary types here, each with its own count from 1.
    EXPECT_EQ(CApplication::assignID(0), 1);
    EXPECT_EQ(CApplication::assignID(254), 1);
}

TEST_F(ApplicationIDTest, ReleasedIdIsReusedLowestFirst) {
    EXPECT_EQ(CApplication::assignID(3), 1);
    EXPECT_EQ(CApplication::assignID(3), 2);
    EXPECT_EQ(CApplication::assignID(3), 3);
    EXPECT_EQ(CApplication::unassignID(3, 2), 1);
    // Ids 1 and 3 are still taken, so the gap at 2 is filled first; only then does the count go on
    // with 4.
    EXPECT_EQ(CApplication::assignID(3), 2);
    EXPECT_EQ(CApplication::assignID(3), 4);

    // A full type frees one slot per release.
    for (int i = 5; i <= 15; ++i) {
        ASSERT_EQ(CApplication::assignID(3), i);
    }
    // 15 is released before 7, but 7 is handed out first: the lowest free id wins, not the one
    // released first. After both are taken again the type is full.
    EXPECT_EQ(CApplication::unassignID(3, 15), 1);
    EXPECT_EQ(CApplication::unassignID(3, 7), 1);
    EXPECT_EQ(CApplication::assignID(3), 7);
    EXPECT_EQ(CApplication::assignID(3), 15);
    EXPECT_EQ(CApplication::assignID(3), -1);
}

TEST_F(ApplicationIDTest, ReleaseRefusesIdsThatAreNotTaken) {
    vesk_test::CapturedLog log;
    ASSERT_EQ(CApplication::assignID(7), 1);

    // Ids outside 1 to 15 are refused without a log line. An id in range is logged, with a
    // different text depending on whether the type has no table or the id is free in it.
    struct Case {
        const char* what;
        int type;
        int id;
        const char* logged;  // nullptr: nothing logged
    } cases[] = {
        {"id above 15", 7, 16, nullptr},
        {"id 0", 7, 0, nullptr},
        {"negative id", 7, -1, nullptr},
        {"type never assigned", 8, 1, "Cannot find type:8"},
        {"id never taken", 7, 2, "App 2 of type 7 does not exist!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lines of the previous case would otherwise satisfy or break the checks of this one.
        log.clear();
        EXPECT_EQ(CApplication::unassignID(c.type, c.id), 0);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        } else {
            EXPECT_FALSE(log.contains("Cannot find type"));
            EXPECT_FALSE(log.contains("does not exist"));
        }
    }

    // The same id released twice: done once, then logged.
    log.clear();
    EXPECT_EQ(CApplication::unassignID(7, 1), 1);
    EXPECT_FALSE(log.contains("does not exist"));
    // The table of type 7 still exists after its last id was released, so the log names the app,
    // not the type.
    EXPECT_EQ(CApplication::unassignID(7, 1), 0);
    EXPECT_TRUE(log.contains("App 1 of type 7 does not exist!"));
}

TEST_F(ApplicationIDTest, ClearReleasesEveryTypeAndForgetsTheirTables) {
    vesk_test::CapturedLog log;
    CApplication::assignID(2);
    CApplication::assignID(2);
    CApplication::assignID(5);
    CApplication::clearID();
    EXPECT_TRUE(log.contains("Clearing AssignMap: type=2"));
    EXPECT_TRUE(log.contains("Clearing AssignMap: type=5"));

    log.clear();
    // The message is about the type, not the id: clearID() drops the whole table instead of
    // freeing the ids in it.
    EXPECT_EQ(CApplication::unassignID(5, 1), 0);
    EXPECT_TRUE(log.contains("Cannot find type:5"));
    EXPECT_EQ(CApplication::assignID(2), 1);
}

TEST(ApplicationRecord, DefaultHasNoNameAndNoFlags) {
    CApplication app;
    // A missing name is a null pointer, not an empty string, so it must be checked before it is
    // read as text.
    EXPECT_EQ(app.getName(), nullptr);
    EXPECT_FALSE(app.getReceiveFileCallBack());
    EXPECT_FALSE(app.getReceiveDataCallBack());
    EXPECT_FALSE(app.getDeviceChangeCallBack());
    EXPECT_FALSE(app.getAppChangeCallBack());
}

// flags packs the four callbacks into bits: 1 file, 2 data, 4 device change, 8 app change. For
// example, 5 sets file and device change. A null name is allowed.
CApplication makeApp(int id, int socket, int type, const char* name, unsigned flags) {
    CApplication app;
    app.setID(id);
    app.setSocketID(socket);
    app.setInteractionType(type);
    app.setName(name);
    app.setReceiveFileCallBack((flags & 1) != 0);
    app.setReceiveDataCallBack((flags & 2) != 0);
    app.setDeviceChangeCallBack((flags & 4) != 0);
    app.setAppChangeCallBack((flags & 8) != 0);
    return app;
}

// The bits must stay the same as in makeApp(), or the copy tests compare the wrong fields.
void expectFlags(const CApplication& app, unsigned flags) {
    EXPECT_EQ(app.getReceiveFileCallBack(), (flags & 1) != 0);
    EXPECT_EQ(app.getReceiveDataCallBack(), (flags & 2) != 0);
    EXPECT_EQ(app.getDeviceChangeCallBack(), (flags & 4) != 0);
    EXPECT_EQ(app.getAppChangeCallBack(), (flags & 8) != 0);
}

TEST(ApplicationRecord, CopiesCarryEachFlagInItsOwnFieldAndOwnTheirName) {
    // Every combination, so that a flag copied from a neighbour shows.
    for (unsigned flags = 0; flags < 16; ++flags) {
        SCOPED_TRACE(flags);
        CApplication source = makeApp(4, 31, 12, "player", flags);

        CApplication copied(source);
        // The target starts with the opposite of each flag, for example 10 when flags is 5, so a
        // flag that the assignment forgets keeps its wrong value and is seen.
        CApplication assigned = makeApp(1, 2, 3, "old", ~flags & 15);
        assigned = source;
        for (const CApplication* app : {&copied, &assigned}) {
            EXPECT_EQ(app->getID(), 4);
            EXPECT_EQ(app->getSocketID(), 31);
            EXPECT_EQ(app->getInteractionType(), 12);
            ASSERT_NE(app->getName(), nullptr);
            EXPECT_STREQ(app->getName(), "player");
            // Equal text at a different address: each record owns its name, so destroying or
            // renaming one leaves the others intact.
            EXPECT_NE(app->getName(), source.getName());
            expectFlags(*app, flags);
        }
        source.setName("changed");
        EXPECT_STREQ(copied.getName(), "player");
        EXPECT_STREQ(assigned.getName(), "player");
    }
}

TEST(ApplicationRecord, NamelessCopiesAndSelfAssignmentKeepWhatTheyHad) {
    CApplication nameless = makeApp(2, 5, 6, nullptr, 8);
    CApplication target = makeApp(1, 1, 1, "gone", 0);
    // Assigning a nameless app must drop the target's old name, not keep "gone".
    target = nameless;
    EXPECT_EQ(target.getName(), nullptr);
    expectFlags(target, 8);

    CApplication self = makeApp(3, 4, 5, "self", 5);
    CApplication& alias = self;
    // If assignment released the old name before copying the source's, it would read freed memory
    // here, since both are the same object.
    self = alias;
    EXPECT_STREQ(self.getName(), "self");
    expectFlags(self, 5);

    // Setting a name from the app's own text, then clearing it.
    self.setName(self.getName());
    // The text passed in was the very buffer being replaced, so setName() has to copy it before
    // letting the old one go.
    EXPECT_STREQ(self.getName(), "self");
    self.setName(nullptr);
    EXPECT_EQ(self.getName(), nullptr);
}

TEST(ApplicationRecord, AppInfoNamesTheAppAsLocalEndOfVersionThree) {
    CApplication app = makeApp(3, 40, 9, "x", 0);
    VESK::Common::APPInfo info = app.getAppInfo();
    EXPECT_EQ(info.localAppID, 3);
    // Ids are handed out from 1, so 0 here names no remote app; the sender of a message has to
    // fill it in.
    EXPECT_EQ(info.remoteAppID, 0);
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(info.pad, 0);
    EXPECT_EQ(info.interactionType, 9);
}

}  // namespace
