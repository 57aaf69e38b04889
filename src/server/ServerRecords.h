// The records that carry messages between the action server's threads. They
// are copied by value through the queues; the message they point to travels
// with them, and whoever takes a record from a queue deletes its message.
//
// Each record also names the connection by a serial besides its socket
// number: a socket number is reused by the next accepted connection once its
// connection closes, and a response meant for the old connection must never
// reach the new one. Serials start at 1; 0 names no connection, and a
// response with serial 0 is never written.
#pragma once

#include <cstdint>

#include "server/protocol/ReqResBase.h"

namespace VESK {
namespace Server {

struct stRequest {
    int nSocketID = -1;              // connection the request came from (or an update code)
    ReqResBase* pRequest = nullptr;  // owned by the holder of the record
    uint32_t nSerial = 0;            // serial of that connection
};

struct stResponse {
    int nSocketID = -1;               // connection the response goes to
    ReqResBase* pResponse = nullptr;  // owned by the holder of the record
    uint32_t nSerial = 0;             // serial of that connection
};

}  // namespace Server
}  // namespace VESK
