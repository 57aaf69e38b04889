// The whole server on one simulated device, with one local app registered
// through the local protocol, against a foreign server in Python
// (tests/net/foreign_peer.py) on a second device that writes every
// discovery and data message byte by byte and checks every byte it gets:
// joins, accepts, alive probes, newmembers, byebyes and data messages both
// ways; then the same foreign device sends malformed datagrams and TCP
// messages, and a stray local connection sends requests before it
// registers, after which the server still answers, discovers and sends, and
// its peer list holds only the apps that were really announced, with their
// texts cut to their fields; and a flood of datagrams for a local app that
// never reads its connection does not hold the other apps' answers.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "LocalAppNetSupport.h"
#include "TcpNetSupport.h"
#include "client/LocalClient.h"
#include "server/protocol/Messages.h"
#include "support/TestNetwork.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::hex;
using datagram_net::nowMs;
using datagram_net::startsWith;
using local_app_net::kChat;
using local_app_net::macText;
using vesk_test::TestNetwork;

namespace {

const char* const kPeer = VESK_FOREIGN_PEER;
constexpr int kWaitMs = 20000;

// The data of the foreign peer's messages to the server's app (as foreign_peer.py has them).
const std::string kTcpData("tcp \0\x01\x7f\x80\xff|data", 14);
const std::string kUdpData("udp \0\xfe\xff|datagram", 16);

// Addresses a request to app id of kChat at ip.
template <class Request>
Request& toPeer(Request& r, const std::string& ip, int id) {
    VESK::copyText(r.interApp.szIP, ip.c_str());
    r.interApp.nAppID = id;
    r.interApp.nInteractionType = kChat;
    return r;
}

// A connection that never registers sends every kind of send and transfer
// control, and frames that are not requests; then it is answered a search
// and registers as the next app of the type.
int strayRequests(Channel& ch, const std::string& peerIp) {
    VESK::Client::LocalClient stray;
    if (!stray.connect("127.0.0.1", 20014, nullptr)) return 20;
    const std::string data = "stray";
    VESK::SendDataReq tcp;
    toPeer(tcp, peerIp, 5).setData(data.data(), static_cast<int32_t>(data.size()));
    VESK::AsynSendDataReq async;
    async.fNotifyStatus = 1;
    toPeer(async, peerIp, 5).setData(data.data(), static_cast<int32_t>(data.size()));
    VESK::SendUDPDataReq udp;
    udp.fAcknowledge = 1;
    toPeer(udp, peerIp, 5).setData(data.data(), static_cast<int32_t>(data.size()));
    VESK::SendUDPHugeDataReq huge;
    toPeer(huge, peerIp, 5).setData(data.data(), static_cast<int32_t>(data.size()));
    VESK::BroadcastReq bcast;
    toPeer(bcast, peerIp, 5).setData(data.data(), static_cast<int32_t>(data.size()));
    // A file the server can read (this child's /sdcard is not the server's).
    char path[] = "/tmp/vesk-stray-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 21;
    const bool written = write(fd, "stray file", 10) == 10;
    close(fd);
    if (!written) return 22;
    const char* names[] = {path};
    std::vector<std::unique_ptr<VESK::SendFileReq>> files;
    for (int action : {VESK::ACT_SEND_FILE, VESK::ACT_SEND_FILE_UDP}) {
        files.emplace_back(new VESK::SendFileReq(action));
        files.back()->setFileNames(names, 1);
        VESK::copyText(files.back()->interApp.szIP, peerIp.c_str());
        files.back()->interApp.nAppID = 5;
        files.back()->appInfo.remoteAppID = 5;
    }
    const VESK::ReqResBase* requests[] = {&tcp, &async, &udp, &huge, &bcast, files[0].get(), files[1].get()};
    for (const VESK::ReqResBase* r : requests) stray.send(*r);
    for (int action : {VESK::ACT_PAUSE, VESK::ACT_RESUME, VESK::ACT_CANCEL_RECEIVE, VESK::ACT_CANCEL_SEND}) {
        const std::vector<uint8_t> frame = {8, 0, 0, 0, static_cast<uint8_t>(action), 0, 0, 0, 1, 0, 0, 0};
        stray.sendRaw(frame.data(), frame.size());
    }
    const std::vector<uint8_t> notRequests = {0, 0, 0, 0,                          // length word 0
                                              8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,  // unknown action id 3
                                              2, 0, 0, 0, 1, 0};                   // shorter than an action id
    stray.sendRaw(notRequests.data(), notRequests.size());
    stray.send(VESK::SearchAppReq());
    // A registration whose name fills its field, without a terminating zero.
    std::vector<uint8_t> reg = {14, 1, 0, 0, 1, 0, 0, 0, kChat, 0, 0, 0};
    reg.resize(4 + VESK::RegisterReq::kFixedSize, 'Z');
    reg[4 + 268] = 0;
    reg[4 + 269] = 0;
    stray.sendRaw(reg.data(), reg.size());
    // And a second app on the same connection.
    stray.send(vesk_test::registerRequest(kChat, "late"));
    std::vector<uint8_t> body;
    const long long end = nowMs() + kWaitMs;
    int registrations = 0;
    while (registrations < 2 && nowMs() < end && stray.readFrame(&body, 100) >= 0) {
        std::unique_ptr<VESK::ReqResBase> res = VESK::Client::parseResponse(body);
        if (!res) continue;
        ch.report("stray frame action=%d", res->nActionID);
        if (res->nActionID != VESK::ACT_REGISTER) continue;
        ++registrations;
        ch.report("stray registered id=%d", static_cast<VESK::RegisterRes*>(res.get())->nAppID);
    }
    stray.close();
    unlink(path);
    return 0;
}

// Whether a line is an app-change event of kind about app id at ip.
std::function<bool(const std::string&)> eventAbout(const char* kind, const std::string& ip, int id) {
    return [=](const std::string& l) {
        return startsWith(l, std::string("event kind=") + kind) && field(l, "ip") == ip &&
               field(l, "id") == std::to_string(id);
    };
}

class ForeignPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net_.ok()) << net_.error(); }
    // The foreign peer on device 1 in mode with its arguments; then, once its
    // port 20013 listens, the server on device 0 with "chatA" (id 1), which
    // asks for received data too.
    void start(const std::string& mode, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"python3",        kPeer,      mode, net_.address(0), macText(net_, 0),
                                         macText(net_, 1), ipB(), TestNetwork::broadcastAddress()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = net_.spawnProgram(1, argv);
        ASSERT_GT(peer_, 0);
        const std::string peerIp = ipB();
        server_ = net_.spawn(0, [this, peerIp] {
            return vesk_test::waitForTcpListener(peerIp, 15000) ? local_app_net::device(ch_, {"chatA"}) : 9;
        });
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(ch_.expectPrefix("ready", kWaitMs)) << ch_.all();
        ch_.command("recvopt 0 1");
        ASSERT_TRUE(ch_.expectPrefix("frame action=15", kWaitMs)) << ch_.all();
        // The foreign peer begins once this message has come.
        ASSERT_EQ(sendTo(1, 2), "0") << ch_.all();
    }
    // The result of chatA's next data message of len bytes to ipB/id.
    std::string sendTo(int id, int len) {
        const size_t before = ch_.lines("res action=18 ").size();
        ch_.command("tcp " + ipB() + " " + std::to_string(id) + " 1 " + std::to_string(len) + " 10000");
        std::string line;
        local_app_net::expectCount(
            ch_, [](const std::string& l) { return local_app_net::isResult(l, 18); }, before + 1, kWaitMs, &line);
        return field(line, "result");
    }
    void TearDown() override {
        ch_.command("quit");
        if (server_ > 0) {
            EXPECT_EQ(0, net_.wait(server_, 30000)) << ch_.all();
        }
        if (peer_ > 0) net_.wait(peer_, 1000);
    }
    std::string ipB() const { return net_.address(1); }
    // The added event about ipB/id, checked for the type; "" when none came.
    std::string added(int id, int timeoutMs = kWaitMs) {
        std::string line;
        if (!ch_.expect(eventAbout("added", ipB(), id), timeoutMs, &line)) return "";
        EXPECT_EQ(field(line, "type"), std::to_string(kChat)) << line;
        return line;
    }
    // The ids of the entries from ipB in the answer to a new search.
    std::set<int> searchPeerIds() {
        const size_t before = ch_.lines("frame action=44 ").size();
        ch_.command("search");
        std::string line;
        local_app_net::expectCount(
            ch_, [](const std::string& l) { return startsWith(l, "frame action=44 "); }, before + 1, kWaitMs, &line);
        std::set<int> ids;
        const std::string entries = field(line, "entries");
        const std::string prefix = ipB() + "/";
        for (size_t at = 0; (at = entries.find(prefix, at)) != std::string::npos; at += prefix.size()) {
            if (at == 0 || entries[at - 1] == ',') ids.insert(atoi(entries.c_str() + at + prefix.size()));
        }
        return ids;
    }

    TestNetwork net_{2};
    Channel ch_;
    pid_t peer_ = -1;
    pid_t server_ = -1;
};

