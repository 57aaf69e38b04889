// Local IPv4 interfaces through the interface-configuration requests.
#include "transport/base/NetworkDevice.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/ZULogger.h"

using VESK::Common::Aggregate;
using VESK::Common::APPInfo;

namespace zU {
namespace Common {
namespace {

// Lists the host's IPv4 interfaces by asking the kernel through ioctl requests on one datagram
// socket, and keeps the result as NetworkInfo records in a list the device owns. The default
// constructor runs the enumeration and then takes the host name as the device name; a device built
// from a name starts with an empty list. The enumeration fetches the whole interface list first,
// then queries flags, broadcast address and hardware address by interface name and drops entries
// that fail a filter. Failures are logged and leave the list empty or partly filled.
constexpr const char* kNoBroadcast = "255.255.255.255";
// The interface list starts with room for two entries and grows by one
// entry while the kernel may have cut it.
constexpr size_t kStride = sizeof(struct ifreq);
constexpr size_t kInitialEntries = 2;

// Copies the generic address into a sockaddr_in rather than casting the pointer, which avoids
// aliasing trouble. The family is not checked, so callers pass IPv4 answers only.
std::string dotted(const struct sockaddr& address) {
    struct sockaddr_in in;
    memcpy(&in, &address, sizeof in);
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return std::string();
    return text;
}

// Reads the interface configuration list into *buf (malloc'ed); its length
// in *len. False, with nothing to free, on failure.
bool readInterfaceList(int sock, char** buf, size_t* len) {
    // With 40-byte entries and three interfaces, the 80-byte buffer comes back full, and so does
    // the 120-byte one. At 160 bytes the kernel uses 120, one entry stays free, and the list is
    // known to be complete.
    size_t size = kInitialEntries * kStride;
    char* list = nullptr;
    for (;;) {
        // A failed realloc leaves the old block allocated, so the result goes into a separate
        // pointer and the old block can still be freed.
        char* grown = static_cast<char*>(realloc(list, size));
        if (grown == nullptr) {
            ZULOGE("Out of memory.\n");
            free(list);
            return false;
        }
        list = grown;
        struct ifconf ifc;
        memset(&ifc, 0, sizeof ifc);
        // The kernel overwrites ifc_len with the bytes it used, so the capacity has to be set
        // again on every round.
        ifc.ifc_len = static_cast<int>(size);
        ifc.ifc_buf = list;
        if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
            ZULOGW("ioctl SIOCFIFCONF.\n");
            free(list);
            return false;
        }
        // The kernel writes whole entries only: when no room for one more
        // was left, the list may have been cut.
        const size_t used = static_cast<size_t>(ifc.ifc_len);
        if (used + kStride <= size) {
            *buf = list;
            *len = used;
            return true;
        }
        size += kStride;
    }
}

}  // namespace

std::string formatMacAddress(const unsigned char hw[6]) {
    bool allZero = true;
    for (int i = 0; i < 6; ++i) allZero = allZero && hw[i] == 0;
    if (allZero) return std::string();
    // Six pairs of hex digits, five dashes and the terminator make exactly 18 bytes.
    char text[18];
    snprintf(text, sizeof text, "%2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x", hw[0], hw[1], hw[2], hw[3],
             hw[4], hw[5]);
    return text;
}

// Matches anywhere in the name, so "veth0" passes as well as "eth0", while "enp3s0" does not.
bool isListedInterfaceName(const char* name) {
    return strstr(name, "wlan") != nullptr || strstr(name, "eth") != nullptr;
}

bool isListedHardwareFamily(int family) {
    // NETROM, ETHER, EETHER, IEEE802, PPP.
    return family == 0 || family == 1 || family == 2 || family == 6 || family == 512;
}

// m_fIsMyDevice has to be true before GetMyDeviceName runs, because that method returns at once
// for any other device.
NetworkDevice::NetworkDevice()
    : Object(std::string()), m_pNetworkInfoList(nullptr), m_fIsMyDevice(true) {
    ZULOGD("NetworkDevice() called.");
    m_pNetworkInfoList = new (std::nothrow) Aggregate();
    GetMyMediaInfo();
    GetMyDeviceName();
}

NetworkDevice::NetworkDevice(std::string name)
    : Object(name), m_pNetworkInfoList(new (std::nothrow) Aggregate()), m_fIsMyDevice(false) {}

NetworkDevice::~NetworkDevice() { delete m_pNetworkInfoList; }

// Appends without clearing the list, so a second call adds the same interfaces again.
void NetworkDevice::GetMyMediaInfo() {
    if (m_pNetworkInfoList == nullptr) m_pNetworkInfoList = new (std::nothrow) Aggregate();
    if (m_pNetworkInfoList == nullptr) {
        ZULOGE("Out of memory.\n");
        return;
    }
    char host[128];
    memset(host, 0, sizeof host);
    // One byte less than the zeroed buffer is offered, so the text stays terminated even when the
    // name is cut.
    if (gethostname(host, sizeof host - 1) != 0) {
        ZULOGW("Cannot get hostname.\n");
        return;
    }
    ZULOGD("starting to get network devices...");
    // The socket serves only as a handle for the interface requests; nothing is sent through it.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ZULOGW("Cannot open socket.\n");
        return;
    }
    char* list = nullptr;
    size_t len = 0;
    if (!readInterfaceList(sock, &list, &len)) {
        close(sock);
        return;
    }
    for (size_t off = 0; off + kStride <= len; off += kStride) {
        struct ifreq entry;
        memcpy(&entry, list + off, kStride);
        // An interface name may fill all IFNAMSIZ bytes without a terminator, hence the extra
        // byte.
        char name[IFNAMSIZ + 1];
        memcpy(name, entry.ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        // Taken before the queries below, whose answers reuse the address.
        const std::string address = dotted(entry.ifr_addr);

        // Each request reads the name from req and writes its answer into a union beside it, so
        // req is cleared and named afresh before every query.
        struct ifreq req;
        memset(&req, 0, sizeof req);
        memcpy(req.ifr_name, entry.ifr_name, IFNAMSIZ);
        if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
            ZULOGD("failed to get flags, skip");
            continue;
        }
        // ifr_flags is a signed short. Going through unsigned short keeps a set top bit from
        // spreading: 0x9043 stays 0x9043 instead of becoming 0xFFFF9043.
        const unsigned int flags = static_cast<unsigned short>(req.ifr_flags);
        ZULOGD("Interface:  %s\n", name);
        ZULOGD("IP Address: %s\n", address.c_str());

        // The limited broadcast address stays in place when the interface has no broadcast flag,
        // the query fails or the answer is 0.0.0.0.
        std::string broadcast = kNoBroadcast;
        if (flags & IFF_BROADCAST) {
            memset(&req, 0, sizeof req);
            memcpy(req.ifr_name, entry.ifr_name, IFNAMSIZ);
            const std::string answer =
                ioctl(sock, SIOCGIFBRDADDR, &req) == 0 ? dotted(req.ifr_broadaddr) : std::string();
            if (!answer.empty() && answer != "0.0.0.0") {
                broadcast = answer;
                ZULOGD("Broadcast addr:  %s\n", broadcast.c_str());
            } else {
                ZULOGD("no broadcast, %s", kNoBroadcast);
            }
        }

        memset(&req, 0, sizeof req);
        memcpy(req.ifr_name, entry.ifr_name, IFNAMSIZ);
        // This must remain the last query on req: its answer is read for the family here and again
        // for the six address bytes further down.
        if (ioctl(sock, SIOCGIFHWADDR, &req) < 0) {
            ZULOGW("ioctl(sockfd, SIOCGIFHWADDR, ifr) fail!");
            continue;
        }
        const int family = req.ifr_hwaddr.sa_family;
        if (!isListedHardwareFamily(family)) {
            ZULOGD("Unknown ifr->ifr_hwaddr.sa_family =%d\n", family);
            continue;
        }
        if (address.compare(0, 4, "127.") == 0 || !isListedInterfaceName(name)) continue;

        NetworkInfo* info = new (std::nothrow) NetworkInfo(name);
        APPInfo* app = new (std::nothrow) APPInfo();
        // Either allocation may have failed alone, and deleting a null pointer does nothing, so
        // both are deleted. Leaving by break still reaches the cleanup after the loop and keeps
        // the interfaces already attached.
        if (info == nullptr || app == nullptr) {
            ZULOGE("Out of memory.\n");
            delete info;
            delete app;
            break;
        }
        info->ip = address;
        info->broadcastAddr = broadcast;
        ZULOGD("IP Address: %s\n", address.c_str());
        info->networkType = 1;
        unsigned char hw[6];
        // sa_data holds plain char. Copying to unsigned char keeps a byte such as 0x9c from being
        // sign-extended and printed as ffffff9c.
        memcpy(hw, req.ifr_hwaddr.sa_data, 6);
        info->macAddress = formatMacAddress(hw);
        if (info->macAddress.empty()) {
            ZULOGD("No HW address, u[0]=%d, u[1]=%d", hw[0], hw[1]);
        } else {
            ZULOGD("HW Address:%s\n", info->macAddress.c_str());
        }
        // From here info owns app and deletes it in its destructor; attaching info then hands both
        // to the list.
        info->appInfo = app;
        m_pNetworkInfoList->attach(info);
    }
    free(list);
    close(sock);
}

