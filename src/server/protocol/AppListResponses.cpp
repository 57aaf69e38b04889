// Codec of the peer-app messages. SearchAppRes checks its record count
// against what the body holds before it allocates or reads any record.
#include "server/protocol/AppListResponses.h"

#include <new>

#include "common/ByteCodec.h"
#include "common/ZULogger.h"

namespace VESK {

// ---- SearchAppRes

SearchAppRes::SearchAppRes() : ReqResBase(ACT_SEARCH_APP), nCount(0), pInterApp(nullptr), nResult(0) {}
SearchAppRes::~SearchAppRes() { freeApps(); }

// Leaves pointer and count consistent, so it can be called repeatedly and on an object without
// records.
void SearchAppRes::freeApps() {
    delete[] pInterApp;
    pInterApp = nullptr;
    nCount = 0;
}

// The old records are gone even when the allocation fails. The count is set only once the array
// exists, so a failure leaves an empty object, not a count without records.
bool SearchAppRes::allocateApps(int32_t count) {
    freeApps();
    if (count <= 0) return true;
    pInterApp = new (std::nothrow) InteractionApp[static_cast<size_t>(count)];
    if (pInterApp == nullptr) {
        ZULOGE("%s : Out of memory! nCount=%d", kClassName, static_cast<int>(count));
        return false;
    }
    nCount = count;
    return true;
}

// Two records give 12 + 2 * 304 = 620 bytes. A negative count is sized as 0, matching what
// GetBuffer writes.
unsigned int SearchAppRes::GetSize() const {
    return kFixedSize + InteractionApp::kWireSize * (nCount > 0 ? static_cast<unsigned int>(nCount) : 0u);
}

unsigned int SearchAppRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    const int32_t count = nCount > 0 ? nCount : 0;
    const InteractionApp none;
    w.putI32Le(nActionID);
    w.putI32Le(count);
    // If a count was set without an array, default records are written in its place, so the body
    // still has the length that its count and GetSize announce.
    for (int32_t i = 0; i < count && w.ok(); ++i) (pInterApp != nullptr ? pInterApp[i] : none).encode(w);
    w.putI32Le(nResult);
    return static_cast<unsigned int>(w.size());
}

// Builds the new array beside the old one and swaps only at the end, so a body that is refused or
// too short leaves the present records untouched.
void SearchAppRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    int32_t count = 0;
    r.getI32Le(action);
    r.getI32Le(count);
    // Has to precede the allocation, since count comes straight from the body and would otherwise
    // decide how much memory is requested.
    if (!acceptCount(kClassName, count, size, kFixedSize, InteractionApp::kWireSize)) return;
    InteractionApp* apps = nullptr;
    if (count > 0) {
        apps = new (std::nothrow) InteractionApp[static_cast<size_t>(count)];
        if (apps == nullptr) {
            // Keep no records rather than a count without them.
            ZULOGE("%s : Out of memory! nCount=%d", kClassName, static_cast<int>(count));
            // Moves the reader past the records, so that nResult is still read from its own place
            // after them.
            r.skip(static_cast<size_t>(InteractionApp::kWireSize) * static_cast<size_t>(count));
            count = 0;
        }
    }
    for (int32_t i = 0; i < count; ++i) apps[i].decode(r);
    int32_t result = 0;
    r.getI32Le(result);
    if (!r.ok()) {  // cannot happen after the count check; keep the object as it was
        delete[] apps;
        return;
    }
    // Ownership of apps passes to the object here; the old array is freed first, or it would leak.
    freeApps();
    nActionID = action;
    nCount = count;
    pInterApp = apps;
    nResult = result;
}

// ---- InterAppChangeRes

InterAppChangeRes::InterAppChangeRes() : ReqResBase(ACT_INTER_APP_CHANGE), nResult(0), nEventType(0) {}

unsigned int InterAppChangeRes::GetSize() const { return kFixedSize; }

unsigned int InterAppChangeRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putI32Le(nResult);
    w.putI32Le(nEventType);
    interApp.encode(w);
    return static_cast<unsigned int>(w.size());
}

void InterAppChangeRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    InterAppChangeRes v;
    r.getI32Le(v.nActionID);
    r.getI32Le(v.nResult);
    r.getI32Le(v.nEventType);
    v.interApp.decode(r);
    // Copying the whole temporary at once keeps the object from ever holding a mix of old and new
    // fields.
    if (r.ok()) *this = v;
}

}  // namespace VESK
