// Codec of the data events.
#include "server/protocol/DataEvents.h"

#include <cstring>

#include "common/ByteCodec.h"
#include "server/protocol/PayloadCodec.h"
#include "server/protocol/RecordCodec.h"

namespace VESK {

// ---- ReceiveDataRes

ReceiveDataRes::ReceiveDataRes() : ReqResBase(ACT_RECEIVE_DATA), nResult(0), nKind(0), nDataLen(0), pData(nullptr) {}
// The event owns pData, so it is released here. delete[] accepts a null pointer, so an event that
// never got data needs no test. Copying is deleted in the class because two events sharing one
// buffer would both free it.
ReceiveDataRes::~ReceiveDataRes() { delete[] pData; }

bool ReceiveDataRes::setData(const void* data, int32_t len) {
    return setPayload(kClassName, pData, nDataLen, data, len);
}

// Grows with the data: 100 data bytes give 320 + 100 = 420.
unsigned int ReceiveDataRes::GetSize() const { return kFixedSize + payloadSize(nDataLen); }

// A null buf asks only for the size. Otherwise buf must have room for GetSize() bytes, since that
// figure, not a length from the caller, bounds the writer.
unsigned int ReceiveDataRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putI32Le(nResult);
    w.putI32Le(nKind);
    interApp.encode(w);
    putPayload(w, pData, nDataLen);
    return static_cast<unsigned int>(w.size());
}

void ReceiveDataRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    int32_t result = 0;
    int32_t kind = 0;
    InteractionApp app;
    r.getI32Le(action);
    r.getI32Le(result);
    r.getI32Le(kind);
    app.decode(r);
    PayloadCopy data;
    // Must follow the reads above, because the data length sits right behind interApp at offset
    // 316. Returning here leaves the event as it was, as so far only locals have been filled.
    if (!data.read(kClassName, r, size, kFixedSize)) return;
    nActionID = action;
    nResult = result;
    nKind = kind;
    interApp = app;
    data.moveTo(pData, nDataLen);
}

// ---- SendUDPDataStatusRes and SendTCPDataStatusRes: one layout

DataStatusFields::DataStatusFields() : nResult(0), nOrder(0), nEventType(0) {
    memset(szPeerIP, 0, sizeof szPeerIP);
}

namespace {

// Serves both status events: the members come from DataStatusFields, while the log name and size
// come from the concrete class.
template <typename Event>
unsigned int writeStatus(const Event& e, void* buf) {
    if (buf == nullptr) return reportSizeOnly(Event::kClassName, Event::kFixedSize);
    ByteWriter w(buf, Event::kFixedSize);
    w.putI32Le(e.nActionID);
    w.putI32Le(e.nResult);
    w.putI32Le(e.nOrder);
    w.putText(e.szPeerIP, sizeof e.szPeerIP);
    w.putU32Le(e.nEventType);
    // The fields before this take 4 + 4 + 4 + 16 + 4 = 32 bytes, so the 8 bytes of app info end
    // the body at 40.
    putAppInfo(w, e.appInfo);
    return static_cast<unsigned int>(w.size());
}

template <typename Event>
void readStatus(Event& e, const void* buf, unsigned int size) {
    if (!acceptBody(Event::kClassName, buf, size, Event::kFixedSize)) return;
    ByteReader r(buf, size);
    // Reads go into a scratch event, so a body that fails partway cannot leave e half changed.
    Event v;
    r.getI32Le(v.nActionID);
    r.getI32Le(v.nResult);
    r.getI32Le(v.nOrder);
    r.getText(v.szPeerIP);
    r.getU32Le(v.nEventType);
    getAppInfo(r, v.appInfo);
    // One check covers the reads above. Whole-object assignment works here because, unlike
    // ReceiveDataRes, these events hold no payload pointer.
    if (r.ok()) e = v;
}

}  // namespace

SendUDPDataStatusRes::SendUDPDataStatusRes() : ReqResBase(ACT_SEND_UDP_DATA_STATUS) {}
unsigned int SendUDPDataStatusRes::GetSize() const { return kFixedSize; }
unsigned int SendUDPDataStatusRes::GetBuffer(void* buf) const { return writeStatus(*this, buf); }
void SendUDPDataStatusRes::FromBuffer(const void* buf, unsigned int size) { readStatus(*this, buf, size); }

SendTCPDataStatusRes::SendTCPDataStatusRes() : ReqResBase(ACT_SEND_TCP_DATA_STATUS) {}
unsigned int SendTCPDataStatusRes::GetSize() const { return kFixedSize; }
unsigned int SendTCPDataStatusRes::GetBuffer(void* buf) const { return writeStatus(*this, buf); }
void SendTCPDataStatusRes::FromBuffer(const void* buf, unsigned int size) { readStatus(*this, buf, size); }

}  // namespace VESK
