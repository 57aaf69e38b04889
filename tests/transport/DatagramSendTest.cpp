// The datagram engine's send side on loopback: acknowledged datagrams and
// their outcomes, the acknowledgements that count and those that do not,
// large datagrams and their task, refused sends, stopping; and the receive
// directories and the shared random generator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "common/CapturedLog.h"
#include "transport/FakeDatagramPeer.h"
#include "transport/base/SharedRandom.h"
#include "transport/datagram/NetworkBroadcast.h"

using namespace datagram_test;
using namespace zU::Common;

namespace {

// The service under test listens here; its datagrams go to port 20012,
// where the fake peer sits.
constexpr int kServicePort = 20098;

struct Target {
    explicit Target(const char* ip = "127.0.0.1", uint8_t version = 3) : info("default", ip, nullptr) {
        info.broadcastAddr = ip;
        info.appInfo->localAppID = 2;
        info.appInfo->remoteAppID = 5;
        info.appInfo->version = version;
        info.appInfo->interactionType = 7;
    }
    NetworkInfo info;
};

// Acknowledges every datagram of the engine at once, as a receiver does.
void acknowledgeAll(FakePeer& peer, const FakePeer::Got& got, int) {
    if (got.bytes.compare(0, 5, "zUHpt") == 0) {
        uint32_t req = 0;
        int32_t order = 0;
        memcpy(&req, got.bytes.data() + 11, 4);
        memcpy(&order, got.bytes.data() + 15, 4);
        peer.reply(hugeAck(req, order), got.from);
    } else {
        peer.reply(echoAck(int32_t(readBe32(got.bytes, 11))), got.from);
    }
}

int32_t orderOf(const FakePeer::Got& got) { return int32_t(readBe32(got.bytes, 11)); }

class DatagramSend : public ::testing::Test {
protected:
    void SetUp() override { seedSharedRandom(1); }
    void start() { ASSERT_EQ(1, service.Start(kServicePort)); }
    int sendAcknowledged(const std::string& data, Target& target, Outcomes::Label* label) {
        return service.unicastUDP(const_cast<char*>(data.data()), static_cast<int>(data.size()), &target.info, 7,
                                  label != nullptr ? &Outcomes::onOutcome : nullptr, label);
    }
    int sendHuge(uint32_t requestID, int32_t order, const std::string& data, Target& target) {
        std::string bytes = le32(requestID) + le32(uint32_t(order)) + data;
        return service.unicastHugeUDP(&bytes[0], static_cast<int>(bytes.size()), &target.info, 7);
    }
    Outcomes outcomes;  // outlives the service, whose send threads report to it
    NetworkBroadcast service;
};

}  // namespace

TEST_F(DatagramSend, AcknowledgedDatagramsReportSuccessToTheirOwnCallback) {
    FakePeer peer("127.0.0.1", acknowledgeAll);
    ASSERT_TRUE(peer.bound());
    start();
    Target target;
    Outcomes::Label labels[3] = {{&outcomes, 10}, {&outcomes, 11}, {&outcomes, 12}};
    ASSERT_EQ(1, sendAcknowledged("first", target, &labels[0]));
    // A large datagram to the same address with the same order 0 must not
    // take the outcome of the acknowledged one.
    ASSERT_EQ(1, sendHuge(5, 0, "huge", target));
    ASSERT_EQ(1, sendAcknowledged("second", target, &labels[1]));
    ASSERT_EQ(1, sendAcknowledged("third", target, &labels[2]));
    ASSERT_TRUE(outcomes.waitFor(3, 5000));
    ASSERT_TRUE(peer.waitFor(4, 5000));

    std::vector<std::string> data;
    for (const auto& got : peer.received()) {
        if (got.bytes.compare(0, 5, "zUBrd") != 0) continue;
        EXPECT_EQ(header("zUBrd", uint16_t(got.bytes.size() - 11), 0x52, 3, 7), got.bytes.substr(0, 11));
        EXPECT_EQ(int32_t(data.size()), orderOf(got)) << "orders count 0, 1, 2 per destination";
        data.push_back(got.bytes.substr(15));
    }
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), data);

    const auto seen = outcomes.seen();
    ASSERT_EQ(3u, seen.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(10 + i, seen[i].label);
        EXPECT_EQ(i, seen[i].id);
        EXPECT_EQ("127.0.0.1", seen[i].ip);
        EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, seen[i].code);
        EXPECT_EQ(2, seen[i].app.localAppID);
        EXPECT_EQ(5, seen[i].app.remoteAppID);
        EXPECT_EQ(7, seen[i].app.interactionType);
    }
    service.Stop();
    EXPECT_EQ(3u, outcomes.count());
}

