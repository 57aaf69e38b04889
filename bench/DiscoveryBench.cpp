// Registration to peer-added between two simulated devices: device 1 keeps
// an app of type 7 registered; device 0 registers an app of the same type
// and times the APP_CHANGE_ADDED event about device 1's app, then
// unregisters it (which empties its peers of that type) and starts over.
// Printed beside the delays of the protocol itself: the update thread polls
// its queue every 50 ms when idle and pauses 100 ms after each join; the
// answering server waits nothing before its accept.
//
// Run: scripts/isolated build/default/bench/DiscoveryBench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchSpread.h"
#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 30;
constexpr int kType = 7;

bool serverUp() {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        VESK::Client::LocalClient probe;
        if (probe.connect("127.0.0.1", 20014, nullptr)) return true;
        usleep(10000);
    }
    return false;
}

bool registerApp(VESK::Client::LocalClient& client, const char* name) {
    if (!client.connect("127.0.0.1", 20014, nullptr)) return false;
    VESK::RegisterReq req;
    req.nInteractionType = kType;
    VESK::copyText(req.szName, name);
    req.fAppChangeCallBack = 1;
    return client.send(req);
}

// Device 1: the app that device 0 finds, until its pipe closes.
int answeringDevice(int quitFd, int readyFd) {
    if (VESK::Server::ServerManager::getInstance()->startVESKServerInThread() != 1 || !serverUp()) return 10;
    VESK::Client::LocalClient client;
    if (!registerApp(client, "answer")) return 11;
    std::vector<uint8_t> body;
    if (client.readFrame(&body, 5000) != 1 || write(readyFd, "r", 1) != 1) return 13;
    char byte;
    (void)!read(quitFd, &byte, 1);
    client.close();
    return VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1 ? 0 : 12;
}

// Device 0: the rounds; one line of milliseconds per round on outFd.
int registeringDevice(int outFd, const std::string& peerIP) {
    if (VESK::Server::ServerManager::getInstance()->startVESKServerInThread() != 1 || !serverUp()) return 20;
    for (int round = 0; round < kRounds; ++round) {
        VESK::Client::LocalClient client;
        const Clock::time_point start = Clock::now();
        if (!registerApp(client, "chat")) return 21;
        double ms = -1;
        const Clock::time_point end = start + std::chrono::seconds(20);
        while (ms < 0 && Clock::now() < end) {
            std::vector<uint8_t> body;
            if (client.readFrame(&body, 100) != 1) continue;
            std::unique_ptr<VESK::ReqResBase> res = VESK::Client::parseResponse(body);
            if (!res || res->nActionID != VESK::ACT_INTER_APP_CHANGE) continue;
            const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
            if (event->nEventType == VESK::APP_CHANGE_ADDED && peerIP == event->interApp.szIP) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
        }
        if (ms < 0) return 22;
        char line[64];
        const int n = snprintf(line, sizeof line, "%.3f\n", ms);
        if (write(outFd, line, static_cast<size_t>(n)) != n) return 23;
        client.send(VESK::UnregisterReq());
        std::vector<uint8_t> body;
        client.readFrame(&body, 5000);
        client.close();
    }
    return VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1 ? 0 : 24;
}

}  // namespace

int main() {
    vesk_test::TestNetwork net(2);
    if (!net.ok()) {
        fprintf(stderr, "cannot make the devices: %s\n", net.error().c_str());
        return 1;
    }
    int quit[2], out[2], ready[2];
    if (pipe(quit) != 0 || pipe(out) != 0 || pipe(ready) != 0) return 1;
    // Each child keeps only its own pipe ends, so that each pipe ends when its writer does.
    const pid_t answer = net.spawn(1, [&] {
        close(quit[1]);
        close(out[0]);
        close(out[1]);
        close(ready[0]);
        return answeringDevice(quit[0], ready[1]);
    });
    const std::string peerIP = net.address(1);
    // Device 1's app is registered before the first round.
    char byte;
    close(ready[1]);
    if (read(ready[0], &byte, 1) != 1) return 1;
    const pid_t registering = net.spawn(0, [&] {
        close(out[0]);
        close(quit[1]);
        close(ready[0]);
        return registeringDevice(out[1], peerIP);
    });
    close(out[1]);
    close(quit[0]);
    std::vector<double> rounds;
    FILE* in = fdopen(out[0], "r");
    double ms;
    while (in != nullptr && fscanf(in, "%lf", &ms) == 1) rounds.push_back(ms);
    const int registeringStatus = net.wait(registering, 120000);
    close(quit[1]);
    const int answerStatus = net.wait(answer, 30000);
    if (in != nullptr) fclose(in);
    if (rounds.empty() || registeringStatus != 0 || answerStatus != 0) {
        fprintf(stderr, "rounds=%zu registering=%d answering=%d\n", rounds.size(), registeringStatus, answerStatus);
        return 1;
    }
    const vesk_bench::Spread s = vesk_bench::summarise(rounds);
    printf("registration to peer added, %zu rounds: median %.2f ms, best %.2f ms, worst %.2f ms\n", rounds.size(),
           s.median, s.low, s.high);
    printf("protocol's own delays: update thread idle poll up to 50 ms, 100 ms after each join\n");
    return 0;
}