TEST_F(ForeignPeerTest, DiscoveryAndDataWithAForeignServerHaveTheBytesOfTheWireFormats) {
    start("foreign");
    // The accept that answered chatA's join, and the foreign app's own join.
    std::string line = added(3);
    ASSERT_FALSE(line.empty()) << ch_.all();
    EXPECT_EQ(field(line, "name"), "pyB");
    EXPECT_EQ(field(line, "mac"), macText(net_, 1));
    EXPECT_EQ(field(line, "local"), "0");
    line = added(2);
    ASSERT_FALSE(line.empty()) << ch_.all();
    EXPECT_EQ(field(line, "name"), "pyJoin");

    // Its TCP data message and its acknowledged datagram, byte for byte, named as the peer list knows it.
    for (const auto& want : {std::make_pair("1000", kTcpData), std::make_pair("8000", kUdpData)}) {
        ASSERT_TRUE(ch_.expect([&](const std::string& l) { return startsWith(l, "data kind=" + std::string(want.first)); },
                               kWaitMs, &line))
            << ch_.all();
        EXPECT_EQ(field(line, "bytes"), hex(want.second)) << line;
        EXPECT_EQ(field(line, "ip"), ipB()) << line;
        EXPECT_EQ(field(line, "id"), "3") << line;
        EXPECT_EQ(field(line, "name"), "pyB") << line;
        EXPECT_EQ(field(line, "mac"), macText(net_, 1)) << line;
    }

    // chatA's data message to pyB; the foreign peer checks its bytes and confirms it.
    EXPECT_EQ(sendTo(3, 40), "0") << ch_.all();

    // The byebye datagram of pyB and the TCP byebye of pyJoin.
    EXPECT_TRUE(ch_.expect(eventAbout("removed", ipB(), 3), kWaitMs)) << ch_.all();
    EXPECT_TRUE(ch_.expect(eventAbout("removed", ipB(), 2), kWaitMs)) << ch_.all();
    EXPECT_EQ(0, net_.wait(peer_, 30000));
    peer_ = -1;
    EXPECT_TRUE(searchPeerIds().empty()) << ch_.all();
    EXPECT_EQ(ch_.lines("event kind=added ip=" + ipB()).size(), 2u) << ch_.all();
}

