// UDP content transfer between simulated devices: files of 1 byte, one
// packet's room minus one, exactly k packets' room and a few MiB arrive
// byte-exact with one completion on each side; random loss in the
// receiver's namespace still arrives byte-exact; the receiver or the sender
// cancels; ending every task towards the peer cancels at both ends, a task
// still waiting for a slot too; a pause holds the transfer and a resume finishes it; a receiver
// without a receive directory refuses at once; without any receiver the
// first packet is tried ten times, then the next content; two senders to
// one receiver; a directory arrives as the files of its tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "net/UdpContentNetSupport.h"
#include "support/TestNetwork.h"

using namespace udp_content_net;
using datagram_net::field;
using vesk_test::TestNetwork;

namespace {

struct Pair {
    explicit Pair(int devices = 2) : net(devices) {}

    void start(const std::vector<size_t>& sizes, bool withDirectory = true, int requests = 1) {
        receiver = net.spawn(1, [this, withDirectory] { return receiverDevice(atReceiver, withDirectory); });
        ASSERT_GT(receiver, 0);
        ASSERT_TRUE(atReceiver.expectPrefix("ready", 15000)) << atReceiver.all();
        const std::string to = net.address(1);
        sender = net.spawn(0, [this, to, sizes, requests] { return senderDevice(atSender, to, sizes, 0, 0, requests); });
        ASSERT_GT(sender, 0);
        ASSERT_TRUE(atSender.expectPrefix("sent", 15000, &sentLine)) << atSender.all();
    }
    std::string waitDone(int ms) {
        std::string line;
        EXPECT_TRUE(atSender.expectPrefix("done", ms, &line)) << atSender.all();
        return line;
    }
    // name -> "size data" as the receiver has them.
    std::vector<std::string> files() {
        atReceiver.command("files");
        EXPECT_TRUE(atReceiver.expectPrefix("files end", 30000)) << atReceiver.all();
        std::vector<std::string> out;
        for (const std::string& l : atReceiver.lines("file name=")) out.push_back(l.substr(5));
        return out;
    }
    // Asks the receiver for its ends until pred holds (or 20 s passed); the last answer.
    std::string receiverEnds(const std::function<bool(const std::string&)>& pred) {
        std::string ends;
        const long long until = datagram_net::nowMs() + 20000;
        while (true) {
            atReceiver.command("ends");
            ++endsAsked;
            if (!atReceiver.expect([&](const std::string&) { return atReceiver.lines("ends").size() >= endsAsked; },
                                   10000)) {
                return std::string();
            }
            ends = atReceiver.lines("ends").back();
            if (pred(ends) || datagram_net::nowMs() > until) return ends;
            usleep(100 * 1000);
        }
    }
    void finish() {
        atSender.command("quit");
        atReceiver.command("quit");
        EXPECT_EQ(0, net.wait(sender, 20000));
        EXPECT_EQ(0, net.wait(receiver, 20000));
    }

    TestNetwork net;
    Channel atSender;
    Channel atReceiver;
    pid_t sender = -1;
    pid_t receiver = -1;
    std::string sentLine;
    size_t endsAsked = 0;
};

std::string expected(size_t i, size_t size) {
    return "name=f" + std::to_string(i) + ".bin size=" + std::to_string(size) +
           " data=" + datagram_net::digest(vesk_test::filePattern(size, static_cast<unsigned>(i)));
}

void expectByteExact(Pair& pair, const std::vector<size_t>& sizes, int ms) {
    const std::string done = pair.waitDone(ms);
    EXPECT_EQ(std::to_string(sizes.size()), field(done, "complete")) << pair.atSender.all();
    EXPECT_EQ("0", field(done, "cancelled")) << pair.atSender.all();
    const std::vector<std::string> got = pair.files();
    ASSERT_EQ(sizes.size(), got.size()) << pair.atReceiver.all();
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(expected(i, sizes[i]), got[i]);
    pair.atReceiver.command("ends");
    std::string ends;
    ASSERT_TRUE(pair.atReceiver.expect(
        [&](const std::string& l) { return l.compare(0, 4, "ends") == 0 && field(l, "tasks") == "0"; }, 0, &ends) ||
                pair.atReceiver.expectPrefix("ends", 10000, &ends));
    EXPECT_EQ(std::to_string(sizes.size()), field(ends, "complete")) << pair.atReceiver.all();
    EXPECT_EQ("0", field(ends, "cancelled"));
}

}  // namespace

