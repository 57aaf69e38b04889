// The peer app list (matching rule, add, renew, the removals, names) and the
// inter-app update queue (its two redundancy rules and the tick wrap).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/ByteCodec.h"
#include "server/discovery/PeerAppList.h"
#include "server/discovery/UpdateQueue.h"
#include "server/handler/TaskID2AppID.h"
#include "transport/base/TickClock.h"

using namespace VESK::Server;

namespace {

const char* const kMacA = "02-00-0a-e7-07-01";
const char* const kMacB = "02-00-0a-e7-07-02";

// An empty mac stands for a peer whose MAC is not known, which the matching rules below treat
// specially. The name never takes part in matching.
InteractionApp peer(int type, int id, const char* ip, const char* mac, const char* name = "peer") {
    InteractionApp app;
    app.nInteractionType = type;
    app.nAppID = id;
    VESK::copyText(app.szIP, ip);
    VESK::copyText(app.szMac, mac);
    VESK::copyText(app.szName, name);
    return app;
}

// The index is looked up under the list's lock and may go out of date once the lock is released,
// so callers here compare it or test its sign and never index the list with it. The adding and
// removing calls are made without holding the lock.
int findLocked(PeerAppList& list, const InteractionApp& probe) {
    list.lock();
    const int index = list.findInterAppIndex(probe);
    list.unlock();
    return index;
}

TEST(PeerAppList, LooksUpByTypeIdAddressAndTheProbesMac) {
    PeerAppList list;
    // The three entries get the indexes 0, 1 and 2 in the order of adding. The second differs from
    // the first in its id only, and the third has no MAC.
    ASSERT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacB), 3), 1);
    ASSERT_EQ(list.addInterApp(peer(7, 2, "10.231.7.2", kMacB), 3), 1);
    ASSERT_EQ(list.addInterApp(peer(7, 1, "10.231.7.3", ""), 3), 1);

    struct Case {
        const char* name;
        InteractionApp probe;
        int index;
    };
    // The probe's MAC decides: empty, it matches any entry; filled, it must equal the entry's. So
    // kMacA finds neither the entry with kMacB nor the one with no MAC at all.
    const Case cases[] = {
        {"probe without MAC matches whatever MAC", peer(7, 1, "10.231.7.2", ""), 0},
        {"probe with the entry's MAC", peer(7, 1, "10.231.7.2", kMacB), 0},
        {"probe with another MAC", peer(7, 1, "10.231.7.2", kMacA), -1},
        {"probe with a MAC, entry without", peer(7, 1, "10.231.7.3", kMacA), -1},
        {"other id", peer(7, 2, "10.231.7.2", ""), 1},
        {"other type", peer(8, 1, "10.231.7.2", ""), -1},
        {"other address", peer(7, 1, "10.231.7.4", ""), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findLocked(list, c.probe), c.index);
    }
    list.lock();
    // This overload takes no MAC, so it behaves like a probe with an empty one.
    EXPECT_EQ(list.findInterAppIndex(7, 1, "10.231.7.3"), 2);
    EXPECT_EQ(list.findInterAppIndex(7, 3, "10.231.7.3"), -1);
    EXPECT_EQ(list.findInterApp(peer(9, 1, "10.231.7.3", "")), nullptr);
    // The returned pointer refers to an entry of the list, hence the lock is held until the last
    // use of it.
    ASSERT_NE(list.findInterApp(peer(7, 2, "10.231.7.2", "")), nullptr);
    EXPECT_EQ(list.findInterApp(peer(7, 2, "10.231.7.2", ""))->nAppID, 2);
    list.unlock();
}

TEST(PeerAppList, PresenceCheckComparesTypeIdAndAddressButNotTheMac) {
    PeerAppList list;
    ASSERT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacB), 3), 1);
    // The same probe gives -1 in findInterAppIndex, because there the differing MAC counts. The
    // two checks are not interchangeable.
    EXPECT_TRUE(list.checkInterAppInList(peer(7, 1, "10.231.7.2", kMacA)));
    EXPECT_FALSE(list.checkInterAppInList(peer(7, 2, "10.231.7.2", kMacB)));
    EXPECT_FALSE(list.checkInterAppInList(peer(8, 1, "10.231.7.2", kMacB)));
    EXPECT_FALSE(list.checkInterAppInList(peer(7, 1, "10.231.7.3", kMacB)));
}