TEST_F(DatagramSend, OnlyAcknowledgementsFromTheDestinationThatHoldTheirFieldsCount) {
    struct Case {
        const char* name;
        bool huge;
        FakePeer::Policy first;  // how the peer answers the first copy
        size_t copies;           // copies the peer receives in all
    };
    const Case cases[] = {
        {"a late acknowledgement of an earlier order, then the right one", false,
         [](FakePeer& p, const FakePeer::Got& g, int) {
             p.reply(echoAck(orderOf(g) + 40), g.from);
             p.reply(echoAck(orderOf(g)), g.from);
         },
         1},
        {"the peer's cancel order", false,
         [](FakePeer& p, const FakePeer::Got& g, int) { p.reply(echoAck(ZU_CANCELPACKET), g.from); }, 1},
        {"forged from another address or port and short from the peer, then the right one", false,
         [](FakePeer& p, const FakePeer::Got& g, int) {
             sendFromAddress("127.0.0.2", 20012, echoAck(orderOf(g)), g.from);
             sendFromAddress("127.0.0.1", 20013, echoAck(orderOf(g)), g.from);
             p.reply(echoAck(orderOf(g)).substr(0, 14), g.from);
             usleep(100000);
             p.reply(echoAck(orderOf(g)), g.from);
         },
         1},
        {"another tag fails the attempt", false,
         [](FakePeer& p, const FakePeer::Got& g, int) { p.reply(hugeAck(0, orderOf(g)), g.from); }, 2},
        {"only forged acknowledgements: the attempt runs out", false,
         [](FakePeer&, const FakePeer::Got& g, int) {
             sendFromAddress("127.0.0.2", 20012, echoAck(orderOf(g)), g.from);
         },
         2},
        {"a large datagram answered for another request id", true,
         [](FakePeer& p, const FakePeer::Got& g, int) { p.reply(hugeAck(8, ZU_FINALPACKET), g.from); },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcomes seen;
        NetworkBroadcast engine;
        FakePeer peer("127.0.0.1", [&c](FakePeer& p, const FakePeer::Got& g, int copy) {
            if (copy == 0) {
                c.first(p, g, copy);
            } else {
                acknowledgeAll(p, g, copy);
            }
        });
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(1, engine.Start(kServicePort));
        Target target;
        Outcomes::Label label{&seen, 1};
        if (c.huge) {
            std::string bytes = le32(7) + le32(uint32_t(ZU_FINALPACKET)) + "h";
            ASSERT_EQ(1, engine.unicastHugeUDP(&bytes[0], static_cast<int>(bytes.size()), &target.info, 7));
            const unsigned long long key = NetworkBroadcast::createMapKey(htonl(0x7F000001), 7);
            ASSERT_TRUE(waitUntil([&] { return !engine.hasUDPTask(key); }, 8000)) << "the final datagram ends its task";
        } else {
            std::string data = "payload";
            ASSERT_EQ(1, engine.unicastUDP(&data[0], static_cast<int>(data.size()), &target.info, 7,
                                           &Outcomes::onOutcome, &label));
            ASSERT_TRUE(seen.waitFor(1, 8000));
            EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, seen.seen()[0].code);
        }
        EXPECT_EQ(c.copies, peer.count());
        engine.Stop();
    }
}

