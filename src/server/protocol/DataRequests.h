// Requests that carry a payload to a peer app: a datagram to an address, the
// multicast group or every known peer (16), a TCP data message with time-out
// (18), an acknowledged or single datagram (48), a large datagram (50) and an
// asynchronous TCP data message (53). The payload is held as nDataLen bytes
// through the owned pointer pData (NULL when there are none); a body must hold
// every byte its nDataLen announces. pData is freed with delete[]; set the
// pair through setData (or give pData a new[] buffer of nDataLen bytes):
// setData(data, len) replaces the payload with a copy of len bytes (len <= 0:
// none) and returns false, with no payload kept, when memory ran out.
#pragma once

#include <cstdint>

#include "server/protocol/ActionID.h"
#include "server/protocol/InteractionApp.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// BroadcastReq (16), nDataLen + 313 bytes:
//   offset size      field
//        0    4      nActionID   16
//        4  304      interApp    the peer: szIP the address, or "0.0.0.0" for every known
//                                peer of the sender's type; nAppID the peer app
//      308    1      fMulticast  u8: with an address, the multicast group instead; with
//                                "0.0.0.0", acknowledged datagrams to each peer
//      309    4      nDataLen    i32 payload length
//      313 nDataLen  pData       payload
class BroadcastReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "BroadcastReq";
    static constexpr unsigned int kFixedSize = 313;

    BroadcastReq();  // interApp default, fMulticast 0, no payload
    ~BroadcastReq() override;
    BroadcastReq(const BroadcastReq&) = delete;
    BroadcastReq& operator=(const BroadcastReq&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    bool setData(const void* data, int32_t len);

    InteractionApp interApp;
    uint8_t fMulticast;
    int32_t nDataLen;
    char* pData;
};

// SendDataReq (18), nDataLen + 317 bytes:
//   offset size      field
//        0    4      nActionID  18
//        4  304      interApp   the peer (szIP, nAppID)
//      308    1      fConfirm   u8 the peer confirms the message
//      309    4      nTimeout   i32 time-out in ticks (1024 a second); 40000 or more: none
//      313    4      nDataLen   i32 payload length
//      317 nDataLen  pData      payload
class SendDataReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendDataReq";
    static constexpr unsigned int kFixedSize = 317;

    SendDataReq();  // interApp default, fConfirm 1, nTimeout 40, no payload
    ~SendDataReq() override;
    SendDataReq(const SendDataReq&) = delete;
    SendDataReq& operator=(const SendDataReq&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    bool setData(const void* data, int32_t len);

    InteractionApp interApp;
    uint8_t fConfirm;
    int32_t nTimeout;
    int32_t nDataLen;
    char* pData;
};

// SendUDPDataReq (48), nDataLen + 313 bytes:
//   offset size      field
//        0    4      nActionID     48
//        4  304      interApp      the peer
//      308    1      fAcknowledge  u8: 1 acknowledged datagram, outcome later as event 52;
//                                  0 one datagram without acknowledgement
//      309    4      nDataLen      i32 payload length
//      313 nDataLen  pData         payload
class SendUDPDataReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendUDPDataReq";
    static constexpr unsigned int kFixedSize = 313;

    SendUDPDataReq();  // interApp default, fAcknowledge 1, no payload
    ~SendUDPDataReq() override;
    SendUDPDataReq(const SendUDPDataReq&) = delete;
    SendUDPDataReq& operator=(const SendUDPDataReq&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    bool setData(const void* data, int32_t len);

    InteractionApp interApp;
    uint8_t fAcknowledge;
    int32_t nDataLen;
    char* pData;
};

// SendUDPHugeDataReq (50), nDataLen + 312 bytes:
//   offset size      field
//        0    4      nActionID  50
//        4  304      interApp   the peer
//      308    4      nDataLen   i32 payload length
//      312 nDataLen  pData      payload; its first 8 bytes are the request id and packet
//                               order that the large-datagram service takes from it
// Its log texts begin with "SendHugeUDPDataReq".
class SendUDPHugeDataReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "SendHugeUDPDataReq";
    static constexpr unsigned int kFixedSize = 312;

    SendUDPHugeDataReq();  // interApp default, no payload
    ~SendUDPHugeDataReq() override;
    SendUDPHugeDataReq(const SendUDPHugeDataReq&) = delete;
    SendUDPHugeDataReq& operator=(const SendUDPHugeDataReq&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    bool setData(const void* data, int32_t len);

    InteractionApp interApp;
    int32_t nDataLen;
    char* pData;
};

// AsynSendDataReq (53), nDataLen + 314 bytes:
//   offset size      field
//        0    4      nActionID      53
//        4  304      interApp       the peer
//      308    1      fConfirm       u8 the peer confirms the message
//      309    1      fNotifyStatus  u8 nonzero: the outcome comes later as event 54
//      310    4      nDataLen       i32 payload length
//      314 nDataLen  pData          payload
class AsynSendDataReq : public ReqResBase {
public:
    static constexpr const char* kClassName = "AsynSendDataReq";
    static constexpr unsigned int kFixedSize = 314;

    AsynSendDataReq();  // interApp default, fConfirm 1, fNotifyStatus 0, no payload
    ~AsynSendDataReq() override;
    AsynSendDataReq(const AsynSendDataReq&) = delete;
    AsynSendDataReq& operator=(const AsynSendDataReq&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    bool setData(const void* data, int32_t len);

    InteractionApp interApp;
    uint8_t fConfirm;
    uint8_t fNotifyStatus;
    int32_t nDataLen;
    char* pData;
};

}  // namespace VESK