TEST(TaskID2AppIDList, TheFirstPairOfAnIdWinsAndAnUnknownIdGivesAllOnes) {
    TaskID2AppIDList map;
    VESK::Common::APPInfo first;
    first.localAppID = 2;
    first.interactionType = 7;
    VESK::Common::APPInfo second = first;
    second.localAppID = 3;
    EXPECT_EQ(1, map.add(42, first));
    // A second pair for a known id also returns 1, so the result does not tell the caller that the
    // earlier pair will keep answering get().
    EXPECT_EQ(1, map.add(42, second));
    const TaskID2AppID hit = map.get(42);
    EXPECT_EQ(42ul, hit.taskID);
    EXPECT_EQ(2, hit.app.localAppID);
    const TaskID2AppID miss = map.get(43);
    // A miss is recognised by the task id alone. Its app part holds plain defaults, with version 3
    // rather than 0.
    EXPECT_EQ(static_cast<unsigned long>(-1), miss.taskID);
    EXPECT_EQ(0, miss.app.localAppID);
    EXPECT_EQ(0, miss.app.remoteAppID);
    EXPECT_EQ(3, miss.app.version);
    EXPECT_EQ(0, miss.app.interactionType);
}

TEST(PeerAppList, APeerAddedTwiceIsKeptOnceAndRenewed) {
    PeerAppList list;
    EXPECT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacB, "old"), 2), 1);
    // A result of 0 means that the peer was already there. Its name and version are still taken
    // over, so the caller need not call renewInterApp as well.
    EXPECT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacB, "new"), 3), 0);
    list.lock();
    ASSERT_EQ(list.size(), 1);
    EXPECT_STREQ(list.at(0).szName, "new");
    EXPECT_EQ(list.version(0), 3);
    list.unlock();
}

TEST(PeerAppList, APeerLearntByManyThreadsAtOnceIsAddedOnce) {
    // Each thread looks the peer up, finds it absent, releases the lock and
    // adds it, as the discovery answers do on the transport's threads.
    constexpr int kThreads = 4;
    // The collision depends on thread timing, so a single round could pass by luck; each round
    // starts with an empty list.
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        PeerAppList list;
        const InteractionApp app = peer(7, 1, "10.231.7.2", kMacB);
        // Acts as a starting gate: each thread counts itself in and spins until all four have
        // arrived, so that their lookups overlap as much as possible.
        std::atomic<int> ready{0};
        std::atomic<int> added{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // Between the lookup and the add the lock is free, so several threads can see the
                // peer as absent. The add has to look again under its own lock, and just one of
                // the calls may return 1.
                if (findLocked(list, app) < 0) added.fetch_add(list.addInterApp(app, 3));
            });
        }
        for (std::thread& t : threads) t.join();
        list.lock();
        const int size = list.size();
        list.unlock();
        ASSERT_EQ(size, 1) << "round " << round;
        // With one entry in the list, the results still have to sum to 1: a caller that acts on a
        // result of 1 would otherwise announce the same peer more than once.
        ASSERT_EQ(added.load(), 1) << "round " << round;
    }
}

TEST(PeerAppList, RenewsNameVersionAndTickOfAKnownPeerOnly) {
    PeerAppList list;
    ASSERT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacB, "before"), 2), 1);
    list.lock();
    // Read before the renewal, so that the tick stored by it can be compared with the one stored
    // by the add.
    const long added = list.lastAccessTime(0);
    list.unlock();
    EXPECT_EQ(list.getInterAppVersion(peer(7, 1, "10.231.7.2", "")), 2);
    // An unknown peer is reported with version 3, so this result cannot be used to test whether a
    // peer is in the list.
    EXPECT_EQ(list.getInterAppVersion(peer(7, 5, "10.231.7.2", "")), 3);

    // The renewal carries no MAC and still finds the entry that has one, by the same rule as the
    // lookup.
    EXPECT_EQ(list.renewInterApp(peer(7, 1, "10.231.7.2", "", "after"), 3), 1);
    // Renewing an absent peer returns 0 and does not add it, which the size check below confirms.
    EXPECT_EQ(list.renewInterApp(peer(7, 1, "10.231.7.9", "", "other"), 1), 0);
    list.lock();
    ASSERT_EQ(list.size(), 1);
    EXPECT_STREQ(list.at(0).szName, "after");
    EXPECT_STREQ(list.at(0).szMac, kMacB);  // the renewal leaves IP and MAC
    EXPECT_EQ(list.version(0), 3);
    // Ticks start again from 0 at the end of their cycle, so their order is judged by getTickAge
    // and not by comparing the raw values.
    EXPECT_GE(zU::Common::getTickAge(added, list.lastAccessTime(0)), 0);
    // Indexes outside the list change nothing.
    list.updateInterAppTime(-1);
    // With one entry, index 1 is the first position past the end.
    list.updateInterAppTime(1);
    EXPECT_EQ(list.size(), 1);
    list.unlock();
}

