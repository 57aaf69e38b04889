// Codec of the file events. The 40-byte event front goes through the
// transport's own encoding, so both sides agree on it by construction.
#include "server/protocol/FileEvents.h"

#include <cstring>

#include "server/protocol/ByteCodec.h"
#include "server/protocol/RecordCodec.h"

namespace VESK {

namespace {

constexpr size_t kReservedSize = 8;

template <typename Event>
void storeHeader(Event& e, const zU::Common::FileTransferEventHeader& h) {
    e.currentSize = h.currentSize;
    e.totalSize = h.totalSize;
    e.totalContentSize = h.totalContentSize;
    e.nTransferID = h.id;
    e.fileIndex = h.fileIndex;
    e.fileCount = h.fileCount;
    e.nEventType = h.nEventType;
}

template <typename Event>
zU::Common::FileTransferEventHeader loadHeader(const Event& e) {
    zU::Common::FileTransferEventHeader h;
    h.currentSize = e.currentSize;
    h.totalSize = e.totalSize;
    h.totalContentSize = e.totalContentSize;
    h.id = e.nTransferID;
    h.fileIndex = e.fileIndex;
    h.fileCount = e.fileCount;
    h.nEventType = e.nEventType;
    return h;
}

}  // namespace

// ---- SendFileStatusRes

SendFileStatusRes::SendFileStatusRes()
    : ReqResBase(ACT_SEND_FILE_STATUS),
      nResult(0),
      currentSize(0),
      totalSize(0),
      totalContentSize(0),
      nTransferID(0),
      fileIndex(0),
      fileCount(0),
      nEventType(0) {
    memset(szFileName, 0, sizeof szFileName);
}

void SendFileStatusRes::setEventHeader(const zU::Common::FileTransferEventHeader& h) { storeHeader(*this, h); }
zU::Common::FileTransferEventHeader SendFileStatusRes::eventHeader() const { return loadHeader(*this); }

unsigned int SendFileStatusRes::GetSize() const { return kFixedSize; }

unsigned int SendFileStatusRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putI32Le(nResult);
    putFileEventHeader(w, eventHeader());
    w.putText(szFileName, sizeof szFileName);
    interApp.encode(w);
    putAppInfo(w, appInfo);
    w.putZeros(kReservedSize);
    return static_cast<unsigned int>(w.size());
}

void SendFileStatusRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    SendFileStatusRes v;
    zU::Common::FileTransferEventHeader h;
    r.getI32Le(v.nActionID);
    r.getI32Le(v.nResult);
    getFileEventHeader(r, h);
    r.getText(v.szFileName);
    v.interApp.decode(r);
    getAppInfo(r, v.appInfo);
    if (!r.ok()) return;
    v.setEventHeader(h);
    *this = v;
}

// ---- ReceiveFileRes

ReceiveFileRes::ReceiveFileRes()
    : ReqResBase(ACT_RECEIVE_FILE),
      nResult(0),
      currentSize(0),
      totalSize(0),
      totalContentSize(0),
      nTransferID(0),
      fileIndex(0),
      fileCount(0),
      nEventType(0) {
    memset(szFileName, 0, sizeof szFileName);
}

void ReceiveFileRes::setEventHeader(const zU::Common::FileTransferEventHeader& h) { storeHeader(*this, h); }
zU::Common::FileTransferEventHeader ReceiveFileRes::eventHeader() const { return loadHeader(*this); }

unsigned int ReceiveFileRes::GetSize() const { return kFixedSize; }

unsigned int ReceiveFileRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putI32Le(nResult);
    putFileEventHeader(w, eventHeader());
    w.putText(szFileName, sizeof szFileName);
    putAppInfo(w, appInfo);
    interApp.encode(w);
    w.putZeros(kReservedSize);
    return static_cast<unsigned int>(w.size());
}

void ReceiveFileRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    ReceiveFileRes v;
    zU::Common::FileTransferEventHeader h;
    r.getI32Le(v.nActionID);
    r.getI32Le(v.nResult);
    getFileEventHeader(r, h);
    r.getText(v.szFileName);
    getAppInfo(r, v.appInfo);
    v.interApp.decode(r);
    if (!r.ok()) return;
    v.setEventHeader(h);
    *this = v;
}

}  // namespace VESK
