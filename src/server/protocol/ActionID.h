// Action ids of the local protocol on port 20014. Every frame body starts with
// one of them as a signed 32-bit little-endian value; requests and the
// responses answering them share an id, events have ids of their own.
#pragma once

#include <cstdint>

namespace VESK {

enum ActionID : int32_t {
    ACT_REGISTER = 1,
    ACT_UNREGISTER = 2,
    ACT_PAUSE = 9,
    ACT_RESUME = 10,
    ACT_CANCEL_RECEIVE = 11,
    ACT_CANCEL_SEND = 12,
    ACT_SEND_FILE = 13,
    ACT_SEND_FILE_STATUS = 14,  // event
    ACT_SET_RECEIVE_OPTION = 15,
    ACT_BROADCAST = 16,
    ACT_GET_LOCAL_NETWORK_DEVICE = 17,
    ACT_SEND_DATA = 18,
    ACT_RECEIVE_FILE = 19,  // event
    ACT_RECEIVE_DATA = 20,  // event
    ACT_SEARCH_APP = 44,
    ACT_INTER_APP_CHANGE = 45,  // event
    ACT_SEND_UDP_DATA = 48,
    ACT_REFRESH_APP = 49,
    ACT_SEND_UDP_HUGE_DATA = 50,
    ACT_SEND_FILE_UDP = 51,
    ACT_SEND_UDP_DATA_STATUS = 52,  // event
    ACT_ASYN_SEND_TCP_DATA = 53,    // no response; event 54 when asked for
    ACT_SEND_TCP_DATA_STATUS = 54,  // event
};

// The request server's own unregistration of a connection that closed.
constexpr int32_t ACT_SOCKET_CLOSED = -1;

// Ids that a local app may send: 1, 2, 9 to 13, 15 to 18, 44, 48 to 51, 53.
inline bool isRequestActionID(int32_t id) {
    return id == 1 || id == 2 || (id >= 9 && id <= 13) || (id >= 15 && id <= 18) || id == 44 ||
           (id >= 48 && id <= 51) || id == 53;
}

// Ids that the server writes as responses or events: 1, 2, 9 to 20, 44, 45, 48 to 54.
inline bool isResponseActionID(int32_t id) {
    return id == 1 || id == 2 || (id >= 9 && id <= 20) || id == 44 || id == 45 || (id >= 48 && id <= 54);
}

}  // namespace VESK
