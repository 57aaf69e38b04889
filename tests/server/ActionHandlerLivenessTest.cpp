// The liveness scan of the peer list on one device: which entries a scan
// keeps, probes and removes by their age (across the tick clock's wrap, too),
// the APP_CHANGE_REMOVED events of the removals, a device without a MAC that
// can ask nobody, and the check-alive thread scanning by itself with
// shortened limits, never while asleep.
//
// The device gets its MAC from a veth end named eth0 with a /32 address, so
// that probes to 127.0.0.1 reach this device's own transport (and are
// confirmed) while probes to 10.231.7.9 find no route and fail at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ByteCodec.h"
#include "server/ServerTestSupport.h"
#include "server/handler/ActionHandler.h"
#include "transport/base/TickClock.h"

using VESK::Server::ActionHandler;

namespace {

constexpr int kChat = 7;
constexpr int kOther = 8;
const char* const kOwnMac = vesk_test::kOwnLinkMac;
const char* const kPeerMac = "02-00-0a-e7-07-02";
// Confirmed by this device's own transport; no route at all.
const char* const kAnswering = "127.0.0.1";
const char* const kUnreachable = "10.231.7.9";

InteractionApp entry(int type, int id, const char* ip, bool local) {
    InteractionApp app;
    app.nInteractionType = type;
    app.nAppID = id;
    VESK::copyText(app.szIP, ip);
    VESK::copyText(app.szMac, local ? kOwnMac : kPeerMac);
    VESK::copyText(app.szName, ("app" + std::to_string(id)).c_str());
    app.fLocalDevice = local ? 1 : 0;
    return app;
}

std::string key(const InteractionApp& app) {
    return std::to_string(app.nInteractionType) + "/" + std::to_string(app.nAppID) + "/" + app.szIP;
}

// Tick value `age` ticks before now, wrapped into the clock's cycle.
long tickBefore(long now, long age) {
    return ((now - age) % zU::Common::ZU_TICK_CYCLE + zU::Common::ZU_TICK_CYCLE) % zU::Common::ZU_TICK_CYCLE;
}

// Adds the entry with its last traffic at tick.
void addWithTick(ActionHandler* handler, const InteractionApp& app, long tick) {
    ASSERT_EQ(handler->interApps().addInterApp(app, 3), 1) << key(app);
    handler->lockInterAppList();
    const int index = handler->findInterAppIndex(app);
    if (index >= 0) handler->interApps().setLastAccessTimeForTest(index, tick);
    handler->unlockInterAppList();
    ASSERT_GE(index, 0);
}

bool inList(ActionHandler* handler, const InteractionApp& app) {
    handler->lockInterAppList();
    const bool found = handler->findInterAppIndex(app) >= 0;
    handler->unlockInterAppList();
    return found;
}

// The APP_CHANGE_REMOVED events that reach the client within ms (other
// frames, such as the additions of this device's own apps, are skipped), as
// keys; once the expected number has come, only 300 ms more.
std::multiset<std::string> removedEvents(VESK::Client::LocalClient& client, size_t expected, int ms) {
    std::multiset<std::string> keys;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // After the expected ones, a short look for extra ones.
    auto quietUntil = deadline;
    while (std::chrono::steady_clock::now() < quietUntil) {
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(client, 50);
        if (res && res->nActionID == VESK::ACT_INTER_APP_CHANGE) {
            const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
            if (event->nEventType == VESK::APP_CHANGE_REMOVED) keys.insert(key(event->interApp));
        }
        if (expected > 0 && keys.size() >= expected && quietUntil == deadline) {
            quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        }
    }
    return keys;
}

// A running server on a device that has (withMac) or has not a MAC, with
// the given liveness timing, and one chat app that asked for app-change
// events.
class Liveness : public vesk_test::RunningHandler {
protected:
    void start(bool withMac, long probeIdle = 180000, long removeIdle = 300000, long scanEvery = 1L << 28,
               long scanJitter = 0) {
        if (withMac) {
            ASSERT_TRUE(vesk_test::makeOwnLink());
            madeLink_ = true;
        }
        // By default the thread's own scans stay out of the way.
        ActionHandler::setLivenessTimingForTest(probeIdle, removeIdle, scanEvery, scanJitter);
        RunningHandler::SetUp();
        handler_ = ActionHandler::getInstance();
        ASSERT_EQ(handler_->getMacAddress(), withMac ? kOwnMac : "");
        std::string error;
        ASSERT_TRUE(chat_.connect("127.0.0.1", 20014, &error)) << error;
        VESK::RegisterReq req = vesk_test::registerRequest(kChat, "chat");
        req.fAppChangeCallBack = 1;
        ASSERT_TRUE(chat_.send(req));
        std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(chat_);
        ASSERT_TRUE(res && res->nActionID == VESK::ACT_REGISTER);
        chatID_ = static_cast<VESK::RegisterRes*>(res.get())->nAppID;
        ASSERT_EQ(chatID_, 1);
    }
    void SetUp() override {}
    void TearDown() override {
        if (handler_ != nullptr) RunningHandler::TearDown();
        ActionHandler::resetLivenessTimingForTest();
        if (madeLink_) {
            EXPECT_TRUE(vesk_test::dropOwnLink());
        }
    }

