// The whole transport, brought up through the facade, on three simulated
// devices at once: A sends a file to B over TCP and one to C over UDP while
// C sends one to A. Every event arrives once, on each device's one event
// thread, with the send's id and the peer's address on both sides, and every
// file arrives whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"
#include "transport/facade/FileTransferEvent.h"
#include "transport/facade/ZUCommonInterface.h"

using namespace datagram_net;
using VESK::Common::APPInfo;
using vesk_test::TestNetwork;

namespace {

// The interaction type is set both on the receive directory and on each send. Every device
// registers its directory as app 2 of this type and sends as app 1 to app 2, so any device can
// play either role.
constexpr int kType = 7;
constexpr uint8_t kSenderApp = 1;
constexpr uint8_t kReceiverApp = 2;

// One planned transfer. The sender is not stored here: in the first test it is the row of the plan
// that holds the entry, in the others it is device 0.
struct Send {
    std::string file;  // under /sdcard/out
    size_t size;
    int peer;          // device index
    bool udp;
};

// Makes file contents from the name and size alone, so the sending device can write the file and
// the test can later work out the same bytes for the digest without passing them over. Seeding
// with the name's hash keeps two files from sharing contents, so a mix-up between transfers shows
// in the digests.
std::string bytesOf(const std::string& name, size_t size) {
    std::string out(size, '\0');
    unsigned int x = static_cast<unsigned int>(std::hash<std::string>()(name));
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the generator state, because the low bits of such a generator
        // repeat after very short cycles.
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// The kernel's thread id, printed with each event and in the ready line, so the test can compare
// the threads from outside the process.
int tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Every file-transfer callback of a device, as one line:
//   ev code=20002000 id=5 ip=10.231.7.2 index=1 count=1 tid=123
void onEvent(file_transfer_event event, void* channel) {
    static_cast<Channel*>(channel)->report("ev code=%08x id=%u ip=%s index=%u count=%u tid=%d", event.nEventType,
                                           event.id, event.ip.c_str(), event.fileIndex, event.fileCount, tid());
}

// One device: the facade and a receive directory /sdcard/in for app 2 of
// type 7 (a tmpfs of inboxKiB when that is not 0), run by commands:
//   send <file> <size> <peer address> <udp 0|1>  -> "sent id=<id> file=<file>"
//   cancel <id> <isSend 0|1>                     -> "cancelled result=<r>"
//   quit -> "file name=<name> sum=<digest>" per received file, then "done".
// Reports "ready main=<tid>" first.
int device(Channel& ch, int inboxKiB = 0) {
    mkdir("/sdcard/out", 0777);
    mkdir("/sdcard/in", 0777);
    // With inboxKiB 1024 the option string is "size=1024k", which caps the directory at 1 MiB. The
    // mount must come before the directory is registered and used. Each failure in this function
    // returns its own nonzero number, and the tests expect 0 at the end.
    if (inboxKiB != 0 &&
        mount("inbox", "/sdcard/in", "tmpfs", 0, ("size=" + std::to_string(inboxKiB) + "k").c_str()) != 0) {
        return 29;
    }
    ZUCommonInterface facade;
    // The same callback and channel serve receptions here and sends below, so all events of the
    // device end up in one stream of "ev" lines. Only the code tells the two directions apart.
    facade.addReceiveCallBack(&onEvent, &ch);
    APPInfo receiver;
    receiver.localAppID = kReceiverApp;
    receiver.interactionType = kType;
    if (facade.setReceiveDirectory("/sdcard/in", &receiver) != 1) return 30;
    APPInfo app;
    app.localAppID = kSenderApp;
    app.remoteAppID = kReceiverApp;
    app.interactionType = kType;
    // Reported only after the receive directory is registered, so a test that waits for this line
    // knows the device can take files before any peer starts to send.
    ch.report("ready main=%d", tid());
    for (;;) {
        // Fields are split at white space, so file names in commands must not contain any. An
        // empty command leaves the verb empty and ends the device with 31.
        std::istringstream command(ch.awaitCommand(120000));
        std::string verb;
        command >> verb;
        if (verb == "send") {
            std::string file, peer;
            size_t size = 0;
            int udp = 0;
            command >> file >> size >> peer >> udp;
            vesk_test::writeFile("/sdcard/out/" + file, bytesOf(file, size));
            const unsigned long id = facade.sendFile("/sdcard/out/" + file, peer, &onEvent, &ch, &app, udp != 0, 3);
            // Events of this transfer come from another thread and may be reported before this
            // line, so a reader must not rely on "sent" coming first.
            ch.report("sent id=%lu file=%s", id, file.c_str());
        } else if (verb == "cancel") {
            unsigned long id = 0;
            int isSend = 0;
            command >> id >> isSend;
            ch.report("cancelled result=%d", facade.cancelTransferByID(id, isSend != 0));
        } else if (verb == "quit") {
            break;
        } else {
            return 31;
        }
    }
    if (DIR* dir = opendir("/sdcard/in")) {
        while (struct dirent* e = readdir(dir)) {
            // Skips "." and "..", and with them any other name that starts with a dot.
            if (e->d_name[0] == '.') continue;
            ch.report("file name=%s sum=%s", e->d_name,
                      digest(vesk_test::readFile(std::string("/sdcard/in/") + e->d_name)).c_str());
        }
        closedir(dir);
    }
    // Comes after all "file" lines, so once the test has seen it the list of received files is
    // complete.
    ch.report("done");
    return 0;
}

// Starts a send on device from and waits for its id ("" on time-out).
std::string startSend(Channel& from, const Send& s, const TestNetwork& net) {
    from.command("send " + s.file + " " + std::to_string(s.size) + " " + net.address(s.peer) + " " +
                 (s.udp ? "1" : "0"));
    std::string sent;
    // Matches the file name as well as the verb, since a device that sends several files reports
    // several "sent" lines and each id must go with its own file.
    if (!from.expect([&](const std::string& l) { return startsWith(l, "sent") && field(l, "file") == s.file; },
                     30000, &sent)) {
        return "";
    }
    return field(sent, "id");
}

// Reads the code back from the hexadecimal text onEvent printed, for tests that look at single
// flags. An empty field gives 0, which has no flag set.
uint32_t codeOf(const std::string& line) {
    return static_cast<uint32_t>(strtoul(field(line, "code").c_str(), nullptr, 16));
}

// Ids are compared as text. That works because both the "sent" line and the "ev" line print them
// as plain decimal without padding.
std::vector<std::string> withId(const std::vector<std::string>& lines, const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (field(l, "id") == id) out.push_back(l);
    }
    return out;
}

// Events of a device with that code.
std::vector<std::string> events(Channel& ch, uint32_t code) {
    char text[16];
    // Uses the same eight-digit format as onEvent, so the text comparison is an exact match of the
    // whole code: an event with one more flag set is not counted.
    snprintf(text, sizeof text, "%08x", code);
    std::vector<std::string> out;
    for (const std::string& l : ch.lines("ev")) {
        if (field(l, "code") == text) out.push_back(l);
    }
    return out;
}

}  // namespace

