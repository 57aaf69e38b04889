// Feeds any bytes, as one peer connection on TCP port 20013, to the
// receiver's reader with content reception in place: the real framing and
// content packets run on one end of a socketpair while a feeder thread
// writes the bytes into the other end and collects what comes back. Every
// answer must be a whole positive confirmation or a whole acknowledgement,
// nothing may be written outside the receive directory, every record handed
// to the file-transfer callback must read back whole, and the connection and
// its contents must be gone at the end.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SocketFeed.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/tcp/DataConfirmation.h"
#include "transport/tcp/NetworkReceiver.h"
#include "transport/tcp/SocketManager.h"

using namespace zU::Common;

namespace {

std::string g_base;  // holds only the receive directory "recv"

void record(char* data, int len, void*, void*) {
    FileTransferRecord r;
    const bool ok = FileTransferMessage::read(data, static_cast<size_t>(len), &r);
    delete r.content;
    if (!ok) abort();
}

void ignoreDelivery(char*, int, void*, void*) {}

void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        unlink(path.c_str());
        return;
    }
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        removeTree(path + "/" + e->d_name);
    }
    closedir(d);
    rmdir(path.c_str());
}

// Names in dir other than "." and "..".
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

struct World {
    SocketManager table;
    NetworkReceiver receiver;
    sockaddr_in peer;
    World() {
        char tmpl[] = "/tmp/vesk-content-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        g_base = tmpl;
        table.Start();
        receiver.setSocketManager(&table);
        for (int type = 0; type < ZU_INTERACTION_TYPE_COUNT; ++type) {
            if (type != ZU_INTERACTION_FILETRANSFER) receiver.setCallBack(type, &ignoreDelivery, nullptr);
        }
        receiver.setCallBack(ZU_INTERACTION_FILETRANSFER, &record, nullptr);
        receiver.setHandlerAppID(7, 2);
        VESK::Common::APPInfo app;
        for (int slot = 1; slot < 16; ++slot) {
            app.localAppID = static_cast<uint8_t>(slot);
            receiver.setContentDirectory(g_base + "/recv", 7, &app);
        }
        memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40000);
        peer.sin_addr.s_addr = htonl(0x0AE70702);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

using vesk_fuzz::Feed;
using vesk_fuzz::feed;

// The answers are whole confirmations and acknowledgements, back to back.
void checkAnswers(const std::vector<uint8_t>& a) {
    size_t pos = 0;
    while (pos < a.size()) {
        const char* p = reinterpret_cast<const char*>(a.data() + pos);
        if (a.size() - pos < ZU_CONFIRMATION_LEN) abort();
        if (memcmp(p, "zUEco", 5) == 0) {
            if (a.size() - pos < ZU_CONFIRMATION_LEN || !isPositiveConfirmation(p)) abort();
            pos += ZU_CONFIRMATION_LEN;
            continue;
        }
        if (memcmp(p, "zUCak", 5) != 0) abort();
        const size_t len = (static_cast<size_t>(a[pos + 5]) << 8) | a[pos + 6];
        if (len < 20 || len > 20 + 255 || a.size() - pos < len || a[pos + 8] != 3) abort();
        for (size_t i = 19; i < len; ++i)
            if (a[pos + i] != 0) abort();
        pos += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    Feed f{pair[1], data, size, {}};
    pthread_t feeder;
    if (pthread_create(&feeder, nullptr, &feed, &f) != 0) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    w.receiver.serveConnection(pair[0], w.peer);
    pthread_join(feeder, nullptr);
    close(pair[1]);
    checkAnswers(f.answers);
    if (w.table.size() != 0 || w.receiver.readerCount() != 0) abort();
    // Nothing written beside the receive directory.
    for (const std::string& name : entries(g_base))
        if (name != "recv") abort();
    // What a content that the connection ended in the middle of left behind
    // is cancelled explicitly, as the receiver's stop would.
    w.receiver.removeCanceledContent(nullptr, w.peer, -1, 8192);
    removeTree(g_base + "/recv");
    return 0;
}
