// This device (or a named peer device): its host name and the list of its
// usable IPv4 interfaces, enumerated once when it is built.
//
// An interface is listed when its flags and hardware address can be read,
// its hardware family is one of NETROM, ETHER, EETHER, IEEE802 or PPP, its
// address does not begin with "127." and its name contains "wlan" or "eth".
// The interface list is walked in steps of sizeof(struct ifreq), which is
// 40 bytes on 64-bit hosts and 32 on the 32-bit target.
//
// A device is built, read and deleted by one thread; it takes no lock.
#pragma once

#include <string>

#include "common/Aggregate.h"
#include "common/Object.h"
#include "transport/base/NetworkInfo.h"

namespace zU {
namespace Common {

// "%2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x" of the six bytes, or "" when all are 0.
std::string formatMacAddress(const unsigned char hw[6]);

// Whether an interface of that name is offered: it contains "wlan" or "eth".
bool isListedInterfaceName(const char* name);

// Whether a hardware family (ARPHRD_*) is accepted: 0, 1, 2, 6 or 512.
bool isListedHardwareFamily(int family);

class NetworkDevice : public VESK::Common::Object {
public:
    // This device: enumerates its interfaces and takes the host name.
    NetworkDevice();
    // A device by name: empty list, no enumeration.
    explicit NetworkDevice(std::string name);
    // Deletes the list and every NetworkInfo in it.
    ~NetworkDevice() override;

    NetworkDevice(const NetworkDevice&) = delete;
    NetworkDevice& operator=(const NetworkDevice&) = delete;

    // Appends one NetworkInfo per usable interface to the list.
    void GetMyMediaInfo();
    // This device only: the host name becomes the device name ("" on failure).
    void GetMyDeviceName();

    std::string& GetDeviceName();
    // Copies the name into out: 1; an empty name logs W "id is empty!": 0.
    int GetDeviceName(std::string& out);
    void SetDeviceName(std::string& name);
    bool isMyDevice() const { return m_fIsMyDevice; }

    // The list, still owned by the device.
    VESK::Common::Aggregate* getNetworkInfo() const { return m_pNetworkInfoList; }
    std::string& getConnectedMediaId() { return m_strConnectedMediaId; }
    // The list takes ownership; 0.
    int addNetworkInfo(NetworkInfo* info);
    // Replaces the list, deleting the old one when it is another object; 0.
    int setNetworkInfo(VESK::Common::Aggregate* list);

    // Runs command through the shell and returns its whole output ("" when it
    // cannot be started). Nothing in the system calls it. Never hand it text
    // that came from outside the process: it is a shell command line.
    std::string executeCommand(std::string command);

    // D "[NetworkDevice][deviceName:%s]\n".
    void toString() override;

private:
    VESK::Common::Aggregate* m_pNetworkInfoList;  // owned
    std::string m_strConnectedMediaId;            // empty; nothing sets it
    bool m_fIsMyDevice;
};

}  // namespace Common
}  // namespace zU
