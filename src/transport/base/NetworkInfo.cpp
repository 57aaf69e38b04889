// Interface and send-target records.
#include "transport/base/NetworkInfo.h"

#include <new>

#include "common/ZULogger.h"

using VESK::Common::APPInfo;

namespace zU {
namespace Common {

// Builds, copies and destroys address records, each owning its APPInfo so that a record can
// outlive the one it was copied from. Every copy of an APPInfo is allocated without throwing, so
// appInfo can be NULL after a failed allocation and readers have to allow for it.
NetworkInfo::NetworkInfo(const std::string& id)
    : Object(id), networkType(0), appInfo(nullptr) {}

NetworkInfo::NetworkInfo(const std::string& id, const std::string& address, const APPInfo* app)
    : Object(id),
      ip(address),
      networkType(1),
      appInfo(app != nullptr ? new (std::nothrow) APPInfo(*app) : new (std::nothrow) APPInfo()) {}

NetworkInfo::NetworkInfo(const NetworkInfo& other)
    : Object(other.getId()),
      ip(other.ip),
      broadcastAddr(other.broadcastAddr),
      macAddress(other.macAddress),
      networkType(other.networkType),
      appInfo(other.appInfo != nullptr ? new (std::nothrow) APPInfo(*other.appInfo) : nullptr) {}

// Gives this record a separate copy of the APPInfo, since sharing the pointer would make both
// destructors delete it. A source without one clears appInfo here too.
NetworkInfo& NetworkInfo::operator=(const NetworkInfo& other) {
    if (this != &other) {
        APPInfo* copy = other.appInfo != nullptr ? new (std::nothrow) APPInfo(*other.appInfo) : nullptr;
        delete appInfo;
        appInfo = copy;
        setId(other.getId());
        ip = other.ip;
        broadcastAddr = other.broadcastAddr;
        macAddress = other.macAddress;
        networkType = other.networkType;
    }
    return *this;
}

NetworkInfo::~NetworkInfo() { delete appInfo; }

void NetworkInfo::toString() { ZULOGD("[NetworkDevice][id:%s]\n", getId().c_str()); }

}  // namespace Common
}  // namespace zU