TEST(UdpContent, FilesAroundThePacketRoomAndSomeMiBArriveByteExact) {
    Pair pair;
    ASSERT_TRUE(pair.net.ok()) << pair.net.error();
    const size_t room = roomFor(6);  // "f0.bin"
    const std::vector<size_t> sizes = {1, room - 1, room, 3 * room, 0, 4u << 20};
    pair.start(sizes);
    expectByteExact(pair, sizes, 90000);
    pair.finish();
}

TEST(UdpContent, RandomLossAtTheReceiverStillArrivesByteExact) {
    for (int percent : {1, 5, 10}) {
        SCOPED_TRACE(percent);
        Pair pair;
        ASSERT_TRUE(pair.net.ok()) << pair.net.error();
        ASSERT_TRUE(datagram_net::nftSetUp(pair.net.namespaceName(1)));
        // Both directions drop: data packets on their way in, acknowledgements on their way out.
        const std::string drop = "numgen random mod 100 < " + std::to_string(percent) + " drop";
        ASSERT_TRUE(datagram_net::nftRule(pair.net.namespaceName(1), "in", "udp dport 20012 " + drop));
        ASSERT_TRUE(datagram_net::nftRule(pair.net.namespaceName(1), "out", "udp sport 20012 " + drop));
        const std::vector<size_t> sizes = {1u << 20, 5000};
        pair.start(sizes);
        expectByteExact(pair, sizes, 150000);
        pair.finish();
    }
}

TEST(UdpContent, ACancelFromEitherSideEndsBothAndThePartialFileGoes) {
    for (bool fromReceiver : {true, false}) {
        SCOPED_TRACE(fromReceiver ? "receiver cancels" : "sender cancels");
        Pair pair;
        ASSERT_TRUE(pair.net.ok()) << pair.net.error();
        // Slowed by loss, so the cancel comes while the file is still arriving.
        ASSERT_TRUE(datagram_net::nftSetUp(pair.net.namespaceName(1)));
        ASSERT_TRUE(
            datagram_net::nftRule(pair.net.namespaceName(1), "in", "udp dport 20012 numgen random mod 100 < 5 drop"));
        pair.start({64u << 20});
        // The reception runs before the cancel.
        ASSERT_EQ("1",
                  field(pair.receiverEnds([](const std::string& l) { return field(l, "tasks") == "1"; }), "tasks"));
        usleep(500 * 1000);
        Channel& side = fromReceiver ? pair.atReceiver : pair.atSender;
        side.command(fromReceiver ? "cancel " + field(pair.sentLine, "id") : "cancel");
        ASSERT_TRUE(side.expectPrefix("cancelled found=1", 10000)) << side.all();
        const std::string done = pair.waitDone(30000);
        EXPECT_EQ("0", field(done, "complete"));
        EXPECT_EQ("1", field(done, "cancelled")) << pair.atSender.all();
        // The reception ends at its next packet or round.
        const std::string ends = pair.receiverEnds([](const std::string& l) { return field(l, "tasks") == "0"; });
        EXPECT_EQ("0", field(ends, "tasks")) << pair.atReceiver.all();
        EXPECT_EQ("1", field(ends, "cancelled")) << pair.atReceiver.all();
        EXPECT_TRUE(pair.files().empty()) << pair.atReceiver.all();
        pair.finish();
    }
}