TEST_F(ForeignPeerTest, MalformedDatagramsMessagesAndStrayRequestsLeaveTheServerServingAndItsListClean) {
    start("hostile");
    // What was answered: its texts cut at the payload's end and to their fields.
    struct Expected {
        int id;
        std::string name;
        std::string mac;
    };
    const std::vector<Expected> expected = {
        {9, "nozero", macText(net_, 1)},   {10, std::string(259, 'N'), std::string(17, 'm')},
        {12, "lenlie", macText(net_, 1)},  {13, std::string(259, 'L'), std::string(17, 'k')},
        {14, "tcptail", macText(net_, 1)}, {2, "twoA", macText(net_, 1)},
        {3, "twoB", macText(net_, 1)},     {1, std::string(259, 'X'), macText(net_, 1)},
        {5, "final", macText(net_, 1)},
    };
    std::set<int> ids;
    for (const Expected& e : expected) {
        const std::string line = added(e.id, 60000);
        ASSERT_FALSE(line.empty()) << e.id << "\n" << ch_.all();
        EXPECT_EQ(field(line, "name"), e.name) << line;
        EXPECT_EQ(field(line, "mac"), e.mac) << line;
        ids.insert(e.id);
    }

    // Of the data, only the datagram and the message that names no app
    // reached chatA, from a sender the peer list does not know.
    std::string line;
    ASSERT_TRUE(ch_.expectPrefix("data kind=8000 ", kWaitMs, &line)) << ch_.all();
    EXPECT_EQ(field(line, "bytes"), hex("every")) << line;
    ASSERT_TRUE(ch_.expectPrefix("data kind=1000 ", kWaitMs, &line)) << ch_.all();
    EXPECT_EQ(field(line, "bytes"), hex("old")) << line;
    EXPECT_EQ(field(line, "ip"), ipB()) << line;
    EXPECT_EQ(field(line, "id"), "4") << line;
    EXPECT_EQ(field(line, "name"), "UNKNOWN") << line;
    EXPECT_EQ(field(line, "mac"), "00-00-00-00-00-00") << line;

    // Requests of a connection that has not registered: nothing leaves the
    // device (the foreign peer counts what arrives), and it registers two
    // apps after, the first with a name that fills its field. Its closed
    // connection unregisters both: the foreign peer checks the byebyes of
    // both, the first with its name cut to 259 characters.
    Channel stray;
    const std::string peerIp = ipB();
    const pid_t strayPid = net_.spawn(0, [&stray, peerIp] { return strayRequests(stray, peerIp); });
    ASSERT_GT(strayPid, 0);
    EXPECT_EQ(0, net_.wait(strayPid, 30000));
    EXPECT_TRUE(stray.expectPrefix("stray frame action=44", 1000)) << stray.all();
    EXPECT_TRUE(stray.expectPrefix("stray registered id=2", 1000)) << stray.all();
    EXPECT_TRUE(stray.expectPrefix("stray registered id=3", 1000)) << stray.all();

    EXPECT_EQ(searchPeerIds(), ids) << ch_.all();
    EXPECT_EQ(ch_.lines("event kind=added ip=" + ipB()).size(), expected.size()) << ch_.all();
    EXPECT_EQ(ch_.lines("data ").size(), 2u) << ch_.all();

    // The last data message, which the foreign peer waits for before its final count.
    EXPECT_EQ(sendTo(5, 3), "0") << ch_.all();
    EXPECT_EQ(0, net_.wait(peer_, 30000));
    peer_ = -1;
}

