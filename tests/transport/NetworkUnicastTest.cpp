// TCP data messages from the sending side, against a raw peer on loopback
// that answers as told: the bytes on the wire, the confirmation wait, the one
// resend on a new connection, and the outcomes of asynchronous messages.
#include "transport/tcp/NetworkUnicast.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "transport/TcpTestSupport.h"
#include "transport/tcp/DataConfirmation.h"

using namespace zU::Common;
using VESK::Common::APPInfo;
using vesk_test::CapturedLog;

namespace {

constexpr int kType = 7;

struct Message {
    int connection = 0;  // 0 for the first connection the peer accepted, ...
    std::vector<uint8_t> bytes;
};

// A peer on 127.0.0.1 that reads whole data messages on every connection it
// accepts and hands each to an answer function.
class RawPeer {
public:
    using Answer = std::function<void(int fd, const Message& m)>;

    explicit RawPeer(Answer answer, int receiveBuffer = 0) : m_answer(std::move(answer)) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer > 0) setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a = vesk_test::ipv4("127.0.0.1", 0);
        bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listener, 8);
        port = vesk_test::boundPort(m_listener);
        m_thread = std::thread([this] { run(); });
    }
    ~RawPeer() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds) close(fd);
        close(m_listener);
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    int connections() {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<int>(m_fds.size());
    }
    // Connections whose reading is held back (to fill their buffers).
    std::atomic<int> unreadConnections{0};

    int port = 0;

private:
    void run() {
        while (!m_stop) {
            std::vector<pollfd> fds;
            fds.push_back({m_listener, POLLIN, 0});
            {
                std::lock_guard<std::mutex> guard(m_lock);
                for (size_t i = 0; i < m_fds.size(); ++i) {
                    if (static_cast<int>(i) >= unreadConnections && !m_dead[i]) fds.push_back({m_fds[i], POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept(m_listener, nullptr, nullptr);
                std::lock_guard<std::mutex> guard(m_lock);
                if (fd >= 0) {
                    m_fds.push_back(fd);
                    m_dead.push_back(false);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Message m;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    for (size_t c = 0; c < m_fds.size(); ++c) {
                        if (m_fds[c] == fds[i].fd) m.connection = static_cast<int>(c);
                    }
                }
                uint8_t header[11];
                if (vesk_test::recvExact(fds[i].fd, header, 11, 2000) != 11) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_dead[m.connection] = true;
                    continue;
                }
                const int len = (header[5] << 8) | header[6];
                m.bytes.assign(header, header + 11);
                m.bytes.resize(11 + len);
                if (vesk_test::recvExact(fds[i].fd, m.bytes.data() + 11, len, 2000) != len) continue;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_messages.push_back(m);
                }
                m_answer(fds[i].fd, m);
            }
        }
    }

    Answer m_answer;
    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<int> m_fds;
    std::vector<bool> m_dead;  // ended by the other side
    std::vector<Message> m_messages;
};

// The confirmation a sound receiver writes.
void confirm(int fd, const Message& m) {
    if (m.bytes[8] <= 1) return;
    std::vector<uint8_t> c = vesk_test::confirmationFor(m.bytes[7], m.bytes[8], (m.bytes[9] << 8) | m.bytes[10]);
    vesk_test::sendAll(fd, c);
}

void silent(int, const Message&) {}

APPInfo app(int local, int remote, int version = 3) {
    APPInfo a;
    a.localAppID = static_cast<uint8_t>(local);
    a.remoteAppID = static_cast<uint8_t>(remote);
    a.version = static_cast<uint8_t>(version);
    a.interactionType = kType;
    return a;
}

std::vector<uint8_t> expected(const char* tag, int local, int remote, int version, const std::string& payload) {
    return vesk_test::dataMessage(tag, static_cast<uint8_t>(local), static_cast<uint8_t>(remote),
                                  static_cast<uint8_t>(version), kType, payload);
}

struct Outcomes {
    std::mutex lock;
    std::vector<data_transfer_event> events;
    static void record(data_transfer_event event, void* self) {
        Outcomes* o = static_cast<Outcomes*>(self);
        std::lock_guard<std::mutex> guard(o->lock);
        o->events.push_back(event);
    }
    std::vector<data_transfer_event> take() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
};