TEST_F(DatagramSend, RefusedSendsReturnZeroAndLeaveNothingBehind) {
    FakePeer peer("127.0.0.1", acknowledgeAll);
    struct Case {
        const char* name;
        const char* address;
        int networkType;
        int dataLen;
        bool huge;
    };
    const Case cases[] = {
        {"address text that is not IPv4", "host.local", 1, 10, false},
        {"address with a part out of range", "10.231.7.300", 1, 10, false},
        {"address with three parts", "10.231.7", 1, 10, false},
        {"large datagram to a bad address", "10.1.2.3.4", 1, 10, true},
        {"target that is not IPv4", "127.0.0.1", 0, 10, false},
        {"datagram over 8192 bytes", "127.0.0.1", 1, 8192 - 15 + 1, false},
        {"large datagram over 8192 bytes", "127.0.0.1", 1, 8192 - 11 + 1, true},
        {"large datagram without request id and order", "127.0.0.1", 1, 7, true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target target(c.address);
        target.info.networkType = c.networkType;
        std::string data(static_cast<size_t>(c.dataLen), 'q');
        Outcomes::Label label{&outcomes, 0};
        const int rc = c.huge ? service.unicastHugeUDP(&data[0], c.dataLen, &target.info, 7)
                              : service.unicastUDP(&data[0], c.dataLen, &target.info, 7, &Outcomes::onOutcome, &label);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, service.getUDPTaskCount());
    }
    // At the limit the datagram goes.
    Target target;
    Outcomes::Label label{&outcomes, 1};
    std::string largest(8192 - 15, 'L');
    ASSERT_EQ(1, sendAcknowledged(largest, target, &label));
    ASSERT_TRUE(outcomes.waitFor(1, 5000));
    EXPECT_EQ(1, outcomes.seen()[0].label);
    EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, outcomes.seen()[0].code);
    ASSERT_EQ(1u, peer.count());
    EXPECT_EQ(8192u, peer.received()[0].bytes.size());
    // And nothing is sent by a service that is not running.
    service.Stop();
    EXPECT_EQ(0, sendAcknowledged("late", target, &label));
    EXPECT_EQ(0, service.broadcast(&largest[0], 4, &target.info, 7));
}

TEST_F(DatagramSend, OldPeerGetsOneDatagramWithoutOrderAndNoOutcome) {
    FakePeer peer("127.0.0.1", nullptr);
    start();
    Target target("127.0.0.1", 2);
    Outcomes::Label label{&outcomes, 1};
    ASSERT_EQ(1, sendAcknowledged("old", target, &label));
    ASSERT_TRUE(peer.waitFor(1, 3000));
    const std::string bytes = peer.received()[0].bytes;
    EXPECT_EQ(header("zUBrd", 3, 0x52, 2, 7) + "old", bytes);
    EXPECT_EQ(0, service.getUDPTaskCount());
    service.Stop();
    EXPECT_EQ(0u, outcomes.count());
    EXPECT_EQ(1u, peer.count());
}

TEST_F(DatagramSend, LargeRequestRunsOnItsOwnTaskUntilItsFinalDatagram) {
    FakePeer peer("127.0.0.1", acknowledgeAll);
    start();
    Target target;
    const unsigned long long key = NetworkBroadcast::createMapKey(htonl(0x7F000001), 77);
    ASSERT_EQ(1, sendHuge(77, 0, "a", target));
    ASSERT_EQ(1, sendHuge(77, 1, "b", target));
    EXPECT_TRUE(service.hasUDPTask(key));
    ASSERT_EQ(1, sendHuge(77, ZU_FINALPACKET, "c", target));
    ASSERT_TRUE(waitUntil([&] { return !service.hasUDPTask(key); }, 5000));
    ASSERT_EQ(3u, peer.count());
    const auto got = peer.received();
    EXPECT_EQ(header("zUHpt", 9, 0x52, 3, 7) + le32(77) + le32(0) + "a", got[0].bytes);
    EXPECT_EQ(le32(77) + le32(1) + "b", got[1].bytes.substr(11));
    EXPECT_EQ(le32(77) + le32(uint32_t(ZU_FINALPACKET)) + "c", got[2].bytes.substr(11));
    // The same request id later makes a new task.
    ASSERT_EQ(1, sendHuge(77, 0, "again", target));
    ASSERT_TRUE(peer.waitFor(4, 5000));
    EXPECT_TRUE(service.hasUDPTask(key));
}

