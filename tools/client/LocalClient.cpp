// Local-app connection: framed writes and reads with a carry-over buffer.
#include "client/LocalClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/ByteCodec.h"
#include "server/protocol/Messages.h"

namespace VESK {
namespace Client {

// Keeps one TCP socket and a byte buffer, and turns the stream into whole message bodies. send
// builds a frame with frameOf and passes it to sendRaw; readFrame collects bytes in m_pending
// until a frame is complete, and parseResponse makes a typed object of the body by the action id
// at its start. m_fd is -1 while there is no connection. A failed read or write leaves the socket
// open, so the caller has to close or reconnect.
LocalClient::~LocalClient() { close(); }

bool LocalClient::connect(const std::string& ip, int port, std::string* error) {
    // Drops an earlier connection first. m_fd is set only at the end, so any failure leaves the
    // object unconnected.
    close();
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + ip;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The text is built before ::close, which may overwrite errno.
        if (error) *error = "cannot connect to " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
        ::close(fd);
        return false;
    }
    int on = 1;
    // Lets small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_fd = fd;
    m_pending.clear();
    return true;
}

// Can be called repeatedly, as m_fd is -1 after the first time. Leftover bytes go too, or the next
// connection would begin in the middle of an old frame.
void LocalClient::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
}

// The length word does not count itself: a body of 12 bytes gives 16 bytes that begin 0c 00 00 00.
// GetBuffer must write no more than GetSize announced, as the vector is sized from it.
std::vector<uint8_t> frameOf(const ReqResBase& message) {
    const unsigned int size = message.GetSize();
    std::vector<uint8_t> frame(size + 4);
    VESK::ByteWriter writer(frame.data(), 4);
    writer.putU32Le(size);
    message.GetBuffer(frame.data() + 4);
    return frame;
}

bool LocalClient::send(const ReqResBase& message) {
    std::vector<uint8_t> frame = frameOf(message);
    return sendRaw(frame.data(), frame.size());
}

bool LocalClient::sendRaw(const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end
        // the process.
        ssize_t sent = ::send(m_fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // send may take only part of the bytes; the loop goes on with the rest.
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

int LocalClient::readFrame(std::vector<uint8_t>* body, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that a frame trickling in piece by piece cannot extend the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The buffer comes before the socket, so a frame already read is returned even with a
        // time-out of 0 or after the peer has closed. With 20 bytes pending and a length of 5, 9
        // bytes are taken and 11 stay for the next call.
        if (m_pending.size() >= 4) {
            uint32_t length = 0;
            VESK::ByteReader reader(m_pending.data(), 4);
            reader.getU32Le(length);
            if (m_pending.size() - 4 >= length) {
                body->assign(m_pending.begin() + 4, m_pending.begin() + 4 + length);
                m_pending.erase(m_pending.begin(), m_pending.begin() + 4 + length);
                return 1;
            }
        }
        if (m_fd < 0) return -1;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A time-out of 0 ends here without a poll. Less than a millisecond left rounds down
            // to 0 and counts as over.
            if (left <= 0) return 0;
            wait = static_cast<int>(left);
        }
        pollfd entry{m_fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        uint8_t chunk[65536];
        ssize_t got = ::recv(m_fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        // 0 bytes means that the peer closed the connection; an unfinished frame is not handed
        // out.
        if (got <= 0) return -1;
        m_pending.insert(m_pending.end(), chunk, chunk + got);
    }
}

int32_t actionOf(const std::vector<uint8_t>& body) {
    int32_t id = 0;
    VESK::ByteReader reader(body.data(), body.size());
    reader.getI32Le(id);
    return id;
}

std::unique_ptr<ReqResBase> parseResponse(const std::vector<uint8_t>& body) {
    std::unique_ptr<ReqResBase> message;
    switch (actionOf(body)) {
        case ACT_REGISTER: message.reset(new RegisterRes()); break;
        case ACT_UNREGISTER: message.reset(new UnregisterRes()); break;
        case ACT_PAUSE:
        case ACT_RESUME:
        case ACT_CANCEL_RECEIVE:
        // One class serves all four ids, so it has to be told which one it stands for.
        case ACT_CANCEL_SEND: message.reset(new FileTransferCtrlRes(actionOf(body))); break;
        case ACT_SEND_FILE:
        case ACT_SEND_FILE_UDP: message.reset(new SendFileRes(actionOf(body))); break;
        case ACT_SEND_FILE_STATUS: message.reset(new SendFileStatusRes()); break;
        case ACT_SET_RECEIVE_OPTION: message.reset(new SetReceiveOptionRes()); break;
        case ACT_BROADCAST: message.reset(new BroadcastRes()); break;
        case ACT_GET_LOCAL_NETWORK_DEVICE: message.reset(new GetLocalNetworkDeviceRes()); break;
        case ACT_SEND_DATA: message.reset(new SendDataRes()); break;
        case ACT_RECEIVE_FILE: message.reset(new ReceiveFileRes()); break;
        case ACT_RECEIVE_DATA: message.reset(new ReceiveDataRes()); break;
        case ACT_SEARCH_APP: message.reset(new SearchAppRes()); break;
        case ACT_INTER_APP_CHANGE: message.reset(new InterAppChangeRes()); break;
        case ACT_SEND_UDP_DATA: message.reset(new SendUDPDataRes()); break;
        case ACT_REFRESH_APP: message.reset(new RefreshAppRes()); break;
        case ACT_SEND_UDP_HUGE_DATA: message.reset(new SendUDPHugeDataRes()); break;
        case ACT_SEND_UDP_DATA_STATUS: message.reset(new SendUDPDataStatusRes()); break;
        case ACT_SEND_TCP_DATA_STATUS: message.reset(new SendTCPDataStatusRes()); break;
        default: return nullptr;
    }
    // The whole body goes in, action id included.
    message->FromBuffer(body.data(), static_cast<unsigned int>(body.size()));
    return message;
}

}  // namespace Client
}  // namespace VESK