class UnicastTest : public ::testing::Test {
protected:
    // The second message went on a new connection after the first one was
    // found out of step.
    void expectOutOfStepDropped(CapturedLog& log, RawPeer& peer) {
        EXPECT_TRUE(log.contains("connection out of step, dropped"));
        std::vector<Message> got = peer.messages();
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(0, got[0].connection);
        EXPECT_EQ(1, got[1].connection);
        EXPECT_EQ(expected("zUUni", 1, 2, 3, "second"), got[1].bytes);
        EXPECT_EQ(1, table.size());
    }
    void SetUp() override { ASSERT_EQ(0, table.Start()); }
    int send(vesk_test::TestSender& sender, const std::string& payload, NetworkInfo* target, bool withConfirm,
             int async = -1, _UnicastDataType kind = ZU_UNICAST_DATA) {
        return sender.senddata(const_cast<char*>(payload.data()), static_cast<int>(payload.size()), target, kType,
                               kind, withConfirm, async);
    }
    SocketManager table;
};

}  // namespace

TEST_F(UnicastTest, ConfirmedMessagesGoOutWholeOnOneConnection) {
    RawPeer peer(confirm);
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(1, send(sender, "hello", &target, true));
    EXPECT_EQ(1, send(sender, "VESK:join|x", &target, true, -1, ZU_SEARCH_VESK_DATA));
    EXPECT_EQ(1, send(sender, std::string(5, '\0'), &target, true, -1, ZU_CONNECTION_CHECK_DATA));
    std::vector<Message> got = peer.messages();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(expected("zUUni", 1, 2, 3, "hello"), got[0].bytes);
    EXPECT_EQ(expected("zUSin", 1, 2, 3, "VESK:join|x"), got[1].bytes);
    EXPECT_EQ(expected("zUChk", 1, 2, 3, std::string(5, '\0')), got[2].bytes);
    EXPECT_EQ(1, peer.connections());
    EXPECT_EQ(1, table.size());
}

TEST_F(UnicastTest, MessagesThatAreNotWaitedForAskForNoConfirmation) {
    RawPeer peer(confirm);
    vesk_test::TestSender sender(peer.port, &table, 0);
    // Without confirmation the caller's target keeps version 1; a peer app
    // whose id is not known is never waited for, so it is asked for nothing
    // either, and no answer is left on the connection.
    APPInfo unconfirmed = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &unconfirmed);
    EXPECT_EQ(1, send(sender, "a", &target, false));
    EXPECT_EQ(1, target.appInfo->version);
    APPInfo noRemote = app(3, 0);
    NetworkInfo oldPeer("default", "127.0.0.1", &noRemote);
    EXPECT_EQ(1, send(sender, "b", &oldPeer, true));
    EXPECT_EQ(3, oldPeer.appInfo->version);
    for (int i = 0; i < 100 && peer.messages().size() < 2; ++i) usleep(10 * 1000);
    std::vector<Message> got = peer.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(expected("zUUni", 1, 2, 1, "a"), got[0].bytes);
    EXPECT_EQ(expected("zUUni", 3, 0, 1, "b"), got[1].bytes);
}

TEST_F(UnicastTest, EmptyMessageIsElevenBytes) {
    RawPeer peer(confirm);
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(1, sender.senddata(nullptr, 0, &target, kType, ZU_UNICAST_DATA, true, -1));
    std::vector<Message> got = peer.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(expected("zUUni", 1, 2, 3, ""), got[0].bytes);
}

