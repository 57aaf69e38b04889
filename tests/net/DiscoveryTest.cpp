// Discovery between simulated devices, each running the whole server and
// local apps that talk to it through the local protocol: apps find the apps
// of their type on every device (their own included), apps of other types
// stay apart, a leaving app and a stopping server are reported removed, and
// joins and byebyes go to every interface's broadcast address and to every
// range of the range file (read anew for each broadcast).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "DatagramNetSupport.h"
#include "LocalAppNetSupport.h"
#include "client/LocalClient.h"
#include "server/ServerManager.h"
#include "server/ServerTestSupport.h"
#include "server/protocol/Messages.h"
#include "support/TestFiles.h"
#include "support/TestNetwork.h"
#include "transport/base/PacketHeader.h"

using datagram_net::Channel;
using datagram_net::field;
using datagram_net::nowMs;
using local_app_net::describe;
using local_app_net::macText;
using vesk_test::TestNetwork;

namespace {

constexpr int kChat = 7;
constexpr int kOther = 8;
// Bounds of the waits; discovery itself takes well under a second.
constexpr int kFoundMs = 15000;
constexpr int kChildMs = 90000;

// One local app on a device.
struct App {
    std::string name;
    int type;
    VESK::Client::LocalClient client;
};

// Reports every frame that reached the app as a line.
void reportFrames(Channel& ch, App& app) {
    std::vector<uint8_t> body;
    while (app.client.connected() && app.client.readFrame(&body, 5) == 1) {
        std::unique_ptr<VESK::ReqResBase> res = VESK::Client::parseResponse(body);
        if (!res) continue;
        if (res->nActionID == VESK::ACT_INTER_APP_CHANGE) {
            const auto* event = static_cast<const VESK::InterAppChangeRes*>(res.get());
            ch.report("event app=%s kind=%s %s", app.name.c_str(),
                      event->nEventType == VESK::APP_CHANGE_ADDED ? "added" : "removed",
                      describe(event->interApp).c_str());
        } else if (res->nActionID == VESK::ACT_SEARCH_APP) {
            const auto* search = static_cast<const VESK::SearchAppRes*>(res.get());
            ch.report("search app=%s count=%d entries=%s", app.name.c_str(), search->nCount,
                      local_app_net::searchEntries(*search).c_str());
        } else if (res->nActionID == VESK::ACT_REGISTER) {
            const auto* reg = static_cast<const VESK::RegisterRes*>(res.get());
            ch.report("registered app=%s id=%d result=%d", app.name.c_str(), reg->nAppID, reg->nResult);
        } else if (res->nActionID == VESK::ACT_UNREGISTER) {
            ch.report("unregistered app=%s", app.name.c_str());
        }
    }
}

// A device: the server and the apps "name:type" given, with app-change
// events. Commands: "search <i>", "unregister <i>", "stop", "quit".
int deviceWithApps(Channel& ch, const std::vector<std::pair<std::string, int>>& apps) {
    if (!vesk_test::startServer()) return 10;
    std::vector<std::unique_ptr<App>> local;
    for (const auto& spec : apps) {
        std::unique_ptr<App> app(new App{spec.first, spec.second, {}});
        if (!app->client.connect("127.0.0.1", 20014, nullptr)) return 11;
        VESK::RegisterReq req;
        req.nInteractionType = spec.second;
        VESK::copyText(req.szName, spec.first.c_str());
        req.fAppChangeCallBack = 1;
        if (!app->client.send(req)) return 12;
        local.push_back(std::move(app));
    }
    ch.report("ready");
    bool stopped = false;
    const long long end = nowMs() + kChildMs;
    while (nowMs() < end) {
        for (auto& app : local) reportFrames(ch, *app);
        const std::string command = ch.awaitCommand(20);
        if (command.empty()) continue;
        if (command == "quit") break;
        if (command == "stop") {
            // The apps stay connected: what they get while the server stops is reported.
            const bool ok = VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1;
            for (auto& app : local) reportFrames(ch, *app);
            stopped = true;
            ch.report("stopped ok=%d", ok ? 1 : 0);
            continue;
        }
        const size_t space = command.find(' ');
        const int index = space == std::string::npos ? -1 : atoi(command.c_str() + space + 1);
        if (index < 0 || index >= static_cast<int>(local.size())) return 13;
        if (command.compare(0, space, "search") == 0) {
            local[index]->client.send(VESK::SearchAppReq());
        } else if (command.compare(0, space, "unregister") == 0) {
            local[index]->client.send(VESK::UnregisterReq());
        }
    }
    for (auto& app : local) app->client.close();
    if (!stopped && VESK::Server::ServerManager::getInstance()->stopVESKServer() != 1) return 14;
    return 0;
}

// Whether a line is the event of kind on app about the peer at ip with id.
std::function<bool(const std::string&)> eventAbout(const std::string& app, const char* kind, const std::string& ip,
                                                   int id) {
    return [=](const std::string& l) {
        return datagram_net::startsWith(l, "event ") && field(l, "app") == app && field(l, "kind") == kind &&
               field(l, "ip") == ip && field(l, "id") == std::to_string(id);
    };
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net_.ok()) << net_.error(); }
    TestNetwork net_{3};
};

