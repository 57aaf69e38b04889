// The whole transport, brought up through the facade, on three simulated
// devices at once: A sends a file to B over TCP and one to C over UDP while
// C sends one to A. Every event arrives once, on each device's one event
// thread, with the send's id and the peer's address on both sides, and every
// file arrives whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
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

constexpr int kType = 7;
constexpr uint8_t kSenderApp = 1;
constexpr uint8_t kReceiverApp = 2;

struct Send {
    std::string file;  // under /sdcard/out
    size_t size;
    int peer;          // device index
    bool udp;
};

std::string bytesOf(const std::string& name, size_t size) {
    std::string out(size, '\0');
    unsigned int x = static_cast<unsigned int>(std::hash<std::string>()(name));
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

int tid() { return static_cast<int>(syscall(SYS_gettid)); }

// Every file-transfer callback of a device, as one line:
//   ev code=20002000 id=5 ip=10.231.7.2 index=1 count=1 tid=123
void onEvent(file_transfer_event event, void* channel) {
    static_cast<Channel*>(channel)->report("ev code=%08x id=%u ip=%s index=%u count=%u tid=%d", event.nEventType,
                                           event.id, event.ip.c_str(), event.fileIndex, event.fileCount, tid());
}

// One device: the facade, a receive directory for app 2 of type 7, and the
// sends it starts on "go". Reports "ready main=<tid>", "sent id=<id>
// file=<name>" per send, and on "quit" "file name=<name> sum=<digest>" per
// received file, then "done".
int device(Channel& ch, const std::vector<Send>& sends, const TestNetwork& net) {
    mkdir("/sdcard/out", 0777);
    for (const Send& s : sends) vesk_test::writeFile("/sdcard/out/" + s.file, bytesOf(s.file, s.size));
    ZUCommonInterface facade;
    facade.addReceiveCallBack(&onEvent, &ch);
    APPInfo receiver;
    receiver.localAppID = kReceiverApp;
    receiver.interactionType = kType;
    if (facade.setReceiveDirectory("/sdcard/in", &receiver) != 1) return 30;
    ch.report("ready main=%d", tid());
    if (ch.awaitCommand(60000) != "go") return 31;
    APPInfo app;
    app.localAppID = kSenderApp;
    app.remoteAppID = kReceiverApp;
    app.interactionType = kType;
    for (const Send& s : sends) {
        const unsigned long id =
            facade.sendFile("/sdcard/out/" + s.file, net.address(s.peer), &onEvent, &ch, &app, s.udp, 3);
        ch.report("sent id=%lu file=%s", id, s.file.c_str());
    }
    if (ch.awaitCommand(120000) != "quit") return 32;
    if (DIR* dir = opendir("/sdcard/in")) {
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            ch.report("file name=%s sum=%s", e->d_name, digest(vesk_test::readFile(std::string("/sdcard/in/") + e->d_name)).c_str());
        }
        closedir(dir);
    }
    ch.report("done");
    return 0;
}

// Events of a device with that code.
std::vector<std::string> events(Channel& ch, uint32_t code) {
    char text[16];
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
    const std::vector<std::vector<Send>> plan = {
        {{"a-to-b.bin", 300000, B, false}, {"a-to-c.bin", 200000, C, true}},
        {},
        {{"c-to-a.bin", 100000, A, false}},
    };
    std::vector<Channel> channels(3);
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = net.spawn(i, [&, i] { return device(channels[i], plan[i], net); });
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    std::vector<std::string> mainTid(3);
    for (int i = 0; i < 3; ++i) {
        std::string ready;
        ASSERT_TRUE(channels[i].expectPrefix("ready", 20000, &ready)) << channels[i].all();
        mainTid[i] = field(ready, "main");
    }
    for (Channel& ch : channels) ch.command("go");

    // Each send: its id, then its done event on the sender and the reception
    // on the peer, once each.
    struct Transfer {
        int from;
        const Send* send;
        std::string id;
    };
    std::vector<Transfer> transfers;
    for (int i = 0; i < 3; ++i) {
        for (const Send& s : plan[i]) {
            std::string sent;
            ASSERT_TRUE(channels[i].expect([&](const std::string& l) {
                return startsWith(l, "sent") && field(l, "file") == s.file;
            }, 30000, &sent)) << channels[i].all();
            ASSERT_NE("0", field(sent, "id")) << s.file;
            transfers.push_back({i, &s, field(sent, "id")});
        }
    }
    const uint32_t sendDone = zU::Common::ZU_FT_SEND | zU::Common::ZU_FT_DONE;
    const uint32_t recvDone = zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_DONE;
    const uint32_t recvStart = zU::Common::ZU_FT_RECEIVE | zU::Common::ZU_FT_START;
    auto withId = [](const std::vector<std::string>& lines, const std::string& id) {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            if (field(l, "id") == id) out.push_back(l);
        }
        return out;
    };
    for (const Transfer& t : transfers) {
        Channel& from = channels[t.from];
        Channel& to = channels[t.send->peer];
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
        const std::vector<std::string> done = withId(events(from, sendDone), t.id);
        ASSERT_EQ(1u, done.size()) << from.all();
        EXPECT_EQ(net.address(t.send->peer), field(done[0], "ip"));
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
                const uint32_t code = static_cast<uint32_t>(strtoul(field(l, "code").c_str(), nullptr, 16));
                EXPECT_EQ(0u, code & (zU::Common::ZU_FT_END | zU::Common::ZU_FT_ERROR)) << l;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::string> all = channels[i].lines("ev");
        for (const std::string& l : all) {
            EXPECT_EQ(field(all.front(), "tid"), field(l, "tid")) << "one event thread on device " << i;
            EXPECT_NE(mainTid[i], field(l, "tid")) << l;
        }
    }

    for (Channel& ch : channels) ch.command("quit");
    std::map<std::string, std::string> sums;  // "device/name" -> digest
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(channels[i].expectPrefix("done", 30000)) << channels[i].all();
        for (const std::string& l : channels[i].lines("file")) sums[std::to_string(i) + "/" + field(l, "name")] = field(l, "sum");
        EXPECT_EQ(0, net.wait(pids[static_cast<size_t>(i)], 30000));
    }
    std::map<std::string, std::string> expected;
    for (const Transfer& t : transfers) {
        expected[std::to_string(t.send->peer) + "/" + t.send->file] = digest(bytesOf(t.send->file, t.send->size));
    }
    EXPECT_EQ(expected, sums);
}
