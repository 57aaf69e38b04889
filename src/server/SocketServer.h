// The request server's sockets: SocketServer holds a listening socket and/or
// one connection socket; TransferServer is the request-port flavour, which
// listens on 127.0.0.1:20014 (local apps live on this device, so a host of
// the network can never act as one) and writes and reads length-prefixed
// frames. Neither destructor closes a socket: closeSocket does.
//
// Every readiness wait uses poll, so connections of any descriptor number
// work. Reads of a frame honour the server's running flag in 200 ms slices
// and give up after an overall limit, so a client that stalls mid-frame
// cannot hold a stop or a receive thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace VESK {
namespace Server {

class SocketServer {
public:
    explicit SocketServer(int socket);
    virtual ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    void attach(int socket) { m_nConnSocketID = socket; }
    int socket() const { return m_nConnSocketID; }
    int listenSocket() const { return m_nListenSocketID; }

    // Listening: each failure logs its error line and ends the process with
    // status 1 (a server that cannot open its request port has no use).
    void createSocket();
    void bindPort(int port);
    void listenPort();

    // Accepts one connection (TCP_NODELAY set on it) and hands it to onAccept;
    // NULL when not listening or the accept failed (logged).
    SocketServer* acceptConnect();

    // One recv on the connection socket.
    int receive(char* buf, int length, int flags);
    // Writes length bytes in one piece within 5 s: length, or -1 (logged).
    virtual int send(const char* buf, int length, int flags);
    // Clears the listening flag and closes both sockets where set; 1.
    int closeSocket();

protected:
    virtual SocketServer* onAccept(int socket) = 0;

    int m_nListenSocketID;  // -1 = none
    int m_nConnSocketID;    // -1 = none
    bool m_fListening;
    int m_nPort = 0;
};

class TransferServer : public SocketServer {
public:
    static constexpr int kPort = 20014;
    // Largest request body accepted.
    static constexpr int kMaxBody = 65852;

    explicit TransferServer(int socket = -1);
    ~TransferServer() override;

    // Socket, address reuse, bind 127.0.0.1:20014, listen 10. 1 (failures end the process).
    int start();
    TransferServer* accept() { return static_cast<TransferServer*>(acceptConnect()); }
    int port() const { return kPort; }

    // Waits up to milliseconds for the connection to become readable: poll's
    // result (>0 readable, 0 nothing, <0 error).
    int select(int milliseconds);
    bool readable() const { return m_fReadable; }

    // Outcomes of receiveAll.
    enum ReadResult { READ_OK = 1, READ_CLOSED = 0, READ_ERROR = -1, READ_STOPPED = -2, READ_TOO_SLOW = -3 };
    // Receives exactly length bytes across as many segments as they come in,
    // checking running every 200 ms and giving up after limitMs in total.
    // A peer that closes before the last byte is READ_CLOSED.
    int receiveAll(char* buf, int length, const std::atomic<bool>& running, int limitMs);
    // The 4-byte little-endian length word, read whole with receiveAll.
    int getBufferLen(uint32_t* length, const std::atomic<bool>& running, int limitMs);

    // Writes [length u32 LE][body] in one piece: length, negative on failure.
    int send(const char* body, int length, int flags) override;

protected:
    SocketServer* onAccept(int socket) override;

private:
    bool m_fReadable = false;
};

}  // namespace Server
}  // namespace VESK
