// The owned variable part of the payload messages: nDataLen bytes held
// through a heap pointer pData (NULL when there are none), always behind the
// i32 length field that ends the fixed part of the body. Every payload
// message keeps its pair through these helpers, so setData, GetBuffer and
// FromBuffer treat the payload alike in all of them. Allocation never throws:
// when memory runs out the message holds no payload and the failure is logged.
#pragma once

#include <cstdint>

#include "common/ByteCodec.h"

namespace VESK {

// Payload bytes that a length stands for (a negative length stands for none).
inline unsigned int payloadSize(int32_t len) {
    return len > 0 ? static_cast<unsigned int>(len) : 0u;
}

// A heap copy of a payload on its way into a message: none (NULL, 0) until
// it is filled; freed with this object unless handed over with moveTo.
class PayloadCopy {
public:
    PayloadCopy() = default;
    ~PayloadCopy() { delete[] m_pData; }
    PayloadCopy(const PayloadCopy&) = delete;
    PayloadCopy& operator=(const PayloadCopy&) = delete;

    // A copy of len bytes of src (zeros when src is NULL; none for len <= 0).
    // False, holding none, when memory ran out (logged with className).
    bool copy(const char* className, const void* src, int32_t len);

    // Reads the i32 length field at r's position and the bytes behind it,
    // from a body of size bytes whose fixed part, the length field included,
    // is fixedSize bytes. False when the length field does not fit, or when
    // the length is negative or more than the size - fixedSize bytes behind
    // the fixed part (logged as a body too short for its count). When memory
    // runs out the copy holds none (logged) and the body still counts as read.
    bool read(const char* className, ByteReader& r, unsigned int size, unsigned int fixedSize);

    // Frees the payload that data / dataLen own and hands this one over to them.
    void moveTo(char*& data, int32_t& dataLen);

private:
    void clear();

    char* m_pData = nullptr;
    int32_t m_nLen = 0;
};

// setData of the payload messages: replaces data / dataLen with a copy of len
// bytes of src (src may point into data). False, with no payload kept, when
// memory ran out.
bool setPayload(const char* className, char*& data, int32_t& dataLen, const void* src, int32_t len);

// Writes the length field and payloadSize(len) bytes of data (zeros when data is NULL).
bool putPayload(ByteWriter& w, const char* data, int32_t len);

}  // namespace VESK