// Ending every task towards a peer (its apps are gone) cancels the
// transfers: the peer hears of it and drops the partial files, and a task
// that still waits for a slot keeps the cancel and, when it starts, sends
// only its cancel packet.
TEST(UdpContent, StoppingThePeersTasksCancelsThemAtBothEndsAndATaskWaitingForASlotNeverSends) {
    Pair pair;
    ASSERT_TRUE(pair.net.ok()) << pair.net.error();
    // The receiver takes the first packets, cancels and acknowledgements,
    // all short, and no data packet: the transfers stay under way, however
    // fast the machine, until the stop.
    ASSERT_TRUE(datagram_net::nftSetUp(pair.net.namespaceName(1)));
    ASSERT_TRUE(datagram_net::nftRule(pair.net.namespaceName(1), "in", "udp dport 20012 udp length > 600 drop"));
    // Three requests of 8 MiB send at once; the fourth waits for a slot.
    pair.start({8u << 20}, true, 4);
    ASSERT_EQ("3", field(pair.receiverEnds([](const std::string& l) { return field(l, "tasks") == "3"; }), "tasks"))
        << pair.atReceiver.all();
    pair.atSender.command("stop");
    ASSERT_TRUE(pair.atSender.expectPrefix("stopped", 10000)) << pair.atSender.all();
    const std::string done = pair.waitDone(60000);
    EXPECT_EQ("0", field(done, "complete")) << pair.atSender.all();
    EXPECT_EQ("4", field(done, "cancelled")) << pair.atSender.all();
    const std::string ends = pair.receiverEnds([](const std::string& l) { return field(l, "tasks") == "0"; });
    EXPECT_EQ("0", field(ends, "tasks")) << pair.atReceiver.all();
    EXPECT_EQ("0", field(ends, "complete")) << pair.atReceiver.all();
    // Only the three that were sending had receptions: the fourth sent its
    // cancel and no first packet.
    EXPECT_EQ("3", field(ends, "cancelled")) << pair.atReceiver.all();
    EXPECT_TRUE(pair.files().empty()) << pair.atReceiver.all();
    pair.finish();
}

TEST(UdpContent, APauseHoldsTheTransferAndAResumeFinishesIt) {
    Pair pair;
    ASSERT_TRUE(pair.net.ok()) << pair.net.error();
    ASSERT_TRUE(datagram_net::nftSetUp(pair.net.namespaceName(1)));
    ASSERT_TRUE(datagram_net::nftRule(pair.net.namespaceName(1), "in", "udp dport 20012 counter comment \"arrived\""));
    const std::vector<size_t> sizes = {24u << 20};
    pair.start(sizes);
    pair.atSender.command("pause");
    ASSERT_TRUE(pair.atSender.expectPrefix("paused found=1", 10000)) << pair.atSender.all();
    usleep(1000 * 1000);
    const long before = datagram_net::nftCounter(pair.net.namespaceName(1), "arrived");
    usleep(5000 * 1000);
    const long after = datagram_net::nftCounter(pair.net.namespaceName(1), "arrived");
    // Only the pause packets, one a second, arrive during the pause.
    EXPECT_GE(after - before, 3);
    EXPECT_LE(after - before, 8);
    EXPECT_FALSE(pair.atSender.expectPrefix("done", 0));
    pair.atSender.command("resume");
    expectByteExact(pair, sizes, 120000);
    pair.finish();
}

TEST(UdpContent, AReceiverWithoutReceiveDirectoryRefusesAtOnce) {
    Pair pair;
    ASSERT_TRUE(pair.net.ok()) << pair.net.error();
    pair.start({100000}, false);
    const std::string done = pair.waitDone(10000);
    EXPECT_EQ("0", field(done, "complete"));
    EXPECT_EQ("1", field(done, "cancelled")) << pair.atSender.all();
    EXPECT_LT(std::stoll(field(done, "ms")), 5000) << "no first-packet retries";
    pair.finish();
}