TEST(TransportDevices, ThreeDevicesSendAtOnceAndEveryEventArrivesOnceWithItsIdAndPeer) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    const int A = 0, B = 1, C = 2;
    // The row is the sending device: A has two sends, B none and C one. A therefore sends over
    // both transports while it also receives.
    const std::vector<std::vector<Send>> plan = {
        {{"a-to-b.bin", 300000, B, false}, {"a-to-c.bin", 200000, C, true}},
        {},
        {{"c-to-a.bin", 100000, A, false}},
    };
    // Created at full size before the first spawn, because each device process works on its own
    // element through the captured reference.
    std::vector<Channel> channels(3);
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = net.spawn(i, [&, i] { return device(channels[i]); });
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    std::vector<std::string> mainTid(3);
    for (int i = 0; i < 3; ++i) {
        std::string ready;
        ASSERT_TRUE(channels[i].expectPrefix("ready", 20000, &ready)) << channels[i].all();
        mainTid[i] = field(ready, "main");
    }

    // Each send: its id, then its done event on the sender and the reception
    // on the peer, once each.
    struct Transfer {
        int from;
        // Points into plan, which is constant and lives until the test ends.
        const Send* send;
        std::string id;
    };
    std::vector<Transfer> transfers;
    // A's two sends and C's run at once: a send call returns once its
    // transfer has started.
    for (int i = 0; i < 3; ++i) {
        for (const Send& s : plan[i]) {
            const std::string id = startSend(channels[i], s, net);
            ASSERT_NE("", id) << channels[i].all();
            ASSERT_NE("0", id) << s.file;
            transfers.push_back({i, &s, id});
        }
    }
    // The codes join a direction flag with a stage flag. Since the direction is part of the match,
    // a send of A and a reception on A stay apart even if two devices hand out the same id.
    const uint32_t sendDone = zU::Common::ZU_FT_SEND | zU::Common::ZU_FT_DONE;
    const uint32_t recvDone = zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_DONE;
    const uint32_t recvStart = zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_START;
    for (const Transfer& t : transfers) {
        Channel& from = channels[t.from];
        Channel& to = channels[t.send->peer];
        // The condition ignores the line it is given and searches all events held so far, so it
        // also counts a done event that came in during the wait for another transfer.
        ASSERT_TRUE(from.expect([&](const std::string&) { return !withId(events(from, sendDone), t.id).empty(); },
                                60000)) << t.send->file << "\n" << from.all();
        ASSERT_TRUE(to.expect([&](const std::string&) { return !withId(events(to, recvDone), t.id).empty(); },
                              60000)) << t.send->file << "\n" << to.all();
    }
    // Late repeats would come within this.
    for (Channel& ch : channels) ch.collect(500);

    for (const Transfer& t : transfers) {
        SCOPED_TRACE(t.send->file);
        Channel& from = channels[t.from];
        Channel& to = channels[t.send->peer];
        // The wait above only proved that there is at least one such event; the exact count here
        // catches a repeat.
        const std::vector<std::string> done = withId(events(from, sendDone), t.id);
        ASSERT_EQ(1u, done.size()) << from.all();
        // Each side names the other: the sender's event carries the receiver's address, and the
        // receiver's events below carry the sender's.
        EXPECT_EQ(net.address(t.send->peer), field(done[0], "ip"));
        // A send of one file reports index 1 of count 1, so file indexes start at 1.
        EXPECT_EQ("1", field(done[0], "index"));
        EXPECT_EQ("1", field(done[0], "count"));
        const std::vector<std::string> received = withId(events(to, recvDone), t.id);
        ASSERT_EQ(1u, received.size()) << to.all();
        EXPECT_EQ(net.address(t.from), field(received[0], "ip"));
        const std::vector<std::string> started = withId(events(to, recvStart), t.id);
        ASSERT_EQ(1u, started.size()) << to.all();
        EXPECT_EQ(net.address(t.from), field(started[0], "ip"));
        // Nothing of this send ended in a cancel or an error on either side.
        for (Channel* ch : {&from, &to}) {
            for (const std::string& l : withId(ch->lines("ev"), t.id)) {
                // Tests the flags by mask rather than by exact code, so an end or error is caught
                // whatever other flags come with it.
                EXPECT_EQ(0u, codeOf(l) & (zU::Common::ZU_FT_END | zU::Common::ZU_FT_ERROR)) << l;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::string> all = channels[i].lines("ev");
        for (const std::string& l : all) {
            // Comparing every event with the first one shows that they all share a thread. With no
            // events the loop body does not run, so front() is not called on an empty list.
            EXPECT_EQ(field(all.front(), "tid"), field(l, "tid")) << "one event thread on device " << i;
            // Callbacks must not run on the thread that handles the commands and calls the facade.
            EXPECT_NE(mainTid[i], field(l, "tid")) << l;
        }
    }

    // Sent only after all events have been checked, because quitting makes each device leave its
    // loop and destroy its facade.
    for (Channel& ch : channels) ch.command("quit");
    std::map<std::string, std::string> sums;  // "device/name" -> digest
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(channels[i].expectPrefix("done", 30000)) << channels[i].all();
        for (const std::string& l : channels[i].lines("file")) sums[std::to_string(i) + "/" + field(l, "name")] = field(l, "sum");
        EXPECT_EQ(0, net.wait(pids[static_cast<size_t>(i)], 30000));
    }
    std::map<std::string, std::string> expected;
    for (const Transfer& t : transfers) {
        // Keys pair the receiving device with the name, such as "1/a-to-b.bin" and "0/c-to-a.bin".
        // Comparing whole maps catches a missing file, an extra one, one on the wrong device and
        // one with wrong contents.
        expected[std::to_string(t.send->peer) + "/" + t.send->file] = digest(bytesOf(t.send->file, t.send->size));
    }
    EXPECT_EQ(expected, sums);
}

