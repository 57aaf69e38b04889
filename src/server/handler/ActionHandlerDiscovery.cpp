// Action handler, discovery: the texts with this device's MAC, broadcasts to
// every interface and every configured range, and the leave notice.
#include <chrono>
#include <thread>
#include <vector>

#include "common/ZULogger.h"
#include "server/discovery/DiscoveryText.h"
#include "server/discovery/RangeFile.h"
#include "server/handler/ActionHandler.h"
#include "transport/base/NetworkInfo.h"
#include "transport/facade/LocalNetInfo.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

// Puts this device's MAC into discovery texts and sends them to the broadcast address of each
// network interface, then to each configured address range. The text is built first and sent only
// if that succeeds, so nothing goes out while the MAC is unknown. The interface record is shared
// with the update thread and is read under the network device lock, while the sends work on copies
// without it. A leave notice takes the same path five times and builds its text anew for each
// copy.
int ActionHandler::makeInteractionAppMessage(const char* mac, const char* msgType, const char* info,
                                             std::string& out) {
    return VESK::Server::makeInteractionAppMessage(mac, msgType, info, out);
}

// Returns 0 and leaves out untouched while the MAC is unknown, which callers take as a reason to
// send nothing. The MAC is held in a local string, so the pointer passed on stays valid for the
// whole call.
int ActionHandler::makeInteractionAppMessage(const char* msgType, const char* info, std::string& out) const {
    const std::string mac = getMacAddress();
    if (mac.empty()) {
        ZULOGW("m_macAddress is empty, wait for mac address");
        return 0;
    }
    return VESK::Server::makeInteractionAppMessage(mac.c_str(), msgType, info, out);
}

int ActionHandler::parseInteractionAppMessage(const char* text, size_t length, std::string& msgType,
                                              std::string& info, std::string& mac) {
    return VESK::Server::parseInteractionAppMessage(text, length, msgType, info, mac);
}

// Returns 0 only when the interface record cannot be had. A failed send is logged and the next
// target is tried, so 1 means that the targets were gone through, not that a send succeeded.
int ActionHandler::broadcastMessage(const char* text, int type, const VESK::Common::APPInfo& app) {
    // The addresses are copied under the lock: the update thread may
    // rebuild the interface record as soon as it is released.
    std::vector<std::string> addresses;
    lockNetworkDevice();
    if (zuGetLocalNetworkDevice(false) == 0) {
        unlockNetworkDevice();
        return 0;
    }
    VESK::Common::Aggregate* list = m_pLocalNetInfo->networkInfo;
    const int count = list == nullptr ? 0 : list->size();
    for (int i = 0; i < count; ++i) {
        const zU::Common::NetworkInfo* info = dynamic_cast<const zU::Common::NetworkInfo*>(list->item(i));
        if (info != nullptr) addresses.push_back(info->broadcastAddr);
    }
    unlockNetworkDevice();

    // The terminating zero is sent too: a text of three characters gives length 4.
    const int length = static_cast<int>(std::char_traits<char>::length(text)) + 1;
    const zU::Common::ZUInteractionType interaction = static_cast<zU::Common::ZUInteractionType>(type);
    for (const std::string& address : addresses) {
        if (m_pCommonInterface->broadSearchVESKAppData(text, length, address, interaction, &app) == 0) {
            ZULOGW("broadcastAliveMessage to %s fail!", address.c_str());
        } else {
            ZULOGD("broadcastAliveMessage to %s success.", address.c_str());
        }
    }
    std::vector<AddressRange> ranges;
    readAddressRanges(VESK_RANGE_FILE, ranges);
    for (const AddressRange& range : ranges) {
        if (m_pCommonInterface->broadSearchVESKAppData(text, length, range.start, range.end, interaction, &app) == 0) {
            ZULOGW("ini broadcastAliveMessage fail!");
        } else {
            ZULOGD("ini broadcastAliveMessage success.");
        }
    }
    return 1;
}

int ActionHandler::broadcastAliveMessage(const char* msgType, const char* info, int type,
                                         const VESK::Common::APPInfo& app) {
    std::string text;
    if (makeInteractionAppMessage(msgType, info, text) == 0) {
        ZULOGE("broadcastAliveMessage : makeInteractionAppMessage failure!");
        return 0;
    }
    return broadcastMessage(text.c_str(), type, app);
}

int ActionHandler::leaveNotify(const CApplication& app) {
    const char* name = app.getName() == nullptr ? "" : app.getName();
    std::string text;
    // This text is not sent, as broadcastAliveMessage builds its own. Building it here ends the
    // notice before the first pause if the MAC is unknown.
    if (makeInteractionAppMessage(VESK_MSG_BYEBYE, name, text) == 0) {
        ZULOGE("makeInteractionAppMessage failure!");
        return 0;
    }
    const VESK::Common::APPInfo info = app.getAppInfo();
    ZULOGD("broadcasting leaveNotify for app: %s", name);
    // Five times, as a datagram may be lost; 250 ms in all.
    static constexpr int kPauses[] = {50, 50, 100, 50};
    for (int i = 0; i < 5; ++i) {
        broadcastAliveMessage(VESK_MSG_BYEBYE, name, app.getInteractionType(), info);
        // Five sends have four pauses between them; kPauses has no entry for i == 4.
        if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(kPauses[i]));
    }
    return 1;
}

}  // namespace Server
}  // namespace VESK
