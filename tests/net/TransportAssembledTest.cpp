// The whole transport, brought up through its facade on simulated devices:
// three devices at once (A to B over TCP, A to C and C to A over UDP), each
// event once, on the front end's one event thread, with the send id and the
// peer addresses matching on both sides and the files byte-exact; a TCP and
// a UDP send of one device started together stay two requests; a directory
// is one request of several contents on either protocol; cancels from the sender (also of a
// paused send, and of a UDP send whose first packet is not yet acknowledged)
// and from the receiver on either protocol end both sides; a
// receive directory too small for a file refuses it on either protocol,
// keeps nothing and leaves the transport working.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "net/UdpContentNetSupport.h"
#include "support/TestNetwork.h"
#include "transport/facade/FileTransfer.h"
#include "transport/facade/ZUCommonInterface.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::startsWith;
using vesk_test::TestNetwork;

namespace {

// Event codes: side | kind, an error number in the low bits.
constexpr uint32_t kReceive = zU::Common::ZU_FT_RECEIVE;
constexpr uint32_t kSend = zU::Common::ZU_FT_SEND;
constexpr uint32_t kStart = zU::Common::ZU_FT_START;
constexpr uint32_t kDone = zU::Common::ZU_FT_DONE;
constexpr uint32_t kProgress = zU::Common::ZU_FT_PROGRESS;
constexpr uint32_t kEnd = zU::Common::ZU_FT_END;
constexpr uint32_t kError = zU::Common::ZU_FT_ERROR;

constexpr int kType = 7;
const char* const kInbox = "/sdcard/in/";
const char* const kOutbox = "/sdcard/out/";

// ---- on a device -------------------------------------------------------------

// Where a callback's events go: the device's channel, under the tag of the
// send (or "recv" for the receive callback).
struct Sink {
    Channel* channel;
    std::string tag;
};

long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

// One line per event:
//   ev tag=<t> code=<hex> id= idx= cnt= cur= tot= all= ip= tid= csize= app=<local>/<remote>/<type> name=
void onEvent(file_transfer_event ev, void* user) {
    Sink* sink = static_cast<Sink*>(user);
    const long long csize = ev.content != nullptr ? static_cast<long long>(ev.content->getSize()) : -1;
    std::string app = "none";
    if (ev.appInfo != nullptr) {
        app = std::to_string(ev.appInfo->localAppID) + "/" + std::to_string(ev.appInfo->remoteAppID) + "/" +
              std::to_string(ev.appInfo->interactionType);
    }
    sink->channel->report("ev tag=%s code=%08x id=%u idx=%u cnt=%u cur=%llu tot=%llu all=%llu ip=%s tid=%ld "
                          "csize=%lld app=%s name=%s",
                          sink->tag.c_str(), ev.nEventType, static_cast<unsigned>(ev.id),
                          static_cast<unsigned>(ev.fileIndex), static_cast<unsigned>(ev.fileCount),
                          static_cast<unsigned long long>(ev.currentSize),
                          static_cast<unsigned long long>(ev.totalSize),
                          static_cast<unsigned long long>(ev.totalContentSize), ev.ip.c_str(), threadId(), csize,
                          app.c_str(), ev.name.c_str());
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        const size_t stop = end == std::string::npos ? line.size() : end;
        if (stop > at) out.push_back(line.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

// A device with the whole transport up, driven by commands:
//   freq <n>                               progress step of type 7
//   inbox <dir> [<tmpfs size>]             receive directory of app 2, type 7 (on a tmpfs of its own)
//   dir <path/>                            makes the directory and its parents
//   file <path> <size> <seed>              writes filePattern(size, seed), making its directories
//   send <tag> <tcp|udp> <ip> <path>       sendFile from app 1 to app 2
//   senddir <tag> <tcp|udp> <ip> <dir>     sendDirectory
//   cancel <id> <send|recv>                cancelTransferByID
//   pause <id> <1|0>                       pauseSendByID (0 resumes)
//   callbacks                              the front end's send callbacks still listed
//   files <dir>                            the files there, with their digests
//   quit                                   deletes the facade, reports "closed"
int assembledDevice(Channel& ch) {
    mkdir(kOutbox, 0777);
    VESK::Common::APPInfo app;
    app.localAppID = 1;
    app.remoteAppID = 2;
    app.interactionType = kType;
    VESK::Common::APPInfo inbox;
    inbox.localAppID = 2;
    inbox.interactionType = kType;

    std::deque<Sink> sinks;  // stable addresses: the user pointers of the callbacks
    ZUCommonInterface* zu = new ZUCommonInterface();
    sinks.push_back(Sink{&ch, "recv"});
    if (zu->addReceiveCallBack(&onEvent, &sinks.back()) != 1) return 10;
    if (zu->setReceiveDirectory(kInbox, &inbox) != 1) return 11;
    ch.report("ready main=%ld", threadId());
    while (true) {
        const std::string line = ch.awaitCommand(240000);
        if (line.empty()) return 12;
        const std::vector<std::string> w = words(line);
        const std::string& cmd = w[0];
        if (cmd == "quit") break;
        if (cmd == "freq" && w.size() == 2) {
            ch.report("freq r=%d", zu->setFileInfoFreq(std::stoi(w[1]), &app));
        } else if (cmd == "inbox" && (w.size() == 2 || w.size() == 3)) {
            bool mounted = true;
            if (w.size() == 3) {
                mkdir(w[1].c_str(), 0777);
                // This device's own mount namespace: the tmpfs is seen by nobody else.
                mounted = mount("vesk-small", w[1].c_str(), "tmpfs", 0, ("size=" + w[2]).c_str()) == 0;
            }
            ch.report("inbox r=%d", mounted ? zu->setReceiveDirectory(w[1], &inbox) : -1);
        } else if (cmd == "dir" && w.size() == 2) {
            for (size_t cut = w[1].find('/', 1); cut != std::string::npos; cut = w[1].find('/', cut + 1)) {
                mkdir(w[1].substr(0, cut).c_str(), 0777);
            }
            struct stat info;
            ch.report("dir made=%d", stat(w[1].c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0);
        } else if (cmd == "file" && w.size() == 4) {
            for (size_t cut = w[1].find('/', 1); cut != std::string::npos; cut = w[1].find('/', cut + 1)) {
                mkdir(w[1].substr(0, cut).c_str(), 0777);
            }
            const bool ok = vesk_test::writeBytes(
                w[1], vesk_test::filePattern(std::stoul(w[2]), static_cast<unsigned>(std::stoul(w[3]))));
            ch.report("file written=%d", ok ? 1 : 0);
        } else if ((cmd == "send" || cmd == "senddir") && w.size() == 5) {
            sinks.push_back(Sink{&ch, w[1]});
            const bool udp = w[2] == "udp";
            const unsigned long id =
                cmd == "send" ? zu->sendFile(w[4], w[3], &onEvent, &sinks.back(), &app, udp, 3)
                              : zu->sendDirectory(w[4], w[3], &onEvent, &sinks.back(), &app, udp, 3);
            ch.report("sent tag=%s id=%lu", w[1].c_str(), id);
        } else if (cmd == "cancel" && w.size() == 3) {
            ch.report("cancel id=%s found=%d", w[1].c_str(), zu->cancelTransferByID(std::stoul(w[1]), w[2] == "send"));
        } else if (cmd == "pause" && w.size() == 3) {
            ch.report("pause id=%s found=%d", w[1].c_str(), zu->pauseSendByID(std::stoul(w[1]), w[2] == "1"));
        } else if (cmd == "callbacks") {
            ch.report("callbacks n=%zu", zU::Common::FileTransfer::m_instance->getSendCallBackCount());
        } else if (cmd == "files" && w.size() == 2) {
            udp_content_net::reportFiles(ch, w[1]);
        } else {
            ch.report("bad command %s", line.c_str());
        }
    }
    delete zu;  // joins the event thread: no event comes after "closed"
    ch.report("closed");
    return 0;
}

// ---- in the test -------------------------------------------------------------

struct Event {
    std::string tag;
    uint32_t code = 0;
    uint32_t id = 0;
    uint32_t index = 0;
    uint32_t count = 0;
    uint64_t current = 0;
    uint64_t total = 0;
    uint64_t all = 0;
    std::string ip;
    long tid = 0;
    long long contentSize = -1;
    std::string app;
    std::string name;
    std::string line;
};

Event parseEvent(const std::string& l) {
    Event e;
    e.tag = field(l, "tag");
    e.code = static_cast<uint32_t>(std::stoul(field(l, "code"), nullptr, 16));
    e.id = static_cast<uint32_t>(std::stoul(field(l, "id")));
    e.index = static_cast<uint32_t>(std::stoul(field(l, "idx")));
    e.count = static_cast<uint32_t>(std::stoul(field(l, "cnt")));
    e.current = std::stoull(field(l, "cur"));
    e.total = std::stoull(field(l, "tot"));
    e.all = std::stoull(field(l, "all"));
    e.ip = field(l, "ip");
    e.tid = std::stol(field(l, "tid"));
    e.contentSize = std::stoll(field(l, "csize"));
    e.app = field(l, "app");
    e.name = field(l, "name");
    e.line = l;
    return e;
}

bool isTerminal(uint32_t code) { return (code & (kDone | kEnd | kError)) != 0; }
bool isFailure(uint32_t code) { return (code & (kEnd | kError)) != 0; }

struct Device {
    Channel ch;
    pid_t pid = -1;
    long mainTid = 0;

    bool start(TestNetwork& net, int index) {
        pid = net.spawn(index, [this] { return assembledDevice(ch); });
        std::string ready;
        if (pid <= 0 || !ch.expectPrefix("ready", 20000, &ready)) return false;
        mainTid = std::stol(field(ready, "main"));
        return true;
    }
    // Sends cmd and waits for the answer line starting with prefix; "" when none came.
    std::string ask(const std::string& cmd, const std::string& prefix, int ms = 20000) {
        const size_t before = ch.lines(prefix).size();
        ch.command(cmd);
        if (!ch.expect([&](const std::string&) { return ch.lines(prefix).size() > before; }, ms)) return "";
        return ch.lines(prefix)[before];
    }
    unsigned long send(const std::string& tag, bool udp, const std::string& ip, const std::string& path,
                       const char* how = "send") {
        const std::string sent = ask(std::string(how) + " " + tag + (udp ? " udp " : " tcp ") + ip + " " + path,
                                     "sent tag=" + tag + " ");
        return sent.empty() ? 0 : std::stoul(field(sent, "id"));
    }
    std::vector<Event> events() const {
        std::vector<Event> out;
        for (const std::string& l : ch.lines("ev ")) out.push_back(parseEvent(l));
        return out;
    }
    // Events of one send (by its tag), of all receptions ("recv") or of one
    // reception (by request id).
    std::vector<Event> tagged(const std::string& tag) const {
        std::vector<Event> out;
        for (const Event& e : events()) {
            if (e.tag == tag) out.push_back(e);
        }
        return out;
    }
    std::vector<Event> receiveEvents(uint32_t id) const {
        std::vector<Event> out;
        for (const Event& e : events()) {
            if (e.tag == "recv" && e.id == id) out.push_back(e);
        }
        return out;
    }
    // Waits for the last event of a send (tag) or of a reception (recv with id).
    bool awaitEnd(const std::string& tag, uint32_t id, int ms) {
        return ch.expect(
            [&](const std::string& l) {
                if (!startsWith(l, "ev ") || field(l, "tag") != tag) return false;
                const Event e = parseEvent(l);
                return (tag != "recv" || e.id == id) && isTerminal(e.code);
            },
            ms);
    }
    bool awaitEvent(const std::function<bool(const Event&)>& match, int ms) {
        return ch.expect([&](const std::string& l) { return startsWith(l, "ev ") && match(parseEvent(l)); }, ms);
    }
    // name -> "size=<s> data=<digest>" of the files in dir.
    std::map<std::string, std::string> files(const std::string& dir) {
        const size_t before = ch.lines("files end").size();
        const size_t listed = ch.lines("file name=").size();
        ch.command("files " + dir);
        std::map<std::string, std::string> out;
        if (!ch.expect([&](const std::string&) { return ch.lines("files end").size() > before; }, 20000)) {
            ADD_FAILURE() << "no file list from the device\n" << ch.all();
            return out;
        }
        const std::vector<std::string> lines = ch.lines("file name=");
        for (size_t i = listed; i < lines.size(); ++i) {
            out[field(lines[i], "name")] = "size=" + field(lines[i], "size") + " data=" + field(lines[i], "data");
        }
        return out;
    }
    // Polls the file list of dir until it is empty (or ms passed); the last list.
    std::map<std::string, std::string> filesOnceEmpty(const std::string& dir, int ms) {
        const long long until = datagram_net::nowMs() + ms;
        std::map<std::string, std::string> got = files(dir);
        while (!got.empty() && datagram_net::nowMs() < until) {
            usleep(50 * 1000);
            got = files(dir);
        }
        return got;
    }
    // The send callbacks the front end still lists, polled until none is
    // left (the last event of a request is delivered before its callback
    // goes) or ms passed.
    size_t sendCallbacksLeft(int ms = 10000) {
        const long long until = datagram_net::nowMs() + ms;
        while (true) {
            const std::string n = field(ask("callbacks", "callbacks"), "n");
            if (n == "0" || n.empty() || datagram_net::nowMs() >= until) return n.empty() ? ~size_t{0} : std::stoul(n);
            usleep(20 * 1000);
        }
    }
    // Deletes the facade; after "closed" no event can come any more.
    void close(TestNetwork& net) {
        ch.command("quit");
        EXPECT_TRUE(ch.expectPrefix("closed", 30000)) << ch.all();
        EXPECT_EQ(0, net.wait(pid, 20000)) << ch.all();
        pid = -1;
    }
};

std::string expectedFile(size_t size, unsigned seed) {
    return "size=" + std::to_string(size) + " data=" + datagram_net::digest(vesk_test::filePattern(size, seed));
}

std::string dump(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) out += "  " + e.line + "\n";
    return out;
}

// What every event of one transfer on one side shares: side, request id,
// peer address, the one content of the request and the sending app pair.
void expectSameTransfer(const std::vector<Event>& events, uint32_t side, uint32_t id, const std::string& peer,
                        uint64_t size) {
    for (const Event& e : events) {
        SCOPED_TRACE(e.line);
        EXPECT_EQ(side, e.code & 0xF0000000u);
        EXPECT_EQ(id, e.id);
        EXPECT_EQ(peer, e.ip);
        EXPECT_EQ(1u, e.index);
        EXPECT_EQ(1u, e.count);
        EXPECT_EQ(size, e.all);
        EXPECT_EQ("1/2/7", e.app);
    }
}

// Progress events between the start and the end: current strictly rising
// (an event twice would repeat its size) and below the total.
size_t expectRisingProgress(const std::vector<Event>& events, uint32_t side, uint64_t size) {
    uint64_t last = 0;
    size_t progress = 0;
    for (const Event& e : events) {
        if (e.code != (side | kProgress)) continue;
        SCOPED_TRACE(e.line);
        ++progress;
        EXPECT_EQ(size, e.total);
        EXPECT_LT(e.current, size);
        if (progress > 1) {
            EXPECT_GT(e.current, last);
        }
        last = e.current;
    }
    return progress;
}

// One side of a completed transfer: (a start,) progress, one done last.
// A reception's start and done carry the content's description. The
// number of progress events.
size_t expectCompleted(const std::vector<Event>& events, uint32_t side, uint32_t id, const std::string& peer,
                     uint64_t size) {
    SCOPED_TRACE(dump(events));
    if (events.empty()) {
        ADD_FAILURE() << "no events";
        return 0;
    }
    expectSameTransfer(events, side, id, peer, size);
    size_t starts = 0;
    size_t dones = 0;
    for (const Event& e : events) {
        starts += e.code == (side | kStart) ? 1 : 0;
        dones += e.code == (side | kDone) ? 1 : 0;
        EXPECT_TRUE(e.code == (side | kStart) || e.code == (side | kProgress) || e.code == (side | kDone)) << e.line;
    }
    EXPECT_EQ(1u, dones);
    const Event& done = events.back();
    EXPECT_EQ(side | kDone, done.code);
    EXPECT_EQ(size, done.current);
    EXPECT_EQ(size, done.total);
    if (side == kReceive) {
        EXPECT_EQ(1u, starts);
        EXPECT_EQ(side | kStart, events.front().code);
        EXPECT_EQ(0u, events.front().current);
        EXPECT_EQ(size, events.front().total);
        EXPECT_EQ(static_cast<long long>(size), events.front().contentSize);
        EXPECT_EQ(static_cast<long long>(size), done.contentSize);
    } else {
        EXPECT_LE(starts, 1u);
        if (starts == 1) {
            EXPECT_EQ(side | kStart, events.front().code);
        }
    }
    return expectRisingProgress(events, side, size);
}

// One side of a transfer that ended without success: no done, one end or
// error event, and it is the last.
void expectEndedWithoutSuccess(const std::vector<Event>& events, uint32_t side, uint32_t id,
                               const std::string& peer, uint64_t size) {
    SCOPED_TRACE(dump(events));
    ASSERT_FALSE(events.empty());
    expectSameTransfer(events, side, id, peer, size);
    size_t ends = 0;
    for (const Event& e : events) {
        EXPECT_NE(side | kDone, e.code) << e.line;
        ends += isFailure(e.code) ? 1 : 0;
    }
    EXPECT_EQ(1u, ends);
    EXPECT_TRUE(isFailure(events.back().code));
    EXPECT_EQ(0u, events.back().total);
    expectRisingProgress(events, side, size);
}

// Every event of a device came on one thread, which is not the thread that
// drives the facade.
void expectOneEventThread(const Device& d) {
    const std::vector<Event> events = d.events();
    ASSERT_FALSE(events.empty());
    for (const Event& e : events) {
        EXPECT_EQ(events.front().tid, e.tid) << e.line;
        EXPECT_NE(d.mainTid, e.tid) << e.line;
    }
}

// ---- tests -------------------------------------------------------------------

// Brings up A (device 0) and B (device 1) of net. With a slow link A sends at
// 8 Mbit/s, so a few MiB take seconds and a cancel lands in the middle.
void startTwo(TestNetwork& net, Device& a, Device& b, bool slowLink) {
    ASSERT_TRUE(net.ok()) << net.error();
    if (slowLink) {
        ASSERT_EQ(0, datagram_net::shell("ip netns exec " + net.namespaceName(0) +
                                         " tc qdisc add dev eth0 root tbf rate 8mbit burst 16kb latency 400ms"));
    }
    ASSERT_TRUE(a.start(net, 0)) << a.ch.all();
    ASSERT_TRUE(b.start(net, 1)) << b.ch.all();
}

TEST(TransportAssembled, ThreeDevicesTransferAtOnceWithEveryEventOnceOnTheEventThread) {
    TestNetwork net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    Device dev[3];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dev[i].start(net, i)) << i << "\n" << dev[i].ch.all();
    Device& a = dev[0];
    Device& b = dev[1];
    Device& c = dev[2];
    struct Transfer {
        Device* from;
        Device* to;
        int fromIndex;
        int toIndex;
        std::string tag;
        bool udp;
        size_t size;
        unsigned seed;
        unsigned long id = 0;
    };
    std::vector<Transfer> transfers = {
        {&a, &b, 0, 1, "ab", false, (3u << 20) + 123, 1},
        {&a, &c, 0, 2, "ac", true, 2u << 20, 2},
        {&c, &a, 2, 0, "ca", true, (2u << 20) + 777, 3},
    };
    for (Device& d : dev) ASSERT_EQ("freq r=1", d.ask("freq 10", "freq"));
    for (Transfer& t : transfers) {
        ASSERT_EQ("file written=1", t.from->ask("file " + std::string(kOutbox) + t.tag + ".bin " +
                                                    std::to_string(t.size) + " " + std::to_string(t.seed),
                                                "file"));
    }
    // All three requests go out before any answer is read.
    for (Transfer& t : transfers) {
        t.from->ch.command("send " + t.tag + (t.udp ? " udp " : " tcp ") + net.address(t.toIndex) + " " + kOutbox +
                           t.tag + ".bin");
    }
    for (Transfer& t : transfers) {
        std::string sent;
        ASSERT_TRUE(t.from->ch.expectPrefix("sent tag=" + t.tag + " ", 20000, &sent)) << t.from->ch.all();
        t.id = std::stoul(field(sent, "id"));
        ASSERT_NE(0u, t.id) << t.tag;
    }
    for (Transfer& t : transfers) {
        SCOPED_TRACE(t.tag);
        EXPECT_TRUE(t.from->awaitEnd(t.tag, 0, 120000)) << t.from->ch.all();
        EXPECT_TRUE(t.to->awaitEnd("recv", static_cast<uint32_t>(t.id), 120000)) << t.to->ch.all();
    }
    for (Transfer& t : transfers) {
        const std::map<std::string, std::string> got = t.to->files(kInbox);
        ASSERT_EQ(1u, got.count(t.tag + ".bin")) << t.to->ch.all();
        EXPECT_EQ(expectedFile(t.size, t.seed), got.at(t.tag + ".bin")) << t.tag;
    }
    // Every request has ended, so the front end keeps no callback of them.
    for (Device& d : dev) EXPECT_EQ(0u, d.sendCallbacksLeft()) << d.ch.all();
    for (Device& d : dev) d.close(net);

    for (Transfer& t : transfers) {
        SCOPED_TRACE(t.tag);
        const uint32_t id = static_cast<uint32_t>(t.id);
        // Progress step 10: about one progress event per tenth of the file
        // on either side (the default step gives twice as many).
        for (size_t progress : {expectCompleted(t.from->tagged(t.tag), kSend, id, net.address(t.toIndex), t.size),
                                expectCompleted(t.to->receiveEvents(id), kReceive, id, net.address(t.fromIndex),
                                                t.size)}) {
            EXPECT_GE(progress, 5u);
            EXPECT_LE(progress, 12u);
        }
    }
    // Nothing beyond the transfers' own events: B received one file, C one,
    // A one (while it sent two).
    EXPECT_EQ(b.receiveEvents(static_cast<uint32_t>(transfers[0].id)).size(), b.events().size());
    EXPECT_EQ(c.receiveEvents(static_cast<uint32_t>(transfers[1].id)).size(), c.tagged("recv").size());
    EXPECT_EQ(a.receiveEvents(static_cast<uint32_t>(transfers[2].id)).size(), a.tagged("recv").size());
    for (Device& d : dev) expectOneEventThread(d);
}

// Both transports number their sends; one device's TCP and UDP sends that
// start in the same tick must still be two requests to the front end (its
// callbacks are found by id and peer) and to a cancel (which asks both).
TEST(TransportAssembled, ATcpAndAUdpSendToOnePeerAtOnceAreTwoRequests) {
    TestNetwork net(2);
    Device a;
    Device b;
    // Slow enough that the cancel of one comes while both run.
    ASSERT_NO_FATAL_FAILURE(startTwo(net, a, b, true));
    const size_t tcpSize = (3u << 20) + 11;
    const size_t udpSize = 1u << 20;
    ASSERT_EQ("file written=1", a.ask("file /sdcard/out/t.bin " + std::to_string(tcpSize) + " 21", "file"));
    ASSERT_EQ("file written=1", a.ask("file /sdcard/out/u.bin " + std::to_string(udpSize) + " 22", "file"));
    a.ch.command("send t tcp " + net.address(1) + " /sdcard/out/t.bin");
    a.ch.command("send u udp " + net.address(1) + " /sdcard/out/u.bin");
    std::string sentT;
    std::string sentU;
    ASSERT_TRUE(a.ch.expectPrefix("sent tag=t ", 20000, &sentT)) << a.ch.all();
    ASSERT_TRUE(a.ch.expectPrefix("sent tag=u ", 20000, &sentU)) << a.ch.all();
    const unsigned long tcpId = std::stoul(field(sentT, "id"));
    const unsigned long udpId = std::stoul(field(sentU, "id"));
    ASSERT_NE(0u, tcpId);
    ASSERT_NE(0u, udpId);
    EXPECT_NE(tcpId, udpId) << "one id for two running sends of one device";
    ASSERT_TRUE(a.awaitEvent([&](const Event& e) { return e.tag == "t" && e.code == (kSend | kProgress); }, 30000))
        << a.ch.all();
    EXPECT_EQ("1", field(a.ask("cancel " + std::to_string(tcpId) + " send", "cancel id="), "found"));
    EXPECT_TRUE(a.awaitEnd("t", 0, 30000)) << a.ch.all();
    EXPECT_TRUE(a.awaitEnd("u", 0, 60000)) << a.ch.all();
    EXPECT_TRUE(b.awaitEnd("recv", static_cast<uint32_t>(udpId), 60000)) << b.ch.all();
    const std::map<std::string, std::string> got = b.files(kInbox);
    EXPECT_EQ(0u, a.sendCallbacksLeft());
    a.close(net);
    b.close(net);

    // The cancelled send ends alone; the other arrives whole.
    expectEndedWithoutSuccess(a.tagged("t"), kSend, static_cast<uint32_t>(tcpId), net.address(1), tcpSize);
    expectCompleted(a.tagged("u"), kSend, static_cast<uint32_t>(udpId), net.address(1), udpSize);
    EXPECT_EQ((std::map<std::string, std::string>{{"u.bin", expectedFile(udpSize, 22)}}), got) << b.ch.all();
}

// A directory is one request of several contents on either transport: the
// send's callback sees every content (index and count, one done each) and
// the request's last event is the done of its last content; the tree, with
// a subdirectory and an empty one (its marker file), arrives whole.
TEST(TransportAssembled, ADirectoryIsOneRequestOfSeveralContentsOnEitherTransport) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        TestNetwork net(2);
        Device a;
        Device b;
        ASSERT_NO_FATAL_FAILURE(startTwo(net, a, b, false));
        // Within the album; "" content marks an empty directory.
        const std::vector<std::pair<std::string, size_t>> tree = {
            {"p0.bin", 300000}, {"p1.bin", 1}, {"sub/p2.bin", 200000}, {"empty/", 0}};
        size_t total = 0;
        std::map<std::string, std::string> expected;
        for (size_t i = 0; i < tree.size(); ++i) {
            const std::string path = "/sdcard/out/album/" + tree[i].first;
            if (path.back() == '/') {
                ASSERT_EQ("dir made=1", a.ask("dir " + path, "dir"));
                expected[tree[i].first + "empty_EmptyFolder"] = expectedFile(0, 0);
                continue;
            }
            total += tree[i].second;
            const unsigned seed = static_cast<unsigned>(30 + i);
            ASSERT_EQ("file written=1",
                      a.ask("file " + path + " " + std::to_string(tree[i].second) + " " + std::to_string(seed), "file"));
            expected[tree[i].first] = expectedFile(tree[i].second, seed);
        }
        const unsigned long id = a.send("dir", udp, net.address(1), "/sdcard/out/album", "senddir");
        ASSERT_NE(0u, id) << a.ch.all();
        ASSERT_TRUE(a.awaitEvent(
            [&](const Event& e) { return e.tag == "dir" && isTerminal(e.code) && e.index == e.count; }, 30000))
            << a.ch.all();
        ASSERT_TRUE(b.awaitEvent(
            [&](const Event& e) { return e.tag == "recv" && isTerminal(e.code) && e.index == tree.size(); }, 30000))
            << b.ch.all();
        // The directory arrives under its own name in the receive directory.
        EXPECT_EQ(expected, b.files(std::string(kInbox) + "album/")) << b.ch.all();
        // The finished request keeps no callback.
        EXPECT_EQ(0u, a.sendCallbacksLeft());
        a.close(net);
        b.close(net);

        for (bool send : {true, false}) {
            SCOPED_TRACE(send ? "sender" : "receiver");
            const std::vector<Event> events = send ? a.tagged("dir") : b.receiveEvents(static_cast<uint32_t>(id));
            SCOPED_TRACE(dump(events));
            const uint32_t side = send ? kSend : kReceive;
            std::vector<size_t> dones(tree.size() + 1, 0);
            uint32_t lastIndex = 0;
            for (const Event& e : events) {
                EXPECT_EQ(side, e.code & 0xF0000000u) << e.line;
                EXPECT_FALSE(isFailure(e.code)) << e.line;
                EXPECT_EQ(static_cast<uint32_t>(id), e.id) << e.line;
                EXPECT_EQ(net.address(send ? 1 : 0), e.ip) << e.line;
                EXPECT_EQ(tree.size(), e.count) << e.line;
                EXPECT_EQ(total, e.all) << e.line;
                // The contents come one after the other.
                EXPECT_GE(e.index, lastIndex) << e.line;
                lastIndex = e.index;
                ASSERT_GE(e.index, 1u);
                ASSERT_LE(e.index, tree.size());
                if (e.code == (side | kDone)) {
                    ++dones[e.index];
                    EXPECT_EQ(e.current, e.total) << e.line;
                }
            }
            for (size_t i = 1; i <= tree.size(); ++i) EXPECT_EQ(1u, dones[i]) << "content " << i;
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(side | kDone, events.back().code);
            EXPECT_EQ(tree.size(), events.back().index);
        }
    }
}

