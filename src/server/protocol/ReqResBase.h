// Base of every request, response and event message of the local protocol.
// A message is a plain record whose fields are its body fields in body order;
// GetBuffer and FromBuffer turn it into its packed little-endian body and back
// through ByteWriter and ByteReader, so no byte outside the given buffer is
// ever touched. FromBuffer either takes a whole body or leaves the object as
// it was (a refused body keeps the earlier values, after construction the
// defaults).
#pragma once

#include <cstdint>

namespace VESK {

class ReqResBase {
public:
    explicit ReqResBase(int32_t actionID) : nActionID(actionID) {}
    virtual ~ReqResBase();

    // Writes the body into buf, which holds at least GetSize() bytes, and
    // returns the bytes written (GetSize()). buf NULL writes nothing, logs a
    // debug line and returns GetSize(), which callers use to learn the size.
    virtual unsigned int GetBuffer(void* buf) const = 0;

    // Fills the object from a body of size bytes; reads nothing beyond them.
    // A NULL buffer, or a body shorter than its fixed part or than its own
    // counts announce, is logged at debug level and leaves the object as it was.
    virtual void FromBuffer(const void* buf, unsigned int size) = 0;

    // Body size with the values the object holds now.
    virtual unsigned int GetSize() const = 0;

    int32_t nActionID;  // action id of the message; requests take it from their body

protected:
    ReqResBase(const ReqResBase&) = default;
    ReqResBase& operator=(const ReqResBase&) = default;
};

// The shared exits of the message codec. Each logs the debug line of its case,
// starting with the class name as every log text of a message class does.
//
// GetBuffer(NULL): logs and returns size.
unsigned int reportSizeOnly(const char* className, unsigned int size);
// Front of every FromBuffer: false (logged) when buf is NULL or the body is
// shorter than the fixed part of the class.
bool acceptBody(const char* className, const void* buf, unsigned int size, unsigned int fixedSize);
// Whether count items of width bytes fit behind the fixed part of a body of
// size bytes (size >= fixedSize already checked). A count that is negative or
// announces more than the body holds is logged as a body too short for it,
// with what the count asks for, fixed part included. Never overflows: the
// count is compared with what the body can hold, not multiplied out.
bool acceptCount(const char* className, int32_t count, unsigned int size, unsigned int fixedSize, unsigned int width);

}  // namespace VESK
