// Codec of the local-interface answer. The entry count is checked against
// what the body holds before any entry is allocated or read.
#include "server/protocol/NetworkDeviceRes.h"

#include <cstring>
#include <new>

#include "common/ByteCodec.h"
#include "common/ZULogger.h"

namespace VESK {

namespace {

// A null e stands for an entry whose array is absent. sizeof does not evaluate its operand, so the
// widths 16, 16 and 18 are taken without touching the null pointer.
void putEntry(ByteWriter& w, const NetworkDeviceEntry* e) {
    w.putText(e != nullptr ? e->szIP : nullptr, sizeof e->szIP);
    w.putText(e != nullptr ? e->szBroadcast : nullptr, sizeof e->szBroadcast);
    w.putText(e != nullptr ? e->szMac : nullptr, sizeof e->szMac);
}

void getEntry(ByteReader& r, NetworkDeviceEntry& e) {
    r.getText(e.szIP);
    r.getText(e.szBroadcast);
    r.getText(e.szMac);
}

}  // namespace

GetLocalNetworkDeviceRes::GetLocalNetworkDeviceRes()
    : ReqResBase(ACT_GET_LOCAL_NETWORK_DEVICE), nCount(0), pEntries(nullptr), nResult(0) {
    memset(szDeviceName, 0, sizeof szDeviceName);
}

GetLocalNetworkDeviceRes::~GetLocalNetworkDeviceRes() { freeEntries(); }

void GetLocalNetworkDeviceRes::freeEntries() {
    delete[] pEntries;
    pEntries = nullptr;
    // Count and pointer are reset together, so GetSize falls back to 76 and a second call deletes
    // only a null pointer.
    nCount = 0;
}

bool GetLocalNetworkDeviceRes::allocateEntries(int32_t count) {
    freeEntries();
    if (count <= 0) return true;
    pEntries = new (std::nothrow) NetworkDeviceEntry[static_cast<size_t>(count)];
    if (pEntries == nullptr) {
        ZULOGE("%s : Out of memory! nCount=%d", kClassName, static_cast<int>(count));
        return false;
    }
    // new leaves the char arrays indeterminate; zeroing them makes each text an empty, terminated
    // string until the caller fills it.
    memset(pEntries, 0, sizeof(NetworkDeviceEntry) * static_cast<size_t>(count));
    // The count is set only once the array exists, so a failed allocation leaves the pair at NULL
    // and 0.
    nCount = count;
    return true;
}

unsigned int GetLocalNetworkDeviceRes::GetSize() const {
    // Three entries give 76 + 3 * 50 = 226 bytes. A negative count adds nothing, and GetBuffer
    // clamps it the same way, so the size reported and the bytes written agree.
    return kFixedSize + NetworkDeviceEntry::kWireSize * (nCount > 0 ? static_cast<unsigned int>(nCount) : 0u);
}

unsigned int GetLocalNetworkDeviceRes::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    // The writer's limit is the computed size, not the real length of buf, which the caller has to
    // guarantee.
    ByteWriter w(buf, GetSize());
    const int32_t count = nCount > 0 ? nCount : 0;
    w.putI32Le(nActionID);
    w.putText(szDeviceName, sizeof szDeviceName);
    w.putI32Le(count);
    for (int32_t i = 0; i < count && w.ok(); ++i) putEntry(w, pEntries != nullptr ? &pEntries[i] : nullptr);
    w.putI32Le(nResult);
    return static_cast<unsigned int>(w.size());
}

void GetLocalNetworkDeviceRes::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    char name[sizeof szDeviceName];
    int32_t count = 0;
    r.getI32Le(action);
    r.getText(name);
    r.getI32Le(count);
    // The count is checked before it sizes an allocation. A body of 176 bytes has (176 - 76) / 50
    // = 2 entries of room, so a count of 3 is refused here.
    if (!acceptCount(kClassName, count, size, kFixedSize, NetworkDeviceEntry::kWireSize)) return;
    NetworkDeviceEntry* entries = nullptr;
    if (count > 0) {
        entries = new (std::nothrow) NetworkDeviceEntry[static_cast<size_t>(count)];
        if (entries == nullptr) {
            // Keep no entries rather than a count without them.
            ZULOGE("%s : Out of memory! nCount=%d", kClassName, static_cast<int>(count));
            // The entries are stepped over so that the result, which sits behind them, is still
            // read from its own position.
            r.skip(static_cast<size_t>(NetworkDeviceEntry::kWireSize) * static_cast<size_t>(count));
            count = 0;
        }
    }
    for (int32_t i = 0; i < count; ++i) getEntry(r, entries[i]);
    int32_t result = 0;
    r.getI32Le(result);
    if (!r.ok()) {  // cannot happen after the count check; keep the object as it was
        delete[] entries;
        return;
    }
    // Everything has been read into locals by now, so the object changes only from here on. The
    // old array must go first: freeEntries also clears nCount and pEntries, and would wipe the new
    // values if called later.
    freeEntries();
    nActionID = action;
    memcpy(szDeviceName, name, sizeof szDeviceName);
    nCount = count;
    pEntries = entries;
    nResult = result;
}

}  // namespace VESK
