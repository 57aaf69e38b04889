// Codec of the payload requests. Each FromBuffer reads the fixed part into
// locals, checks nDataLen against the bytes behind the fixed part, and only
// then replaces the object's fields and payload.
#include "server/protocol/DataRequests.h"

#include "server/protocol/ByteCodec.h"
#include "server/protocol/PayloadCodec.h"

namespace VESK {

// ---- BroadcastReq

BroadcastReq::BroadcastReq() : ReqResBase(ACT_BROADCAST), fMulticast(0), nDataLen(0), pData(nullptr) {}
BroadcastReq::~BroadcastReq() { delete[] pData; }

bool BroadcastReq::setData(const void* data, int32_t len) {
    char* copy = nullptr;
    int32_t copyLen = 0;
    bool copied = copyPayload(kClassName, data, len, copy, copyLen);  // data may point into pData
    delete[] pData;
    pData = copy;
    nDataLen = copyLen;
    return copied;
}

unsigned int BroadcastReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int BroadcastReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putU8(fMulticast);
    w.putI32Le(static_cast<int32_t>(payloadSize(nDataLen)));
    writePayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void BroadcastReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t multicast = 0;
    int32_t len = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(multicast);
    r.getI32Le(len);
    char* data = nullptr;
    int32_t dataLen = 0;
    if (!r.ok() || !readPayload(kClassName, r, size, kFixedSize, len, data, dataLen)) return;
    nActionID = action;
    interApp = app;
    fMulticast = multicast;
    delete[] pData;
    pData = data;
    nDataLen = dataLen;
}

// ---- SendDataReq

SendDataReq::SendDataReq()
    : ReqResBase(ACT_SEND_DATA), fConfirm(1), nTimeout(40), nDataLen(0), pData(nullptr) {}
SendDataReq::~SendDataReq() { delete[] pData; }

bool SendDataReq::setData(const void* data, int32_t len) {
    char* copy = nullptr;
    int32_t copyLen = 0;
    bool copied = copyPayload(kClassName, data, len, copy, copyLen);  // data may point into pData
    delete[] pData;
    pData = copy;
    nDataLen = copyLen;
    return copied;
}

unsigned int SendDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int SendDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putU8(fConfirm);
    w.putI32Le(nTimeout);
    w.putI32Le(static_cast<int32_t>(payloadSize(nDataLen)));
    writePayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void SendDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t confirm = 0;
    int32_t timeout = 0;
    int32_t len = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(confirm);
    r.getI32Le(timeout);
    r.getI32Le(len);
    char* data = nullptr;
    int32_t dataLen = 0;
    if (!r.ok() || !readPayload(kClassName, r, size, kFixedSize, len, data, dataLen)) return;
    nActionID = action;
    interApp = app;
    fConfirm = confirm;
    nTimeout = timeout;
    delete[] pData;
    pData = data;
    nDataLen = dataLen;
}

// ---- SendUDPDataReq

SendUDPDataReq::SendUDPDataReq() : ReqResBase(ACT_SEND_UDP_DATA), fAcknowledge(1), nDataLen(0), pData(nullptr) {}
SendUDPDataReq::~SendUDPDataReq() { delete[] pData; }

bool SendUDPDataReq::setData(const void* data, int32_t len) {
    char* copy = nullptr;
    int32_t copyLen = 0;
    bool copied = copyPayload(kClassName, data, len, copy, copyLen);  // data may point into pData
    delete[] pData;
    pData = copy;
    nDataLen = copyLen;
    return copied;
}

unsigned int SendUDPDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int SendUDPDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putU8(fAcknowledge);
    w.putI32Le(static_cast<int32_t>(payloadSize(nDataLen)));
    writePayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void SendUDPDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t acknowledge = 0;
    int32_t len = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(acknowledge);
    r.getI32Le(len);
    char* data = nullptr;
    int32_t dataLen = 0;
    if (!r.ok() || !readPayload(kClassName, r, size, kFixedSize, len, data, dataLen)) return;
    nActionID = action;
    interApp = app;
    fAcknowledge = acknowledge;
    delete[] pData;
    pData = data;
    nDataLen = dataLen;
}

// ---- SendUDPHugeDataReq

SendUDPHugeDataReq::SendUDPHugeDataReq() : ReqResBase(ACT_SEND_UDP_HUGE_DATA), nDataLen(0), pData(nullptr) {}
SendUDPHugeDataReq::~SendUDPHugeDataReq() { delete[] pData; }

bool SendUDPHugeDataReq::setData(const void* data, int32_t len) {
    char* copy = nullptr;
    int32_t copyLen = 0;
    bool copied = copyPayload(kClassName, data, len, copy, copyLen);  // data may point into pData
    delete[] pData;
    pData = copy;
    nDataLen = copyLen;
    return copied;
}

unsigned int SendUDPHugeDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int SendUDPHugeDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putI32Le(static_cast<int32_t>(payloadSize(nDataLen)));
    writePayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void SendUDPHugeDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    int32_t len = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getI32Le(len);
    char* data = nullptr;
    int32_t dataLen = 0;
    if (!r.ok() || !readPayload(kClassName, r, size, kFixedSize, len, data, dataLen)) return;
    nActionID = action;
    interApp = app;
    delete[] pData;
    pData = data;
    nDataLen = dataLen;
}

// ---- AsynSendDataReq

AsynSendDataReq::AsynSendDataReq()
    : ReqResBase(ACT_ASYN_SEND_TCP_DATA), fConfirm(1), fNotifyStatus(0), nDataLen(0), pData(nullptr) {}
AsynSendDataReq::~AsynSendDataReq() { delete[] pData; }

bool AsynSendDataReq::setData(const void* data, int32_t len) {
    char* copy = nullptr;
    int32_t copyLen = 0;
    bool copied = copyPayload(kClassName, data, len, copy, copyLen);  // data may point into pData
    delete[] pData;
    pData = copy;
    nDataLen = copyLen;
    return copied;
}

unsigned int AsynSendDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int AsynSendDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putU8(fConfirm);
    w.putU8(fNotifyStatus);
    w.putI32Le(static_cast<int32_t>(payloadSize(nDataLen)));
    writePayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void AsynSendDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t confirm = 0;
    uint8_t notify = 0;
    int32_t len = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(confirm);
    r.getU8(notify);
    r.getI32Le(len);
    char* data = nullptr;
    int32_t dataLen = 0;
    if (!r.ok() || !readPayload(kClassName, r, size, kFixedSize, len, data, dataLen)) return;
    nActionID = action;
    interApp = app;
    fConfirm = confirm;
    fNotifyStatus = notify;
    delete[] pData;
    pData = data;
    nDataLen = dataLen;
}

}  // namespace VESK
