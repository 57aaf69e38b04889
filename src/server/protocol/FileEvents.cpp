// Codec of the file events. The 40-byte event front goes through the
// transport's own encoding, so both sides agree on it by construction.
#include "server/protocol/FileEvents.h"

#include <cstring>

#include "common/ByteCodec.h"
#include "server/protocol/RecordCodec.h"

namespace VESK {

// ---- FileEventFields

FileEventFields::FileEventFields()
    : nResult(0),
      currentSize(0),
      totalSize(0),
      totalContentSize(0),
      nTransferID(0),
      fileIndex(0),
      fileCount(0),
      nEventType(0) {
    // Clears the whole array, not just its first character, so no indeterminate bytes remain
    // behind a shorter name.
    memset(szFileName, 0, sizeof szFileName);
}

// Leaves nResult and szFileName alone, as they lie outside the event front and must be set
// separately. The header's id becomes nTransferID; the other names match.
void FileEventFields::setEventHeader(const zU::Common::FileTransferEventHeader& h) {
    currentSize = h.currentSize;
    totalSize = h.totalSize;
    totalContentSize = h.totalContentSize;
    nTransferID = h.id;
    fileIndex = h.fileIndex;
    fileCount = h.fileCount;
    nEventType = h.nEventType;
}

// Exact inverse of setEventHeader. A field added to one must be added to the other, or it is lost
// when an event is encoded and read back.
zU::Common::FileTransferEventHeader FileEventFields::eventHeader() const {
    zU::Common::FileTransferEventHeader h;
    h.currentSize = currentSize;
    h.totalSize = totalSize;
    h.totalContentSize = totalContentSize;
    h.id = nTransferID;
    h.fileIndex = fileIndex;
    h.fileCount = fileCount;
    h.nEventType = nEventType;
    return h;
}

namespace {

// Closes both bodies: the records end at 308 + 304 + 8 = 620, and 8 more bytes make 628.
constexpr size_t kReservedSize = 8;

// Bytes 4 to 307 of both events.
void putFields(ByteWriter& w, const FileEventFields& e) {
    // Expects the action id to be written already. The three parts take 4 + 40 + 260 = 304 bytes,
    // leaving the writer at 308 for the records.
    w.putI32Le(e.nResult);
    putFileEventHeader(w, e.eventHeader());
    w.putText(e.szFileName, sizeof e.szFileName);
}

// Reads bytes 4 to 307 into e, which the caller drops unless r is still ok.
void getFields(ByteReader& r, FileEventFields& e) {
    zU::Common::FileTransferEventHeader h;
    r.getI32Le(e.nResult);
    getFileEventHeader(r, h);
    r.getText(e.szFileName);
    // Copies the header even after a failed read, which is harmless because e is the caller's
    // scratch object.
    e.setEventHeader(h);
}

}  // namespace

// ---- SendFileStatusRes

SendFileStatusRes::SendFileStatusRes() : ReqResBase(ACT_SEND_FILE_STATUS) {}

unsigned int SendFileStatusRes::GetSize() const { return kFixedSize; }

unsigned int SendFileStatusRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    putFields(w, *this);
    // The peer record comes first here and the app info second; ReceiveFileRes has them the other
    // way round. Both orders total 312 bytes, so a mix-up would pass the size check and only
    // garble the records.
    interApp.encode(w);
    putAppInfo(w, appInfo);
    w.putZeros(kReservedSize);
    return static_cast<unsigned int>(w.size());
}

void SendFileStatusRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    // A scratch event takes the reads, so this object changes only if all of them succeed.
    SendFileStatusRes v;
    r.getI32Le(v.nActionID);
    getFields(r, v);
    v.interApp.decode(r);
    getAppInfo(r, v.appInfo);
    if (r.ok()) *this = v;
}

// ---- ReceiveFileRes

ReceiveFileRes::ReceiveFileRes() : ReqResBase(ACT_RECEIVE_FILE) {}

unsigned int ReceiveFileRes::GetSize() const { return kFixedSize; }

unsigned int ReceiveFileRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    putFields(w, *this);
    putAppInfo(w, appInfo);
    interApp.encode(w);
    w.putZeros(kReservedSize);
    return static_cast<unsigned int>(w.size());
}

void ReceiveFileRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    ReceiveFileRes v;
    r.getI32Le(v.nActionID);
    getFields(r, v);
    // Must mirror GetBuffer: app info at 308, then the sending app at 316.
    getAppInfo(r, v.appInfo);
    v.interApp.decode(r);
    if (r.ok()) *this = v;
}

}  // namespace VESK