TEST_F(DatagramSend, LargeRequestIdsOfTwoToTheThirtyFirstAndAboveAreAcknowledged) {
    FakePeer peer("127.0.0.1", acknowledgeAll);
    start();
    Target target;
    for (uint32_t requestID : {0x80000000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(requestID);
        const size_t before = peer.count();
        const unsigned long long key = NetworkBroadcast::createMapKey(htonl(0x7F000001), requestID);
        ASSERT_EQ(1, sendHuge(requestID, ZU_FINALPACKET, "big id", target));
        EXPECT_TRUE(service.hasUDPTask(key) || peer.count() > before);
        // Acknowledged at the first attempt, so the request ends at once.
        ASSERT_TRUE(waitUntil([&] { return !service.hasUDPTask(key); }, 3000));
        EXPECT_EQ(before + 1, peer.count());
        EXPECT_EQ(le32(requestID), peer.received().back().bytes.substr(11, 4));
    }
}

TEST(UDPTaskOrders, OrderCounterWrapsToZeroAfterTheLargestOrder) {
    UDPTask task;
    task.nextPacketOrder = INT32_MAX - 1;
    EXPECT_EQ(INT32_MAX - 1, task.takePacketOrder());
    EXPECT_EQ(INT32_MAX, task.takePacketOrder());
    EXPECT_EQ(0, task.takePacketOrder()) << "never a negative, special order";
    EXPECT_EQ(1, task.takePacketOrder());
}

TEST_F(DatagramSend, StopReportsTheDatagramInFlightAndEveryQueuedOneOnce) {
    FakePeer peer("127.0.0.1", nullptr);  // never acknowledges
    const int threadsBefore = threadCount();
    start();
    Target target;
    Outcomes::Label labels[5];
    for (int i = 0; i < 5; ++i) {
        labels[i] = Outcomes::Label{&outcomes, i};
        ASSERT_EQ(1, sendAcknowledged("queued " + std::to_string(i), target, &labels[i]));
    }
    ASSERT_EQ(1, service.getUDPTaskCount());
    ASSERT_TRUE(peer.waitFor(1, 3000));
    service.Stop();
    // The one being sent is abandoned; the four behind it were never sent.
    const auto seen = outcomes.seen();
    ASSERT_EQ(5u, seen.size());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(i, seen[i].label);
        EXPECT_EQ(i, seen[i].id);
        EXPECT_EQ(i == 0 ? ZU_DATATRANSFER_TIMEOUT : ZU_DATATRANSFER_ERROR, seen[i].code);
    }
    EXPECT_EQ(0, service.getUDPTaskCount());
    EXPECT_EQ(0, service.getSendThreadCount());
    // Send threads are detached: the last one may still be returning.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 2000)) << threadCount();
}

TEST_F(DatagramSend, StoppedTaskEndsItsQueuedDatagramsAndANewTaskReportsItsOwn) {
    // Only the new task's datagrams are answered: a copy of an old one that
    // left just before the stop may still reach the peer afterwards, and an
    // answer to it would be a true success.
    std::atomic<int> oldCopies{0};
    FakePeer peer("127.0.0.1", [&oldCopies](FakePeer& p, const FakePeer::Got& g, int copy) {
        if (g.bytes.find("new ") != std::string::npos) {
            acknowledgeAll(p, g, copy);
        } else {
            ++oldCopies;
        }
    });
    start();
    Target target;
    Outcomes::Label labels[6];
    for (int i = 0; i < 3; ++i) {
        labels[i] = Outcomes::Label{&outcomes, i};
        ASSERT_EQ(1, sendAcknowledged("old " + std::to_string(i), target, &labels[i]));
    }
    ASSERT_TRUE(peer.waitFor(1, 3000));
    service.stopUDPTask("127.0.0.1");
    const int oldCopiesAtStop = oldCopies.load();
    for (int i = 3; i < 6; ++i) {
        labels[i] = Outcomes::Label{&outcomes, i};
        ASSERT_EQ(1, sendAcknowledged("new " + std::to_string(i), target, &labels[i]));
    }
    ASSERT_TRUE(outcomes.waitFor(6, 8000)) << outcomes.count();
    usleep(100000);  // a second outcome of any label would show here
    service.Stop();
    const auto seen = outcomes.seen();
    ASSERT_EQ(6u, seen.size());
    int perLabel[6] = {0};
    for (const auto& s : seen) {
        ++perLabel[s.label];
        if (s.label >= 3) {
            EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, s.code) << s.label;
            EXPECT_EQ(s.label - 3, s.id) << "the new task counts from 0";
        } else {
            EXPECT_NE(ZU_DATATRANSFER_SUCCESS, s.code) << s.label;
        }
    }
    for (int n : perLabel) EXPECT_EQ(1, n);
    // The stopped task sends no more retries: at most the one already leaving.
    EXPECT_LE(oldCopies.load(), oldCopiesAtStop + 1);
}