TEST(UdpContent, WithoutAReceiverTheFirstPacketIsTriedTenTimesThenTheNextContent) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string ns = net.namespaceName(1);
    ASSERT_TRUE(datagram_net::nftSetUp(ns));
    ASSERT_TRUE(datagram_net::nftRule(ns, "in", "udp dport 20012 counter comment \"first\""));
    // Nothing listens on device 1. The first waits shortened from 2000 to
    // 20 ticks: 20, 30, 45, 67, 100, 150, 225, 337, 505 and 757 ticks after
    // the ten sends of one content (2236 ticks).
    Channel atSender;
    const std::string to = net.address(1);
    const pid_t sender = net.spawn(0, [&] { return senderDevice(atSender, to, {5000, 7000}, 0, 20); });
    ASSERT_GT(sender, 0);
    std::string done;
    ASSERT_TRUE(atSender.expectPrefix("done", 60000, &done)) << atSender.all();
    EXPECT_EQ("0", field(done, "complete"));
    EXPECT_EQ("2", field(done, "cancelled")) << "each content's end is reported: " << atSender.all();
    EXPECT_EQ(20, datagram_net::nftCounter(ns, "first")) << "ten first packets of each content, nothing else";
    // Both contents waited their whole schedule (1024 ticks a second).
    EXPECT_GE(std::stoll(field(done, "ms")), 2 * 2236 * 1000 / 1024 * 95 / 100);
    atSender.command("quit");
    EXPECT_EQ(0, net.wait(sender, 20000));
}

TEST(UdpContent, TwoSendersToOneReceiverAtOnce) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    Channel atReceiver;
    Channel atSenders[2];
    const pid_t receiver = net.spawn(2, [&] { return receiverDevice(atReceiver); });
    ASSERT_TRUE(atReceiver.expectPrefix("ready", 15000)) << atReceiver.all();
    pid_t senders[2];
    for (int s = 0; s < 2; ++s) {
        // Same names on both senders: the second file gets a free name.
        senders[s] = net.spawn(s, [&, s] { return senderDevice(atSenders[s], net.address(2), {3u << 20, 777}); });
        ASSERT_GT(senders[s], 0);
    }
    for (auto& ch : atSenders) {
        std::string done;
        ASSERT_TRUE(ch.expectPrefix("done", 90000, &done)) << ch.all();
        EXPECT_EQ("2", field(done, "complete")) << ch.all();
    }
    atReceiver.command("files");
    ASSERT_TRUE(atReceiver.expectPrefix("files end", 30000));
    std::vector<std::string> got = atReceiver.lines("file name=");
    ASSERT_EQ(4u, got.size()) << atReceiver.all();
    std::vector<std::string> data;
    for (const std::string& l : got) data.push_back(field(l, "size") + " " + field(l, "data"));
    std::sort(data.begin(), data.end());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(2, std::count(data.begin(), data.end(),
                                std::to_string(i == 0 ? 3u << 20 : 777) + " " +
                                    datagram_net::digest(vesk_test::filePattern(i == 0 ? 3u << 20 : 777,
                                                                                static_cast<unsigned>(i)))));
    }
    for (auto& ch : atSenders) ch.command("quit");
    atReceiver.command("quit");
    for (pid_t p : senders) EXPECT_EQ(0, net.wait(p, 20000));
    EXPECT_EQ(0, net.wait(receiver, 20000));
}