TEST_F(DiscoveryTest, TwoDevicesFindTheirAppsOfOneTypeAndAStoppingServerIsReportedRemoved) {
    Channel ch0, ch1;
    const pid_t d0 = net_.spawn(0, [&] { return deviceWithApps(ch0, {{"chat0", kChat}}); });
    ASSERT_TRUE(ch0.expectPrefix("ready", 15000)) << ch0.all();
    const long long registered = nowMs();
    const pid_t d1 = net_.spawn(1, [&] { return deviceWithApps(ch1, {{"chat1", kChat}, {"other1", kOther}}); });
    ASSERT_TRUE(ch1.expectPrefix("ready", 15000)) << ch1.all();

    const std::string ip0 = net_.address(0);
    const std::string ip1 = net_.address(1);
    // Each finds the other, and itself through its own join.
    std::string line;
    ASSERT_TRUE(ch0.expect(eventAbout("chat0", "added", ip1, 1), kFoundMs, &line)) << ch0.all();
    const long long found = nowMs() - registered;
    EXPECT_EQ(field(line, "mac"), macText(net_, 1));
    EXPECT_EQ(field(line, "name"), "chat1");
    EXPECT_EQ(field(line, "local"), "0");
    ASSERT_TRUE(ch1.expect(eventAbout("chat1", "added", ip0, 1), kFoundMs, &line)) << ch1.all();
    EXPECT_EQ(field(line, "mac"), macText(net_, 0));
    ASSERT_TRUE(ch0.expect(eventAbout("chat0", "added", ip0, 1), kFoundMs, &line)) << ch0.all();
    EXPECT_EQ(field(line, "local"), "1");
    EXPECT_EQ(field(line, "mac"), macText(net_, 0));
    ASSERT_TRUE(ch1.expect(eventAbout("chat1", "added", ip1, 1), kFoundMs)) << ch1.all();
    printf("peer found %lld ms after registration\n", found);

    // The app of the other type hears of nobody but itself and is heard of by nobody.
    ASSERT_TRUE(ch1.expect(eventAbout("other1", "added", ip1, 1), kFoundMs)) << ch1.all();
    ch0.command("search 0");
    ASSERT_TRUE(ch0.expectPrefix("search app=chat0", 5000, &line)) << ch0.all();
    EXPECT_EQ(field(line, "count"), "2") << line;
    EXPECT_NE(line.find(ip1 + "/1/7/0"), std::string::npos) << line;
    EXPECT_NE(line.find(ip0 + "/1/7/1"), std::string::npos) << line;
    ch1.command("search 1");
    ASSERT_TRUE(ch1.expectPrefix("search app=other1", 5000, &line)) << ch1.all();
    EXPECT_NE(line.find(ip1 + "/1/8/1"), std::string::npos) << line;
    EXPECT_EQ(line.find(ip0), std::string::npos) << line;
    EXPECT_TRUE(ch1.lines("event app=other1").size() ==
                ch1.lines("event app=other1 kind=added ip=" + ip1).size())
        << ch1.all();

    // Device 1 stops: its apps are told every peer is gone before their
    // connections close, and its byebyes remove chat1 on device 0.
    ch1.command("stop");
    ASSERT_TRUE(ch1.expectPrefix("stopped", 15000, &line)) << ch1.all();
    EXPECT_EQ(field(line, "ok"), "1");
    EXPECT_TRUE(ch1.expect(eventAbout("chat1", "removed", ip0, 1), 5000)) << ch1.all();
    ASSERT_TRUE(ch0.expect(eventAbout("chat0", "removed", ip1, 1), 5000)) << ch0.all();
    ch0.command("search 0");
    ASSERT_TRUE(ch0.expect([](const std::string& l) { return datagram_net::startsWith(l, "search app=chat0 count=1"); },
                           5000, &line))
        << ch0.all();
    EXPECT_EQ(line.find(ip1), std::string::npos) << line;

    ch0.command("quit");
    ch1.command("quit");
    EXPECT_EQ(net_.wait(d0, 30000), 0);
    EXPECT_EQ(net_.wait(d1, 30000), 0);
}

