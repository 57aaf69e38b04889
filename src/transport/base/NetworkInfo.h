// One local IPv4 interface (id: its name, e.g. wlan0) or one send target
// (id "default": a peer's address with the sending app's APPInfo). Every
// send operation of the transport takes its peer from one of these.
#pragma once

#include <string>

#include "common/APPInfo.h"
#include "common/Object.h"

namespace zU {
namespace Common {

class NetworkInfo : public VESK::Common::Object {
public:
    // All texts "", networkType 0, appInfo NULL: callers fill the fields.
    explicit NetworkInfo(const std::string& id);
    // A send target: ip as given, networkType 1, appInfo a copy of app
    // ({0, 0, 3, 0} when app is NULL).
    NetworkInfo(const std::string& id, const std::string& ip, const VESK::Common::APPInfo* app);
    // Copies own their own appInfo.
    NetworkInfo(const NetworkInfo& other);
    NetworkInfo& operator=(const NetworkInfo& other);
    ~NetworkInfo() override;

    // D "[NetworkDevice][id:%s]\n".
    void toString() override;

    // Dotted IPv4 address; in a send target the peer's address for TCP.
    std::string ip;
    // Broadcast address ("255.255.255.255" when the interface has none); in a
    // send target the datagram destination ("" stands for 255.255.255.255).
    std::string broadcastAddr;
    // "xx-xx-xx-xx-xx-xx" in lower case, "" when the interface reports none.
    std::string macAddress;
    // 1 = IPv4, 0 = not set; the send paths refuse anything but 1.
    int networkType;
    // Owned copy of the application pair of a send target, or NULL.
    VESK::Common::APPInfo* appInfo;
};

}  // namespace Common
}  // namespace zU