TEST(TransportAssembled, ACancelFromEitherSideOnEitherProtocolEndsBothSides) {
    struct Case {
        bool udp;
        bool fromReceiver;
        bool paused;  // the sender pauses the send first, and it stands still
        // The receiver's acknowledgements of the first packet are lost: the
        // sender cancels while it still waits for one, after the reception began.
        bool firstAckLost = false;
    };
    for (const Case& k : {Case{false, false, false}, Case{false, true, false}, Case{true, false, false},
                          Case{true, true, false}, Case{false, false, true}, Case{true, false, true},
                          Case{true, false, false, true}}) {
        SCOPED_TRACE(std::string(k.udp ? "udp" : "tcp") + (k.fromReceiver ? ", receiver cancels" : ", sender cancels") +
                     (k.paused ? " a paused send" : "") + (k.firstAckLost ? " whose first packet is unacknowledged" : ""));
        TestNetwork net(2);
        Device a;
        Device b;
        if (k.firstAckLost) {
            ASSERT_TRUE(datagram_net::nftSetUp(net.namespaceName(1)));
            // "zUCak" at the start of the datagram, the order big-endian 15 bytes into it.
            ASSERT_TRUE(datagram_net::nftRule(net.namespaceName(1), "out",
                                              "udp sport 20012 @th,64,40 0x7a5543616b @th,184,32 0 drop"));
        }
        ASSERT_NO_FATAL_FAILURE(startTwo(net, a, b, true));
        const size_t size = 4u << 20;
        const std::string path = std::string(kOutbox) + "big.bin";
        ASSERT_EQ("file written=1", a.ask("file " + path + " " + std::to_string(size) + " 5", "file"));
        const unsigned long sent = a.send("big", k.udp, net.address(1), path);
        ASSERT_NE(0u, sent) << a.ch.all();
        const uint32_t id = static_cast<uint32_t>(sent);

        // The cancelling side has seen the transfer run.
        Device& side = k.fromReceiver ? b : a;
        if (k.firstAckLost) {
            ASSERT_TRUE(b.awaitEvent([&](const Event& e) { return e.id == id && e.code == (kReceive | kStart); }, 30000))
                << b.ch.all();
        } else {
            ASSERT_TRUE(side.awaitEvent(
                [&](const Event& e) {
                    return e.id == id && e.code == ((k.fromReceiver ? kReceive : kSend) | kProgress);
                },
                30000))
                << side.ch.all();
        }
        if (k.paused) {
            EXPECT_EQ("1", field(a.ask("pause " + std::to_string(sent) + " 1", "pause id="), "found"));
            // What was under way when the pause came has been acknowledged by
            // then; after that, nothing moves.
            a.ch.collect(1000);
            const size_t before = a.tagged("big").size();
            a.ch.collect(1000);
            EXPECT_EQ(before, a.tagged("big").size()) << a.ch.all();
            EXPECT_FALSE(isTerminal(a.tagged("big").back().code)) << a.ch.all();
        }
        const std::string cancelled =
            side.ask("cancel " + std::to_string(sent) + (k.fromReceiver ? " recv" : " send"), "cancel id=");
        EXPECT_EQ("1", field(cancelled, "found")) << side.ch.all();
        EXPECT_TRUE(a.awaitEnd("big", 0, 30000)) << a.ch.all();
        EXPECT_TRUE(b.awaitEnd("recv", id, 30000)) << b.ch.all();
        // The request has ended on both sides: neither knows the id any more.
        for (Device* d : {&a, &b}) {
            const std::string how = d == &a ? " send" : " recv";
            const long long until = datagram_net::nowMs() + 15000;
            std::string again = d->ask("cancel " + std::to_string(sent) + how, "cancel id=");
            while (field(again, "found") != "0" && datagram_net::nowMs() < until) {
                usleep(50 * 1000);
                again = d->ask("cancel " + std::to_string(sent) + how, "cancel id=");
            }
            EXPECT_EQ("0", field(again, "found")) << (d == &a ? "sender" : "receiver");
        }
        EXPECT_TRUE(b.filesOnceEmpty(kInbox, 10000).empty()) << b.ch.all();
        EXPECT_EQ(0u, a.sendCallbacksLeft());
        a.close(net);
        b.close(net);

        const std::vector<Event> sendSide = a.tagged("big");
        const std::vector<Event> receiveSide = b.receiveEvents(id);
        expectEndedWithoutSuccess(sendSide, kSend, id, net.address(1), size);
        expectEndedWithoutSuccess(receiveSide, kReceive, id, net.address(0), size);
        EXPECT_EQ(kReceive | kStart, receiveSide.front().code) << dump(receiveSide);
        EXPECT_EQ(receiveSide.size(), b.events().size());
        expectOneEventThread(a);
        expectOneEventThread(b);
    }
}