TEST_F(DatagramSend, StopWhileCallersSendGivesEveryAcceptedDatagramOneOutcome) {
    // Callers make the first attempt of a datagram on their own thread when
    // its task is idle; a Stop meanwhile must neither close the socket under
    // that send nor lose or repeat an outcome.
    FakePeer peer("127.0.0.1", acknowledgeAll);
    start();
    std::atomic<int> accepted{0};
    std::atomic<bool> go{true};
    Outcomes::Label label{&outcomes, 0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            Target target;
            while (go) {
                if (sendAcknowledged("c" + std::to_string(t), target, &label) == 1) ++accepted;
                if (!service.isRunning()) break;
            }
        });
    }
    ASSERT_TRUE(outcomes.waitFor(50, 5000));
    service.Stop();
    go = false;
    for (std::thread& c : callers) c.join();
    EXPECT_GT(accepted.load(), 50);
    EXPECT_EQ(size_t(accepted.load()), outcomes.count());
}

TEST_F(DatagramSend, FullSendQueueRefusesAtOnce) {
    FakePeer peer("127.0.0.1", nullptr);  // never acknowledges
    start();
    Target target;
    Outcomes::Label label{&outcomes, 0};
    int accepted = 0;
    for (int i = 0; i < ZU_UDP_TASK_MAX_QUEUED + 20; ++i) {
        if (sendAcknowledged("x", target, &label) == 1) ++accepted;
    }
    // The one in flight (once taken) and a full queue.
    EXPECT_GE(accepted, ZU_UDP_TASK_MAX_QUEUED);
    EXPECT_LE(accepted, ZU_UDP_TASK_MAX_QUEUED + 1);
    // The byte bound holds for large datagrams, whatever their count.
    const std::string big(8000, 'b');
    int bigAccepted = 0;
    for (int i = 0; i < 400; ++i) {
        if (sendHuge(9, i, big, target) == 1) ++bigAccepted;
    }
    EXPECT_LE(bigAccepted, int(ZU_UDP_TASK_MAX_QUEUED_BYTES / 8000) + 1);
    EXPECT_GE(bigAccepted, int(ZU_UDP_TASK_MAX_QUEUED_BYTES / 8019));
    service.Stop();
    EXPECT_EQ(size_t(accepted), outcomes.count()) << "refused sends get no outcome; accepted ones one each";
}

TEST_F(DatagramSend, LargeRequestEndsAfterTheLastAttemptOfItsFinalDatagram) {
    start();
    // No route leaves this namespace for that address: the send fails at once.
    Target target("10.231.7.99");
    const unsigned long long key = NetworkBroadcast::createMapKey(htonl(0x0AE70763), 12);
    ASSERT_EQ(1, sendHuge(12, ZU_FINALPACKET, "end", target));
    EXPECT_TRUE(waitUntil([&] { return !service.hasUDPTask(key) && service.getSendThreadCount() == 0; }, 5000));
}