    ActionHandler* handler_ = nullptr;
    VESK::Client::LocalClient chat_;
    int chatID_ = 0;
    bool madeLink_ = false;
};

enum Outcome { Kept, Probed, ProbeFailed, Removed };

struct Case {
    const char* name;
    InteractionApp app;
    long age;  // ticks before the scan's now
    Outcome outcome;
};

// Runs one scan at now over the cases' entries and checks each outcome and
// the events of the removals (to the chat app: type 7 only).
void scanAndCheck(ActionHandler* handler, VESK::Client::LocalClient& chat, const std::vector<Case>& cases, long now) {
    for (const Case& c : cases) addWithTick(handler, c.app, tickBefore(now, c.age));
    const ActionHandler::LivenessScan scan = handler->checkInterAppsAlive(now);

    std::set<std::string> probed, confirmed, removed;
    for (size_t i = 0; i < scan.probed.size(); ++i) {
        probed.insert(key(scan.probed[i]));
        if (scan.confirmed[i]) confirmed.insert(key(scan.probed[i]));
    }
    for (const InteractionApp& app : scan.removed) removed.insert(key(app));
    std::multiset<std::string> expectedEvents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string k = key(c.app);
        EXPECT_EQ(inList(handler, c.app), c.outcome != Removed);
        EXPECT_EQ(probed.count(k), c.outcome == Probed || c.outcome == ProbeFailed ? 1u : 0u);
        EXPECT_EQ(confirmed.count(k), c.outcome == Probed ? 1u : 0u);
        EXPECT_EQ(removed.count(k), c.outcome == Removed ? 1u : 0u);
        if (c.outcome == Removed && c.app.nInteractionType == kChat) expectedEvents.insert(k);
    }
    EXPECT_EQ(scan.probed.size(), probed.size()) << "an entry probed twice";
    EXPECT_EQ(removedEvents(chat, expectedEvents.size(), 5000), expectedEvents);
}

TEST_F(Liveness, AScanKeepsProbesAndRemovesEachEntryByItsAgeAcrossTheClocksWrap) {
    start(true);
    // A small now: every age above it puts the entry's tick before the wrap.
    const long now = 200000;
    const std::vector<Case> cases = {
        {"young peer of another device", entry(kChat, 2, kUnreachable, false), 1000, Kept},
        {"just below the probe limit", entry(kChat, 3, kUnreachable, false), 179999, Kept},
        {"at the probe limit, answering address", entry(kChat, 9, kAnswering, false), 180000, Probed},
        {"across the wrap, probed", entry(kOther, 9, kAnswering, false), 250000, Probed},
        {"just below the remove limit, no route", entry(kChat, 4, kUnreachable, false), 299999, ProbeFailed},
        {"at the remove limit, across the wrap", entry(kChat, 5, kUnreachable, false), 300000, Removed},
        {"long silent peer of another type", entry(kOther, 5, kUnreachable, false), 400000, Removed},
        {"renewed after the scan's now", entry(kChat, 6, kUnreachable, false), -50, Kept},
        {"this device, app registered", entry(kChat, 1, "127.0.0.2", true), 400000, Kept},
        {"this device, app gone", entry(kChat, 7, "127.0.0.2", true), 200000, Removed},
        {"this device, app gone but young", entry(kChat, 8, "127.0.0.2", true), 179999, Kept},
        {"this device, other type's id 1 not registered", entry(kOther, 1, "127.0.0.2", true), 180000, Removed},
    };
    scanAndCheck(handler_, chat_, cases, now);
}

TEST_F(Liveness, WithoutAMacAPeerOfAnotherDeviceIsNeitherProbedNorRemovedButAGoneLocalAppIs) {
    start(false);
    const long now = zU::Common::getCurrentMilliSeconds();
    const std::vector<Case> cases = {
        {"due for a probe", entry(kChat, 2, kAnswering, false), 200000, Kept},
        {"due for removal", entry(kChat, 3, kUnreachable, false), 300000, Kept},
        {"this device, app gone", entry(kChat, 7, "127.0.0.2", true), 200000, Removed},
    };
    scanAndCheck(handler_, chat_, cases, now);
}

TEST_F(Liveness, TheCheckAliveThreadScansByItselfAndNeverWhileAsleep) {
    // Limits of 2 and 4 seconds, a scan every 0.2 to 0.3 s.
    start(true, 2048, 4096, 205, 100);
    ASSERT_EQ(handler_->sleep(), 1);
    const long now = zU::Common::getCurrentMilliSeconds();
    const InteractionApp silent = entry(kChat, 5, kUnreachable, false);
    const InteractionApp young = entry(kChat, 6, kUnreachable, false);
    addWithTick(handler_, silent, tickBefore(now, 8192));
    addWithTick(handler_, young, now);
    // Asleep: whatever time goes by, nothing is scanned.
    EXPECT_TRUE(removedEvents(chat_, 0, 1000).empty());
    EXPECT_TRUE(inList(handler_, silent));
    EXPECT_EQ(handler_->livenessCounts().removed, 0);

    ASSERT_EQ(handler_->wakeup(), 1);
    EXPECT_EQ(removedEvents(chat_, 1, 5000), std::multiset<std::string>{key(silent)});
    EXPECT_FALSE(inList(handler_, silent));
    // The young one ages past the probe limit under the thread's scans, is
    // probed (no route) and then removed.
    ASSERT_TRUE(vesk_test::waitFor([&] { return handler_->livenessCounts().probes >= 1; }, 10000));
    EXPECT_EQ(removedEvents(chat_, 1, 10000), std::multiset<std::string>{key(young)});
    const ActionHandler::LivenessCounts counts = handler_->livenessCounts();
    EXPECT_EQ(counts.confirmed, 0);
    EXPECT_EQ(counts.removed, 2);
}

}  // namespace
