// Live connections and their serials.
#include "server/ConnectionTable.h"

#include <sys/socket.h>

#include "common/ZULogger.h"

namespace VESK {
namespace Server {

uint32_t ConnectionTable::add(TransferServer* conn) {
    auto entry = std::make_shared<Entry>();
    std::lock_guard<std::mutex> guard(m_mutex);
    uint32_t serial = m_nextSerial++;
    if (m_nextSerial == 0) m_nextSerial = 1;
    entry->serial = serial;
    entry->socket = conn->socket();
    m_entries[conn->socket()] = entry;
    return serial;
}

void ConnectionTable::close(TransferServer* conn, uint32_t serial) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_entries.find(conn->socket());
        if (found != m_entries.end() && found->second->serial == serial) {
            entry = found->second;
            m_entries.erase(found);
        }
    }
    if (entry) {
        std::lock_guard<std::mutex> io(entry->io);
        entry->closed = true;
        conn->closeSocket();
    } else {
        conn->closeSocket();
    }
}

int ConnectionTable::sendFrame(int socket, uint32_t serial, const char* body, int length) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_entries.find(socket);
        if (found != m_entries.end() && found->second->serial == serial) entry = found->second;
    }
    if (!entry) return kStale;
    std::lock_guard<std::mutex> io(entry->io);
    if (entry->closed) return kStale;
    TransferServer writer(socket);  // borrows the socket; does not close it
    const int rc = writer.send(body, length, 0);
    if (rc < 0) {
        // A frame not taken in time may be cut short, and the app would read
        // the rest as the next frame; nor may an app that does not read hold
        // every other app's answers for the write's time-out per frame. No
        // more is written to it, and its receive thread, woken by the
        // shutdown, unregisters its app and closes it.
        ZULOGW("Connection %d did not take a frame: no more frames for it", socket);
        entry->closed = true;
        ::shutdown(socket, SHUT_RDWR);
    }
    return rc;
}

void ConnectionTable::shutdownReading() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A socket in the table is open: close takes it out first.
    for (auto& entry : m_entries) ::shutdown(entry.first, SHUT_RD);
}

size_t ConnectionTable::size() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}

}  // namespace Server
}  // namespace VESK
