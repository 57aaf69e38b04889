// The live request-port connections, each paired with a serial. The response
// thread writes a frame only to the connection whose socket number and serial
// both match, and a receive thread closes its socket under the same
// connection lock, so a frame meant for a closed connection never reaches a
// new connection that was given the same socket number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "server/SocketServer.h"

namespace VESK {
namespace Server {

class ConnectionTable {
public:
    // Enters an accepted connection: its serial (never 0). Any thread.
    uint32_t add(TransferServer* conn);
    // Takes the connection out of the table and closes its socket once no
    // write is under way on it. The receive thread of the connection only.
    void close(TransferServer* conn, uint32_t serial);
    // Writes one frame when socket still holds the connection of serial:
    // the send's result, or kStale when it does not. After a failed write
    // the connection takes no more frames (kStale) and is shut down.
    static constexpr int kStale = -100;
    int sendFrame(int socket, uint32_t serial, const char* body, int length);
    // Ends reading on every connection, so that their receive threads wake
    // at once (stop). Any thread.
    void shutdownReading();
    // Number of connections in the table.
    size_t size();

private:
    struct Entry {
        uint32_t serial;
        int socket;
        std::mutex io;        // held around a write and around the close
        bool closed = false;  // guarded by io; also set once a write failed
    };
    std::mutex m_mutex;  // guards m_entries and m_nextSerial; never held across I/O
    std::map<int, std::shared_ptr<Entry>> m_entries;
    uint32_t m_nextSerial = 1;
};

}  // namespace Server
}  // namespace VESK
