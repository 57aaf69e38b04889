// Codec of the payload requests. Each FromBuffer reads the fixed part into
// locals, checks nDataLen against the bytes behind the fixed part, and only
// then replaces the object's fields and payload.
#include "server/protocol/DataRequests.h"

#include "common/ByteCodec.h"
#include "server/protocol/PayloadCodec.h"

namespace VESK {

// ---- BroadcastReq

BroadcastReq::BroadcastReq() : ReqResBase(ACT_BROADCAST), fMulticast(0), nDataLen(0), pData(nullptr) {}
// Frees the payload that setData or FromBuffer stored; a request without payload holds null, which
// delete[] accepts.
BroadcastReq::~BroadcastReq() { delete[] pData; }

// The pointer and the length are handed over together because GetSize and GetBuffer rely on
// nDataLen matching the buffer behind pData.
bool BroadcastReq::setData(const void* data, int32_t len) {
    return setPayload(kClassName, pData, nDataLen, data, len);
}

unsigned int BroadcastReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

// Call it with null to learn the size, then with a buffer of at least that many bytes. The payload
// must not change between the two calls, or the second may write more than the first one reported.
unsigned int BroadcastReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    // The flag goes out as a single byte at offset 308, which puts the length at 309 and the
    // payload at 313. The fields are packed without padding, so the struct itself could not be
    // copied out in one piece.
    w.putU8(fMulticast);
    putPayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void BroadcastReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t multicast = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(multicast);
    PayloadCopy data;
    // The reader must stand at the length field here, so each fixed field has to be read first, in
    // body order. A body of 320 bytes, for instance, leaves 320 - 313 = 7 bytes for the payload.
    if (!data.read(kClassName, r, size, kFixedSize)) return;
    nActionID = action;
    interApp = app;
    fMulticast = multicast;
    // Moving the finished copy in, rather than allocating now, means that no step that can reject
    // the body is left once the fields have been overwritten.
    data.moveTo(pData, nDataLen);
}

// ---- SendDataReq

SendDataReq::SendDataReq()
    : ReqResBase(ACT_SEND_DATA), fConfirm(1), nTimeout(40), nDataLen(0), pData(nullptr) {}
SendDataReq::~SendDataReq() { delete[] pData; }

bool SendDataReq::setData(const void* data, int32_t len) {
    return setPayload(kClassName, pData, nDataLen, data, len);
}

// Four bytes more than BroadcastReq for the same payload, because of nTimeout: 10 payload bytes
// give 317 + 10 = 327.
unsigned int SendDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int SendDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putU8(fConfirm);
    // Follows the one-byte flag directly, at the unaligned offset 309. It is written as it stands,
    // in ticks; no range check or conversion takes place here.
    w.putI32Le(nTimeout);
    putPayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

// A rejected body leaves the previous request intact, including its payload. The zeros given to
// the locals are only starting values and do not stand for the constructor's defaults of 1 and 40.
void SendDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t confirm = 0;
    int32_t timeout = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(confirm);
    r.getI32Le(timeout);
    PayloadCopy data;
    if (!data.read(kClassName, r, size, kFixedSize)) return;
    nActionID = action;
    interApp = app;
    fConfirm = confirm;
    nTimeout = timeout;
    data.moveTo(pData, nDataLen);
}

// ---- SendUDPDataReq

SendUDPDataReq::SendUDPDataReq() : ReqResBase(ACT_SEND_UDP_DATA), fAcknowledge(1), nDataLen(0), pData(nullptr) {}
SendUDPDataReq::~SendUDPDataReq() { delete[] pData; }

bool SendUDPDataReq::setData(const void* data, int32_t len) {
    return setPayload(kClassName, pData, nDataLen, data, len);
}

unsigned int SendUDPDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

// The layout has the same sizes and offsets as BroadcastReq; only the action id and the meaning of
// the flag at offset 308 tell the two bodies apart.
unsigned int SendUDPDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    w.putU8(fAcknowledge);
    putPayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void SendUDPDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t acknowledge = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(acknowledge);
    PayloadCopy data;
    if (!data.read(kClassName, r, size, kFixedSize)) return;
    nActionID = action;
    interApp = app;
    // The byte is kept as received and is not reduced to 0 or 1.
    fAcknowledge = acknowledge;
    data.moveTo(pData, nDataLen);
}

// ---- SendUDPHugeDataReq

SendUDPHugeDataReq::SendUDPHugeDataReq() : ReqResBase(ACT_SEND_UDP_HUGE_DATA), nDataLen(0), pData(nullptr) {}
SendUDPHugeDataReq::~SendUDPHugeDataReq() { delete[] pData; }

// The request id and packet order have no fields of their own, so data must already begin with
// those 8 bytes and len must count them: 100 bytes of content need len 108.
bool SendUDPHugeDataReq::setData(const void* data, int32_t len) {
    return setPayload(kClassName, pData, nDataLen, data, len);
}

unsigned int SendUDPHugeDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int SendUDPHugeDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    // With no flag in this request the length follows interApp directly: 4 + 304 = 308, and the
    // payload starts at 312.
    putPayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void SendUDPHugeDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    r.getI32Le(action);
    app.decode(r);
    PayloadCopy data;
    if (!data.read(kClassName, r, size, kFixedSize)) return;
    nActionID = action;
    interApp = app;
    data.moveTo(pData, nDataLen);
}

// ---- AsynSendDataReq

AsynSendDataReq::AsynSendDataReq()
    : ReqResBase(ACT_ASYN_SEND_TCP_DATA), fConfirm(1), fNotifyStatus(0), nDataLen(0), pData(nullptr) {}
AsynSendDataReq::~AsynSendDataReq() { delete[] pData; }

bool AsynSendDataReq::setData(const void* data, int32_t len) {
    return setPayload(kClassName, pData, nDataLen, data, len);
}

unsigned int AsynSendDataReq::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

unsigned int AsynSendDataReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    interApp.encode(w);
    // The two flags are neighbours of equal size, so swapping them here or in FromBuffer would
    // still give a body of the right length, and no size check would notice. Keep fConfirm at 308
    // and fNotifyStatus at 309 in both methods.
    w.putU8(fConfirm);
    w.putU8(fNotifyStatus);
    putPayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void AsynSendDataReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    InteractionApp app;
    uint8_t confirm = 0;
    uint8_t notify = 0;
    r.getI32Le(action);
    app.decode(r);
    r.getU8(confirm);
    r.getU8(notify);
    PayloadCopy data;
    // Past this point the body is accepted and all members are replaced together; before it,
    // nothing in the object has changed.
    if (!data.read(kClassName, r, size, kFixedSize)) return;
    nActionID = action;
    interApp = app;
    fConfirm = confirm;
    fNotifyStatus = notify;
    data.moveTo(pData, nDataLen);
}

}  // namespace VESK
