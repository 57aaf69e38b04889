// TCP data messages between simulated devices running the transport: what a
// peer device receives, and two senders bursting into one receiver at once.
// Delivery is at least once (a late confirmation leads to a resend), so the
// checks ask for every message at least once, never exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include "net/TcpNetSupport.h"
#include "support/TestNetwork.h"

using vesk_test::TcpDelivery;
using vesk_test::TcpDevice;
using vesk_test::TestNetwork;
using namespace zU::Common;

namespace {

// Carries the result of the asynchronous send from the callback to the polling loop of the test.
// An event of 0 means that nothing was reported yet; id starts below zero, so the later check for
// a non-negative id fails unless the callback stored one.
struct Outcome {
    std::atomic<uint32_t> event{0};
    std::atomic<long> id{-2};
    static void record(data_transfer_event e, void* self) {
        Outcome* o = static_cast<Outcome*>(self);
        // The id is stored before the event because the test polls event and reads id once event
        // is non-zero. In the opposite order it could still read the initial -2.
        o->id = e.id;
        o->event = e.nEventType;
    }
};

// Payload and kind must match in the same delivery. Further copies from a resend do not change the
// answer.
bool hasPayload(const std::vector<TcpDelivery>& d, const std::string& payload, uint32_t kind) {
    for (const TcpDelivery& one : d) {
        if (one.payload == payload && one.kind == kind) return true;
    }
    return false;
}

}  // namespace

TEST(TcpMessages, SynchronousSearchAndAsynchronousMessagesReachAPeerDevice) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string senderIp = net.address(0);
    const std::string receiverIp = net.address(1);
    pid_t receiver = net.spawn(1, [&] {
        TcpDevice device(true);
        if (!device.listening) return 10;
        // Holds once all four messages have arrived, in whatever order. The search message must
        // also carry its own packet kind, not the unicast one.
        auto all = [](const std::vector<TcpDelivery>& d) {
            return hasPayload(d, "sync", ZU_PACKET_UNICAST) && hasPayload(d, "VESK:join|mac|app", ZU_PACKET_SEARCH_VESK) &&
                   hasPayload(d, "async", ZU_PACKET_UNICAST) && hasPayload(d, "unconfirmed", ZU_PACKET_UNICAST);
        };
        // This limit is shorter than the 40 s the parent waits, so a missing message ends in
        // status 11 and not in the parent's timeout.
        if (!device.waitUntil(all, 30000)) return 11;
        // Every delivery is checked, resent copies included.
        for (const TcpDelivery& d : device.deliveries()) {
            if (vesk_test::addressText(d.from) != "10.231.7.1") return 12;
            if (d.app.localAppID != 1 || d.app.remoteAppID != 2 || d.app.interactionType != vesk_test::kTcpType) {
                return 13;
            }
        }
        return 0;
    });
    ASSERT_GT(receiver, 0);
    int rc = net.runOn(
        0,
        [&] {
            TcpDevice device(false);
            Outcome outcome;
            // Registered before the first send, so that no result can come before there is a place
            // for it.
            device.sender.addDataTransferCallback(vesk_test::kTcpType, {&Outcome::record, &outcome});
            if (!vesk_test::waitForTcpListener(receiverIp)) return 20;
            if (device.send(receiverIp, "sync", true) != 1) return 21;
            if (device.send(receiverIp, "VESK:join|mac|app", true, -1, ZU_SEARCH_VESK_DATA) != 1) return 22;
            if (device.send(receiverIp, "unconfirmed", false) != 1) return 23;
            if (device.send(receiverIp, "async", true, 1) != 1) return 24;
            // Polls for about 10 s at most (1000 times 10 ms). The loop also ends without a
            // result, so the checks after it decide.
            for (int i = 0; i < 1000 && outcome.event.load() == 0; ++i) usleep(10 * 1000);
            if (outcome.event.load() != ZU_DATATRANSFER_SUCCESS) return 25;
            if (outcome.id.load() < 0) return 26;
            // One connection served every message to that peer app.
            return device.table.size() == 1 ? 0 : 27;
        },
        40000);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, net.wait(receiver, 40000));
    (void)senderIp;
}