TEST_F(UnicastTest, AnswerThatIsNotAPositiveConfirmationDropsTheConnectionAndTheMessageGoesOnceMore) {
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        bool closeAfter;
    } cases[] = {
        {"other tag", {'z', 'U', 'C', 'a', 'k', 0, 5, 0x21, 3, 0, kType, 'd', 'u', 'm', 'm', 'y'}, false},
        {"byte 11 not 'd'", {'z', 'U', 'E', 'c', 'o', 0, 5, 0x21, 3, 0, kType, 'x', 'u', 'm', 'm', 'y'}, false},
        {"closed without answer", {}, true},
        {"part of a confirmation, then closed", {'z', 'U', 'E', 'c', 'o', 0, 5}, true},
    };
    for (const Case& c : cases) {
        RawPeer peer([&c](int fd, const Message& m) {
            if (m.connection > 0) return confirm(fd, m);
            if (!c.answer.empty()) vesk_test::sendAll(fd, c.answer);
            if (c.closeAfter) shutdown(fd, SHUT_RDWR);
        });
        vesk_test::TestSender sender(peer.port, &table, 0);
        APPInfo a = app(1, 2);
        NetworkInfo target("default", "127.0.0.1", &a);
        EXPECT_EQ(1, send(sender, "payload", &target, true)) << c.name;
        std::vector<Message> got = peer.messages();
        ASSERT_EQ(2u, got.size()) << c.name;
        EXPECT_EQ(0, got[0].connection) << c.name;
        EXPECT_EQ(1, got[1].connection) << c.name;
        EXPECT_EQ(got[0].bytes, got[1].bytes) << c.name;
        EXPECT_EQ(1, table.size()) << c.name;
        table.removeRemoteAppSockets(kType, "127.0.0.1", 2);
    }
}

TEST_F(UnicastTest, ConfirmationThatArrivesInPiecesIsReadWhole) {
    RawPeer peer([](int fd, const Message& m) {
        std::vector<uint8_t> c = vesk_test::confirmationFor(m.bytes[7], m.bytes[8], kType);
        vesk_test::sendAll(fd, c.data(), 5);
        usleep(300 * 1000);
        vesk_test::sendAll(fd, c.data() + 5, c.size() - 5);
    });
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(1, send(sender, "one", &target, true));
    EXPECT_EQ(1, send(sender, "two", &target, true));
    EXPECT_EQ(2u, peer.messages().size());
    EXPECT_EQ(1, peer.connections());
}

// A sender socket's read waits one step at a time; a confirmation that takes
// longer than a step, but less than the confirmation's time-out, is taken.
TEST_F(UnicastTest, ConfirmationLaterThanOneReadStepIsTaken) {
    RawPeer peer([](int fd, const Message& m) {
        usleep((SocketManager::ZU_READ_STEP_MS + 500) * 1000);
        confirm(fd, m);
    });
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(1, send(sender, "late", &target, true));
    EXPECT_EQ(1u, peer.messages().size());
    EXPECT_EQ(1, peer.connections());
}

TEST_F(UnicastTest, UnreachablePeerFailsAfterOneAttemptAndReportsAnErrorWithoutSocket) {
    int probe = vesk_test::listenOn("127.0.0.1", 0);
    const int port = vesk_test::boundPort(probe);
    close(probe);
    Outcomes outcomes;
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    {
        CapturedLog log;
        vesk_test::TestSender sender(port, &table, 5);
        ASSERT_EQ(1, sender.addDataTransferCallback(kType, {&Outcomes::record, &outcomes}));
        EXPECT_EQ(0, send(sender, "x", &target, true));
        EXPECT_EQ(1, log.count("Cannot connect to 127.0.0.1"));
        EXPECT_FALSE(log.contains("resending..."));
        EXPECT_EQ(1, send(sender, "x", &target, true, 0));  // no report wanted
        EXPECT_EQ(1, send(sender, "x", &target, true, 1));
        for (int i = 0; i < 800 && outcomes.take().empty(); ++i) usleep(10 * 1000);
    }
    std::vector<data_transfer_event> got = outcomes.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZU_DATATRANSFER_ERROR, got[0].nEventType);
    EXPECT_EQ(-1, got[0].id);
    EXPECT_EQ("127.0.0.1", got[0].ip);
    ASSERT_NE(nullptr, got[0].appInfo);
    EXPECT_EQ(1, got[0].appInfo->localAppID);
    EXPECT_EQ(kType, got[0].appInfo->interactionType);
    EXPECT_EQ(0, table.size());
}

