// The TCP connection table and its entries: use counting, the deferred
// close that keeps a descriptor number from being reused under a user,
// look-ups by peer, app pair and type, removals and closes.
#include "transport/tcp/SocketManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/CapturedLog.h"
#include "transport/TcpTestSupport.h"

using namespace zU::Common;
using VESK::Common::APPInfo;
using vesk_test::CapturedLog;

namespace {

// Drives the connection table and its entries with real descriptors: unconnected sockets where
// only look-ups matter, loopback pairs where the peer's view does. An entry carries a descriptor,
// an id and a use count, and look-ups hand it out counted in, so each find is paired with
// finishUsing or a removal would wait for it. Once addSocket has accepted an entry it belongs to
// the table; an entry that was refused or never listed is deleted by the test. Closing sets
// clientSocket to -1 but leaves the entry listed until it is removed. The race tests run look-ups
// on four threads against removals on the test's own thread.
bool descriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The ids are seen from whoever sends: on a sender entry the local id is our app, on a receiver
// entry it is the peer's, and ours is the remote one.
APPInfo app(int local, int remote, int type) {
    APPInfo a;
    a.localAppID = static_cast<uint8_t>(local);
    a.remoteAppID = static_cast<uint8_t>(remote);
    a.interactionType = type;
    return a;
}

// An entry on a fresh descriptor (an unconnected socket will do for
// look-ups), not listed.
SocketInfo* makeEntry(const std::string& ip, uint8_t listen, const APPInfo& a, int fd = -1) {
    SocketInfo* e = new SocketInfo();
    // Since -1 asks for a new socket, a closed entry can't be made by passing -1; tests that need
    // one call closeDescriptor afterwards.
    if (fd == -1) fd = socket(AF_INET, SOCK_STREAM, 0);
    e->clientSocket = fd;
    // The id is the descriptor number as text, the form in which removeSocket and the look-up by
    // id take it.
    e->setId(std::to_string(fd));
    e->ip = ip;
    e->fListen = listen;
    e->setAppInfo(a);
    return e;
}

// Gives each test a started table of its own. What add returns is owned by the table, so a test
// must not delete it, nor follow the pointer after a removal unless it still holds a count.
class SocketManagerTest : public ::testing::Test {
protected:
    // Start reports success with 0, while addSocket reports it with 1.
    void SetUp() override { ASSERT_EQ(0, table.Start()); }
    SocketInfo* add(const std::string& ip, uint8_t listen, const APPInfo& a, int fd = -1) {
        SocketInfo* e = makeEntry(ip, listen, a, fd);
        EXPECT_EQ(1, table.addSocket(e));
        return e;
    }
    SocketManager table;
};

}  // namespace

TEST(SocketInfo, CountsUsersInAndOutAndRefusesAnUnbalancedFinish) {
    CapturedLog log;
    SocketInfo e;
    EXPECT_EQ(1, e.prepareUsing());
    EXPECT_EQ(1, e.prepareUsing());
    EXPECT_EQ(2, e.useCount());
    EXPECT_EQ(1, e.finishUsing());
    EXPECT_EQ(1, e.finishUsing());
    // A third finish for two prepares is refused and logged, and the count stays at 0. If it went
    // to -1, the next prepareUsing would bring it to 0 and a user would go unseen.
    EXPECT_EQ(0, e.finishUsing());
    EXPECT_EQ(0, e.useCount());
    EXPECT_TRUE(log.contains(" nInUse=0, id:"));
}

TEST(SocketInfo, LockOfAClosedEntryFailsAndKeepsNoCount) {
    SocketInfo* e = makeEntry("127.0.0.1", 0, APPInfo());
    EXPECT_EQ(1, e->lock());
    // A successful lock also counts its holder in, and unlock gives back both.
    EXPECT_EQ(1, e->useCount());
    EXPECT_EQ(1, e->unlock());
    EXPECT_EQ(1, e->closeDescriptor(false, false));
    EXPECT_EQ(-1, e->clientSocket.load());
    // A failed lock must not be followed by unlock, so it may leave no count behind; with one
    // left, the delete below would wait for a user that does not exist.
    EXPECT_EQ(0, e->lock());
    EXPECT_EQ(0, e->useCount());
    // The second close finds no descriptor and says so with 0, so a caller can tell whether it was
    // the one that closed.
    EXPECT_EQ(0, e->closeDescriptor(false, false));
    delete e;
}