TEST_F(DatagramSend, StoppedPeerTasksEndAndTheNextDatagramStartsANewTask) {
    std::atomic<bool> answer{false};
    FakePeer peer("127.0.0.1", [&answer](FakePeer& p, const FakePeer::Got& g, int copy) {
        if (answer) acknowledgeAll(p, g, copy);
    });
    start();
    Target target;
    Outcomes::Label first{&outcomes, 1};
    Outcomes::Label second{&outcomes, 2};
    ASSERT_EQ(1, sendAcknowledged("lost", target, &first));
    ASSERT_TRUE(peer.waitFor(1, 3000));
    service.stopUDPTask("127.0.0.1");
    ASSERT_TRUE(outcomes.waitFor(1, 5000));
    EXPECT_EQ(ZU_DATATRANSFER_TIMEOUT, outcomes.seen()[0].code);
    answer = true;
    const size_t before = peer.count();
    ASSERT_EQ(1, sendAcknowledged("next", target, &second));
    ASSERT_TRUE(outcomes.waitFor(2, 5000));
    EXPECT_EQ(2, outcomes.seen()[1].label);
    EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, outcomes.seen()[1].code);
    const auto got = peer.received();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(0, orderOf(got.back())) << "a new task counts from 0 again";
    EXPECT_EQ("next", got.back().bytes.substr(15));
}

TEST_F(DatagramSend, AcknowledgementWithAnotherTagLongerThanTheBufferIsLoggedWithinIt) {
    // The log line shows the received bytes; a reply of more bytes than the
    // receive buffer holds must not make it read past the buffer (seen by
    // the sanitizer build).
    vesk_test::CapturedLog log;
    FakePeer peer("127.0.0.1", [](FakePeer& p, const FakePeer::Got& g, int copy) {
        if (copy == 0) {
            p.reply("zUXxx" + std::string(9000 - 5, 'w'), g.from);
        } else {
            acknowledgeAll(p, g, copy);
        }
    });
    start();
    Target target;
    Outcomes::Label label{&outcomes, 1};
    ASSERT_EQ(1, sendAcknowledged("tagged", target, &label));
    ASSERT_TRUE(outcomes.waitFor(1, 8000));
    EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, outcomes.seen()[0].code);
    EXPECT_TRUE(log.contains("Network error while receving response for recvBuf=zUXxx"));
    service.Stop();
    // The line shows no more than the buffer holds (the logger cuts long
    // lines, so the bound itself is checked).
    EXPECT_EQ(ZU_BCAST_MAX_SOCKET_BUFFER_SIZE, loggableLength(9000, ZU_BCAST_MAX_SOCKET_BUFFER_SIZE));
    EXPECT_EQ(ZU_BCAST_MAX_SOCKET_BUFFER_SIZE,
              loggableLength(ZU_BCAST_MAX_SOCKET_BUFFER_SIZE, ZU_BCAST_MAX_SOCKET_BUFFER_SIZE));
    EXPECT_EQ(20, loggableLength(20, ZU_BCAST_MAX_SOCKET_BUFFER_SIZE));
    EXPECT_EQ(0, loggableLength(-1, ZU_BCAST_MAX_SOCKET_BUFFER_SIZE));
}

