// Feeds any bytes, as one peer connection on TCP port 20013, to the
// receiver's reader: the real framing, confirmation and dispatch run on one
// end of a socketpair while a feeder thread writes the bytes into the other
// end and collects what comes back. Every delivery must be a well-formed
// record of a valid client type naming the peer, every answer a whole
// positive confirmation, and the connection must leave the table.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/DataConfirmation.h"
#include "transport/NetworkReceiver.h"
#include "transport/ReceivedDataRecord.h"
#include "transport/SocketManager.h"

using namespace zU::Common;

namespace {

sockaddr_in g_peer;

void checkDelivery(char* data, int len, void*, void* appInfo) {
    uint32_t kind = 0;
    const char* payload = nullptr;
    int n = 0;
    sockaddr_in from;
    if (!ReceivedDataRecord::read(data, len, &kind, &payload, &n, &from)) abort();
    if (kind != ZU_PACKET_UNICAST && kind != ZU_PACKET_SEARCH_VESK) abort();
    if (n > ZU_MAX_PACKET_PAYLOAD) abort();
    if (memcmp(&from, &g_peer, sizeof from) != 0) abort();
    const VESK::Common::APPInfo* app = static_cast<const VESK::Common::APPInfo*>(appInfo);
    if (app->interactionType < 0 || app->interactionType > 254 || app->interactionType == ZU_INTERACTION_FILETRANSFER) {
        abort();
    }
    // Touch every payload byte, so that a record pointing outside the
    // message shows up under the sanitizers.
    volatile uint8_t sum = 0;
    for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(payload[i]));
}

// The file-transfer channel reads in-process records only: peer bytes must
// never reach it.
void fileTransferMustNotBeCalled(char*, int, void*, void*) { abort(); }

struct World {
    SocketManager table;
    NetworkReceiver receiver;
    World() {
        table.Start();
        receiver.setSocketManager(&table);
        for (int type = 0; type < ZU_INTERACTION_TYPE_COUNT; ++type) {
            receiver.setCallBack(type, type == ZU_INTERACTION_FILETRANSFER ? &fileTransferMustNotBeCalled : &checkDelivery,
                                 nullptr);
        }
        receiver.setHandlerAppID(9, 3);
        memset(&g_peer, 0, sizeof g_peer);
        g_peer.sin_family = AF_INET;
        g_peer.sin_port = htons(40000);
        g_peer.sin_addr.s_addr = htonl(0x0AE70702);
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

struct Feed {
    int fd;
    const uint8_t* data;
    size_t size;
    std::vector<uint8_t> answers;
};

// Writes the input while reading the answers, so that neither side can
// stall the other, then half-closes and reads until the receiver closes.
void* feed(void* raw) {
    Feed* f = static_cast<Feed*>(raw);
    size_t written = 0;
    bool writing = true;
    if (f->size == 0) {
        shutdown(f->fd, SHUT_WR);
        writing = false;
    }
    uint8_t chunk[4096];
    while (true) {
        pollfd pfd{f->fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&pfd, 1, 10000) <= 0) break;
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(f->fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) f->answers.insert(f->answers.end(), chunk, chunk + n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (writing && (pfd.revents & POLLOUT)) {
            ssize_t n = send(f->fd, f->data + written, f->size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == f->size) {
                shutdown(f->fd, SHUT_WR);
                writing = false;
            }
        }
    }
    return nullptr;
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
    w.receiver.serveConnection(pair[0], g_peer);  // closes pair[0] when the connection ends
    pthread_join(feeder, nullptr);
    close(pair[1]);
    if (f.answers.size() % ZU_CONFIRMATION_LEN != 0) abort();
    for (size_t i = 0; i < f.answers.size(); i += ZU_CONFIRMATION_LEN) {
        if (!isPositiveConfirmation(reinterpret_cast<const char*>(f.answers.data() + i))) abort();
    }
    if (w.table.size() != 0 || w.receiver.readerCount() != 0) abort();
    return 0;
}