TEST(SocketInfo, CloseUnderAUserKeepsTheDescriptorNumberUntilTheLastUserLeaves) {
    int mine = -1, peer = -1;
    ASSERT_TRUE(vesk_test::tcpPair(&mine, &peer));
    SocketInfo* e = makeEntry("127.0.0.1", 0, APPInfo(), mine);
    ASSERT_EQ(1, e->prepareUsing());  // a sender between its look-up and its send
    // Returns 1 and sets clientSocket to -1 at once, although the descriptor itself stays open
    // while the count is 1.
    ASSERT_EQ(1, e->closeDescriptor(false, true));
    EXPECT_EQ(-1, e->clientSocket.load());
    // The number is still this connection's, but the connection is shut down:
    // the peer sees the end at once, and a send on the old number fails
    // instead of reaching some other connection.
    EXPECT_TRUE(descriptorIsOpen(mine));
    EXPECT_EQ(0, vesk_test::waitForEnd(peer, 2000));
    // MSG_NOSIGNAL turns the failure into an error return; without it, SIGPIPE would end the test
    // program.
    EXPECT_LT(send(mine, "x", 1, MSG_NOSIGNAL), 0);
    EXPECT_EQ(1, e->finishUsing());
    // Must be checked right after the last finish: a descriptor opened in between could get the
    // same number and look like the old one.
    EXPECT_FALSE(descriptorIsOpen(mine));
    delete e;
    close(peer);
}

TEST(SocketInfo, DestroyingAnEntryWaitsForItsLastUser) {
    SocketInfo* e = makeEntry("127.0.0.1", 0, APPInfo());
    ASSERT_EQ(1, e->prepareUsing());
    std::atomic<bool> userDone{false};
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Set before finishUsing, because the delete may return as soon as the count is 0 and the
        // flag is read right after it.
        userDone = true;
        e->finishUsing();
    });
    delete e;
    // Read before the join, which would make the flag true even if the delete had not waited.
    EXPECT_TRUE(userDone.load());
    user.join();
}

TEST_F(SocketManagerTest, SenderLookupMatchesPeerAppPairAndType) {
    // Listed first and equal to the wanted entry in ip, app pair and type, so a look-up that
    // ignored fListen would return this one.
    SocketInfo* sameIpReceiver = add("10.0.0.1", 1, app(1, 2, 7));
    SocketInfo* pair12type7 = add("10.0.0.1", 0, app(1, 2, 7));
    // With local id 0 the type is not compared: a target of type 3 finds this entry of type 9,
    // whereas type 8 does not find the 1-2 entry of type 7.
    SocketInfo* oldPeer = add("10.0.0.1", 0, app(0, 5, 9));
    SocketInfo* otherIp = add("10.0.0.2", 0, app(1, 2, 7));
    (void)sameIpReceiver;

    struct Case {
        const char* name;
        const char* ip;
        bool withApp;
        APPInfo target;
        SocketInfo* expected;
    } cases[] = {
        {"same pair and type", "10.0.0.1", true, app(1, 2, 7), pair12type7},
        {"same pair, other type", "10.0.0.1", true, app(1, 2, 8), nullptr},
        {"other pair", "10.0.0.1", true, app(1, 3, 7), nullptr},
        {"entry without app ids serves any type", "10.0.0.1", true, app(0, 5, 3), oldPeer},
        {"target without APPInfo takes the first sender socket", "10.0.0.1", false, APPInfo(), pair12type7},
        {"other ip", "10.0.0.2", true, app(1, 2, 7), otherIp},
        {"unknown ip", "10.0.0.3", true, app(1, 2, 7), nullptr},
    };
    for (const Case& c : cases) {
        NetworkInfo target("default", c.ip, &c.target);
        if (!c.withApp) {
            delete target.appInfo;
            target.appInfo = nullptr;
        }
        // getSendSocket runs under the table lock taken by its caller, unlike getRecvSocket and
        // the removals, which are called without it.
        ASSERT_EQ(1, table.lock());
        SocketInfo* found = table.getSendSocket(&target);
        table.unlock();
        EXPECT_EQ(c.expected, found) << c.name;
        if (found != nullptr) {
            // Handed out counted in, so that no removal can destroy it under us.
            EXPECT_EQ(1, found->useCount()) << c.name;
            // Two rows find the same entry, so a count kept here would make the later one see 2
            // instead of 1.
            found->finishUsing();
        }
    }
}

