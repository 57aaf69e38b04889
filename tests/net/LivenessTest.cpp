// Peer liveness between two simulated devices, each running the whole
// server with one local app of the same type. Device A scans with limits
// shortened to seconds: while B answers, A's probes are answered with
// accepts and B stays in A's list; once B's server is frozen (SIGSTOP, no
// byebye), A's probes fail, A removes B and A's app hears APP_CHANGE_REMOVED.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildCheck.h"
#include "DatagramNetSupport.h"
#include "client/LocalClient.h"
#include "server/ServerTestSupport.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::nowMs;
using VESK::Server::ActionHandler;
using vesk_test::TestNetwork;

namespace {

constexpr int kChat = 7;
// A's limits in ticks: probe after 2 s of silence, remove after 8 s, scan
// every 0.2 to 0.4 s.
constexpr long kProbeIdle = 2048;
constexpr long kRemoveIdle = 8192;
constexpr long kScanEvery = 205;
constexpr long kScanJitter = 205;
constexpr int kChildMs = 150000;
// B's answers to probes, as its log names them.
const char* const kAliveAnswered = "sendSearchVESKAppData send ok";

// Registers a chat app on this device's server; false when refused.
bool registerChat(VESK::Client::LocalClient& client, const char* name) {
    if (!client.connect("127.0.0.1", 20014, nullptr)) return false;
    VESK::RegisterReq req;
    req.nInteractionType = kChat;
    VESK::copyText(req.szName, name);
    req.fAppChangeCallBack = 1;
    if (!client.send(req)) return false;
    std::unique_ptr<VESK::ReqResBase> res = vesk_test::nextResponse(client, 5000);
    return res && res->nActionID == VESK::ACT_REGISTER;
}

// Device A: the server with shortened liveness limits and app chatA, which
// reports its app-change events as
//   event kind=added|removed ip=<ip> id=<id>
// Commands: "counts" (the scans' totals), "quit".
int prober(Channel& ch) {
    ActionHandler::setLivenessTimingForTest(kProbeIdle, kRemoveIdle, kScanEvery, kScanJitter);
    CHECK(vesk_test::startServer(), 10);
    VESK::Client::LocalClient client;
    CHECK(registerChat(client, "chatA"), 11);
    ch.report("ready");
    const long long end = nowMs() + kChildMs;
    while (nowMs() < end) {
        std::vector<uint8_t> body;
        while (client.readFrame(&body, 5) == 1) {
            std::unique_ptr<VESK::ReqResBase> res = VESK::Client::parseResponse(body);
            if (!res || res->nActionID != VESK::ACT_INTER_APP_CHANGE) continue;
            const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
            ch.report("event kind=%s ip=%s id=%d", event->nEventType == VESK::APP_CHANGE_ADDED ? "added" : "removed",
                      event->interApp.szIP, event->interApp.nAppID);
        }
        const std::string command = ch.awaitCommand(20);
        if (command == "quit") break;
        if (command == "counts") {
            const ActionHandler::LivenessCounts counts = ActionHandler::getInstance()->livenessCounts();
            ch.report("counts probes=%ld confirmed=%ld removed=%ld", counts.probes, counts.confirmed, counts.removed);
        }
    }
    client.close();
    CHECK(vesk_test::stopServer(), 12);
    return 0;
}

// Device B: the server (logging to its file, which names every answer to a
// probe) with app chatB. Commands: "answers" (how many probes it answered),
// "quit".
int answerer(Channel& ch) {
    mkdir("/sdcard/VESK", 0755);
    vesk_test::writeFile("/sdcard/VESK/log.properties", "loggerMode=2\nloggerLevel=3\n");
    CHECK(vesk_test::startServer(), 20);
    VESK::Client::LocalClient client;
    CHECK(registerChat(client, "chatB"), 21);
    ch.report("ready");
    const long long end = nowMs() + kChildMs;
    while (nowMs() < end) {
        std::vector<uint8_t> body;
        while (client.readFrame(&body, 5) == 1) {
        }
        const std::string command = ch.awaitCommand(20);
        if (command == "quit") break;
        if (command == "answers") {
            const std::string log = vesk_test::readFile("/sdcard/VESK/zu.log");
            int n = 0;
            for (size_t at = log.find(kAliveAnswered); at != std::string::npos; at = log.find(kAliveAnswered, at + 1)) {
                ++n;
            }
            ch.report("answers n=%d", n);
        }
    }
    client.close();
    CHECK(vesk_test::stopServer(), 22);
    return 0;
}

struct Counts {
    long probes = -1;
    long confirmed = -1;
    long removed = -1;
};

// A's totals now; probes -1 when A did not answer.
Counts countsOf(Channel& a) {
    Counts c;
    const size_t before = a.lines("counts ").size();
    a.command("counts");
    std::string line;
    if (!a.expect([&](const std::string&) { return a.lines("counts ").size() > before; }, 5000)) return c;
    line = a.lines("counts ").back();
    c.probes = std::stol(field(line, "probes"));
    c.confirmed = std::stol(field(line, "confirmed"));
    c.removed = std::stol(field(line, "removed"));
    return c;
}

// How many probes B answered so far; -1 when B did not answer.
int answersOf(Channel& b) {
    const size_t before = b.lines("answers ").size();
    b.command("answers");
    if (!b.expect([&](const std::string&) { return b.lines("answers ").size() > before; }, 5000)) return -1;
    return std::stoi(field(b.lines("answers ").back(), "n"));
}

std::function<bool(const std::string&)> eventAbout(const char* kind, const std::string& ip) {
    return [=](const std::string& l) {
        return datagram_net::startsWith(l, "event ") && field(l, "kind") == kind && field(l, "ip") == ip &&
               field(l, "id") == "1";
    };
}

class LivenessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net_.ok()) << net_.error(); }
    TestNetwork net_{2};
};

