// Requests about the app itself: registration, leaving, receive options, a
// new announcement, and the questions for peer apps and local interfaces.
// All are fixed-size bodies.
#pragma once

#include <cstdint>

#include "server/protocol/ActionID.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// RegisterReq (1), 270 bytes:
//   offset size field
//        0    4 nActionID              1
//        4    4 nInteractionType       i32 type of the registering app
//        8  260 szName                 app name
//      268    1 fDeviceChangeCallBack  u8 kept with the app
//      269    1 fAppChangeCallBack     u8 the app wants peer-app change events
class RegisterReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "RegisterReq";
    static constexpr unsigned int kFixedSize = 270;

    RegisterReq();  // type 0, empty name, both flags 0

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nInteractionType;
    char szName[260];
    uint8_t fDeviceChangeCallBack;
    uint8_t fAppChangeCallBack;
};

// UnregisterReq (2), 8 bytes; the request server's closed-connection request
// carries action -1 and app id 0:
//   offset size field
//        0    4 nActionID  2, or -1 for a closed connection
//        4    4 nAppID     i32, not read by the server (it finds the app by its connection)
class UnregisterReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "UnregisterReq";
    static constexpr unsigned int kFixedSize = 8;

    explicit UnregisterReq(int32_t actionID = ACT_UNREGISTER, int32_t appID = 1026);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nAppID;
};

// SetReceiveOptionReq (15), 271 bytes:
//   offset size field
//        0    4 nActionID             15
//        4  260 szDirectory           receive directory; empty keeps directory, step and rename option
//      264    1 fReceiveFileCallBack  u8 the app wants received-file events
//      265    1 fReceiveDataCallBack  u8 the app wants received-data events
//      266    1 fRenamed              u8 rename option for received files
//      267    4 nFileInfoFreq         i32 progress-event step in percent, 1 to 100
class SetReceiveOptionReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "SetReceiveOptionReq";
    static constexpr unsigned int kFixedSize = 271;

    SetReceiveOptionReq();  // empty directory, flags 0, step 0

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    char szDirectory[260];
    uint8_t fReceiveFileCallBack;
    uint8_t fReceiveDataCallBack;
    uint8_t fRenamed;
    int32_t nFileInfoFreq;
};

// RefreshAppReq (49), 5 bytes:
//   offset size field
//        0    4 nActionID    49
//        4    1 fCheckPeers  u8: 0 announce the app again; else check the known peers first
class RefreshAppReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "RefreshAppReq";
    static constexpr unsigned int kFixedSize = 5;

    RefreshAppReq();  // fCheckPeers 0

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    uint8_t fCheckPeers;
};

// GetLocalNetworkDeviceReq (17), 4 bytes: nActionID only.
class GetLocalNetworkDeviceReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "GetLocalNetworkDeviceReq";
    static constexpr unsigned int kFixedSize = 4;

    GetLocalNetworkDeviceReq();

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;
};

// SearchAppReq (44), 4 bytes: nActionID only.
class SearchAppReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "SearchAppReq";
    static constexpr unsigned int kFixedSize = 4;

    SearchAppReq();

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;
};

}  // namespace VESK