TEST_F(SocketManagerTest, SenderLookupSkipsAClosedEntryOfTheSamePair) {
    SocketInfo* closed = add("10.0.0.1", 0, app(1, 2, 7));
    SocketInfo* open = add("10.0.0.1", 0, app(1, 2, 7));
    // The closed entry was listed first and still matches the target, so taking the first match
    // would hand out a descriptor of -1.
    closed->closeDescriptor(false, false);
    APPInfo a = app(1, 2, 7);
    NetworkInfo target("default", "10.0.0.1", &a);
    table.lock();
    SocketInfo* found = table.getSendSocket(&target);
    table.unlock();
    EXPECT_EQ(open, found);
    if (found != nullptr) found->finishUsing();
}

TEST_F(SocketManagerTest, ReceiverLookupByIdSkipsClosedEntriesAndSenderSockets) {
    CapturedLog log;
    SocketInfo* first = add("10.0.0.1", 1, APPInfo());
    SocketInfo* second = add("10.0.0.1", 1, APPInfo());
    SocketInfo* sender = add("10.0.0.1", 0, APPInfo());
    // Ids are changed after listing, so look-ups and removals by id must go by the present id and
    // not the one the entry was added with.
    first->setId("42");
    second->setId("42");
    sender->setId("77");
    first->closeDescriptor(false, false);

    SocketInfo* found = table.getRecvSocket(std::string("42"));
    EXPECT_EQ(second, found);
    if (found != nullptr) found->finishUsing();
    // The id is listed, but on a sender socket: the result is null as for an unknown id, and the
    // log tells the reason.
    EXPECT_EQ(nullptr, table.getRecvSocket(std::string("77")));
    EXPECT_TRUE(log.contains("Error, socket:77 is not a receiver socket!"));
    // The table lock was released on every path: a removal goes through.
    EXPECT_EQ(1, table.removeSocket(std::string("77")));
    // Without an id, the look-up does not skip closed entries: the first receiver comes back
    // although its descriptor is gone.
    SocketInfo* any = table.getRecvSocket();
    EXPECT_EQ(first, any);
    if (any != nullptr) any->finishUsing();
}

TEST_F(SocketManagerTest, RemovalByIdTakesTheOpenEntryWhenAClosedOneSharesItsNumber) {
    // A closed entry whose reader has not removed it yet, and a new
    // connection that got the same descriptor number.
    SocketInfo* closed = add("10.0.0.1", 1, APPInfo());
    SocketInfo* open = add("10.0.0.2", 1, APPInfo());
    closed->setId("42");
    open->setId("42");
    // Kept aside because the removal destroys the entry; whether this number is still open then
    // shows which of the two was taken.
    const int openFd = open->clientSocket.load();
    closed->closeDescriptor(false, false);

    EXPECT_EQ(1, table.removeSocket(std::string("42")));
    EXPECT_FALSE(descriptorIsOpen(openFd));
    ASSERT_EQ(1, table.size());
    SocketInfo* left = table.getRecvSocket();
    EXPECT_EQ(closed, left);
    if (left != nullptr) left->finishUsing();
    // With only the closed entry left, it goes by its id too.
    EXPECT_EQ(1, table.removeSocket(std::string("42")));
    EXPECT_EQ(0, table.size());
}

