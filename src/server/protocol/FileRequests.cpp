// Codec of the file requests. SendFileReq checks its path count against what
// the body holds before it allocates or reads any path.
#include "server/protocol/FileRequests.h"

#include <cstring>
#include <new>

#include "common/ByteCodec.h"
#include "common/ZULogger.h"
#include "server/protocol/RecordCodec.h"

namespace VESK {

// ---- FileTransferCtrlReq

FileTransferCtrlReq::FileTransferCtrlReq() : ReqResBase(6), nTransferID(0xFFFFFFFFu) {}

unsigned int FileTransferCtrlReq::GetSize() const { return kFixedSize; }

// Writes 8 bytes, the action id and then the transfer id, or only reports that size when buf is
// null.
unsigned int FileTransferCtrlReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    w.putI32Le(nActionID);
    w.putU32Le(nTransferID);
    return static_cast<unsigned int>(w.size());
}

void FileTransferCtrlReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    uint32_t id = 0;
    r.getI32Le(action);
    r.getU32Le(id);
    // Both values are still in locals, so a failed read keeps the old action and id.
    if (!r.ok()) return;
    nActionID = action;
    nTransferID = id;
}

// ---- SendFileReq

namespace {

// An array of count path buffers of 260 bytes, all zero; NULL (nothing left
// allocated) when memory runs out.
char** allocatePaths(int32_t count) {
    // The nothrow form returns null instead of throwing, which lets callers report the failure.
    // count must be positive; both callers deal with zero beforehand.
    char** paths = new (std::nothrow) char*[static_cast<size_t>(count)];
    if (paths == nullptr) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        paths[i] = new (std::nothrow) char[SendFileReq::kPathWidth];
        if (paths[i] == nullptr) {
            // Undoes a partial allocation: if the buffer for i = 3 fails, paths 0 to 2 are freed,
            // then the array.
            for (int32_t j = 0; j < i; ++j) delete[] paths[j];
            delete[] paths;
            return nullptr;
        }
        memset(paths[i], 0, SendFileReq::kPathWidth);
    }
    return paths;
}

// count must be the one the array was allocated with, as the array does not record its own length.
void freePaths(char** paths, int32_t count) {
    if (paths == nullptr) return;
    for (int32_t i = 0; i < count; ++i) delete[] paths[i];
    delete[] paths;
}

}  // namespace

SendFileReq::SendFileReq(int32_t actionID)
    : ReqResBase(actionID), nFileCount(0), pstrFileName(nullptr), nPriority(0) {}

SendFileReq::~SendFileReq() { freeFileNames(); }

// Resetting pointer and count together makes a repeated call harmless and keeps the destructor
// from freeing the paths twice.
void SendFileReq::freeFileNames() {
    freePaths(pstrFileName, nFileCount);
    pstrFileName = nullptr;
    nFileCount = 0;
}

bool SendFileReq::setFileNames(const char* const* names, int32_t count) {
    // The old paths go first, so names must not point into this object's own pstrFileName. They
    // are gone even if the call then fails.
    freeFileNames();
    // Zero is a valid way to clear the list and returns true; a negative count also leaves it
    // empty but returns false.
    if (count <= 0) return count == 0;
    char** paths = allocatePaths(count);
    if (paths == nullptr) {
        ZULOGE("%s : Out of memory! nFileCount=%d", kClassName, static_cast<int>(count));
        return false;
    }
    for (int32_t i = 0; i < count; ++i) copyText(paths[i], kPathWidth, names != nullptr ? names[i] : nullptr);
    // The object takes over the array only once every path is filled.
    pstrFileName = paths;
    nFileCount = count;
    return true;
}

unsigned int SendFileReq::GetSize() const {
    // Each path takes a full 260 bytes whatever its length, so three paths add 780.
    return kFixedSize + kPathWidth * pathCount();
}

unsigned int SendFileReq::GetBuffer(void* buf) const {
    if (buf == nullptr) return reportSizeOnly(kClassName, GetSize());
    ByteWriter w(buf, GetSize());
    // The count written and the loop below share this one value, so the body announces exactly as
    // many paths as it carries.
    const unsigned int count = pathCount();
    w.putI32Le(nActionID);
    w.putI32Le(static_cast<int32_t>(count));
    for (unsigned int i = 0; i < count && w.ok(); ++i) {
        w.putText(pstrFileName != nullptr ? pstrFileName[i] : nullptr, kPathWidth);
    }
    interApp.encode(w);
    putAppInfo(w, appInfo);
    w.putI32Le(nPriority);
    return static_cast<unsigned int>(w.size());
}

void SendFileReq::FromBuffer(const void* buf, unsigned int size) {
    if (!acceptBody(kClassName, buf, size, kFixedSize)) return;
    ByteReader r(buf, size);
    int32_t action = 0;
    int32_t count = 0;
    r.getI32Le(action);
    r.getI32Le(count);
    // Has to precede the allocation, because count comes straight from the body. Two paths, for
    // example, call for 2 * 260 = 520 bytes beyond the fixed part.
    if (!acceptCount(kClassName, count, size, kFixedSize, kPathWidth)) return;
    char** paths = nullptr;
    if (count > 0) {
        paths = allocatePaths(count);
        if (paths == nullptr) {
            // Keep no paths rather than a count without them.
            ZULOGE("%s : Out of memory! nFileCount=%d", kClassName, static_cast<int>(count));
            // On this path interApp, appInfo and nPriority keep their earlier values; only the
            // action and the path list change.
            freeFileNames();
            nActionID = action;
            return;
        }
        for (int32_t i = 0; i < count; ++i) r.getText(paths[i], kPathWidth);
    }
    InteractionApp app;
    Common::APPInfo info;
    int32_t priority = 0;
    app.decode(r);
    getAppInfo(r, info);
    r.getI32Le(priority);
    if (!r.ok()) {  // cannot happen after the count check; keep the object as it was
        // The new paths still belong to this call, not to the object, so they must be freed here.
        freePaths(paths, count);
        return;
    }
    // Must run before nFileCount and pstrFileName are overwritten, since it needs the old pair to
    // free the old paths.
    freeFileNames();
    nActionID = action;
    nFileCount = count;
    pstrFileName = paths;
    interApp = app;
    appInfo = info;
    nPriority = priority;
}

}  // namespace VESK