TEST(TransportAssembled, AReceiveDirectoryTooSmallForTheFileRefusesItOnBothProtocols) {
    TestNetwork net(2);
    Device a;
    Device b;
    ASSERT_NO_FATAL_FAILURE(startTwo(net, a, b, false));
    const std::string small = "/sdcard/small/";
    ASSERT_EQ("inbox r=1", b.ask("inbox " + small + " 1m", "inbox"));
    const size_t bigSize = 2u << 20;
    const size_t smallSize = 100000;
    ASSERT_EQ("file written=1", a.ask("file /sdcard/out/big.bin " + std::to_string(bigSize) + " 7", "file"));
    for (const char* proto : {"tcp", "udp"}) {
        ASSERT_EQ("file written=1", a.ask(std::string("file /sdcard/out/s_") + proto + ".bin " +
                                              std::to_string(smallSize) + " 8",
                                          "file"));
    }
    std::vector<unsigned long> refused;
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const std::string tag = udp ? "big_udp" : "big_tcp";
        const unsigned long id = a.send(tag, udp, net.address(1), "/sdcard/out/big.bin");
        ASSERT_NE(0u, id) << a.ch.all();
        refused.push_back(id);
        ASSERT_TRUE(a.awaitEnd(tag, 0, 30000)) << a.ch.all();
        const std::vector<Event> events = a.tagged(tag);
        EXPECT_TRUE(isFailure(events.back().code)) << dump(events);
        // Over TCP the receiver's refusal carries its reason: no room.
        if (!udp) {
            EXPECT_EQ(kSend | kError | 2u, events.back().code) << dump(events);
        }
        EXPECT_TRUE(b.filesOnceEmpty(small, 5000).empty()) << b.ch.all();
    }
    // The transport goes on: files that fit arrive whole on both protocols.
    for (bool udp : {false, true}) {
        const std::string tag = udp ? "s_udp" : "s_tcp";
        const unsigned long id = a.send(tag, udp, net.address(1), "/sdcard/out/" + tag + ".bin");
        ASSERT_NE(0u, id) << a.ch.all();
        EXPECT_TRUE(a.awaitEnd(tag, 0, 30000)) << a.ch.all();
        EXPECT_TRUE(b.awaitEnd("recv", static_cast<uint32_t>(id), 30000)) << b.ch.all();
        EXPECT_EQ(kSend | kDone, a.tagged(tag).back().code) << dump(a.tagged(tag));
        EXPECT_EQ(kReceive | kDone, b.receiveEvents(static_cast<uint32_t>(id)).back().code);
    }
    const std::map<std::string, std::string> kept = b.files(small);
    EXPECT_EQ((std::map<std::string, std::string>{{"s_tcp.bin", expectedFile(smallSize, 8)},
                                                  {"s_udp.bin", expectedFile(smallSize, 8)}}),
              kept);
    EXPECT_EQ(0u, a.sendCallbacksLeft());
    a.close(net);
    b.close(net);
    for (size_t i = 0; i < refused.size(); ++i) {
        // A refused file starts no reception on the receiver.
        EXPECT_TRUE(b.receiveEvents(static_cast<uint32_t>(refused[i])).empty()) << b.ch.all();
        expectEndedWithoutSuccess(a.tagged(i == 0 ? "big_tcp" : "big_udp"), kSend,
                                  static_cast<uint32_t>(refused[i]), net.address(1), bigSize);
    }
}

}  // namespace