namespace {

// Four threads look up all the time (lookUp: false for a wrong find) while
// 300 rounds each list an entry and remove it (round: true when a look-up
// right after the removal returned still found it).
struct RaceCounts {
    int wrong = 0;
    int stale = 0;
};
// The rounds run on the calling thread, so stale can be a plain int, while the four readers share
// an atomic count.
RaceCounts raceLookUpsWithRemovals(const std::function<bool()>& lookUp, const std::function<bool(int)>& round) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!lookUp()) ++wrong;
            }
        });
    }
    RaceCounts counts;
    for (int i = 0; i < 300; ++i) {
        if (round(i)) ++counts.stale;
    }
    stop = true;
    // Joined before wrong is read, so that no late increment is lost and no reader uses the
    // caller's captured variables after they are gone.
    for (std::thread& t : readers) t.join();
    counts.wrong = wrong.load();
    return counts;
}

}  // namespace

TEST_F(SocketManagerTest, KeyedLookUpsRacingRemovalsSeeOnlyListedEntries) {
    // Other pairs to the same peer and other peers share the table.
    for (int i = 0; i < 32; ++i) add("10.0.0." + std::to_string(i % 4), 0, app(1 + i % 3, 2 + i, 7));
    APPInfo want = app(9, 9, 7);
    NetworkInfo target("default", "10.0.0.9", &want);
    // A found entry is given back whole: 1 when there was one.
    auto lookUp = [&](bool* right) {
        bool locked = false;
        int matching = 0;
        // The entry comes counted in, and may also come locked, which is told through locked; both
        // have to be given back.
        SocketInfo* e = table.acquireSendSocket(&target, &locked, &matching);
        if (e == nullptr) return 0;
        const APPInfo have = e->getAppInfo();
        *right = e->ip == "10.0.0.9" && have.localAppID == 9 && have.remoteAppID == 9;
        // Unlocking comes first, because giving back the last count lets a waiting removal destroy
        // the entry.
        if (locked) e->unlock();
        e->finishUsing();
        return 1;
    };
    const RaceCounts counts = raceLookUpsWithRemovals(
        [&] {
            bool right = true;
            lookUp(&right);
            return right;
        },
        [&](int i) {
            SocketInfo* e = add("10.0.0.9", 0, app(9, 9, 7));
            // Even rounds remove by id and odd rounds by peer app, so both ways out of the table
            // race the same look-up.
            if (i % 2 == 0) {
                table.removeSocket(e->getId());
            } else {
                table.removeRemoteAppSockets(7, "10.0.0.9", 9);
            }
            // Once the removal has returned, no look-up finds the entry.
            bool right = true;
            return lookUp(&right) == 1;
        });
    EXPECT_EQ(0, counts.wrong);
    EXPECT_EQ(0, counts.stale);
    EXPECT_EQ(32, table.size());
}

