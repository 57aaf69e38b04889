// Owned payload copies of the payload messages.
#include "server/protocol/PayloadCodec.h"

#include <cstring>
#include <new>

#include "common/ZULogger.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

namespace {

// len > 0 bytes, or NULL (logged with className) when memory ran out.
char* allocatePayload(const char* className, int32_t len) {
    // The bytes come back uninitialized; copy and read both fill them before storing the pointer
    // in the object.
    char* data = new (std::nothrow) char[static_cast<size_t>(len)];
    if (data == nullptr) ZULOGE("%s : Out of memory! nDataLen=%d", className, static_cast<int>(len));
    return data;
}

}  // namespace

bool PayloadCopy::copy(const char* className, const void* src, int32_t len) {
    // The earlier payload goes first, so each early return below leaves the object empty.
    clear();
    if (len <= 0) return true;
    char* data = allocatePayload(className, len);
    if (data == nullptr) return false;
    if (src != nullptr) {
        memcpy(data, src, static_cast<size_t>(len));
    } else {
        memset(data, 0, static_cast<size_t>(len));
    }
    m_pData = data;
    m_nLen = len;
    return true;
}

bool PayloadCopy::read(const char* className, ByteReader& r, unsigned int size, unsigned int fixedSize) {
    clear();
    int32_t len = 0;
    // With width 1 the count check compares bytes: a body of 20 with a fixed part of 12 allows a
    // length of at most 8.
    if (!r.getI32Le(len) || !acceptCount(className, len, size, fixedSize, 1)) return false;
    if (len == 0) return true;
    char* data = allocatePayload(className, len);
    // The payload bytes stay unread on this path, so r still stands at the first of them and not
    // behind the last.
    if (data == nullptr) return true;
    if (!r.getBytes(data, static_cast<size_t>(len))) {
        // The buffer is not yet held by m_pData, so the destructor would not free it.
        delete[] data;
        return false;
    }
    m_pData = data;
    m_nLen = len;
    return true;
}

void PayloadCopy::clear() {
    delete[] m_pData;
    m_pData = nullptr;
    m_nLen = 0;
}

void PayloadCopy::moveTo(char*& data, int32_t& dataLen) {
    // The target's old buffer is released with delete[], so it must be NULL or come from new[].
    delete[] data;
    data = m_pData;
    dataLen = m_nLen;
    // Giving up the pointer keeps the destructor from freeing a buffer that now belongs to the
    // message.
    m_pData = nullptr;
    m_nLen = 0;
}

bool setPayload(const char* className, char*& data, int32_t& dataLen, const void* src, int32_t len) {
    PayloadCopy copy;
    const bool copied = copy.copy(className, src, len);  // before data is freed: src may point into it
    // This runs after a failed copy too, which leaves the message with NULL and 0 and not with its
    // old payload.
    copy.moveTo(data, dataLen);
    return copied;
}

bool putPayload(ByteWriter& w, const char* data, int32_t len) {
    // The length is written after clamping, so a negative one goes out as 0 and matches the bytes
    // that follow.
    w.putI32Le(static_cast<int32_t>(payloadSize(len)));
    return w.putBytes(data, payloadSize(len));
}

}  // namespace VESK