namespace {

// A service whose multicast sends can be held inside the send and whose
// receive can be made to fail.
class HeldBroadcast : public NetworkBroadcast {
public:
    std::atomic<bool> holdMulticast{false};
    std::atomic<bool> inMulticast{false};
    std::atomic<bool> release{false};
    std::atomic<bool> failReceive{false};
    int receiveSocket() const { return m_nSocket; }

protected:
    long sendDatagram(long sock, const char* buf, int len, const sockaddr_in& to, in_addr source) override {
        if (holdMulticast && to.sin_addr.s_addr == inet_addr(ZU_MULTICAST_GROUP)) {
            inMulticast = true;
            while (!release) usleep(1000);
        }
        return NetworkBroadcast::sendDatagram(sock, buf, len, to, source);
    }
    long receiveDatagram(int sock, char* buf, int size, sockaddr_in* from, in_addr* local) override {
        const long n = NetworkBroadcast::receiveDatagram(sock, buf, size, from, local);
        if (failReceive) {
            errno = EIO;
            return -1;
        }
        return n;
    }
};

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST_F(DatagramSend, ReceiveErrorClosesTheSocketOnlyAfterAMulticastSendIsDoneWithIt) {
    HeldBroadcast held;
    ASSERT_EQ(1, held.Start(kServicePort));
    const int fd = held.receiveSocket();
    ASSERT_GE(fd, 0);
    held.holdMulticast = true;
    Target target;
    std::thread sender([&] {
        std::string data = "group";
        held.multicast(&data[0], static_cast<int>(data.size()), &target.info, 7);
    });
    ASSERT_TRUE(waitUntil([&] { return held.inMulticast.load(); }, 3000));
    held.failReceive = true;
    ASSERT_TRUE(sendFromAddress("127.0.0.1", 0, dataDatagram(-1, "wake"), address("127.0.0.1", kServicePort)));
    // The receive thread has left its loop ...
    ASSERT_TRUE(waitUntil([&] { return held.receiveSocket() == -1; }, 3000));
    usleep(50000);
    // ... but the socket stays open while the multicast send holds it.
    EXPECT_TRUE(descriptorOpen(fd));
    held.release = true;
    sender.join();
    EXPECT_TRUE(waitUntil([&] { return !descriptorOpen(fd); }, 3000));
    held.Stop();
}

namespace {

std::vector<std::string> threadIds() {
    std::vector<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ids.push_back(e->d_name);
    }
    closedir(dir);
    return ids;
}

// Context switches of one thread of this process; -1 when it is gone.
long threadSwitches(const std::string& tid) {
    FILE* f = fopen(("/proc/self/task/" + tid + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long total = 0;
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        long n = 0;
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
            sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
            total += n;
            found = true;
        }
    }
    fclose(f);
    return found ? total : -1;
}

}  // namespace

TEST_F(DatagramSend, IdleSendTaskSleepsUntilStopWakesIt) {
    FakePeer peer("127.0.0.1", acknowledgeAll);
    start();
    const std::vector<std::string> before = threadIds();
    Target target;
    Outcomes::Label label{&outcomes, 1};
    ASSERT_EQ(1, sendAcknowledged("one", target, &label));
    ASSERT_TRUE(outcomes.waitFor(1, 5000));
    std::vector<std::string> added;
    for (const std::string& id : threadIds()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) added.push_back(id);
    }
    ASSERT_EQ(1u, added.size()) << "one send thread";
    const std::string sendThread = added[0];
    usleep(100000);  // the thread settles into its wait
    const long idleFrom = threadSwitches(sendThread);
    usleep(500000);
    EXPECT_LE(threadSwitches(sendThread) - idleFrom, 1) << "an idle task does not wake by itself";
    const long long stopAt = nowMs();
    service.Stop();
    EXPECT_LT(nowMs() - stopAt, 1500) << "Stop wakes the idle task at once";
    EXPECT_TRUE(waitUntil([&] { return threadSwitches(sendThread) < 0; }, 2000));
}

TEST_F(DatagramSend, UnansweredFirstAttemptOfTheCallerWhileTheTaskLingersIsRetried) {
    // Right after an outcome the send thread watches its socket without a
    // wake-up from the caller, whose thread makes the next first attempt. A
    // first attempt that gets no answer must still time out after its
    // second and be retried, whether the linger was still on or had ended.
    FakePeer peer("127.0.0.1", [](FakePeer& p, const FakePeer::Got& g, int copy) {
        if (orderOf(g) == 0 || copy > 0) acknowledgeAll(p, g, copy);
    });
    start();
    Target target;
    Outcomes::Label label{&outcomes, 3};
    ASSERT_EQ(1, sendAcknowledged("answered", target, &label));
    ASSERT_TRUE(outcomes.waitFor(1, 5000));
    ASSERT_EQ(1, sendAcknowledged("first copy unanswered", target, &label));
    ASSERT_TRUE(outcomes.waitFor(2, 8000));
    const auto seen = outcomes.seen();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, seen[1].code);
    EXPECT_EQ(1, seen[1].id);
    std::vector<long long> copies;
    for (const auto& got : peer.received()) {
        if (orderOf(got) == 1) copies.push_back(got.atMs);
    }
    ASSERT_EQ(2u, copies.size()) << "one retry";
    // One second of waiting for the acknowledgement, then one back-off step.
    EXPECT_GE(copies[1] - copies[0], 1000);
    service.Stop();
    EXPECT_EQ(2u, outcomes.count());
}

