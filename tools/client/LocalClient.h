// A local app's side of the request protocol on 127.0.0.1:20014: one TCP
// connection that writes request frames and reads response and event frames
// ([u32 LE body length][body]). Used by vesk-app, the server tests and the
// benchmark. One thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/protocol/ReqResBase.h"

namespace VESK {
namespace Client {

class LocalClient {
public:
    LocalClient() = default;
    ~LocalClient();
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;
    LocalClient(LocalClient&& other) noexcept : m_fd(other.m_fd), m_pending(std::move(other.m_pending)) {
        other.m_fd = -1;
    }

    // Connects (TCP_NODELAY on). false with the reason in *error.
    bool connect(const std::string& ip, int port, std::string* error);
    bool connected() const { return m_fd >= 0; }
    void close();
    int fd() const { return m_fd; }

    // Writes the message as one frame. false when the write failed.
    bool send(const ReqResBase& message);
    // Writes bytes as they are (tests of framing).
    bool sendRaw(const void* data, size_t size);

    // Reads the next frame's body within timeoutMs (-1: no limit).
    // 1 got one, 0 time-out, -1 connection closed or broken.
    int readFrame(std::vector<uint8_t>* body, int timeoutMs);

private:
    int m_fd = -1;
    std::vector<uint8_t> m_pending;  // bytes read beyond the frames handed out
};

// The frame of a message: length word and body.
std::vector<uint8_t> frameOf(const ReqResBase& message);

// Action id at the start of a body; 0 when the body is shorter than 4 bytes.
int32_t actionOf(const std::vector<uint8_t>& body);

// The response or event object of a body, read with FromBuffer; NULL for an
// id that the server does not send.
std::unique_ptr<ReqResBase> parseResponse(const std::vector<uint8_t>& body);

}  // namespace Client
}  // namespace VESK
