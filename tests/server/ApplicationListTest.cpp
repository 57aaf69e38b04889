// The registered-app list: owned copies, look-ups, removal and its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "server/app/ApplicationList.h"

using VESK::Server::CApplication;
using VESK::Server::CApplicationList;

namespace {

// The callback flags keep their defaults; a test that needs one sets it on the result. Passing the
// result straight to add() hands over a temporary that dies with the statement, so the list has to
// copy it.
CApplication makeApp(int id, int socket, int type, const char* name = "app") {
    CApplication app;
    app.setID(id);
    app.setSocketID(socket);
    app.setInteractionType(type);
    app.setName(name);
    return app;
}

TEST(ApplicationList, HoldsItsOwnCopiesInRegistrationOrder) {
    CApplicationList list;
    CApplication first = makeApp(1, 10, 9, "first");
    first.setAppChangeCallBack(true);
    EXPECT_EQ(list.add(first), 1);
    EXPECT_EQ(list.add(makeApp(2, 11, 9, "second")), 1);
    // Id 1 is taken already, but by type 9. The list accepts it, since ids are told apart only
    // within a type.
    EXPECT_EQ(list.add(makeApp(1, 12, 4, "third")), 1);

    // Changing the original after add() shows whether the list kept a copy or a reference to it.
    first.setName("renamed");
    first.setID(7);

    ASSERT_EQ(list.getAppCount(), 3);
    EXPECT_NE(list.getApp(0), &first);
    EXPECT_STREQ(list.getApp(0)->getName(), "first");
    EXPECT_EQ(list.getApp(0)->getID(), 1);
    EXPECT_TRUE(list.getApp(0)->getAppChangeCallBack());
    EXPECT_STREQ(list.getApp(1)->getName(), "second");
    EXPECT_STREQ(list.getApp(2)->getName(), "third");
}

TEST(ApplicationList, IndexOutsideTheListGivesFirstOrNull) {
    CApplicationList list;
    // With no entries there is no first one to fall back on, so even index 0 and negative indexes
    // give null.
    EXPECT_EQ(list.getApp(0), nullptr);
    EXPECT_EQ(list.getApp(-1), nullptr);

    list.add(makeApp(1, 10, 9, "first"));
    list.add(makeApp(2, 11, 9, "second"));
    const CApplicationList& view = list;
    // A negative index is treated as 0, whereas one past the end gives null: with two entries, -5
    // yields "first" and 2 yields nothing. Callers that walk the list must therefore check the
    // result.
    EXPECT_STREQ(view.getApp(-5)->getName(), "first");
    EXPECT_STREQ(view.getApp(0)->getName(), "first");
    EXPECT_STREQ(view.getApp(1)->getName(), "second");
    EXPECT_EQ(view.getApp(2), nullptr);
    EXPECT_EQ(view.getApp(100), nullptr);
}

TEST(ApplicationList, FindsAppsBySocketByIdAndCountsByType) {
    vesk_test::CapturedLog log;
    CApplicationList list;
    list.add(makeApp(1, 10, 9, "a"));
    list.add(makeApp(1, 11, 4, "b"));  // same id, other type
    list.add(makeApp(2, 12, 9, "c"));
    list.add(makeApp(3, 12, 9, "d"));  // same socket: the first one wins

    // These look-ups are made without lock() held, as in the concurrent test below. The result is
    // a pointer into the list and is valid only until that app is removed.
    EXPECT_STREQ(list.getAppBySocketID_lock(10)->getName(), "a");
    EXPECT_STREQ(list.getAppBySocketID_lock(11)->getName(), "b");
    EXPECT_STREQ(list.getAppBySocketID_lock(12)->getName(), "c");
    EXPECT_EQ(list.getAppBySocketID_lock(13), nullptr);
    EXPECT_EQ(list.getAppBySocketID_lock(-1), nullptr);

    EXPECT_STREQ(list.getAppByID(9, 1)->getName(), "a");
    EXPECT_STREQ(list.getAppByID(4, 1)->getName(), "b");
    const CApplicationList& view = list;
    EXPECT_STREQ(view.getAppByID(9, 3)->getName(), "d");
    log.clear();
    // Type 4 has id 1 only, and id 2 exists only under type 9. Both must match, otherwise the
    // result is null and a line is logged.
    EXPECT_EQ(list.getAppByID(4, 2), nullptr);
    EXPECT_TRUE(log.contains("Cannot find app2 of type:4"));

    EXPECT_EQ(list.getAppCountByType(9), 3);
    EXPECT_EQ(list.getAppCountByType(4), 1);
    EXPECT_EQ(list.getAppCountByType(5), 0);
}

TEST(ApplicationList, RemoveDeletesExactlyTheEntryItIsGiven) {
    vesk_test::CapturedLog log;
    CApplicationList list;
    list.add(makeApp(1, 10, 9, "a"));
    list.add(makeApp(1, 10, 9, "twin"));  // equal in every field but the name
    list.add(makeApp(2, 11, 9, "b"));

    // The entry to remove is told by its address, not by its contents: "a" has the same id, socket
    // and type and must stay. After remove() this pointer must not be used.
    CApplication* twin = list.getApp(1);
    EXPECT_EQ(list.remove(twin), 1);
    ASSERT_EQ(list.getAppCount(), 2);
    EXPECT_STREQ(list.getApp(0)->getName(), "a");
    EXPECT_STREQ(list.getApp(1)->getName(), "b");

    // An equal app that the list does not hold is only logged.
    CApplication outsider = makeApp(2, 11, 9, "b");
    log.clear();
    // The result is 1 even when nothing was removed, so it cannot tell a caller whether the app
    // was in the list; only the count and the log show that.
    EXPECT_EQ(list.remove(&outsider), 1);
    EXPECT_TRUE(log.contains("Cannot find app:2"));
    EXPECT_EQ(list.getAppCount(), 2);
    EXPECT_STREQ(outsider.getName(), "b");

    log.clear();
    // Null is handled like an app that is not held: logged, with the list unchanged.
    EXPECT_EQ(list.remove(nullptr), 1);
    EXPECT_TRUE(log.contains("Cannot find app:"));
    EXPECT_EQ(list.getAppCount(), 2);

    EXPECT_EQ(list.remove(list.getAppBySocketID_lock(10)), 1);
    EXPECT_EQ(list.remove(list.getAppBySocketID_lock(11)), 1);
    EXPECT_EQ(list.getAppCount(), 0);
    EXPECT_EQ(list.getAppBySocketID_lock(10), nullptr);
}

TEST(ApplicationList, LockAndUnlockReportSuccessAndLogTheirLines) {
    vesk_test::CapturedLog log;
    CApplicationList list;
    EXPECT_EQ(list.lock(), 1);
    EXPECT_EQ(list.unlock(), 1);
    EXPECT_TRUE(log.contains("before CApplicationList::lock()"));
    EXPECT_TRUE(log.contains("after CApplicationList::lock()"));
    EXPECT_TRUE(log.contains("after CApplicationList::unlock()"));
}

TEST(ApplicationList, DestroyingTheListDeletesTheAppsItHolds) {
    // The leak checker of the sanitizer builds sees anything left behind.
    CApplicationList* list = new CApplicationList;
    for (int i = 0; i < 20; ++i) {
        // Ids run 1 to 15 and then start again, so entries 0 and 15 are both type 0, id 1 and
        // differ only by sockets 100 and 115. The list keeps both; unique ids are not its task.
        list->add(makeApp(i % 15 + 1, 100 + i, i % 3, "held"));
    }
    delete list;
}

// Registration on one thread while transport threads walk the list under its
// lock, as the action handler's callbacks do.
TEST(ApplicationList, ConcurrentRegistrationsAndWalksUnderTheLock) {
    CApplicationList list;
    constexpr int kWriters = 3;
    constexpr int kRounds = 300;
    std::atomic<bool> done{false};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                // Each writer has its own range of 300 sockets: 1000 to 1299, 1300 to 1599 and
                // 1600 to 1899. A look-up by socket can therefore find only the writer's own app.
                int socket = 1000 + w * kRounds + round;
                list.add(makeApp(w + 1, socket, w, "writer"));
                // Only this thread removes its own sockets' apps, as only the
                // request thread removes apps in the server.
                CApplication* mine = list.getAppBySocketID_lock(socket);
                ASSERT_NE(mine, nullptr);
                EXPECT_EQ(mine->getInteractionType(), w);
                list.remove(mine);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            int walks = 0;
            // The limit on walks ends the thread even if done is never set.
            while (!done.load() && walks < 100000) {
                ++walks;
                // The count and the pointers hold only while the lock is held; without it a writer
                // could remove an app between getAppCount() and the use of getApp(i).
                list.lock();
                int count = list.getAppCount();
                // A writer removes its app before adding the next, so at most one per writer is
                // listed at any time, three in all.
                EXPECT_LE(count, kWriters);
                for (int i = 0; i < count; ++i) {
                    const CApplication* app = list.getApp(i);
                    ASSERT_NE(app, nullptr);
                    EXPECT_STREQ(app->getName(), "writer");
                    // This look-up runs while the same thread holds the lock, so it must not block
                    // on it.
                    EXPECT_NE(list.getAppByID(app->getInteractionType(), app->getID()), nullptr);
                }
                list.unlock();
                // Called after unlock(), unlike the look-ups above. Type 0 belongs to writer 0
                // alone, hence at most one.
                EXPECT_LE(list.getAppCountByType(0), 1);
            }
        });
    }
    // The writers are joined before done is set, so the readers can keep walking for as long as
    // the list changes. Indexes 0 to 2 are writers, 3 and 4 readers.
    for (int w = 0; w < kWriters; ++w) {
        threads[w].join();
    }
    done = true;
    for (size_t r = kWriters; r < threads.size(); ++r) {
        threads[r].join();
    }
    list.lock();
    // Each add was paired with a remove, so anything left would be a lost removal.
    EXPECT_EQ(list.getAppCount(), 0);
    list.unlock();
}

}  // namespace