TEST_F(UnicastTest, AsynchronousConfirmedMessageReportsSuccessWithItsConnection) {
    RawPeer peer(confirm);
    Outcomes outcomes;
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    target.networkType = 0;  // not looked at on this path: the queued copy is IPv4
    {
        vesk_test::TestSender sender(peer.port, &table, 5);
        sender.addDataTransferCallback(kType, {&Outcomes::record, &outcomes});
        EXPECT_EQ(1, send(sender, "async", &target, true, 1));
        for (int i = 0; i < 200 && outcomes.take().empty(); ++i) usleep(10 * 1000);
        EXPECT_EQ(0, send(sender, "sync", &target, true));  // refused: not IPv4
    }
    std::vector<data_transfer_event> got = outcomes.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZU_DATATRANSFER_SUCCESS, got[0].nEventType);
    EXPECT_GE(got[0].id, 0);
    EXPECT_EQ("127.0.0.1", got[0].ip);
    ASSERT_EQ(1u, peer.messages().size());
    EXPECT_EQ(expected("zUUni", 1, 2, 3, "async"), peer.messages()[0].bytes);
}

TEST_F(UnicastTest, AsynchronousMessageNeedsAPool) {
    RawPeer peer(confirm);
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(0, send(sender, "x", &target, true, 0));
    NetworkInfo noApp("default");
    noApp.ip = "127.0.0.1";
    noApp.networkType = 1;
    EXPECT_EQ(0, send(sender, "x", &noApp, true));
    EXPECT_TRUE(peer.messages().empty());
}

TEST_F(UnicastTest, AsynchronousMessageThatIsNeverConfirmedReportsATimeout) {
    RawPeer peer(silent);
    Outcomes outcomes;
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    {
        vesk_test::TestSender sender(peer.port, &table, 5);
        sender.addDataTransferCallback(kType, {&Outcomes::record, &outcomes});
        EXPECT_EQ(1, send(sender, "unanswered", &target, true, 1));
        for (int i = 0; i < 800 && outcomes.take().empty(); ++i) usleep(10 * 1000);
    }
    std::vector<data_transfer_event> got = outcomes.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ZU_DATATRANSFER_TIMEOUT, got[0].nEventType);
    // Asynchronous messages are not sent again; the connection is dropped.
    EXPECT_EQ(1u, peer.messages().size());
    EXPECT_EQ(0, table.size());
}

TEST_F(UnicastTest, UnconfirmedMessageWhoseSendStallsGoesOnceMoreWithoutConfirmation) {
    // The first connection is never read, so its buffers fill until a send
    // times out; the message then goes once more on a new connection, still
    // asking for no confirmation and without a wait for one.
    RawPeer peer(silent, 4096);
    peer.unreadConnections = 1;
    vesk_test::TestSender sender(peer.port, &table, 0);
    const std::string big(65535, 'b');
    int result = -1;
    std::string firstConnection;
    for (int i = 0; i < 400; ++i) {
        APPInfo a = app(1, 2);
        NetworkInfo target("default", "127.0.0.1", &a);
        result = send(sender, big, &target, false);
        if (result != 1) break;
        table.lock();
        SocketInfo* used = table.getSendSocket(&target);
        table.unlock();
        ASSERT_NE(nullptr, used);
        // The descriptor number may be reused by the new connection: tell
        // connections apart by their local port.
        const std::string id = std::to_string(vesk_test::boundPort(used->clientSocket.load()));
        used->finishUsing();
        if (firstConnection.empty()) firstConnection = id;
        if (id != firstConnection) break;  // the stalled message went on a new connection
    }
    EXPECT_EQ(1, result);
    for (int i = 0; i < 200 && peer.connections() < 2; ++i) usleep(10 * 1000);
    ASSERT_EQ(2, peer.connections());
    for (int i = 0; i < 200 && peer.messages().empty(); ++i) usleep(10 * 1000);
    std::vector<Message> got = peer.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1, got[0].connection);
    EXPECT_EQ(expected("zUUni", 1, 2, 1, big), got[0].bytes);
}

