/*
 * Decides whether the calling process may open sockets. It rules out in turn the network namespace
 * of process 1, a namespace the test run did not name, and an interface the caller did not list.
 * The first check to fail writes its reason to *why and ends the function, and on success *why is
 * left as it was.
 */
#include "support/NetGuard.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk_test {
namespace {

// stat follows the /proc link to the namespace itself, so equal inode numbers mean one shared
// namespace.
bool namespaceInode(const char* path, ino_t* inode) {
    struct stat info;
    if (stat(path, &info) != 0) return false;
    *inode = info.st_ino;
    return true;
}

}  // namespace

bool networkIsIsolated(const std::vector<std::string>& madeByTest, std::string* why) {
    // readlink adds no terminator; the zero fill and the byte held back keep this a C string for
    // strcmp.
    char mine[64] = {0};
    if (readlink("/proc/self/ns/net", mine, sizeof mine - 1) <= 0) {
        *why = "cannot read /proc/self/ns/net";
        return false;
    }
    ino_t self = 0;
    ino_t machine = 0;
    if (namespaceInode("/proc/self/ns/net", &self) && namespaceInode("/proc/1/ns/net", &machine) &&
        self == machine) {
        *why = "running in the machine's own network namespace";
        return false;
    }
    // scripts/isolated names the namespace it made; device namespaces are
    // made by TestNetwork, whose children pass the links they made.
    if (madeByTest.empty()) {
        const char* made = getenv("VESK_TEST_NETNS");
        if (made == nullptr || strcmp(made, mine) != 0) {
            *why = std::string("network namespace ") + mine + " was not made for the test run";
            return false;
        }
    }
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) {
        *why = "cannot list network interfaces";
        return false;
    }
    bool ok = true;
    for (struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
        std::string name = p->if_name;
        if (name == "lo") continue;
        if (std::find(madeByTest.begin(), madeByTest.end(), name) != madeByTest.end()) continue;
        *why = "interface not made by the test: " + name;
        ok = false;
        // Leaves the loop instead of returning, so that the list is still freed below.
        break;
    }
    if_freenameindex(names);
    return ok;
}

}  // namespace vesk_test
