// Makes the request object of an action id, as the request server does for
// each frame before the object reads the frame's body.
#pragma once

#include <cstdint>

#include "server/protocol/ReqResBase.h"

namespace VESK {

// A new request of the class that serves actionID, with its constructor
// defaults (nActionID included: FromBuffer takes the id from the body); NULL
// for an id that is not a request (isRequestActionID) or when memory ran out.
// The caller owns it.
ReqResBase* createRequest(int32_t actionID);

}  // namespace VESK
