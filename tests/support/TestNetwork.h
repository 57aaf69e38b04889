// Simulated devices for multi-device tests.
//
// A TestNetwork makes N devices on one LAN: a bridge in a network namespace
// of its own, and per device a network namespace joined to the bridge by a
// veth pair whose device end is named eth0 (fixed MAC, an address from
// 10.231.7.0/24, broadcast 10.231.7.255, default route via eth0 so that
// 255.255.255.255 and multicast work). Code runs on a device in a forked
// child that enters the device's network namespace and a mount namespace of
// its own with a fresh tmpfs on /sdcard. Everything is removed again by the
// destructor, also when the test fails; the outer test namespace (see
// scripts/isolated) removes whatever a crash leaves.
//
// Needs root and iproute2. Call from the test's main thread only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk_test {

class TestNetwork {
public:
    explicit TestNetwork(int devices);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // Whether every namespace, link, address and route was made.
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

    int size() const { return static_cast<int>(m_devices.size()); }
    // IPv4 text of device i ("10.231.7.<i+1>") and its MAC text.
    std::string address(int device) const;
    std::string mac(int device) const;
    static const char* broadcastAddress() { return "10.231.7.255"; }
    // Name of device i's network namespace (for ip -n / ip netns exec).
    const std::string& namespaceName(int device) const { return m_devices[device]; }

    // Forks a child that runs body on device i and exits with its result.
    // The child refuses (exit 97) if its namespace holds an interface that
    // the test did not make. In AddressSanitizer builds the child runs the
    // leak check before it exits, and a body that returned 0 but leaked
    // exits with kLeakedStatus. Returns the child's pid, or -1.
    static constexpr int kLeakedStatus = 98;
    // Whether this build runs that leak check.
    static bool checksLeaks();
    pid_t spawn(int device, const std::function<int()>& body);
    // Runs argv (execvp) on device i; returns the child's pid, or -1.
    pid_t spawnProgram(int device, const std::vector<std::string>& argv);
    // Waits at most timeoutMs for the child; returns its exit status, 128 +
    // signal when killed by one, or -1 on time-out (the child is then killed).
    int wait(pid_t child, int timeoutMs);
    // spawn + wait.
    int runOn(int device, const std::function<int()>& body, int timeoutMs = 30000);

private:
    bool sh(const std::vector<std::string>& argv);
    bool enterDevice(int device);

    std::string m_bridgeNs;
    std::vector<std::string> m_devices;
    std::vector<pid_t> m_children;
    bool m_ok = false;
    std::string m_error;
};

}  // namespace vesk_test