TEST(TransportDevices, ACancelFromEitherSideOnEitherTransportEndsBothSidesOnceAndLeavesNoFile) {
    struct Case {
        const char* name;
        bool udp;
        bool bySender;
        bool firstPacketUnacknowledged;  // B's acknowledgements of the first packet are lost
    };
    const Case cases[] = {
        {"TCP, sender cancels", false, true, false},
        {"TCP, receiver cancels", false, false, false},
        {"UDP, sender cancels", true, true, false},
        {"UDP, receiver cancels", true, false, false},
        {"UDP, sender cancels while its first packet waits for its acknowledgement", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new network, new channels and new device processes, so events of one
        // case cannot be counted in the next.
        TestNetwork net(2);
        ASSERT_TRUE(net.ok()) << net.error();
        // Full-sized packets into B pass at about 1 MB/s, so the transfer
        // still runs when the cancel comes; short control packets pass freely.
        ASSERT_TRUE(nftSetUp(net.namespaceName(1)));
        ASSERT_TRUE(nftRule(net.namespaceName(1), "in", "meta length > 600 limit rate over 1 mbytes/second drop"));
        if (c.firstPacketUnacknowledged) {
            // B's acknowledgements of order 0: tag "zUCak" at the start of
            // the datagram, the order big-endian 15 bytes into it.
            ASSERT_TRUE(nftRule(net.namespaceName(1), "out",
                                "udp sport 20012 @th,64,40 0x7a5543616b @th,184,32 0 drop"));
        }
        Channel a, b;
        const pid_t pa = net.spawn(0, [&] { return device(a); });
        const pid_t pb = net.spawn(1, [&] { return device(b); });
        ASSERT_GT(pa, 0);
        ASSERT_GT(pb, 0);
        ASSERT_TRUE(a.expectPrefix("ready", 20000)) << a.all();
        ASSERT_TRUE(b.expectPrefix("ready", 20000)) << b.all();
        // 16 MiB is 16777216 bytes, about 16 seconds at the limited rate, which leaves ample time
        // for the cancel to arrive in the middle.
        const Send send{"big.bin", 16u << 20, 1, c.udp};
        const std::string id = startSend(a, send, net);
        ASSERT_NE("", id) << a.all();
        ASSERT_NE("0", id);
        // The reception runs before the cancel.
        const uint32_t recvStart = zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_START;
        ASSERT_TRUE(b.expect([&](const std::string&) { return !withId(events(b, recvStart), id).empty(); }, 30000))
            << b.all();
        Channel& canceller = c.bySender ? a : b;
        // The same id names the transfer on both devices. The flag says which side is asking: 1
        // cancels it as a send on A, 0 as a reception on B.
        canceller.command("cancel " + id + (c.bySender ? " 1" : " 0"));
        std::string cancelled;
        ASSERT_TRUE(canceller.expectPrefix("cancelled", 10000, &cancelled)) << canceller.all();
        EXPECT_EQ("1", field(cancelled, "result"));

        const uint32_t ended = zU::Common::ZU_FT_END | zU::Common::ZU_FT_ERROR;
        // Collects the events of this transfer that belong to the given side and carry the end or
        // the error flag. Either flag counts, so the test fixes that each side ends once, not
        // which of the two it reports.
        auto endings = [&](Channel& ch, uint32_t side) {
            std::vector<std::string> out;
            for (const std::string& l : withId(ch.lines("ev"), id)) {
                if ((codeOf(l) & side) != 0 && (codeOf(l) & ended) != 0) out.push_back(l);
            }
            return out;
        };
        ASSERT_TRUE(a.expect([&](const std::string&) { return !endings(a, zU::Common::ZU_FT_SEND).empty(); }, 30000))
            << a.all();
        ASSERT_TRUE(b.expect([&](const std::string&) { return !endings(b, zU::Common::ZU_FT_RECEIVE).empty(); },
                             30000)) << b.all();
        // Gives a second ending time to arrive before the endings are counted.
        a.collect(500);
        b.collect(500);
        EXPECT_EQ(1u, endings(a, zU::Common::ZU_FT_SEND).size()) << a.all();
        EXPECT_EQ(1u, endings(b, zU::Common::ZU_FT_RECEIVE).size()) << b.all();
        // Index 0 exists even if the count check above failed, because the waits for both sides
        // stop the test when there is no ending at all.
        EXPECT_EQ(net.address(1), field(endings(a, zU::Common::ZU_FT_SEND)[0], "ip"));
        EXPECT_EQ(net.address(0), field(endings(b, zU::Common::ZU_FT_RECEIVE)[0], "ip"));
        // A cancelled transfer must not also be reported as done, on either side.
        EXPECT_TRUE(withId(events(a, zU::Common::ZU_FT_SEND | zU::Common::ZU_FT_DONE), id).empty()) << a.all();
        EXPECT_TRUE(withId(events(b, zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_DONE), id).empty()) << b.all();

        a.command("quit");
        b.command("quit");
        ASSERT_TRUE(b.expectPrefix("done", 30000)) << b.all();
        // Checked after "done", when B has listed its whole directory, so a partly received file
        // left under a visible name would show up here.
        EXPECT_TRUE(b.lines("file").empty()) << b.all();
        EXPECT_EQ(0, net.wait(pa, 30000));
        EXPECT_EQ(0, net.wait(pb, 30000));
    }
}

TEST(TransportDevices, AFileLargerThanTheReceiversFreeSpaceIsRefusedOnEitherTransport) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        TestNetwork net(2);
        ASSERT_TRUE(net.ok()) << net.error();
        Channel a, b;
        const pid_t pa = net.spawn(0, [&] { return device(a); });
        // Only B gets the small inbox, 1024 KiB or 1048576 bytes. The file below has 2097152
        // bytes, twice what can fit.
        const pid_t pb = net.spawn(1, [&] { return device(b, 1024); });
        ASSERT_GT(pa, 0);
        ASSERT_GT(pb, 0);
        ASSERT_TRUE(a.expectPrefix("ready", 20000)) << a.all();
        ASSERT_TRUE(b.expectPrefix("ready", 20000)) << b.all();
        const Send send{"too-big.bin", 2u << 20, 1, udp};
        const std::string id = startSend(a, send, net);
        ASSERT_NE("", id) << a.all();
        // The send is still expected to start and get an id; the refusal arrives later as an event
        // and not as a failed call.
        ASSERT_NE("0", id);
        const uint32_t ended = zU::Common::ZU_FT_END | zU::Common::ZU_FT_ERROR;
        // Needs no check of the direction, unlike the cancel test, because A only sends here.
        auto endings = [&] {
            std::vector<std::string> out;
            for (const std::string& l : withId(a.lines("ev"), id)) {
                if ((codeOf(l) & ended) != 0) out.push_back(l);
            }
            return out;
        };
        ASSERT_TRUE(a.expect([&](const std::string&) { return !endings().empty(); }, 60000)) << a.all();
        a.collect(500);
        EXPECT_EQ(1u, endings().size()) << a.all();
        EXPECT_TRUE(withId(events(a, zU::Common::ZU_FT_SEND | zU::Common::ZU_FT_DONE), id).empty()) << a.all();
        // Looks at every reception on B, whatever its id, since nothing at all may complete there.
        EXPECT_TRUE(events(b, zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_DONE).empty()) << b.all();
        a.command("quit");
        b.command("quit");
        ASSERT_TRUE(b.expectPrefix("done", 30000)) << b.all();
        // The refused file must not leave a partial copy in the inbox either.
        EXPECT_TRUE(b.lines("file").empty()) << b.all();
        EXPECT_EQ(0, net.wait(pa, 30000));
        EXPECT_EQ(0, net.wait(pb, 30000));
    }
}
