// The answer to a question for the local interfaces (17): the host name and
// one entry per interface.
#pragma once

#include <cstdint>

#include "server/protocol/ActionID.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// One interface, 50 bytes; each text at most 15, 15 and 17 characters:
//   offset size field
//        0   16 szIP         dotted IPv4 address
//       16   16 szBroadcast  broadcast address
//       32   18 szMac        MAC text
struct NetworkDeviceEntry {
    static constexpr unsigned int kWireSize = 50;

    char szIP[16];
    char szBroadcast[16];
    char szMac[18];
};
static_assert(sizeof(NetworkDeviceEntry) == NetworkDeviceEntry::kWireSize, "an interface entry is 50 bytes");

// GetLocalNetworkDeviceRes (17), 50 n + 76 bytes, n = nCount:
//   offset     size   field
//        0        4   nActionID     17
//        4       64   szDeviceName  host name, at most 63 characters
//       68        4   nCount        i32 n, the number of entries
//       72     50 n   pEntries      n NetworkDeviceEntry
//  72 + 50 n      4   nResult       i32 0 or 1
class GetLocalNetworkDeviceRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "GetLocalNetworkDeviceRes";
    static constexpr unsigned int kFixedSize = 76;

    GetLocalNetworkDeviceRes();  // empty name, no entries, nResult 0
    ~GetLocalNetworkDeviceRes() override;
    GetLocalNetworkDeviceRes(const GetLocalNetworkDeviceRes&) = delete;
    GetLocalNetworkDeviceRes& operator=(const GetLocalNetworkDeviceRes&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    // Replaces the entries with count empty ones (count <= 0: none) for the
    // caller to fill (copyText keeps their texts in width); false, with no
    // entries kept, when memory ran out.
    bool allocateEntries(int32_t count);

    char szDeviceName[64];
    int32_t nCount;
    NetworkDeviceEntry* pEntries;  // owned array of nCount entries, NULL when none
    int32_t nResult;

private:
    void freeEntries();
};

}  // namespace VESK
