// Codec of the app requests: each FromBuffer reads the whole body into locals
// and stores them only once every field has fitted.
#include "server/protocol/AppRequests.h"

#include <cstring>

#include "common/ByteCodec.h"

namespace VESK {

// ---- RegisterReq

RegisterReq::RegisterReq()
    : ReqResBase(ACT_REGISTER), nInteractionType(0), fDeviceChangeCallBack(0), fAppChangeCallBack(0) {
    // Clears the whole array, so the name is an empty string until it is set and no leftover
    // memory can reach the fixed-size field on the wire.
    memset(szName, 0, sizeof szName);
}

unsigned int RegisterReq::GetSize() const { return kFixedSize; }

// A null buffer is a question for the size: nothing is written, and the caller can allocate before
// calling again. The order of the put calls is the wire layout and must match the get calls in
// FromBuffer.
unsigned int RegisterReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putI32Le(nInteractionType);
    w.putText(szName, sizeof szName);
    w.putU8(fDeviceChangeCallBack);
    w.putU8(fAppChangeCallBack);
    return static_cast<unsigned int>(w.size());
}

// Decodes into a temporary that starts with the constructor's defaults. The action id is taken
// from the body as well, so it can differ from ACT_REGISTER afterwards; nothing here compares
// them.
void RegisterReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    RegisterReq v;
    r.getI32Le(v.nActionID);
    r.getI32Le(v.nInteractionType);
    r.getText(v.szName);
    r.getU8(v.fDeviceChangeCallBack);
    r.getU8(v.fAppChangeCallBack);
    // The reader's state is checked once, after the last field, and covers all the reads before
    // it. If any of them failed, the object keeps its former values.
    if (r.ok()) *this = v;
}

// ---- UnregisterReq

UnregisterReq::UnregisterReq(int32_t actionID, int32_t appID) : ReqResBase(actionID), nAppID(appID) {}

unsigned int UnregisterReq::GetSize() const { return kFixedSize; }

// Two 32-bit values, so 8 bytes in all: the action id at 0 and the app id at 4.
unsigned int UnregisterReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putI32Le(nAppID);
    return static_cast<unsigned int>(w.size());
}

// Reads into plain locals, as the class has just two fields; both are stored or neither is.
void UnregisterReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    int32_t appID = 0;
    r.getI32Le(action);
    r.getI32Le(appID);
    if (!r.ok()) return;
    nActionID = action;
    nAppID = appID;
}

// ---- SetReceiveOptionReq

SetReceiveOptionReq::SetReceiveOptionReq()
    : ReqResBase(ACT_SET_RECEIVE_OPTION),
      fReceiveFileCallBack(0),
      fReceiveDataCallBack(0),
      fRenamed(0),
      nFileInfoFreq(0) {
    // Leaves the directory as an empty string until the app or a decoded body sets it.
    memset(szDirectory, 0, sizeof szDirectory);
}

unsigned int SetReceiveOptionReq::GetSize() const { return kFixedSize; }

// The three flags take one byte each and nFileInfoFreq follows them directly, without padding. The
// layout therefore differs from that of the class in memory, and the fields have to be written one
// by one.
unsigned int SetReceiveOptionReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putText(szDirectory, sizeof szDirectory);
    w.putU8(fReceiveFileCallBack);
    w.putU8(fReceiveDataCallBack);
    w.putU8(fRenamed);
    w.putI32Le(nFileInfoFreq);
    return static_cast<unsigned int>(w.size());
}

// The text field takes its fixed width from the size of szDirectory, so changing that array
// changes the wire format and the place of every field after it.
void SetReceiveOptionReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    SetReceiveOptionReq v;
    r.getI32Le(v.nActionID);
    r.getText(v.szDirectory);
    r.getU8(v.fReceiveFileCallBack);
    r.getU8(v.fReceiveDataCallBack);
    r.getU8(v.fRenamed);
    r.getI32Le(v.nFileInfoFreq);
    if (r.ok()) *this = v;
}

// ---- RefreshAppReq

RefreshAppReq::RefreshAppReq() : ReqResBase(ACT_REFRESH_APP), fCheckPeers(0) {}

unsigned int RefreshAppReq::GetSize() const { return kFixedSize; }

// The body is 5 bytes: the action id at 0 to 3 and the flag at 4.
unsigned int RefreshAppReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putU8(fCheckPeers);
    return static_cast<unsigned int>(w.size());
}

void RefreshAppReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    uint8_t check = 0;
    r.getI32Le(action);
    r.getU8(check);
    // Returning before either assignment keeps the action id and the flag together: a body that
    // ends after the action id changes neither.
    if (!r.ok()) return;
    nActionID = action;
    fCheckPeers = check;
}

// ---- GetLocalNetworkDeviceReq and SearchAppReq: the action id alone

namespace {

// The fixed 4 is the size of the action id and has to agree with the kFixedSize that the two
// classes below return from GetSize. The class name is passed in for reportSizeOnly.
unsigned int writeActionOnly(const char* className, int32_t action, void* buf) {
    if (buf == nullptr) return reportSizeOnly(className, 4);
    ByteWriter w(buf, 4);
    w.putI32Le(action);
    return static_cast<unsigned int>(w.size());
}

// action refers to the caller's own nActionID, so it is written only after a successful read; a
// refused body leaves the member as it was.
void readActionOnly(const char* className, int32_t& action, const void* buf, unsigned int size) {
    if (!acceptBody(className, buf, size, 4)) return;
    ByteReader r(buf, size);
    int32_t v = 0;
    if (r.getI32Le(v)) action = v;
}

}  // namespace

GetLocalNetworkDeviceReq::GetLocalNetworkDeviceReq() : ReqResBase(ACT_GET_LOCAL_NETWORK_DEVICE) {}
unsigned int GetLocalNetworkDeviceReq::GetSize() const { return kFixedSize; }
// Passes its own class name and action id to the shared helper, which has no access to the object.
unsigned int GetLocalNetworkDeviceReq::GetBuffer(void* buf) const {
    return writeActionOnly(kClassName, nActionID, buf);
}
void GetLocalNetworkDeviceReq::FromBuffer(const void* buf, unsigned int size) {
    readActionOnly(kClassName, nActionID, buf, size);
}

SearchAppReq::SearchAppReq() : ReqResBase(ACT_SEARCH_APP) {}
unsigned int SearchAppReq::GetSize() const { return kFixedSize; }
unsigned int SearchAppReq::GetBuffer(void* buf) const { return writeActionOnly(kClassName, nActionID, buf); }
// With no other fields to decode, the action id is all that can change here.
void SearchAppReq::FromBuffer(const void* buf, unsigned int size) {
    readActionOnly(kClassName, nActionID, buf, size);
}

}  // namespace VESK
