// Requests about file transfers: the transfer controls and the file send with
// its list of paths.
#pragma once

#include <cstdint>

#include "common/APPInfo.h"
#include "server/protocol/ActionID.h"
#include "server/protocol/InteractionApp.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// FileTransferCtrlReq (9 pause, 10 resume, 11 cancel a receive, 12 cancel a
// send), 8 bytes; the action id comes from the body:
//   offset size field
//        0    4 nActionID    9, 10, 11 or 12
//        4    4 nTransferID  u32 transfer id, as in SendFileRes and the file events
class FileTransferCtrlReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "FileTransferCtrlReq";
    static constexpr unsigned int kFixedSize = 8;

    FileTransferCtrlReq();  // action 6 until a body replaces it, transfer id 0xFFFFFFFF

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    uint32_t nTransferID;
};

// SendFileReq (13 over TCP, 51 over UDP), 260 n + 324 bytes, n = nFileCount:
//   offset      size    field
//        0         4    nActionID      13 or 51
//        4         4    nFileCount     i32 n, the number of paths
//        8   260 n      pstrFileName   n paths of files or directories, 260 bytes each
//   8 + 260 n    304    interApp       the peer; its szIP is the destination
// 312 + 260 n      8    appInfo        local app id (the sender), remote app id (the peer),
//                                      version, pad, interaction type
// 320 + 260 n      4    nPriority      i32 priority of a TCP send among the device's sends
// In memory pstrFileName is an owned array of n owned 260-byte buffers, each
// ending in a NUL; set the pair through setFileNames.
class SendFileReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendFileReq";
    static constexpr unsigned int kFixedSize = 324;
    static constexpr unsigned int kPathWidth = 260;

    // No paths, interApp default, appInfo {0, 0, 3, 0}, priority 0.
    explicit SendFileReq(int32_t actionID = ACT_SEND_FILE);
    ~SendFileReq() override;
    SendFileReq(const SendFileReq&) = delete;
    SendFileReq& operator=(const SendFileReq&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    // Replaces the paths with copies of count texts (each cut to 259
    // characters). False, with no paths kept, when count is negative or
    // memory ran out.
    bool setFileNames(const char* const* names, int32_t count);

    int32_t nFileCount;
    char** pstrFileName;
    InteractionApp interApp;
    Common::APPInfo appInfo;
    int32_t nPriority;

private:
    // Paths that nFileCount stands for (a negative count stands for none).
    unsigned int pathCount() const { return nFileCount > 0 ? static_cast<unsigned int>(nFileCount) : 0u; }
    void freeFileNames();
};

}  // namespace VESK