TEST(PeerAppList, RemoveMatchesByTheEntrysMac) {
    struct Case {
        const char* name;
        InteractionApp entry;
        InteractionApp removal;
        int result;
    };
    // Here the entry's MAC decides, the reverse of the lookup rule: an entry without one is
    // removed whatever MAC the removal carries, while an entry with one needs exactly that MAC. A
    // removal without a MAC therefore cannot take out an entry that has one.
    const Case cases[] = {
        {"entry without MAC, removal with one", peer(7, 1, "10.231.7.2", ""), peer(7, 1, "10.231.7.2", kMacA), 1},
        {"same MAC", peer(7, 1, "10.231.7.2", kMacB), peer(7, 1, "10.231.7.2", kMacB), 1},
        {"entry with MAC, removal without", peer(7, 1, "10.231.7.2", kMacB), peer(7, 1, "10.231.7.2", ""), 0},
        {"other MAC", peer(7, 1, "10.231.7.2", kMacB), peer(7, 1, "10.231.7.2", kMacA), 0},
        {"other address", peer(7, 1, "10.231.7.2", ""), peer(7, 1, "10.231.7.3", ""), 0},
        {"other id", peer(7, 1, "10.231.7.2", ""), peer(7, 2, "10.231.7.2", ""), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerAppList list;
        // Entries of types 8 and 9 surround the one under test, so that a removal has to close a
        // gap in the middle of the list.
        ASSERT_EQ(list.addInterApp(peer(8, 1, "10.231.7.5", ""), 3), 1);
        ASSERT_EQ(list.addInterApp(c.entry, 3), 1);
        ASSERT_EQ(list.addInterApp(peer(9, 1, "10.231.7.6", ""), 3), 1);
        EXPECT_EQ(list.removeInterApp(c.removal), c.result);
        list.lock();
        // The result is 1 or 0, so the list must hold 2 entries after a removal and 3 after a
        // refused one.
        ASSERT_EQ(list.size(), 3 - c.result);
        // The others keep their order and their own ticks and versions.
        EXPECT_EQ(list.at(0).nInteractionType, 8);
        EXPECT_EQ(list.at(list.size() - 1).nInteractionType, 9);
        list.unlock();
    }
}

TEST(PeerAppList, TheSameAppAtTheSameAddressWithAnotherMacReplacesOneEntry) {
    PeerAppList list;
    ASSERT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacA, "first"), 2), 1);
    ASSERT_EQ(list.addInterApp(peer(7, 2, "10.231.7.2", kMacA), 3), 1);
    InteractionApp replaced;
    // An entry with the same MAC is the same device, not a replaced one, so it stays and the
    // result is 0.
    EXPECT_EQ(list.removeInterAppWithSameIP(peer(7, 1, "10.231.7.2", kMacA), &replaced), 0);
    // Type, id and address agree but the MAC differs, so the old entry is taken out and copied to
    // the caller. The call only removes; the list holds one entry afterwards, and the new device
    // still has to be added.
    EXPECT_EQ(list.removeInterAppWithSameIP(peer(7, 1, "10.231.7.2", kMacB), &replaced), 1);
    EXPECT_STREQ(replaced.szName, "first");
    EXPECT_STREQ(replaced.szMac, kMacA);
    list.lock();
    ASSERT_EQ(list.size(), 1);
    // The second app has the same address and also a MAC other than kMacB, but its id differs, so
    // it stays.
    EXPECT_EQ(list.at(0).nAppID, 2);
    EXPECT_EQ(list.version(0), 3);
    list.unlock();
}

TEST(PeerAppList, RemovesEveryEntryOfATypeReleasingEachUnderTheLock) {
    PeerAppList list;
    // Type 7 stands at the front twice in a row, in the middle and at the end. A loop that steps
    // on after erasing would skip the second 7, which has moved into the freed place.
    const int types[] = {7, 7, 8, 7, 9, 7};
    for (int i = 0; i < 6; ++i) ASSERT_EQ(list.addInterApp(peer(types[i], i + 1, "10.231.7.2", ""), 3), 1);
    std::vector<int> released;
    EXPECT_EQ(list.removeInterAppWithSameType(7, [&](const InteractionApp& app) { released.push_back(app.nAppID); }),
              4);
    // Ids are position plus 1, so the four entries of type 7 are 1, 2, 4 and 6, and the callback
    // must see them in list order.
    EXPECT_EQ(released, (std::vector<int>{1, 2, 4, 6}));
    list.lock();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).nAppID, 3);
    EXPECT_EQ(list.at(1).nAppID, 5);
    list.unlock();
    // No entry of type 7 is left, so nothing is removed, and an empty callback is accepted.
    EXPECT_EQ(list.removeInterAppWithSameType(7, nullptr), 0);
}