TEST_F(LivenessTest, AnAnsweringPeerIsProbedAndKeptAFrozenOneIsProbedInVainAndRemoved) {
    Channel a, b;
    const pid_t pa = net_.spawn(0, [&] { return prober(a); });
    ASSERT_TRUE(a.expectPrefix("ready", 15000)) << a.all();
    const pid_t pb = net_.spawn(1, [&] { return answerer(b); });
    ASSERT_TRUE(b.expectPrefix("ready", 15000)) << b.all();
    const std::string ipB = net_.address(1);
    ASSERT_TRUE(a.expect(eventAbout("added", ipB), 15000)) << a.all();

    // B answers: A's probes are confirmed and answered, B stays for longer
    // than the remove limit.
    const Counts start = countsOf(a);
    ASSERT_GE(start.probes, 0) << a.all();
    const int answersAtStart = answersOf(b);
    ASSERT_GE(answersAtStart, 0) << b.all();
    const long long liveSince = nowMs();
    Counts live;
    int answers = answersAtStart;
    const long long liveEnd = liveSince + 60000;
    while (nowMs() < liveEnd) {
        a.collect(500);
        live = countsOf(a);
        answers = answersOf(b);
        if (live.confirmed >= start.confirmed + 3 && answers >= answersAtStart + 3 && nowMs() - liveSince > 10000) break;
    }
    EXPECT_GE(live.confirmed, start.confirmed + 3) << a.all();
    EXPECT_GE(answers, answersAtStart + 3) << b.all();
    EXPECT_EQ(live.removed, 0);
    EXPECT_FALSE(a.expect(eventAbout("removed", ipB), 0)) << a.all();

    // B's server freezes without a byebye: A probes it in vain, then removes
    // it and tells its app.
    ASSERT_EQ(kill(pb, SIGSTOP), 0);
    const Counts frozen = countsOf(a);
    const long long frozenAt = nowMs();
    EXPECT_TRUE(a.expect(eventAbout("removed", ipB), 60000)) << a.all();
    printf("frozen peer removed %lld ms after the freeze\n", nowMs() - frozenAt);
    const Counts after = countsOf(a);
    EXPECT_GT(after.probes - after.confirmed, frozen.probes - frozen.confirmed) << "no probe failed";
    EXPECT_EQ(after.removed, 1);
    // A's own app, registered, is never removed.
    a.collect(500);
    EXPECT_EQ(a.lines("event kind=removed").size(), 1u) << a.all();

    ASSERT_EQ(kill(pb, SIGKILL), 0);
    EXPECT_EQ(net_.wait(pb, 10000), 128 + SIGKILL);
    a.command("quit");
    EXPECT_EQ(net_.wait(pa, 30000), 0);
}

}  // namespace
