// The interface walk against the kernel's own answers, in a network
// namespace that the test makes on a thread of its own, with links named as
// real devices are: veth pairs eth0/rmnet0, wlan0/p2p0 and veth1/usb0, an
// alias eth0:1 and, where the kernel allows, a tun device eth7. The kernel's
// view comes from getifaddrs (netlink), the code's from the
// interface-configuration requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "transport/base/NetworkDevice.h"

using namespace zU::Common;

namespace {

// One address entry in text form. Sorting goes by name alone, which lines two lists up as long as
// names are unique, while equality compares all four texts, so a wrong broadcast or MAC still
// fails the test.
struct Interface {
    std::string name, ip, broadcast, mac;
    bool operator<(const Interface& o) const { return name < o.name; }
    bool operator==(const Interface& o) const {
        return name == o.name && ip == o.ip && broadcast == o.broadcast && mac == o.mac;
    }
};

// Google Test uses this operator to print the entries when the two lists differ. Without it a
// failure would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Interface& i) {
    return out << "{" << i.name << " " << i.ip << " brd " << i.broadcast << " mac " << i.mac << "}";
}

// Runs argv without a shell, so words need no quoting. True means that the command exited with 0;
// a failed fork, a signal or another exit code gives false.
bool run(const std::vector<std::string>& argv) {
    // The child inherits the network namespace of the calling thread, so a command run from the
    // body of inPrivateNetwork changes that private network.
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached just when execvp fails. _exit ends the copy at once, without running the test
        // process's exit handlers or flushing its duplicated output buffers.
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs body on a thread that has entered a network namespace of its own.
// Everything in it, sockets and the ip commands it starts, lives there and
// goes with the thread.
void inPrivateNetwork(const std::function<void()>& body) {
    std::thread worker([&] {
        // unshare moves the calling thread alone, which is why a separate thread is used: the
        // test's main thread keeps the network it had. Without the needed privilege the test fails
        // here rather than being skipped.
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << strerror(errno);
            return;
        }
        body();
    });
    // The body captures the caller's locals by reference, so the thread must end before this
    // function returns.
    worker.join();
}

std::string text(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return "";
    char buf[INET_ADDRSTRLEN];
    // inet_ntop returns buf, and the conversion to std::string copies it before buf goes out of
    // scope.
    return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
}

// Broadcast address of every IPv4 address label, as `ip -o -4 addr` shows
// the kernel's netlink answer ("brd" is absent when there is none).
// getifaddrs cannot tell: it reports the local address there instead.
std::map<std::string, std::string> kernelsBroadcastAddresses() {
    std::map<std::string, std::string> brd;
    FILE* out = popen("ip -o -4 addr show", "r");
    if (out == nullptr) return brd;
    char line[512];
    while (fgets(line, sizeof line, out) != nullptr) {
        std::vector<std::string> words;
        // The backslash is a separator too, because -o joins an address's lines with it. strtok
        // cuts up line in place, so each word is copied into the vector before the next read.
        for (char* w = strtok(line, " \t\n\\"); w != nullptr; w = strtok(nullptr, " \t\n\\")) {
            words.push_back(w);
        }
        std::string label, broadcast;
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "brd") broadcast = words[i + 1];
            // "scope global [secondary] <label>"
            if (words[i] == "scope" && i + 2 < words.size()) {
                // In "scope global eth0" the label is two words after "scope". In "scope global
                // secondary eth0:5" it is three words after, because "secondary" takes the place
                // in between.
                const size_t at = words[i + 2] == "secondary" ? i + 3 : i + 2;
                if (at < words.size()) label = words[at];
            }
        }
        if (!label.empty()) brd[label] = broadcast;
    }
    pclose(out);
    return brd;
}

