// Responses that answer a request with a result, and with the id the request
// produced (registration, transfer control, file send). All are fixed-size.
#pragma once

#include <cstdint>

#include "server/protocol/ActionID.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// nResult of the responses: 0 success, 1 failure; the send-data response alone
// reports 0 sent, 1106 no outcome within the request's time-out, 1450 failed.
enum ResultCode : int32_t {
    RESULT_SUCCESS = 0,
    RESULT_FAILURE = 1,
    RESULT_SEND_TIMEOUT = 1106,
    RESULT_SEND_FAILED = 1450,
};

// The result-only responses, 8 bytes each:
//   offset size field
//        0    4 nActionID  the request's action id
//        4    4 nResult    i32
// UnregisterRes 2, SetReceiveOptionRes 15, BroadcastRes 16, SendDataRes 18,
// SendUDPDataRes 48, RefreshAppRes 49, SendUDPHugeDataRes 50; the constructor
// takes the result (0 unless given).
class UnregisterRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "UnregisterRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit UnregisterRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

class SetReceiveOptionRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "SetReceiveOptionRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit SetReceiveOptionRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

class BroadcastRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "BroadcastRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit BroadcastRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

class SendDataRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendDataRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit SendDataRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

class SendUDPDataRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendUDPDataRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit SendUDPDataRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

class RefreshAppRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "RefreshAppRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit RefreshAppRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

class SendUDPHugeDataRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendUDPHugeDataRes";
    static constexpr unsigned int kFixedSize = 8;

    explicit SendUDPHugeDataRes(int32_t result = RESULT_SUCCESS);

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
};

// RegisterRes (1), 12 bytes:
//   offset size field
//        0    4 nActionID  1
//        4    4 nAppID     i32 id given to the app (1 to 15), -1 when none was free
//        8    4 nResult    i32
class RegisterRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "RegisterRes";
    static constexpr unsigned int kFixedSize = 12;

    RegisterRes();  // nAppID 1026, nResult 0

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nAppID;
    int32_t nResult;
};

// FileTransferCtrlRes (9, 10, 11 or 12: the request's id), 12 bytes:
//   offset size field
//        0    4 nActionID
//        4    4 nTransferID  u32 transfer id of the request
//        8    4 nResult      i32
class FileTransferCtrlRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "FileTransferCtrlRes";
    static constexpr unsigned int kFixedSize = 12;

    explicit FileTransferCtrlRes(int32_t actionID = ACT_PAUSE);  // nTransferID 0xFFFFFFFF, nResult 0

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    uint32_t nTransferID;
    int32_t nResult;
};

// SendFileRes (13 or 51: the request's id), 12 bytes:
//   offset size field
//        0    4 nActionID
//        4    4 nTransferID  u32 send id from the transport, 0 when the send was refused
//        8    4 nResult      i32: 0 when nTransferID is not 0, else 1
class SendFileRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendFileRes";
    static constexpr unsigned int kFixedSize = 12;

    explicit SendFileRes(int32_t actionID = ACT_SEND_FILE);  // nTransferID 0, nResult 0

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    uint32_t nTransferID;
    int32_t nResult;
};

}  // namespace VESK