namespace {

constexpr int kBurst = 200;

// Sender and receiver each build the same bytes from this formula. As 7 and 251 share no factor,
// the pattern repeats only every 251 bytes (index 35 gives 245, index 36 gives 1), so a shift by a
// few bytes changes the content.
std::string bigPayload() {
    std::string big(65535, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
    return big;
}

// Both counters belong to the process in which the deliveries run, so checkBurst has to read them
// in the receiver itself.
std::atomic<int> g_inDelivery{0};
std::atomic<int> g_overlaps{0};

// Widens the window in which two deliveries could overlap.
void slowDelivery(TcpDevice*, const TcpDelivery&) {
    // fetch_add returns the value before the addition: a delivery alone sees 0, while one that
    // enters during another sees 1 or more and counts as an overlap.
    if (g_inDelivery.fetch_add(1) != 0) ++g_overlaps;
    usleep(200);
    g_inDelivery.fetch_sub(1);
}

// Exit status of the receiver: 0 when every burst message arrived (at least
// once), each connection kept its order, no deliveries overlapped, and the
// large message arrived whole before the small one after it.
int checkBurst(const std::vector<TcpDelivery>& got, const std::vector<std::string>& senders) {
    std::map<std::string, std::set<int>> seen;       // sender ip -> sequence numbers
    std::map<std::string, int> lastOnConnection;     // ip:port -> last sequence number
    int bigAt = -1, tailAt = -1;
    const std::string big = bigPayload();
    for (size_t i = 0; i < got.size(); ++i) {
        const TcpDelivery& d = got[i];
        const std::string ip = vesk_test::addressText(d.from);
        if (d.payload == big) {
            // Only the first arrival counts for the order check; a resent copy must not move the
            // position.
            if (bigAt < 0) bigAt = static_cast<int>(i);
            continue;
        }
        if (d.payload == "tail") {
            if (tailAt < 0) tailAt = static_cast<int>(i);
            continue;
        }
        int who = -1, seq = -1;
        if (sscanf(d.payload.c_str(), "S%d:%d", &who, &seq) != 2) {
            fprintf(stderr, "unexpected payload of %zu bytes\n", d.payload.size());
            return 30;
        }
        // A payload "S1:7" gives who 1 and seq 7, and must have come from the second address in
        // senders.
        if (ip != senders[static_cast<size_t>(who)]) return 31;
        seen[ip].insert(seq);
        const std::string connection = ip + ":" + std::to_string(ntohs(d.from.sin_port));
        auto last = lastOnConnection.find(connection);
        // Numbers must rise strictly within one connection, though gaps are allowed: 4, 5, 7
        // passes, 4, 5, 5 does not. A repeat is therefore accepted only on another connection,
        // which has its own entry.
        if (last != lastOnConnection.end() && seq <= last->second) {
            fprintf(stderr, "%s delivered %d after %d\n", connection.c_str(), seq, last->second);
            return 32;
        }
        lastOnConnection[connection] = seq;
    }
    for (const std::string& ip : senders) {
        // The set ignores repeats, and a sender that was never heard gets an empty set here, so it
        // fails with 0 of 200.
        if (seen[ip].size() != static_cast<size_t>(kBurst)) {
            fprintf(stderr, "%s: %zu of %d messages\n", ip.c_str(), seen[ip].size(), kBurst);
            return 33;
        }
    }
    if (bigAt < 0 || tailAt < 0) return 34;
    if (tailAt < bigAt) return 35;
    if (g_overlaps.load() != 0) return 36;
    return 0;
}

}  // namespace

TEST(TcpMessages, TwoSendersBurstIntoOneReceiverWithoutLossOverlapOrReordering) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string receiverIp = net.address(2);
    const std::vector<std::string> senders = {net.address(0), net.address(1)};
    pid_t receiver = net.spawn(2, [&] {
        TcpDevice device(true);
        device.onDelivery = &slowDelivery;
        if (!device.listening) return 10;
        const std::string big = bigPayload();
        auto complete = [&](const std::vector<TcpDelivery>& d) {
            std::set<std::string> distinct;
            for (const TcpDelivery& one : d) distinct.insert(one.payload);
            // Two bursts of 200 plus the large message and the tail make 402 different payloads.
            // Counting distinct ones keeps resent copies from completing the burst early.
            return distinct.size() == 2 * kBurst + 2 && distinct.count("tail") == 1 && distinct.count(big) == 1;
        };
        if (!device.waitUntil(complete, 60000)) {
            fprintf(stderr, "receiver: %zu deliveries\n", device.deliveries().size());
            return 11;
        }
        return checkBurst(device.deliveries(), senders);
    });
    ASSERT_GT(receiver, 0);
    std::vector<pid_t> children;
    // Both senders are started before either is waited for, so that their bursts can run at the
    // same time.
    for (int who = 0; who < 2; ++who) {
        children.push_back(net.spawn(who, [&, who] {
            TcpDevice device(false, 0);
            if (!vesk_test::waitForTcpListener(receiverIp)) return 20;
            for (int seq = 0; seq < kBurst; ++seq) {
                const std::string payload = "S" + std::to_string(who) + ":" + std::to_string(seq);
                if (device.send(receiverIp, payload, true) != 1) return 21;
            }
            // Only the first sender adds these two. The tail goes out after the send of the large
            // message has returned 1, which is the order checkBurst expects.
            if (who == 0) {
                if (device.send(receiverIp, bigPayload(), true) != 1) return 22;
                if (device.send(receiverIp, "tail", true) != 1) return 23;
            }
            return 0;
        }));
        ASSERT_GT(children.back(), 0);
    }
    for (pid_t child : children) EXPECT_EQ(0, net.wait(child, 90000));
    EXPECT_EQ(0, net.wait(receiver, 90000));
}