// What the kernel reports, filtered as the device should filter it.
std::vector<Interface> kernelsUsableInterfaces(int* ipv4Entries) {
    std::vector<Interface> usable;
    std::map<std::string, std::string> broadcasts = kernelsBroadcastAddresses();
    ifaddrs* all = nullptr;
    // On failure the count is left as the caller set it, 0 in both tests, so their checks on the
    // number of entries fail.
    if (getifaddrs(&all) != 0) return usable;
    // getifaddrs reports hardware addresses in AF_PACKET entries apart from the IPv4 ones, so a
    // first pass collects them by link name. The pointers lead into the list and are valid until
    // freeifaddrs.
    std::map<std::string, const sockaddr_ll*> links;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
            links[a->ifa_name] = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        }
    }
    *ipv4Entries = 0;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        // Counted before the filters, so that lo, rmnet0 and the other unusable interfaces are
        // included: the number measures how much the walk has to read.
        ++*ipv4Entries;
        const std::string name = a->ifa_name;
        // An alias has no hardware entry of its own. "eth0:1" is cut to "eth0" to find its link; a
        // name without a colon stays whole, as substr then gets npos.
        const std::string link = name.substr(0, name.find(':'));
        const sockaddr_ll* hw = links.count(link) ? links[link] : nullptr;
        const std::string ip = text(a->ifa_addr);
        if (hw == nullptr || !(hw->sll_hatype == 0 || hw->sll_hatype == 1 || hw->sll_hatype == 2 ||
                               hw->sll_hatype == 6 || hw->sll_hatype == 512)) {
            continue;
        }
        if (ip.compare(0, 4, "127.") == 0) continue;
        if (name.find("wlan") == std::string::npos && name.find("eth") == std::string::npos) continue;
        Interface i;
        i.name = name;
        i.ip = ip;
        i.broadcast = "255.255.255.255";
        if ((a->ifa_flags & IFF_BROADCAST) && !broadcasts[name].empty() &&
            broadcasts[name] != "0.0.0.0") {
            i.broadcast = broadcasts[name];
        }
        // Six pairs of digits, five dashes and the final zero make 18 bytes. An all-zero address
        // leaves the text empty, matching formatMacAddress.
        char mac[18] = "";
        bool zero = true;
        for (int b = 0; b < 6; ++b) zero = zero && hw->sll_addr[b] == 0;
        if (!zero) {
            snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", hw->sll_addr[0], hw->sll_addr[1],
                     hw->sll_addr[2], hw->sll_addr[3], hw->sll_addr[4], hw->sll_addr[5]);
        }
        i.mac = mac;
        usable.push_back(i);
    }
    freeifaddrs(all);
    std::sort(usable.begin(), usable.end());
    return usable;
}

// Turns the device's records into the same form as the kernel's and checks on the way that each
// has type 1 and a default app record. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::vector<Interface> devicesInterfaces(NetworkDevice& device) {
    std::vector<Interface> listed;
    VESK::Common::Aggregate* list = device.getNetworkInfo();
    for (int i = 0; i < list->size(); ++i) {
        NetworkInfo* info = static_cast<NetworkInfo*>(list->item(i));
        EXPECT_EQ(1, info->networkType) << info->getId();
        EXPECT_NE(nullptr, info->appInfo) << info->getId();
        if (info->appInfo != nullptr) {
            EXPECT_EQ(0, info->appInfo->localAppID);
            EXPECT_EQ(0, info->appInfo->remoteAppID);
            EXPECT_EQ(3, info->appInfo->version);
        }
        listed.push_back(Interface{info->getId(), info->ip, info->broadcastAddr, info->macAddress});
    }
    // Neither source promises an order, so both lists are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    return listed;
}

// The links of a small device; false (with a failure) when one cannot be made.
bool makeLinks(bool* haveTun) {
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "rmnet0"},
        {"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "p2p0"},
        {"ip", "link", "add", "veth1", "type", "veth", "peer", "name", "usb0"},
        {"ip", "link", "set", "eth0", "address", "02:1a:ff:00:0b:c3"},
        {"ip", "addr", "add", "10.1.0.1/24", "brd", "+", "dev", "eth0"},
        {"ip", "addr", "add", "10.7.0.1/24", "brd", "+", "dev", "eth0", "label", "eth0:1"},
        {"ip", "addr", "add", "10.4.0.1/24", "brd", "+", "dev", "rmnet0"},
        // No broadcast address: the kernel answers 0.0.0.0.
        {"ip", "addr", "add", "10.2.0.1/24", "dev", "wlan0"},
        {"ip", "addr", "add", "10.8.0.1/24", "brd", "+", "dev", "p2p0"},
        {"ip", "addr", "add", "10.3.0.1/24", "brd", "10.3.0.255", "dev", "veth1"},
        {"ip", "addr", "add", "10.9.0.1/24", "brd", "+", "dev", "usb0"},
    };
    for (const auto& c : commands) {
        if (!run(c)) {
            // The shortest command has five words, so c[4] exists for each of them.
            ADD_FAILURE() << "command failed: " << c[1] << " " << c[2] << " " << c[3] << " " << c[4];
            return false;
        }
    }
    for (const char* dev : {"eth0", "rmnet0", "wlan0", "p2p0", "veth1", "usb0"}) {
        run({"ip", "link", "set", dev, "up"});
    }
    // A tun device has no hardware family of its own (ARPHRD_NONE).
    *haveTun = run({"ip", "tuntap", "add", "mode", "tun", "name", "eth7"}) &&
               run({"ip", "addr", "add", "10.6.0.1/24", "dev", "eth7"});
    // A tun device that could not be made is no failure; the caller learns of it through haveTun
    // and leaves out the check that needs it.
    return true;
}

}  // namespace

