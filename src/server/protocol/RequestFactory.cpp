// The table of request classes by action id.
#include "server/protocol/RequestFactory.h"

#include <new>

#include "server/protocol/AppRequests.h"
#include "server/protocol/DataRequests.h"
#include "server/protocol/FileRequests.h"

namespace VESK {

ReqResBase* createRequest(int32_t actionID) {
    ReqResBase* req = nullptr;
    switch (actionID) {
        case ACT_REGISTER: req = new (std::nothrow) RegisterReq(); break;
        case ACT_UNREGISTER: req = new (std::nothrow) UnregisterReq(); break;
        case ACT_PAUSE:
        case ACT_RESUME:
        case ACT_CANCEL_RECEIVE:
        case ACT_CANCEL_SEND: req = new (std::nothrow) FileTransferCtrlReq(); break;
        case ACT_SEND_FILE:
        case ACT_SEND_FILE_UDP: req = new (std::nothrow) SendFileReq(actionID); break;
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
    if (req != nullptr) req->nActionID = actionID;
    return req;
}

}  // namespace VESK
