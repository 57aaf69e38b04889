// The owned variable part of the payload messages: nDataLen bytes held
// through a heap pointer (NULL when there are none). Allocation never throws:
// when memory runs out the message holds no payload and the failure is logged.
#pragma once

#include <cstdint>

#include "server/protocol/ByteCodec.h"

namespace VESK {

// Payload bytes that a length stands for (a negative length stands for none).
inline unsigned int payloadSize(int32_t len) {
    return len > 0 ? static_cast<unsigned int>(len) : 0u;
}

// Heap copy of len bytes of src into data / dataLen (NULL and 0 for len <= 0).
// False when memory ran out (data NULL, dataLen 0; logged with className).
bool copyPayload(const char* className, const void* src, int32_t len, char*& data, int32_t& dataLen);

// Reads the payload of a body whose length field said len: refused (logged as
// a body too short for its count, false) when len is negative or more than the
// size - fixedSize bytes behind the fixed part; otherwise the bytes are taken
// from r into a new heap copy (data NULL for 0, or when memory ran out).
bool readPayload(const char* className, ByteReader& r, unsigned int size, unsigned int fixedSize, int32_t len,
                 char*& data, int32_t& dataLen);

// Writes payloadSize(len) bytes of data (zeros when data is NULL).
bool writePayload(ByteWriter& w, const char* data, int32_t len);

}  // namespace VESK