TEST(PeerAppList, FillsTheRemoteNameFromItsEntry) {
    PeerAppList list;
    ASSERT_EQ(list.addInterApp(peer(7, 1, "10.231.7.2", kMacB, "Chat"), 3), 1);
    ASSERT_EQ(list.addInterApp(peer(7, 2, "10.231.7.1", kMacA, "Mine"), 3), 1);

    InteractionApp known = peer(7, 1, "10.231.7.2", "", "");
    // The second argument is the local device's MAC. It is compared with the MAC of the entry
    // found, not with that of the probe, which is empty here.
    list.setRemoteAppName(known, kMacA);
    EXPECT_STREQ(known.szName, "Chat");
    EXPECT_STREQ(known.szMac, kMacB);
    EXPECT_EQ(known.fLocalDevice, 0);

    InteractionApp local = peer(7, 2, "10.231.7.1", "", "");
    list.setRemoteAppName(local, kMacA);
    EXPECT_STREQ(local.szName, "Mine");
    EXPECT_EQ(local.fLocalDevice, 1);

    InteractionApp unknown = peer(7, 3, "10.231.7.2", kMacB, "x");
    // Set to 1 beforehand, so that the 0 expected below shows that the flag is written for an
    // unknown peer too.
    unknown.fLocalDevice = 1;
    list.setRemoteAppName(unknown, kMacA);
    // Without an entry only the name, the MAC and the local flag are overwritten; the id and the
    // address that the caller filled in stay.
    EXPECT_STREQ(unknown.szName, "UNKNOWN");
    EXPECT_STREQ(unknown.szMac, "00-00-00-00-00-00");
    EXPECT_EQ(unknown.fLocalDevice, 0);
    EXPECT_EQ(unknown.nAppID, 3);
    EXPECT_STREQ(unknown.szIP, "10.231.7.2");
}

// --- the update queue ---

UpdateInterAppItem item(int code, int type, int id) {
    // The item carries a raw pointer whose ownership goes to the queue with the add. The tests do
    // not free an item they have handed over, not even when the add returns 0.
    CApplication* app = new CApplication();
    app->setInteractionType(type);
    app->setID(id);
    app->setName("local");
    return UpdateInterAppItem{code, app};
}

// Empties the queue from its oldest item on and writes each one as code:type/id, for example
// "-1:7/2" for a join of app 2 of type 7.
std::vector<std::string> drainToText(InterAppUpdateQueue& queue) {
    std::vector<std::string> out;
    UpdateInterAppItem got;
    while (queue.pop(got) == 1) {
        out.push_back(std::to_string(got.code) + ":" + std::to_string(got.app->getInteractionType()) + "/" +
                      std::to_string(got.app->getID()));
        // A popped item belongs to the caller, so its app is deleted here.
        delete got.app;
    }
    return out;
}

class UpdateQueueTest : public ::testing::Test {
protected:
    // The tick of the last join or check is shared by all queues and outlives each of them.
    // Without the reset, the outcome of a check would depend on which test ran before.
    void SetUp() override { InterAppUpdateQueue::resetRefreshTime(); }
};

TEST_F(UpdateQueueTest, DropsAJoinEqualToTheOldestQueuedItemOnly) {
    InterAppUpdateQueue queue;
    // One tick value serves for the whole test, since the interval does not apply to joins.
    const long now = 5000;
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 1), now), 1);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 1), now), 0);  // equal to the oldest
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 2), now), 1);  // other id
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 8, 1), now), 1);  // other type
    EXPECT_EQ(drainToText(queue), (std::vector<std::string>{"-1:7/1", "-1:7/2", "-1:8/1"}));

    // A duplicate further back than the oldest item is queued.
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 2), now), 1);
    // The oldest item is now 7/2, so this 7/1 is queued, and so is the next one although it equals
    // the item right before it.
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 1), now), 1);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 1), now), 1);
    EXPECT_EQ(drainToText(queue), (std::vector<std::string>{"-1:7/2", "-1:7/1", "-1:7/1"}));
}