TEST_F(UnicastTest, UnreadBytesBeforeASendPutTheConnectionOutOfStepAndTheMessageGoesOnANewOne) {
    // The peer confirms the first message twice and never answers a message
    // on that connection again: the stray confirmation must not pass for the
    // next message's.
    RawPeer peer([](int fd, const Message& m) {
        if (m.connection > 0) return confirm(fd, m);
        static std::atomic<int> answered{0};
        if (answered++ > 0) return;
        confirm(fd, m);
        confirm(fd, m);
    });
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    CapturedLog log;
    EXPECT_EQ(1, send(sender, "first", &target, true));
    const auto confirmed = std::chrono::steady_clock::now();
    // Let the second confirmation arrive.
    for (int i = 0; i < 100; ++i) {
        table.lock();
        SocketInfo* used = table.getSendSocket(&target);
        table.unlock();
        ASSERT_NE(nullptr, used);
        pollfd pfd{used->clientSocket.load(), POLLIN, 0};
        const int ready = poll(&pfd, 1, 10);
        used->finishUsing();
        if (ready > 0) break;
    }
    // Right after a confirmed exchange the connection is not looked at
    // before the next message; a stray answer that came after the
    // confirmation is found once that moment is over.
    std::this_thread::sleep_until(confirmed + std::chrono::milliseconds(NetworkUnicast::ZU_IN_STEP_TRUST_MS + 50));
    EXPECT_EQ(1, send(sender, "second", &target, true));
    expectOutOfStepDropped(log, peer);
}

TEST_F(UnicastTest, BytesReadBehindAConfirmationPutTheConnectionOutOfStepAtOnce) {
    // The first message's confirmation comes with a stray second one in the
    // same segment: the next message, sent at once, must not take it for
    // its own answer.
    std::atomic<int> answered{0};
    RawPeer peer([&answered](int fd, const Message& m) {
        if (m.connection > 0) return confirm(fd, m);
        if (answered++ > 0) return;
        std::vector<uint8_t> twice =
            vesk_test::confirmationFor(m.bytes[7], m.bytes[8], (m.bytes[9] << 8) | m.bytes[10]);
        twice.insert(twice.end(), twice.begin(), twice.end());
        vesk_test::sendAll(fd, twice);
    });
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    CapturedLog log;
    EXPECT_EQ(1, send(sender, "first", &target, true));
    EXPECT_EQ(1, send(sender, "second", &target, true));
    expectOutOfStepDropped(log, peer);
}

TEST_F(UnicastTest, PeerThatClosesRightAfterAConfirmedExchangeNeverHasTheNextMessageReportedDelivered) {
    // The peer confirms the first message on a connection and closes it at
    // once; the next message follows while the sender still trusts that
    // connection. It must arrive on a new connection or be reported failed.
    for (const int async : {-1, 1}) {
        RawPeer peer([](int fd, const Message& m) {
            confirm(fd, m);
            if (m.connection == 0) shutdown(fd, SHUT_RDWR);
        });
        Outcomes outcomes;
        APPInfo a = app(1, 2);
        NetworkInfo target("default", "127.0.0.1", &a);
        {
            vesk_test::TestSender sender(peer.port, &table, 5);
            sender.addDataTransferCallback(kType, {&Outcomes::record, &outcomes});
            EXPECT_EQ(1, send(sender, "first", &target, true)) << async;
            // The peer's close has reached the sender's side.
            table.lock();
            SocketInfo* used = table.getSendSocket(&target);
            table.unlock();
            ASSERT_NE(nullptr, used) << async;
            pollfd pfd{used->clientSocket.load(), POLLIN, 0};
            EXPECT_EQ(1, poll(&pfd, 1, 2000)) << async;
            used->finishUsing();
            const int sent = send(sender, "second", &target, true, async);
            if (async < 0) {
                // Sent once more on a new connection.
                EXPECT_EQ(1, sent);
            } else {
                EXPECT_EQ(1, sent);  // queued
                for (int i = 0; i < 800 && outcomes.take().empty(); ++i) usleep(10 * 1000);
            }
        }
        std::vector<Message> got = peer.messages();
        bool delivered = false;
        for (const Message& m : got) {
            if (m.connection > 0 && m.bytes == expected("zUUni", 1, 2, 3, "second")) delivered = true;
        }
        if (async < 0) {
            EXPECT_TRUE(delivered);
        } else {
            std::vector<data_transfer_event> events = outcomes.take();
            ASSERT_EQ(1u, events.size()) << async;
            if (events[0].nEventType == ZU_DATATRANSFER_SUCCESS) {
                EXPECT_TRUE(delivered);
            }
        }
        table.removeRemoteAppSockets(kType, "127.0.0.1", 2);
    }
}

