// The range file: its sections read in digit order.
#include "server/discovery/RangeFile.h"

#include "common/Ini.h"

namespace VESK {
namespace Server {

const char* const VESK_RANGE_FILE = "/sdcard/VESK/range.ini";

// A failed open leaves out untouched; a file without ranges still gives true.
bool readAddressRanges(const char* path, std::vector<AddressRange>& out) {
    Ini ini;
    if (!ini.Open(path, false)) return false;
    std::vector<std::string> sections;
    ini.EnumSession(sections, "Range", "%d");
    for (const std::string& section : sections) {
        const char* start = ini.Get(section.c_str(), "start");
        const char* end = ini.Get(section.c_str(), "end");
        // Ranges appended so far stay in out: with a complete Range0 and a Range1 without "end",
        // the result is one range, even when Range2 is complete.
        if (start == nullptr || end == nullptr) break;
        out.push_back(AddressRange{start, end});
    }
    ini.Close();
    return true;
}

}  // namespace Server
}  // namespace VESK