TEST_F(DiscoveryTest, ThreeDevicesFindEachOtherAndAnUnregisteredAppLeavesEveryList) {
    Channel ch[3];
    pid_t pids[3];
    for (int d = 0; d < 3; ++d) {
        const std::string name = "chat" + std::to_string(d);
        pids[d] = net_.spawn(d, [&ch, d, name] { return deviceWithApps(ch[d], {{name, kChat}}); });
        ASSERT_TRUE(ch[d].expectPrefix("ready", 15000)) << ch[d].all();
    }
    for (int d = 0; d < 3; ++d) {
        for (int peer = 0; peer < 3; ++peer) {
            EXPECT_TRUE(ch[d].expect(eventAbout("chat" + std::to_string(d), "added", net_.address(peer), 1), kFoundMs))
                << "device " << d << " peer " << peer << "\n"
                << ch[d].all();
        }
    }
    // Each addition makes the local apps announce themselves again: the
    // counts below start once that has died down.
    for (int d = 0; d < 3; ++d) {
        size_t seen = 0;
        const long long end = nowMs() + 10000;
        for (long long quietSince = nowMs(); nowMs() < end && nowMs() - quietSince < 1000;) {
            ch[d].collect(100);
            const size_t now = ch[d].lines("event ").size();
            if (now != seen) quietSince = nowMs();
            seen = now;
        }
    }
    ch[2].command("unregister 0");
    ASSERT_TRUE(ch[2].expectPrefix("unregistered", 5000)) << ch[2].all();
    for (int d = 0; d < 2; ++d) {
        EXPECT_TRUE(ch[d].expect(eventAbout("chat" + std::to_string(d), "removed", net_.address(2), 1), 5000))
            << ch[d].all();
    }
    // The later copies of the byebye remove nothing more.
    ch[0].collect(500);
    EXPECT_EQ(ch[0].lines("event app=chat0 kind=removed").size(), 1u) << ch[0].all();
    for (int d = 0; d < 3; ++d) ch[d].command("quit");
    for (int d = 0; d < 3; ++d) EXPECT_EQ(net_.wait(pids[d], 30000), 0);
}

// ---- what goes on the wire

// A plain UDP socket on the discovery port that reports every "zUSin"
// datagram with the address it was sent to.
int listener(Channel& ch) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 20;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(20012);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 21;
    ch.report("ready");
    const long long end = nowMs() + kChildMs;
    while (nowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char buf[2048];
            char control[256];
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd, &msg, 0);
            if (n < zU::Common::ZU_PACKET_HEADER_LEN || memcmp(buf, "zUSin", 5) != 0) continue;
            std::string to = "?";
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    memcpy(&info, CMSG_DATA(c), sizeof info);
                    char text[INET_ADDRSTRLEN];
                    to = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                }
            }
            // From version 3 on a 4-byte order precedes the payload.
            const int start = zU::Common::ZU_PACKET_HEADER_LEN + (static_cast<unsigned char>(buf[8]) >= 3 ? 4 : 0);
            if (n < start) continue;
            const int payload = static_cast<int>(n) - start;
            const std::string text(buf + start, strnlen(buf + start, static_cast<size_t>(payload)));
            const unsigned char ids = static_cast<unsigned char>(buf[7]);
            const int type = (static_cast<unsigned char>(buf[9]) << 8) | static_cast<unsigned char>(buf[10]);
            // The payload is the text and its NUL.
            ch.report("datagram to=%s local=%d remote=%d version=%d type=%d nul=%d text=%s", to.c_str(), ids & 0xf,
                      ids >> 4, static_cast<unsigned char>(buf[8]), type,
                      payload == static_cast<int>(text.size()) + 1 ? 1 : 0, text.c_str());
        }
        if (ch.awaitCommand(5) == "quit") break;
    }
    close(fd);
    return 0;
}

