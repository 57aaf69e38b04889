// Shared refusal exits of the message codec.
#include "server/protocol/ReqResBase.h"

#include <climits>

#include "common/ZULogger.h"

namespace VESK {

ReqResBase::~ReqResBase() = default;

unsigned int reportSizeOnly(const char* className, unsigned int size) {
    ZULOGD("%s -> GetBuffer : buf == NULL!\n", className);
    return size;
}

bool acceptBody(const char* className, const void* buf, unsigned int size, unsigned int fixedSize) {
    if (buf == nullptr) {
        ZULOGD("%s -> FromBuffer(): NULL == buf !\n", className);
        return false;
    }
    if (size < fixedSize) {
        ZULOGD("%s : nBufferSize < this->GetSize()[%d]!\n", className, static_cast<int>(fixedSize));
        return false;
    }
    return true;
}

bool acceptCount(const char* className, int32_t count, unsigned int size, unsigned int fixedSize, unsigned int width) {
    if (count >= 0 && static_cast<uint32_t>(count) <= (size - fixedSize) / width) return true;
    // A lying count can ask for more than an int holds; the line shows the
    // requirement clamped to the int range.
    int64_t required = static_cast<int64_t>(fixedSize) + static_cast<int64_t>(width) * count;
    if (required > INT_MAX) required = INT_MAX;
    if (required < INT_MIN) required = INT_MIN;
    ZULOGD("%s : nBufferSize < this->GetSize()[%d]!\n", className, static_cast<int>(required));
    return false;
}

}  // namespace VESK