// A directory in a request becomes the files of its tree, one content each
// of the same task, announced under their paths within the tree; an empty
// subdirectory travels as an empty marker file. The request goes on with
// its next content after the tree.
TEST(UdpContent, ADirectoryArrivesFileByFileUnderItsTreeNames) {
    TestNetwork net(2);
    ASSERT_TRUE(net.ok()) << net.error();
    Channel atReceiver;
    Channel atSender;
    const pid_t receiver = net.spawn(1, [&] { return receiverDevice(atReceiver); });
    ASSERT_GT(receiver, 0);
    ASSERT_TRUE(atReceiver.expectPrefix("ready", 15000)) << atReceiver.all();
    // path below /sdcard/out/ -> size (seed = index in this list); "" ends in an empty directory.
    const size_t room = roomFor(10);  // "tree/a.bin"
    const std::vector<std::pair<std::string, size_t>> tree = {
        {"tree/a.bin", 3 * room},    {"tree/sub/b.bin", 1},      {"tree/sub/deeper/c.bin", 0},
        {"tree/big.bin", 300000},    {"tree/empty/", 0},         {"loose.bin", 5000},
    };
    const std::string to = net.address(1);
    const pid_t sender = net.spawn(0, [&] {
        return sendingDevice(atSender, to, [&](VESK::Common::Aggregate& contents) {
            for (size_t i = 0; i < tree.size(); ++i) {
                const std::string path = std::string(kOutbox) + tree[i].first;
                for (size_t cut = path.find('/', 1); cut != std::string::npos; cut = path.find('/', cut + 1)) {
                    mkdir(path.substr(0, cut).c_str(), 0777);
                }
                if (path.back() == '/') continue;
                if (!vesk_test::writeBytes(path, vesk_test::filePattern(tree[i].second, static_cast<unsigned>(i)))) {
                    return false;
                }
            }
            contents.attach(new VESK::Common::Content(std::string(kOutbox) + "tree", VESK::Common::ZU_DIRECTORYTYPE));
            contents.attach(new VESK::Common::Content(std::string(kOutbox) + "loose.bin", VESK::Common::ZU_FILETYPE));
            return true;
        });
    });
    ASSERT_GT(sender, 0);
    std::string sent;
    ASSERT_TRUE(atSender.expectPrefix("sent", 15000, &sent)) << atSender.all();
    ASSERT_NE("0", field(sent, "id"));
    std::string done;
    ASSERT_TRUE(atSender.expectPrefix("done", 60000, &done)) << atSender.all();
    EXPECT_EQ(std::to_string(tree.size()), field(done, "complete")) << atSender.all();
    EXPECT_EQ("0", field(done, "cancelled")) << atSender.all();

    // The receiver holds the tree byte-exact, the empty directory with its marker.
    atReceiver.command("files");
    ASSERT_TRUE(atReceiver.expectPrefix("files end", 30000)) << atReceiver.all();
    std::vector<std::string> got;
    for (const std::string& l : atReceiver.lines("file name=")) got.push_back(l.substr(5));
    std::vector<std::string> expectedFiles;
    for (size_t i = 0; i < tree.size(); ++i) {
        const bool marker = tree[i].first.back() == '/';
        const std::string name = marker ? tree[i].first + "empty_EmptyFolder" : tree[i].first;
        const std::string bytes = marker ? "" : vesk_test::filePattern(tree[i].second, static_cast<unsigned>(i));
        expectedFiles.push_back("name=" + name + " size=" + std::to_string(bytes.size()) +
                                " data=" + datagram_net::digest(bytes));
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(expectedFiles, got) << atReceiver.all();
    std::string ends;
    for (size_t asked = 1; asked <= 100; ++asked) {
        atReceiver.command("ends");
        ASSERT_TRUE(atReceiver.expect([&](const std::string&) { return atReceiver.lines("ends").size() >= asked; },
                                      10000));
        ends = atReceiver.lines("ends").back();
        if (field(ends, "tasks") == "0") break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(std::to_string(tree.size()), field(ends, "complete")) << atReceiver.all();
    EXPECT_EQ("0", field(ends, "cancelled"));

    // Each content's start record names it within the tree, as index i of
    // the request's count, in the order the contents were sent.
    atSender.command("records");
    ASSERT_TRUE(atSender.expectPrefix("records end", 10000)) << atSender.all();
    std::set<std::string> names;
    unsigned index = 0;
    for (const std::string& l : atSender.lines("record type=2100 ")) {
        EXPECT_EQ(std::to_string(tree.size()), field(l, "count")) << l;
        EXPECT_EQ(std::to_string(++index), field(l, "index")) << l;
        names.insert(field(l, "name"));
    }
    std::set<std::string> expectedNames;
    for (const auto& entry : tree) {
        expectedNames.insert(entry.first.back() == '/' ? entry.first + "empty_EmptyFolder" : entry.first);
    }
    EXPECT_EQ(expectedNames, names) << atSender.all();
    atSender.command("quit");
    atReceiver.command("quit");
    EXPECT_EQ(0, net.wait(sender, 20000));
    EXPECT_EQ(0, net.wait(receiver, 20000));
}