// A peer that comes and goes faster than the update thread takes items
// cannot grow the queue beyond its bound with repeats of what it holds; an
// item that no queued one repeats (a newly registered app's join) is still
// taken.
TEST_F(UpdateQueueTest, BeyondItsBoundTakesOnlyItemsThatNoQueuedOneRepeats) {
    InterAppUpdateQueue queue;
    int queued = 0;
    // Three apps' joins; never equal to the oldest item (7/1).
    for (unsigned int i = 0; i < MAX_QUEUED_UPDATES + 50; ++i) {
        const int id = i == 0 ? 1 : 2 + static_cast<int>(i % 2);
        queued += queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, id), 100);
    }
    EXPECT_EQ(queued, static_cast<int>(MAX_QUEUED_UPDATES));
    EXPECT_EQ(queue.size(), MAX_QUEUED_UPDATES);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 8, 5), 100), 1);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 8, 5), 100), 0);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_CHECK, 8, 5), 100000), 1);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 3), 100), 0);
    const std::vector<std::string> all = drainToText(queue);
    ASSERT_EQ(all.size(), MAX_QUEUED_UPDATES + 2);
    EXPECT_EQ(all[MAX_QUEUED_UPDATES], "-1:8/5");
    EXPECT_EQ(all[MAX_QUEUED_UPDATES + 1], "-2:8/5");
    // Emptied, it takes the repeats again.
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 3), 100), 1);
    EXPECT_EQ(drainToText(queue), (std::vector<std::string>{"-1:7/3"}));
}

TEST_F(UpdateQueueTest, AJoinBehindACheckForTheSameAppIsQueued) {
    InterAppUpdateQueue queue;
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_CHECK, 7, 1), 100), 1);
    // The code is part of the comparison: type and id equal those of the oldest item, but a join
    // is not a check.
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 1), 100), 1);
    EXPECT_EQ(drainToText(queue), (std::vector<std::string>{"-2:7/1", "-1:7/1"}));
}

TEST_F(UpdateQueueTest, ACheckWithinTheIntervalOfTheLastJoinOrCheckIsDropped) {
    // Tick values around the wrap of the 2^30 cycle count their age across it.
    const long nearWrap = zU::Common::ZU_TICK_CYCLE - 1000;
    const long afterWrap = 1999;  // 2999 ticks after nearWrap
    const long laterAfterWrap = 2000;  // 3000 ticks after nearWrap
    struct Case {
        const char* name;
        int firstCode;
        long first;
        long check;
        int result;
    };
    // The interval is 3000 ticks and its end is exclusive: an age of 2999 drops the check, an age
    // of 3000 lets it through.
    const Case cases[] = {
        {"check 2999 ticks after a join", UPDATE_INTERAPP_JOIN, 10000, 12999, 0},
        {"check 3000 ticks after a join", UPDATE_INTERAPP_JOIN, 10000, 13000, 1},
        {"check 1 tick after a check", UPDATE_INTERAPP_CHECK, 10000, 10001, 0},
        {"check 2999 ticks after a join, across the wrap", UPDATE_INTERAPP_JOIN, nearWrap, afterWrap, 0},
        {"check 3000 ticks after a join, across the wrap", UPDATE_INTERAPP_JOIN, nearWrap, laterAfterWrap, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case and not just for each test, because the previous case has left its
        // own tick behind.
        InterAppUpdateQueue::resetRefreshTime();
        InterAppUpdateQueue queue;
        // Accepted in each case, as no earlier tick is known after the reset; it starts the
        // interval that the check below is measured against.
        ASSERT_EQ(queue.addUpdateInterAppRequest(item(c.firstCode, 7, 1), c.first), 1);
        // Another app, so that the oldest-item rule does not decide.
        EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_CHECK, 7, 2), c.check), c.result);
        EXPECT_EQ(queue.size(), 1u + static_cast<unsigned>(c.result));
    }
}

TEST_F(UpdateQueueTest, JoinsAreNeverHeldBackByTheIntervalAndAResetLetsTheNextCheckThrough) {
    InterAppUpdateQueue queue;
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_CHECK, 7, 1), 10000), 1);
    // Only 1 tick after the check, yet queued: the interval holds back checks, not joins.
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_JOIN, 7, 2), 10001), 1);
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_CHECK, 7, 3), 10002), 0);
    InterAppUpdateQueue::resetRefreshTime();
    // This is the request refused one tick earlier. It passes now because the reset has cleared
    // the shared tick, not because time has gone by.
    EXPECT_EQ(queue.addUpdateInterAppRequest(item(UPDATE_INTERAPP_CHECK, 7, 3), 10003), 1);
    // An item without an app is refused before it can reach the queue, where a null pointer would
    // later be compared or popped.
    EXPECT_EQ(queue.addUpdateInterAppRequest(UpdateInterAppItem{UPDATE_INTERAPP_JOIN, nullptr}, 10004), 0);
    // Items still queued are deleted with the queue (the leak check sees it).
    EXPECT_EQ(queue.size(), 3u);
}

}  // namespace
