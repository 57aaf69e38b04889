// Owned payload copies of the payload messages.
#include "server/protocol/PayloadCodec.h"

#include <cstring>
#include <new>

#include "common/ZULogger.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

bool copyPayload(const char* className, const void* src, int32_t len, char*& data, int32_t& dataLen) {
    data = nullptr;
    dataLen = 0;
    if (len <= 0) return true;
    char* copy = new (std::nothrow) char[static_cast<size_t>(len)];
    if (copy == nullptr) {
        ZULOGE("%s : Out of memory! nDataLen=%d", className, static_cast<int>(len));
        return false;
    }
    if (src != nullptr) {
        memcpy(copy, src, static_cast<size_t>(len));
    } else {
        memset(copy, 0, static_cast<size_t>(len));
    }
    data = copy;
    dataLen = len;
    return true;
}

bool readPayload(const char* className, ByteReader& r, unsigned int size, unsigned int fixedSize, int32_t len,
                 char*& data, int32_t& dataLen) {
    data = nullptr;
    dataLen = 0;
    if (!countFits(len, size, fixedSize, 1)) {
        refuseCount(className, static_cast<int64_t>(fixedSize) + len);
        return false;
    }
    if (len == 0) return true;
    char* copy = new (std::nothrow) char[static_cast<size_t>(len)];
    if (copy == nullptr) {
        ZULOGE("%s : Out of memory! nDataLen=%d", className, static_cast<int>(len));
        return true;
    }
    if (!r.getBytes(copy, static_cast<size_t>(len))) {
        delete[] copy;
        return false;
    }
    data = copy;
    dataLen = len;
    return true;
}

bool writePayload(ByteWriter& w, const char* data, int32_t len) {
    return w.putBytes(data, payloadSize(len));
}

}  // namespace VESK
