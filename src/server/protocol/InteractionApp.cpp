// The application record and its 304-byte encoding.
#include "server/protocol/InteractionApp.h"

#include <cstring>

#include "common/ByteCodec.h"

// The numbers and pad are set in the initializer list and the three texts in the body, so no byte
// of a new record is left indeterminate.
InteractionApp::InteractionApp() : nAppID(0), nInteractionType(0), fLocalDevice(0), pad(0) {
    memset(szName, 0, sizeof szName);
    VESK::copyText(szIP, "127.0.0.1");
    memset(szMac, 0, sizeof szMac);
}

InteractionApp::InteractionApp(const InteractionApp& other) : InteractionApp() {
    *this = other;
}

InteractionApp& InteractionApp::operator=(const InteractionApp& other) {
    // Assigning a record to itself would otherwise hand copyText the same array as source and
    // target.
    if (this == &other) return *this;
    // The source may hold texts without a NUL; copyText stops at the width.
    VESK::copyText(szName, sizeof szName, other.szName);
    nAppID = other.nAppID;
    nInteractionType = other.nInteractionType;
    VESK::copyText(szIP, sizeof szIP, other.szIP);
    VESK::copyText(szMac, sizeof szMac, other.szMac);
    fLocalDevice = other.fLocalDevice;
    pad = 0;
    return *this;
}

bool InteractionApp::encode(VESK::ByteWriter& w) const {
    // The whole record is checked up front so that a writer with, say, 303 bytes left does not end
    // up holding part of one.
    if (w.remaining() < kWireSize) return w.putZeros(kWireSize);  // fails without writing
    w.putText(szName, sizeof szName);
    w.putI32Le(nAppID);
    w.putI32Le(nInteractionType);
    w.putText(szIP, sizeof szIP);
    w.putText(szMac, sizeof szMac);
    w.putU8(fLocalDevice);
    // A literal 0 goes out instead of the member, so a changed pad never reaches the body.
    w.putU8(0);
    return w.ok();
}

bool InteractionApp::decode(VESK::ByteReader& r) {
    if (r.remaining() < kWireSize) return r.skip(kWireSize);  // fails without reading
    // Decoding into a local record keeps this one intact until every field has been read.
    InteractionApp v;
    r.getText(v.szName);
    r.getI32Le(v.nAppID);
    r.getI32Le(v.nInteractionType);
    r.getText(v.szIP);
    r.getText(v.szMac);
    r.getU8(v.fLocalDevice);
    r.skip(1);
    if (!r.ok()) return false;
    *this = v;
    return true;
}