// A local app that asks for received data and never reads its connection.
int stalledApp(Channel& ch) {
    VESK::Client::LocalClient app;
    if (!app.connect("127.0.0.1", 20014, nullptr)) return 30;
    VESK::RegisterReq reg = vesk_test::registerRequest(kChat, "stalled");
    std::vector<uint8_t> body;
    if (!app.send(reg) || app.readFrame(&body, kWaitMs) != 1) return 31;
    VESK::SetReceiveOptionReq options;
    options.fReceiveDataCallBack = 1;
    if (!app.send(options) || app.readFrame(&body, kWaitMs) != 1) return 32;
    ch.report("stalled ready");
    const long long end = nowMs() + 120000;
    while (nowMs() < end && ch.awaitCommand(100) != "quit") {
    }
    // The server has given up on this connection: what it holds ends in its close.
    char buf[65536];
    const long long closeBy = nowMs() + 10000;
    pollfd p{app.fd(), POLLIN, 0};
    bool closed = false;
    while (!closed && nowMs() < closeBy && poll(&p, 1, 100) >= 0) {
        if ((p.revents & (POLLIN | POLLHUP)) != 0) closed = recv(app.fd(), buf, sizeof buf, 0) <= 0;
    }
    app.close();
    return closed ? 0 : 33;
}

TEST_F(ForeignPeerTest, ALocalAppThatNeverReadsDoesNotHoldTheOtherAppsAnswers) {
    start("flood", {"2000"});
    Channel stalled;
    const pid_t stalledPid = net_.spawn(0, [&stalled] { return stalledApp(stalled); });
    ASSERT_GT(stalledPid, 0);
    ASSERT_TRUE(stalled.expectPrefix("stalled ready", kWaitMs)) << stalled.all();
    ASSERT_EQ(sendTo(2, 2), "0") << ch_.all();
    EXPECT_EQ(0, net_.wait(peer_, 60000));
    peer_ = -1;
    const long long start = nowMs();
    const size_t before = ch_.lines("frame action=44 ").size();
    ch_.command("search");
    const bool answered = local_app_net::expectCount(
        ch_, [](const std::string& l) { return startsWith(l, "frame action=44 "); }, before + 1, 30000);
    // Its first frame that did not go out in time ends its connection: one
    // wait of the write's time-out (5 s) for the others, where each of its
    // hundreds of events waited so long before.
    EXPECT_TRUE(answered) << ch_.all();
    printf("answered %lld ms after the flood\n", nowMs() - start);
    stalled.command("quit");
    EXPECT_EQ(0, net_.wait(stalledPid, 30000));
}

}  // namespace