TEST_F(SocketManagerTest, ReceiverLookUpsByDescriptorTakeTheOpenEntryAndRaceRemovalsSafely) {
    // A closed receiver entry whose reader has not removed it yet, and a new
    // connection that got its descriptor number.
    SocketInfo* closed = add("10.0.0.1", 1, APPInfo());
    // Read before the close, which sets clientSocket to -1.
    const int reused = closed->clientSocket.load();
    closed->closeDescriptor(false, false);
    // socket() returns the lowest free number, which is the one just closed, as nothing else opens
    // a descriptor in between.
    SocketInfo* open = add("10.0.0.2", 1, APPInfo(), socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(reused, open->clientSocket.load());
    SocketInfo* found = table.getRecvSocket(static_cast<long>(reused));
    EXPECT_EQ(open, found);
    if (found != nullptr) found->finishUsing();
    // A closed entry holds -1 as its descriptor, and asking for -1 must not find it.
    EXPECT_EQ(nullptr, table.getRecvSocket(-1L));

    // Other receivers share the table while one connection comes and goes.
    for (int i = 0; i < 32; ++i) add("10.0.0." + std::to_string(i % 4), 1, APPInfo());
    std::atomic<int> churned{-1};
    const RaceCounts counts = raceLookUpsWithRemovals(
        [&] {
            // Read once, so that the look-up and the id check use the same number even if the next
            // round changes it meanwhile.
            const int fd = churned.load();
            SocketInfo* e = table.getRecvSocket(static_cast<long>(fd));
            // Finding nothing is a right answer here, since the connection may be between its
            // removal and the next add.
            if (e == nullptr) return true;
            const bool right = e->fListen == 1 && e->getId() == std::to_string(fd);
            e->finishUsing();
            return right;
        },
        [&](int i) {
            SocketInfo* e = add("10.0.0.9", 1, APPInfo());
            const int fd = e->clientSocket.load();
            churned = fd;
            if (i % 2 == 0) {
                table.removeSocket(e->getId());
            } else {
                // dropSocket uses up one count of its caller, so one has to be taken first.
                e->prepareUsing();
                table.dropSocket(e);
            }
            // Once the removal has returned, no look-up finds the entry.
            SocketInfo* after = table.getRecvSocket(static_cast<long>(fd));
            if (after != nullptr) after->finishUsing();
            return after != nullptr;
        });
    EXPECT_EQ(0, counts.wrong);
    EXPECT_EQ(0, counts.stale);
    // The closed entry, the open one and the 32 others; the connection that came and went left
    // nothing behind.
    EXPECT_EQ(34, table.size());
}

TEST_F(SocketManagerTest, RemoveAppSocketsDropsSendersAndShutsDownReceiversAddressedToTheApp) {
    CapturedLog log;
    add("10.0.0.1", 0, app(2, 5, 7));
    add("10.0.0.2", 0, app(2, 6, 7));
    SocketInfo* otherApp = add("10.0.0.1", 0, app(3, 5, 7));
    SocketInfo* otherType = add("10.0.0.1", 0, app(2, 5, 8));
    int mine = -1, peer = -1;
    ASSERT_TRUE(vesk_test::tcpPair(&mine, &peer));
    // A message from the peer's app 9 addressed to our app 2.
    SocketInfo* receiver = add("127.0.0.1", 1, app(9, 2, 7), mine);

    // Senders match by local id and receivers by remote id. Of five entries the two senders of app
    // 2 with type 7 go, which is the number logged, and the other app, the other type and the
    // receiver stay.
    EXPECT_EQ(1, table.removeAppSockets(7, 2));
    EXPECT_TRUE(log.contains("Socket closed number:2, ZUInteractionType=7, localAppID=2"));
    EXPECT_EQ(3, table.size());
    EXPECT_NE(-1, otherApp->clientSocket.load());
    EXPECT_NE(-1, otherType->clientSocket.load());
    // Only the sending side of the receiver socket is shut down: the entry
    // stays, its descriptor stays valid, and the peer sees an orderly end.
    EXPECT_EQ(mine, receiver->clientSocket.load());
    EXPECT_EQ(0, vesk_test::waitForEnd(peer, 2000));
    close(peer);

    log.clear();
    // The result is 1 even when nothing matched; only the logged number tells how many were
    // closed.
    EXPECT_EQ(1, table.removeAppSockets(11, 1));
    EXPECT_TRUE(log.contains("Socket closed number:0"));
    EXPECT_EQ(3, table.size());
}

TEST_F(SocketManagerTest, RemoveRemoteAppSocketsDropsOnlySenderSocketsToThatPeerApp) {
    // An empty table is no failure either.
    EXPECT_EQ(1, table.removeRemoteAppSockets(7, "10.0.0.1", 5));
    add("10.0.0.1", 0, app(2, 5, 7));
    add("10.0.0.1", 0, app(3, 5, 7));
    add("10.0.0.1", 0, app(2, 6, 7));
    add("10.0.0.2", 0, app(2, 5, 7));
    add("10.0.0.1", 1, app(5, 2, 7));
    // Takes the senders of both local apps 2 and 3, as only the peer's app counts. Peer app 6, the
    // other ip and the receiver remain; the receiver has 5 as its local id, so it would go if
    // fListen were ignored.
    EXPECT_EQ(1, table.removeRemoteAppSockets(7, "10.0.0.1", 5));
    EXPECT_EQ(3, table.size());
}

TEST_F(SocketManagerTest, ConnectListsACountedSenderSocketWithoutNagleDelay) {
    int listener = vesk_test::listenOn("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    APPInfo a = app(1, 4, 7);
    NetworkInfo target("default", "127.0.0.1", &a);
    // No accept is needed: the kernel completes the connection in the listener's backlog.
    SocketInfo* e = table.socketConnect(&target, vesk_test::boundPort(listener));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, e->useCount());
    EXPECT_EQ(0, e->fListen);
    EXPECT_EQ("127.0.0.1", e->ip);
    EXPECT_EQ(std::to_string(e->clientSocket.load()), e->getId());
    EXPECT_EQ(4, e->getAppInfo().remoteAppID);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(e->clientSocket.load(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(0, nodelay);
    EXPECT_EQ(1, table.checkSocketAvailable(e));
    EXPECT_EQ(1, table.size());
    // Gives back the count that socketConnect handed out, so no prepareUsing comes before it.
    EXPECT_EQ(1, table.dropSocket(e));
    EXPECT_EQ(0, table.size());
    close(listener);
}

TEST_F(SocketManagerTest, ConnectToAPortWithoutListenerLeavesTheTableUnchanged) {
    int probe = vesk_test::listenOn("127.0.0.1", 0);
    const int port = vesk_test::boundPort(probe);
    // Listening and closing again yields a port number on which nobody listens, so the connect is
    // refused at once.
    close(probe);
    APPInfo a = app(1, 4, 7);
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(nullptr, table.socketConnect(&target, port));
    EXPECT_EQ(0, table.size());
    NetworkInfo notIpv4("default");
    notIpv4.ip = "127.0.0.1";
    EXPECT_EQ(nullptr, table.socketConnect(&notIpv4, port));
}

TEST_F(SocketManagerTest, ClosesEndTheConnectionAsEachPromises) {
    struct Case {
        const char* name;
        int (SocketManager::*close)(SocketInfo*);
        // What waitForEnd reports at the other end: 0 for an orderly close, ECONNRESET for a
        // reset.
        int peerSees;
        bool descriptorStays;
    } cases[] = {
        {"time-out close resets", &SocketManager::closeTimeoutReceiverSocket, ECONNRESET, false},
        {"normal close ends in order", &SocketManager::closeNormalSocket, 0, false},
        {"stop listening shuts the sending side only", &SocketManager::stopListenningReceiverSocket, 0, true},
    };
    for (const Case& c : cases) {
        int mine = -1, peer = -1;
        ASSERT_TRUE(vesk_test::tcpPair(&mine, &peer));
        SocketInfo* e = add("127.0.0.1", 1, APPInfo(), mine);
        EXPECT_EQ(1, (table.*c.close)(e)) << c.name;
        EXPECT_EQ(c.peerSees, vesk_test::waitForEnd(peer, 2000)) << c.name;
        EXPECT_EQ(c.descriptorStays, e->clientSocket.load() == mine) << c.name;
        if (c.descriptorStays) {
            // The reading side is still open.
            ASSERT_TRUE(vesk_test::sendAll(peer, "ok", 2));
            char got[2] = {0, 0};
            EXPECT_EQ(2, vesk_test::recvExact(mine, got, 2, 2000)) << c.name;
        }
        // None of the three closes unlists the entry, even where the descriptor became -1.
        // Dropping it does, and uses up the count taken here.
        e->prepareUsing();
        EXPECT_EQ(1, table.dropSocket(e));
        close(peer);
    }
}

TEST_F(SocketManagerTest, AvailabilityFollowsThePeer) {
    int mine = -1, peer = -1;
    ASSERT_TRUE(vesk_test::tcpPair(&mine, &peer));
    SocketInfo* e = add("127.0.0.1", 0, APPInfo(), mine);
    EXPECT_EQ(1, table.checkSocketAvailable(e));
    close(peer);
    pollfd pfd{mine, POLLIN, 0};
    // The close reaches this end through the network stack, so without the wait the check could
    // still see a live connection.
    ASSERT_EQ(1, poll(&pfd, 1, 2000));  // the peer's end has arrived
    EXPECT_EQ(0, table.checkSocketAvailable(e));
    EXPECT_EQ(0, table.checkSocketAvailable(nullptr));
    table.closeNormalSocket(e);
    // An entry that was closed on our side is answered like a null one, with 0.
    EXPECT_EQ(0, table.checkSocketAvailable(e));
}

TEST_F(SocketManagerTest, DropOfAnEntryAnotherThreadRemovedOnlyCountsOut) {
    SocketInfo* e = add("10.0.0.1", 0, app(1, 2, 7));
    // Taken before the thread starts, otherwise the removal could destroy the entry before this
    // thread uses it.
    ASSERT_EQ(1, e->prepareUsing());
    std::thread remover([&] { EXPECT_EQ(1, table.removeSocket(e->getId())); });
    // The remover waits for our count; once the entry is out of the table,
    // dropping it only gives the count back.
    while (table.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Returns 0 as the entry is no longer listed, but still gives the count back; if it kept it,
    // the remover would never finish and the join would hang.
    EXPECT_EQ(0, table.dropSocket(e));
    remover.join();
}

TEST_F(SocketManagerTest, StopWakesAUserBlockedOnItsConnectionAndWaitsForIt) {
    int mine = -1, peer = -1;
    ASSERT_TRUE(vesk_test::tcpPair(&mine, &peer));
    SocketInfo* e = add("127.0.0.1", 1, APPInfo(), mine);
    // Counted in here and not in the reader, so that Stop can't run before the count exists.
    ASSERT_EQ(1, e->prepareUsing());
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        char byte;
        // The raw number is safe to use while the count is held, since the real close waits for
        // it. If the shutdown comes before this call, recv returns at once.
        recv(mine, &byte, 1, 0);  // blocks until the table shuts the socket down
        returned = true;
        e->finishUsing();
    });
    table.Stop();
    // The flag is set before finishUsing, so it is true only if Stop waited for the reader; the
    // join comes later in order not to hide that.
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(0, vesk_test::waitForEnd(peer, 2000));
    reader.join();
    close(peer);
}

TEST(SocketManagerDisabled, RefusesEverythingAndTakesNothingOver) {
    // Not started, so each call below is refused with 0 or null, and no lock is held that would
    // need an unlock.
    SocketManager table;
    SocketInfo* e = makeEntry("10.0.0.1", 0, APPInfo());
    EXPECT_EQ(0, table.addSocket(e));
    EXPECT_EQ(0, table.lock());
    EXPECT_EQ(0, table.removeSocket(std::string("1")));
    EXPECT_EQ(0, table.removeAppSockets(7, 1));
    EXPECT_EQ(0, table.removeRemoteAppSockets(7, "10.0.0.1", 1));
    EXPECT_EQ(nullptr, table.getRecvSocket());
    APPInfo a;
    NetworkInfo target("default", "127.0.0.1", &a);
    EXPECT_EQ(nullptr, table.socketConnect(&target, 20013));
    delete e;  // still ours

    ASSERT_EQ(0, table.Start());
    // A started table still refuses an entry without a descriptor, and a refusal leaves ownership
    // with the caller, hence the delete.
    SocketInfo* closed = makeEntry("10.0.0.1", 0, APPInfo());
    closed->closeDescriptor(false, false);
    EXPECT_EQ(0, table.addSocket(closed));
    EXPECT_EQ(0, table.addSocket(nullptr));
    delete closed;
    table.Stop();
    EXPECT_FALSE(table.isEnabled());
}
