// The action server's record of this device: its host name and a copy of
// its usable interfaces. The copies carry no APPInfo: they describe
// interfaces, never send targets.
//
// The record owns its list and every entry in it. One owner reads and fills
// it under a lock of its own; the record takes none.
#pragma once

#include <string>

#include "common/Aggregate.h"

namespace VESK {
namespace Common {

class LocalNetInfo {
public:
    // Empty name and an empty list.
    LocalNetInfo();
    // Deletes the list (and with it the entries) unless the owner has taken
    // it out and set networkInfo to NULL.
    ~LocalNetInfo();

    LocalNetInfo(const LocalNetInfo&) = delete;
    LocalNetInfo& operator=(const LocalNetInfo&) = delete;

    // Appends to networkInfo a copy (id, ip, broadcastAddr, macAddress,
    // networkType; no APPInfo) of each zU::Common::NetworkInfo in source;
    // entries already present stay. Returns the number of entries in source,
    // 0 for a NULL source. An entry of source that is not a NetworkInfo is
    // counted but not copied.
    int setLocalMediaInfo(Aggregate* source);

    std::string deviceName;  // the host name
    Aggregate* networkInfo;  // of zU::Common::NetworkInfo, owned
};

}  // namespace Common
}  // namespace VESK
