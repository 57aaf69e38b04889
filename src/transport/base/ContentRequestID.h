// Request ids of content sends, drawn from one source for the whole process.
//
// The TCP sender and the UDP engine each number their own sends, but a
// cancel or pause by id asks both, and the file-transfer front end finds a
// send's callback by id and peer. Two sends of one process started in the
// same tick, one on each transport, would share an id: a cancel of one would
// end both, and each would get the other's events. So both draw their ids
// here: the tick value of the moment, or one more than the id drawn last
// when the tick has not passed it, never 0. Ids of one process therefore
// never repeat while the 32-bit count lasts.
#pragma once

#include <cstdint>

namespace zU {
namespace Common {

// A new request id, above every id drawn before in this process. Any thread.
uint32_t newContentRequestID();

}  // namespace Common
}  // namespace zU