TEST_F(DatagramSend, SlowAcknowledgementHoldsBackTheNextDatagram) {
    std::atomic<long long> ackedAt{0};
    // A late acknowledgement of an older order first widens the wait, so
    // the right one, 1.5 s later, still counts for this attempt.
    FakePeer peer("127.0.0.1", [&ackedAt](FakePeer& p, const FakePeer::Got& g, int copy) {
        if (orderOf(g) == 0 && copy == 0) {
            p.reply(echoAck(40), g.from);
            usleep(1500 * 1000);  // 1536 ticks
            ackedAt = nowMs();
        }
        acknowledgeAll(p, g, copy);
    });
    start();
    Target target;
    Outcomes::Label label{&outcomes, 0};
    ASSERT_EQ(1, sendAcknowledged("slow", target, &label));
    ASSERT_EQ(1, sendAcknowledged("held", target, &label));
    ASSERT_EQ(1, sendAcknowledged("quick", target, &label));
    ASSERT_TRUE(peer.waitFor(3, 10000));
    const auto got = peer.received();
    // A further 1.125 x the acknowledgement time (about 1.7 s) before the next.
    EXPECT_GE(got[1].atMs - ackedAt, 1500);
    EXPECT_LT(got[2].atMs - got[1].atMs, 500) << "a prompt acknowledgement adds no pause";
}

TEST_F(DatagramSend, ReceiveDirectoriesAreKeptPerTypeAndLocalApp) {
    APPInfo app;
    app.localAppID = 3;
    APPInfo other;
    other.localAppID = 4;
    std::string out;
    EXPECT_EQ(1, service.setContentDirectory("/sdcard/udp/a", 9, &app));
    EXPECT_EQ(1, service.getContentDirectory(9, &app, out));
    EXPECT_EQ("/sdcard/udp/a/", out);
    struct stat st;
    EXPECT_EQ(0, stat("/sdcard/udp/a", &st));
    EXPECT_EQ(1, service.setContentDirectory("/sdcard/udp/b\\", 9, &other));
    EXPECT_EQ(1, service.getContentDirectory(9, &other, out));
    EXPECT_EQ("/sdcard/udp/b\\", out);
    EXPECT_EQ(0, service.getContentDirectory(10, &app, out));
    EXPECT_EQ(0, service.getContentDirectory(9, nullptr, out));
    EXPECT_EQ(0, service.setContentDirectory("/sdcard/udp/c", 9, nullptr));
    EXPECT_EQ(1, service.setContentDirectory("/sdcard/udp/d/", 9, &app));
    EXPECT_EQ(1, service.getContentDirectory(9, &app, out));
    EXPECT_EQ("/sdcard/udp/d/", out);
}

TEST_F(DatagramSend, RestartedServiceSendsAndReceivesAgain) {
    FakePeer peer("127.0.0.1", acknowledgeAll);
    Sink sink;
    sink.installOn(service, 7);
    Target target;
    Outcomes::Label label{&outcomes, 0};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        start();
        ASSERT_EQ(1, sendAcknowledged("run", target, &label));
        ASSERT_TRUE(outcomes.waitFor(static_cast<size_t>(run + 1), 5000));
        EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, outcomes.seen().back().code);
        EXPECT_EQ(0, outcomes.seen().back().id) << "a new task after the restart";
        // The receive socket is open again, and the sender's orders start afresh.
        const std::string datagram = dataDatagram(3, "in");
        ASSERT_TRUE(sendFromAddress("127.0.0.1", 20099, datagram, address("127.0.0.1", kServicePort)));
        ASSERT_TRUE(waitUntil([&] { return sink.count() == static_cast<size_t>(run + 1); }, 3000));
        service.Stop();
    }
}
