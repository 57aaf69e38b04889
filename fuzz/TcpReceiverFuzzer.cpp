// Feeds any bytes, as one peer connection on TCP port 20013, to the
// receiver's reader: the real framing, confirmation and dispatch run on one
// end of a socketpair while a feeder thread writes the bytes into the other
// end and collects what comes back. Every delivery must be a well-formed
// record of a valid client type naming the peer, every answer a whole
// positive confirmation (or content acknowledgement), and the connection
// must leave the table. The number of confirmations and of deliveries must
// be those that the input's data messages call for: each message is
// confirmed at most once, and each confirmed one that is not a connection
// check is delivered.
//
// Run with -max_len=65546 at least (one 64 KiB message and its header).
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SocketFeed.h"
#include "transport/base/ReceivedDataRecord.h"
#include "transport/tcp/DataConfirmation.h"
#include "transport/tcp/NetworkReceiver.h"
#include "transport/tcp/SocketManager.h"

using namespace zU::Common;

namespace {

sockaddr_in g_peer;
// Deliveries of the current input: all of them, and those of messages whose
// version asked for a confirmation.
int g_delivered = 0;
int g_deliveredConfirmed = 0;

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
    ++g_delivered;
    if (versionAsksConfirmation(app->version)) ++g_deliveredConfirmed;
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

using vesk_fuzz::Feed;
using vesk_fuzz::feed;

// What the input's leading data messages call for, read the way a peer
// writes them: the messages up to the first that is not a whole, valid data
// message. *open tells whether the connection may go on after them (a
// content packet, whose handling is not modelled here).
struct Expected {
    int confirmations = 0;
    int deliveries = 0;
    bool open = false;
};

Expected expectedFrom(const uint8_t* data, size_t size) {
    Expected e;
    size_t at = 0;
    while (size - at >= static_cast<size_t>(ZU_PACKET_HEADER_LEN)) {
        const uint8_t* m = data + at;
        const size_t len = ZU_PACKET_HEADER_LEN + ((m[5] << 8) | m[6]);
        const char* tag = reinterpret_cast<const char*>(m);
        if (hasPacketTag(tag, ZU_TAG_CONTENT)) {
            e.open = len <= size - at;
            break;
        }
        const bool check = hasPacketTag(tag, ZU_TAG_CHECK);
        if (!check && !hasPacketTag(tag, ZU_TAG_UNICAST) && !hasPacketTag(tag, ZU_TAG_SEARCH)) break;
        if (len > size - at) break;
        const int type = (m[9] << 8) | m[10];
        if (type > 254 || (!check && type == ZU_INTERACTION_FILETRANSFER)) break;
        if (versionAsksConfirmation(m[8])) ++e.confirmations;
        if (!check) ++e.deliveries;
        at += len;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    Feed f{pair[1], data, size, {}};
    g_delivered = 0;
    g_deliveredConfirmed = 0;
    pthread_t feeder;
    if (pthread_create(&feeder, nullptr, &feed, &f) != 0) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    w.receiver.serveConnection(pair[0], g_peer);  // closes pair[0] when the connection ends
    pthread_join(feeder, nullptr);
    close(pair[1]);
    // Whole confirmations; content packets get whole acknowledgements
    // (their reception is fuzzed by fuzz_tcp_content_receiver).
    int confirmations = 0;
    for (size_t i = 0; i < f.answers.size();) {
        const char* answer = reinterpret_cast<const char*>(f.answers.data() + i);
        const size_t left = f.answers.size() - i;
        if (left >= 7 && memcmp(answer, "zUCak", 5) == 0) {
            const size_t len = (static_cast<size_t>(f.answers[i + 5]) << 8) | f.answers[i + 6];
            if (len < 20 || len > left) abort();
            i += len;
            continue;
        }
        if (left < ZU_CONFIRMATION_LEN || !isPositiveConfirmation(answer)) abort();
        i += ZU_CONFIRMATION_LEN;
        ++confirmations;
    }
    if (w.table.size() != 0 || w.receiver.readerCount() != 0) abort();
    // Confirmed before delivered: no delivery of a confirmed kind without
    // its confirmation, and exactly what the data messages call for.
    if (g_deliveredConfirmed > confirmations) abort();
    const Expected e = expectedFrom(data, size);
    if (e.open ? (confirmations < e.confirmations || g_delivered < e.deliveries)
               : (confirmations != e.confirmations || g_delivered != e.deliveries)) {
        abort();
    }
    return 0;
}