void NetworkDevice::GetMyDeviceName() {
    if (!m_fIsMyDevice) return;
    char host[128];
    memset(host, 0, sizeof host);
    if (gethostname(host, sizeof host - 1) != 0) {
        setId(std::string());
        return;
    }
    setId(host);
}

// Returns a reference to the id itself, so a caller that writes to it renames the device.
std::string& NetworkDevice::GetDeviceName() { return getId(); }

// An empty name leaves out unchanged, so the return value has to be checked before out is used.
int NetworkDevice::GetDeviceName(std::string& out) {
    if (getId().empty()) {
        ZULOGW("id is empty!");
        return 0;
    }
    out = getId();
    return 1;
}

void NetworkDevice::SetDeviceName(std::string& name) { setId(name); }

int NetworkDevice::addNetworkInfo(NetworkInfo* info) {
    // The list can be missing after setNetworkInfo was given NULL or after a failed allocation, so
    // it is created on demand.
    if (m_pNetworkInfoList == nullptr) m_pNetworkInfoList = new (std::nothrow) Aggregate();
    if (m_pNetworkInfoList != nullptr) m_pNetworkInfoList->attach(info);
    return 0;
}

int NetworkDevice::setNetworkInfo(Aggregate* list) {
    // Passing the current list again must not delete it, as the device would then hold a dangling
    // pointer. Otherwise, pointers obtained earlier from getNetworkInfo become invalid.
    if (list != m_pNetworkInfoList) {
        delete m_pNetworkInfoList;
        m_pNetworkInfoList = list;
    }
    return 0;
}

std::string NetworkDevice::executeCommand(std::string command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    // fgets takes at most 1033 characters at a time; a longer line arrives in several pieces that
    // are joined again. Only standard output is captured, and the exit status is dropped.
    char piece[1034];
    while (fgets(piece, sizeof piece, pipe) != nullptr) output += piece;
    pclose(pipe);
    return output;
}

void NetworkDevice::toString() { ZULOGD("[NetworkDevice][deviceName:%s]\n", getId().c_str()); }

}  // namespace Common
}  // namespace zU
