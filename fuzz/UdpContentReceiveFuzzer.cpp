// Feeds a run of datagrams from one sender to the UDP content receive path
// of the datagram engine, with a receive directory for the addressed app,
// and checks what comes out: every answer is a whole 19-byte "zUCak" or
// "zUNak" to the sender (its service port for data, its own port for pause
// and cancel), no file appears outside the receive directory, and every
// reception ends once the tasks are stopped.
//
// Input: datagrams one after another, each as a 2-byte big-endian length
// and that many bytes (a length beyond the input takes the rest). Inputs
// up to a few whole datagrams matter: run with -max_len=6000.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "transport/datagram/NetworkBroadcast.h"

using namespace zU::Common;

namespace {

const sockaddr_in& sender() {
    static sockaddr_in from = [] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40123);
        a.sin_addr.s_addr = htonl(0x0AE70709);  // 10.231.7.9
        return a;
    }();
    return from;
}

class FuzzBroadcast : public NetworkBroadcast {
public:
    ~FuzzBroadcast() override { stopAllUDPTask(); }

protected:
    long sendDatagram(long, const char* buf, int len, const sockaddr_in& to, in_addr) override {
        // Datagrams of the other tags get their own answers (checked by
        // the datagram fuzz target); only those go back to the sender's port.
        if (len >= 5 && (memcmp(buf, ZU_TAG_ECHO, 5) == 0 || memcmp(buf, ZU_TAG_HUGE_ACK, 5) == 0)) {
            if (to.sin_addr.s_addr != sender().sin_addr.s_addr || to.sin_port != sender().sin_port) abort();
            return len;
        }
        const bool ack = len == 19 && (memcmp(buf, ZU_TAG_CONTENT_ACK, 5) == 0 || memcmp(buf, ZU_TAG_CONTENT_NAK, 5) == 0);
        if (!ack) abort();
        if (to.sin_addr.s_addr != sender().sin_addr.s_addr) abort();
        if (to.sin_port != htons(ZU_BROADCAST_PORT) && to.sin_port != sender().sin_port) abort();
        return len;
    }
};

std::string root() {
    static std::string dir = "/tmp/vesk-fuzz-udp-content-" + std::to_string(getpid()) + "/";
    return dir;
}

// Removes what dir holds; false when it holds anything but the receive
// directory "in" (at the top) or a subdirectory.
bool emptyOut(const std::string& dir, bool top) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return true;
    bool ok = true;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (top && name != "in") ok = false;
        if (S_ISDIR(st.st_mode)) {
            ok = emptyOut(path + "/", false) && ok;
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    mkdir(root().c_str(), 0777);
    {
        FuzzBroadcast service;
        VESK::Common::APPInfo app;
        app.localAppID = 2;
        if (service.setContentDirectory(root() + "in/", 7, &app) != 1) abort();
        size_t at = 0;
        while (at + 2 <= size) {
            size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
            at += 2;
            if (len > size - at) len = size - at;
            // Exactly the datagram's bytes, so a read past them is a sanitizer error.
            std::unique_ptr<char[]> bytes(new char[len > 0 ? len : 1]);
            if (len > 0) memcpy(bytes.get(), data + at, len);
            service.handleDatagram(bytes.get(), static_cast<int>(len), sender());
            at += len;
        }
        service.stopAllUDPTask();
        if (service.getContentTaskCount(false) != 0) abort();
    }
    // Only the receive directory may hold anything.
    if (!emptyOut(root(), true)) abort();
    return 0;
}
