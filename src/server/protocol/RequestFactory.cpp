// The table of request classes by action id.
#include "server/protocol/RequestFactory.h"

#include <new>

#include "server/protocol/AppRequests.h"
#include "server/protocol/DataRequests.h"
#include "server/protocol/FileRequests.h"

namespace VESK {

ReqResBase* createRequest(int32_t actionID) {
    ReqResBase* req = nullptr;
    // Constructor defaults only: the id comes with the body, so a refused body
    // leaves the class's own id (6 for the transfer controls, 13 for file sends).
    switch (actionID) {
        case ACT_REGISTER: req = new (std::nothrow) RegisterReq(); break;
        case ACT_UNREGISTER: req = new (std::nothrow) UnregisterReq(); break;
        case ACT_PAUSE:
        case ACT_RESUME:
        case ACT_CANCEL_RECEIVE:
        case ACT_CANCEL_SEND: req = new (std::nothrow) FileTransferCtrlReq(); break;
        case ACT_SEND_FILE:
        case ACT_SEND_FILE_UDP: req = new (std::nothrow) SendFileReq(); break;
        case ACT_SET_RECEIVE_OPTION: req = new (std::nothrow) SetReceiveOptionReq(); break;
        case ACT_BROADCAST: req = new (std::nothrow) BroadcastReq(); break;
        case ACT_GET_LOCAL_NETWORK_DEVICE: req = new (std::nothrow) GetLocalNetworkDeviceReq(); break;
        case ACT_SEND_DATA: req = new (std::nothrow) SendDataReq(); break;
        case ACT_SEARCH_APP: req = new (std::nothrow) SearchAppReq(); break;
        case ACT_SEND_UDP_DATA: req = new (std::nothrow) SendUDPDataReq(); break;
        case ACT_REFRESH_APP: req = new (std::nothrow) RefreshAppReq(); break;
        case ACT_SEND_UDP_HUGE_DATA: req = new (std::nothrow) SendUDPHugeDataReq(); break;
        case ACT_ASYN_SEND_TCP_DATA: req = new (std::nothrow) AsynSendDataReq(); break;
        default: return nullptr;
    }
    return req;
}

}  // namespace VESK