TEST(NetworkInterfacesTest, ListsWhatTheKernelReportsForUsableInterfaces) {
    vesk_test::CapturedLog log;
    inPrivateNetwork([&] {
        bool haveTun = false;
        if (!makeLinks(&haveTun)) return;
        int ipv4Entries = 0;
        const std::vector<Interface> expected = kernelsUsableInterfaces(&ipv4Entries);
        // The eight are lo, eth0, eth0:1, rmnet0, wlan0, p2p0, veth1 and usb0; eth7 makes a ninth
        // where it could be made.
        ASSERT_GE(ipv4Entries, 8) << "the walk must outgrow its first buffer";

        // The device must be created and read inside the body, since its requests are answered for
        // the namespace of the thread that makes them.
        NetworkDevice device;
        const std::vector<Interface> listed = devicesInterfaces(device);
        EXPECT_EQ(expected, listed);

        // The same, spelled out.
        std::vector<std::string> names;
        for (const Interface& i : listed) names.push_back(i.name);
        // lo, rmnet0, p2p0 and usb0 have no matching name. eth7 would match by name but is dropped
        // for its hardware family, so it is missing here whether or not it was made.
        EXPECT_EQ((std::vector<std::string>{"eth0", "eth0:1", "veth1", "wlan0"}), names);
        std::map<std::string, Interface> byName;
        for (const Interface& i : listed) byName[i.name] = i;
        EXPECT_EQ("10.1.0.1", byName["eth0"].ip);
        EXPECT_EQ("10.1.0.255", byName["eth0"].broadcast);
        EXPECT_EQ("02-1a-ff-00-0b-c3", byName["eth0"].mac);
        EXPECT_EQ("10.7.0.255", byName["eth0:1"].broadcast);
        EXPECT_EQ("02-1a-ff-00-0b-c3", byName["eth0:1"].mac);
        EXPECT_EQ("10.3.0.255", byName["veth1"].broadcast);
        EXPECT_EQ("255.255.255.255", byName["wlan0"].broadcast);
        EXPECT_TRUE(log.contains("no broadcast, 255.255.255.255"));
        if (haveTun) {
            EXPECT_TRUE(log.contains("Unknown ifr->ifr_hwaddr.sa_family =65534"));
        }
    });
}

TEST(NetworkInterfacesTest, ListsEveryInterfaceHoweverManyThereAre) {
    inPrivateNetwork([&] {
        ASSERT_TRUE(run({"ip", "link", "set", "lo", "up"}));
        // Both ends of this pair carry a listed name, so both must appear.
        ASSERT_TRUE(run({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "wlan0"}));
        ASSERT_TRUE(run({"ip", "addr", "add", "10.20.0.1/16", "brd", "+", "dev", "eth0"}));
        ASSERT_TRUE(run({"ip", "addr", "add", "10.30.0.1/16", "brd", "+", "dev", "wlan0"}));
        constexpr int kAliases = 40;
        for (int i = 1; i <= kAliases; ++i) {
            ASSERT_TRUE(run({"ip", "addr", "add", "10.20.1." + std::to_string(i) + "/16", "brd", "+",
                             "dev", "eth0", "label", "eth0:" + std::to_string(i)}));
        }
        int ipv4Entries = 0;
        const std::vector<Interface> expected = kernelsUsableInterfaces(&ipv4Entries);
        // 40 aliases, eth0, wlan0 and lo make 43 entries. lo is then filtered out, which leaves
        // the 42 expected from the device.
        EXPECT_EQ(kAliases + 3, ipv4Entries);
        NetworkDevice device;
        const std::vector<Interface> listed = devicesInterfaces(device);
        EXPECT_EQ(static_cast<size_t>(kAliases + 2), listed.size());
        EXPECT_EQ(expected, listed);
    });
}
