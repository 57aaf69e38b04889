// The TCP content transfer on one simulated device, for multi-device tests:
// a connection table, a content sender and a receiver on port 20013 whose
// type-7 receive directory for app 2 is /sdcard/in/, and the transfer
// records each side reported.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/Content.h"
#include "net/TcpNetSupport.h"
#include "support/TestFiles.h"
#include "transport/ContentTestSupport.h"
#include "transport/tcp/NetworkSender.h"

namespace vesk_test {

constexpr uint8_t kContentSenderApp = 1;
constexpr uint8_t kContentReceiverApp = 2;
const char* const kInbox = "/sdcard/in/";

class ContentDevice {
public:
    explicit ContentDevice(bool listen) {
        table.Start();
        sentEvents.install(sender);
        receivedEvents.install(receiver);
        sender.Start(kTcpPort, &table);
        if (listen) startListening();
    }
    // The receiver on port 20013 (once); listening tells whether it runs.
    void startListening() {
        VESK::Common::APPInfo app;
        app.localAppID = kContentReceiverApp;
        receiver.setContentDirectory(kInbox, kTcpType, &app);
        listening = receiver.Start(kTcpPort, &table) == 1;
    }
    ~ContentDevice() {
        sender.Stop();
        receiver.Stop();
        table.Stop();
    }

    static zU::Common::NetworkInfo target(const std::string& ip) {
        VESK::Common::APPInfo a;
        a.localAppID = kContentSenderApp;
        a.remoteAppID = kContentReceiverApp;
        a.interactionType = kTcpType;
        return zU::Common::NetworkInfo("default", ip, &a);
    }
    // Sends the file or directory at path; the request id or 0.
    unsigned long sendPath(const std::string& ip, const std::string& path, int priority = 3) {
        zU::Common::NetworkInfo t = target(ip);
        VESK::Common::Content c(path, isDirectory(path) ? VESK::Common::ZU_DIRECTORYTYPE : VESK::Common::ZU_FILETYPE);
        return sender.sendcontent(&c, &t, kTcpType, priority);
    }
    unsigned long sendData(const std::string& ip, const std::string& name, const std::string& data) {
        zU::Common::NetworkInfo t = target(ip);
        VESK::Common::Content c(name, VESK::Common::ZU_DATATYPE, 0);
        c.setData(data.data(), data.size());
        return sender.sendcontent(&c, &t, kTcpType, 3);
    }
    static bool isDirectory(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    zU::Common::SocketManager table;
    zU::Common::NetworkSender sender;
    TestReceiver receiver;
    TransferEvents sentEvents;
    TransferEvents receivedEvents;
    bool listening = false;
};

// Deterministic bytes for a file of n bytes.
inline std::string filePattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A sender's cancel or give-up record: progress type plus the error number,
// current size all ones.
inline bool isEndWithoutSuccess(const TransferEvent& e) {
    return (e.packetType & 0xFF00u) == zU::Common::FileTransferMessage::ZU_FTMSG_PROGRESS && e.current == ~0ULL;
}

}  // namespace vesk_test