namespace {

// Removes the connection that the send path has just found, from another
// thread, and checks that the removal waits for the sender to let it go.
struct RacingRemoval {
    static SocketManager* table;
    static std::atomic<bool> fired;
    static std::atomic<bool> removed;
    static std::atomic<bool> waitedForSender;
    static std::thread remover;

    static void hook(SocketInfo* entry) {
        if (fired.exchange(true)) return;
        const std::string id = entry->getId();
        remover = std::thread([id] {
            table->removeSocket(id);
            removed = true;
        });
        for (int i = 0; i < 400 && table->size() != 0; ++i) usleep(5000);
        usleep(100 * 1000);
        // Detached and closed, but not destroyed while this sender holds it.
        waitedForSender = table->size() == 0 && !removed.load();
    }
};
SocketManager* RacingRemoval::table = nullptr;
std::atomic<bool> RacingRemoval::fired{false};
std::atomic<bool> RacingRemoval::removed{false};
std::atomic<bool> RacingRemoval::waitedForSender{false};
std::thread RacingRemoval::remover;

}  // namespace

TEST_F(UnicastTest, RemovalRacingASendWaitsForTheSenderAndTheMessageStillGoesOut) {
    RawPeer peer(confirm);
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    NetworkInfo target("default", "127.0.0.1", &a);
    ASSERT_EQ(1, send(sender, "opens the connection", &target, true));
    RacingRemoval::table = &table;
    NetworkUnicast::setSendPathHook(&RacingRemoval::hook);
    const int result = send(sender, "raced", &target, true);
    NetworkUnicast::setSendPathHook(nullptr);
    ASSERT_TRUE(RacingRemoval::fired.load());
    RacingRemoval::remover.join();
    EXPECT_TRUE(RacingRemoval::waitedForSender.load());
    EXPECT_TRUE(RacingRemoval::removed.load());
    // The sender finished its exchange on the connection it held (or, had
    // the removal closed it first, on a new one).
    EXPECT_EQ(1, result);
    std::vector<Message> got = peer.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(expected("zUUni", 1, 2, 3, "raced"), got[1].bytes);
}

TEST_F(UnicastTest, SendWhileTheConnectionIsBusyGoesOnAnotherConnectionToTheSamePeerApp) {
    // The peer answers "slow" after 400 ms; a message sent meanwhile must
    // not wait behind it.
    std::mutex lateLock;
    std::thread late;
    RawPeer peer([&](int fd, const Message& m) {
        if (m.bytes.size() > 11 && m.bytes[11] == 's') {
            std::lock_guard<std::mutex> guard(lateLock);
            late = std::thread([fd, m] {
                usleep(400 * 1000);
                confirm(fd, m);
            });
            return;
        }
        confirm(fd, m);
    });
    vesk_test::TestSender sender(peer.port, &table, 0);
    APPInfo a = app(1, 2);
    APPInfo b = app(1, 2);
    NetworkInfo slowTarget("default", "127.0.0.1", &a);
    NetworkInfo fastTarget("default", "127.0.0.1", &b);
    ASSERT_EQ(1, send(sender, "opens", &slowTarget, true));
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_EQ(1, send(sender, "slow", &slowTarget, true));
        slowDone = true;
    });
    // "slow" must hold the first connection before "fast" is sent.
    for (int i = 0; i < 5000 && peer.messages().size() < 2; ++i) usleep(2000);
    EXPECT_EQ(2u, peer.messages().size());
    EXPECT_EQ(1, send(sender, "fast", &fastTarget, true));
    EXPECT_FALSE(slowDone.load());
    slow.join();
    {
        std::lock_guard<std::mutex> guard(lateLock);
        if (late.joinable()) late.join();
    }
    EXPECT_EQ(2, peer.connections());
    EXPECT_EQ(2, table.size());
    // Both go when the peer app goes.
    EXPECT_EQ(1, table.removeRemoteAppSockets(kType, "127.0.0.1", 2));
    EXPECT_EQ(0, table.size());
}
