// Byte encodings of APPInfo and of the file-transfer event front.
#include "server/protocol/RecordCodec.h"

namespace VESK {

bool putAppInfo(ByteWriter& w, const Common::APPInfo& app) {
    // Checking all 8 bytes first means that 7 remaining bytes do not receive a truncated record.
    if (w.remaining() < kAppInfoWireSize) return w.putZeros(kAppInfoWireSize);  // fails without writing
    w.putU8(app.localAppID);
    w.putU8(app.remoteAppID);
    w.putU8(app.version);
    // The fourth byte keeps interactionType at offset 4.
    w.putU8(0);
    w.putI32Le(app.interactionType);
    return w.ok();
}

bool getAppInfo(ByteReader& r, Common::APPInfo& app) {
    if (r.remaining() < kAppInfoWireSize) return r.skip(kAppInfoWireSize);  // fails without reading
    // The fields are collected in a local record, and app is assigned only after the reader
    // reports that all of them were read.
    Common::APPInfo v;
    r.getU8(v.localAppID);
    r.getU8(v.remoteAppID);
    r.getU8(v.version);
    r.skip(1);
    r.getI32Le(v.interactionType);
    if (!r.ok()) return false;
    app = v;
    return true;
}

bool putFileEventHeader(ByteWriter& w, const zU::Common::FileTransferEventHeader& h) {
    // The header encodes itself into a local array of its exact wire size, so the writer gets it
    // as one block and not field by field.
    uint8_t bytes[zU::Common::FileTransferEventHeader::kWireSize];
    h.encode(bytes);
    return w.putBytes(bytes, sizeof bytes);
}

bool getFileEventHeader(ByteReader& r, zU::Common::FileTransferEventHeader& h) {
    uint8_t bytes[zU::Common::FileTransferEventHeader::kWireSize];
    // Decoding starts only when the full block was read, so h keeps its old value on a short body.
    if (!r.getBytes(bytes, sizeof bytes)) return false;
    h = zU::Common::FileTransferEventHeader::decode(bytes);
    return true;
}

}  // namespace VESK