// The server with one app; range.ini as the test writes it through commands.
int announcer(Channel& ch) {
    mkdir("/sdcard/VESK", 0755);
    vesk_test::writeFile("/sdcard/VESK/range.ini", "[Range0]\nstart=10.231.7.2\nend=10.231.7.3\n");
    if (!vesk_test::startServer()) return 30;
    VESK::Client::LocalClient client;
    if (!client.connect("127.0.0.1", 20014, nullptr)) return 31;
    VESK::RegisterReq req;
    req.nInteractionType = kChat;
    VESK::copyText(req.szName, "Chat|room");
    if (!client.send(req)) return 32;
    ch.report("ready");
    const long long end = nowMs() + kChildMs;
    while (nowMs() < end) {
        const std::string command = ch.awaitCommand(20);
        if (command == "quit") break;
        if (command == "narrow") {
            // Range0 lacks its end: no range is used, Range1 neither.
            vesk_test::writeFile("/sdcard/VESK/range.ini",
                                 "[Range0]\nstart=10.231.7.2\n[Range1]\nstart=10.231.7.2\nend=10.231.7.2\n");
            ch.report("narrowed");
        } else if (command == "unregister") {
            client.send(VESK::UnregisterReq());
            std::vector<uint8_t> body;
            if (client.readFrame(&body, 5000) == 1) ch.report("unregistered");
        }
    }
    client.close();
    return VESK::Server::ServerManager::getInstance()->stopVESKServer() == 1 ? 0 : 33;
}

TEST_F(DiscoveryTest, JoinsAndByebyesGoToTheBroadcastAddressAndToEveryRangeOfTheRangeFile) {
    Channel server, wire;
    const pid_t l = net_.spawn(1, [&] { return listener(wire); });
    ASSERT_TRUE(wire.expectPrefix("ready", 15000)) << wire.all();
    const pid_t s = net_.spawn(0, [&] { return announcer(server); });
    ASSERT_TRUE(server.expectPrefix("ready", 15000)) << server.all();

    const std::string join = "VESK:join|" + macText(net_, 0) + "|Chat|room";
    const std::string bye = "VESK:byebye|" + macText(net_, 0) + "|Chat|room";
    auto datagram = [&](const std::string& to, const std::string& text) {
        return [=](const std::string& l) {
            return datagram_net::startsWith(l, "datagram ") && field(l, "to") == to &&
                   l.substr(l.find(" text=") + 6) == text;
        };
    };
    std::string line;
    ASSERT_TRUE(wire.expect(datagram(TestNetwork::broadcastAddress(), join), 10000, &line)) << wire.all();
    EXPECT_EQ(field(line, "local"), "1");
    EXPECT_EQ(field(line, "remote"), "0");
    EXPECT_EQ(field(line, "version"), "3");
    EXPECT_EQ(field(line, "type"), "7");
    EXPECT_EQ(field(line, "nul"), "1");
    ASSERT_TRUE(wire.expect(datagram(net_.address(1), join), 10000, &line)) << wire.all();

    // The file is read anew: the byebyes see the edited one.
    server.command("narrow");
    ASSERT_TRUE(server.expectPrefix("narrowed", 5000));
    server.command("unregister");
    ASSERT_TRUE(server.expectPrefix("unregistered", 10000)) << server.all();
    auto countByes = [&](int* broadcast, int* direct) {
        *broadcast = *direct = 0;
        for (const std::string& l : wire.lines("datagram ")) {
            if (l.substr(l.find(" text=") + 6) != bye) continue;
            *broadcast += field(l, "to") == TestNetwork::broadcastAddress() ? 1 : 0;
            *direct += field(l, "to") == net_.address(1) ? 1 : 0;
        }
    };
    int byesBroadcast = 0, byesDirect = 0;
    const long long end = nowMs() + 5000;
    while (nowMs() < end && byesBroadcast < 5) {
        wire.collect(50);
        countByes(&byesBroadcast, &byesDirect);
    }
    // Anything sent to the range would have come with the broadcasts.
    wire.collect(300);
    countByes(&byesBroadcast, &byesDirect);
    EXPECT_EQ(byesBroadcast, 5) << wire.all();
    EXPECT_EQ(byesDirect, 0) << wire.all();

    server.command("quit");
    wire.command("quit");
    EXPECT_EQ(net_.wait(s, 30000), 0);
    EXPECT_EQ(net_.wait(l, 30000), 0);
}

}  // namespace
