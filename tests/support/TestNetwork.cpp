/*
 * Builds a small network on one machine: a bridge in its own namespace and one namespace per
 * device, joined to it by a veth pair. The constructor runs ip commands through sh() and keeps the
 * outcome in m_ok, without which spawn() starts nothing. spawn() forks a child that enters its
 * device's namespace, runs the body and reports through its exit status, which wait() collects.
 * m_children holds the children not yet reaped, and the destructor kills those before it deletes
 * the namespaces.
 */
#include "support/TestNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/NetGuard.h"

// LeakSanitizer comes with AddressSanitizer (GCC says so with
// __SANITIZE_ADDRESS__, clang with __has_feature); ThreadSanitizer has none.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef VESK_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vesk_test {
namespace {

constexpr const char* kSubnet = "10.231.7.";

// Monotonic time, so setting the system clock neither shortens nor stretches a timeout.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A device child ends with _exit, which skips the leak check that a
// sanitizer build runs at a normal exit: run it here. Returns whether leaks
// were found (their stacks are on standard error).
bool childLeaked() {
#ifdef VESK_TEST_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

}  // namespace

TestNetwork::TestNetwork(int devices) {
    // Named namespaces are visible machine-wide; the pid keeps test processes running at once from
    // colliding.
    const std::string tag = std::to_string(getpid());
    m_bridgeNs = "vesk-br-" + tag;
    m_ok = sh({"ip", "netns", "add", m_bridgeNs}) &&
           sh({"ip", "-n", m_bridgeNs, "link", "set", "lo", "up"}) &&
           sh({"ip", "-n", m_bridgeNs, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) &&
           sh({"ip", "-n", m_bridgeNs, "link", "set", "br0", "up"});
    for (int i = 0; m_ok && i < devices; ++i) {
        const std::string ns = "vesk-dev" + std::to_string(i) + "-" + tag;
        const std::string port = "port" + std::to_string(i);
        // Noted before the commands run, so the destructor also removes a device whose setup
        // stopped halfway.
        m_devices.push_back(ns);
        m_ok = sh({"ip", "netns", "add", ns}) &&
               sh({"ip", "-n", ns, "link", "set", "lo", "up"}) &&
               sh({"ip", "-n", m_bridgeNs, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                   "netns", ns}) &&
               sh({"ip", "-n", m_bridgeNs, "link", "set", port, "master", "br0", "up"}) &&
               sh({"ip", "-n", ns, "link", "set", "eth0", "address", mac(i)}) &&
               sh({"ip", "-n", ns, "addr", "add", address(i) + "/24", "broadcast",
                   broadcastAddress(), "dev", "eth0"}) &&
               sh({"ip", "-n", ns, "link", "set", "eth0", "up"}) &&
               sh({"ip", "-n", ns, "route", "add", "default", "dev", "eth0"});
    }
}

TestNetwork::~TestNetwork() {
    // Children go first, because a living process keeps its network namespace alive even after the
    // name is deleted.
    for (pid_t child : m_children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (const std::string& ns : m_devices) sh({"ip", "netns", "delete", ns});
    if (!m_bridgeNs.empty()) sh({"ip", "netns", "delete", m_bridgeNs});
}

bool TestNetwork::checksLeaks() {
#ifdef VESK_TEST_LEAK_CHECK
    return true;
#else
    return false;
#endif
}

std::string TestNetwork::address(int device) const { return kSubnet + std::to_string(device + 1); }

// The last four bytes are the device's IPv4 address in hex (0a e7 07 is 10.231.7), which makes
// captures easy to match. Seventeen characters and the terminator fill text exactly.
std::string TestNetwork::mac(int device) const {
    char text[18];
    snprintf(text, sizeof text, "02:00:0a:e7:07:%02x", (device + 1) & 0xff);
    return text;
}

bool TestNetwork::sh(const std::vector<std::string>& argv) {
    pid_t child = fork();
    if (child < 0) {
        m_error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit leaves alone the exit handlers and stdio buffers
        // copied from the parent; 127 then counts as a failed command.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        m_error = "command failed:";
        for (const std::string& a : argv) m_error += " " + a;
        return false;
    }
    return true;
}

bool TestNetwork::enterDevice(int device) {
    const std::string path = "/run/netns/" + m_devices[device];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        perror("setns");
        return false;
    }
    close(fd);
    // A private /sdcard per device, so fixed paths stay as they are.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        perror("unshare(CLONE_NEWNS)");
        return false;
    }
    mkdir("/sdcard", 0777);
    if (mount("vesk-sdcard", "/sdcard", "tmpfs", 0, "size=1g,mode=0777") != 0) {
        perror("mount /sdcard");
        return false;
    }
    mkdir("/sdcard/VESK", 0777);
    std::string why;
    // Naming eth0 also skips the VESK_TEST_NETNS comparison, which could not match here since that
    // variable names another namespace.
    if (!networkIsIsolated({"eth0"}, &why)) {
        fprintf(stderr, "refusing to run on device %d: %s\n", device, why.c_str());
        return false;
    }
    return true;
}

pid_t TestNetwork::spawn(int device, const std::function<int()>& body) {
    if (!m_ok || device < 0 || device >= size()) return -1;
    // Output still buffered at the fork would be written twice, once by each process.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!enterDevice(device)) _exit(97);
        int rc = body();
        fflush(nullptr);
        if (childLeaked()) {
            fprintf(stderr, "device %d: memory leaked (stacks above)\n", device);
            // A leak replaces only a zero status, so a body's own failure code still reaches
            // wait().
            if (rc == 0) rc = kLeakedStatus;
        }
        fflush(nullptr);
        _exit(rc);
    }
    m_children.push_back(child);
    return child;
}

pid_t TestNetwork::spawnProgram(int device, const std::vector<std::string>& argv) {
    // A successful execvp replaces the child, so the lines after it, and the leak check in
    // spawn(), run only when the program could not be started.
    return spawn(device, [argv]() {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        perror("execvp");
        return 127;
    });
}

// Polls until the child ends or the time is up. Returns the exit status, 128 plus the signal
// number for a killed child (SIGSEGV, 11, gives 139), or -1 on a timeout or when waitpid fails.
int TestNetwork::wait(pid_t child, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    int status = 0;
    while (true) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return -1;
        if (nowMs() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            // A reaped pid may be reused by the system, so it must leave the list before the
            // destructor sends SIGKILL to what remains there.
            m_children.erase(std::remove(m_children.begin(), m_children.end(), child),
                             m_children.end());
            return -1;
        }
        usleep(2000);
    }
    m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int TestNetwork::runOn(int device, const std::function<int()>& body, int timeoutMs) {
    pid_t child = spawn(device, body);
    return child < 0 ? -1 : wait(child, timeoutMs);
}

}  // namespace vesk_test
