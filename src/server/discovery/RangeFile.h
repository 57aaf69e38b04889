// The optional range file "/sdcard/VESK/range.ini": address ranges that a
// discovery broadcast sweeps besides every interface's broadcast address
// (for networks whose routers drop broadcasts). Sections "Range0" to
// "Range9", each with the keys "start" and "end" (dotted IPv4 addresses);
// a section that lacks either key ends the use of the later sections.
//
// The file is read anew for every broadcast, so an edit takes effect at the
// next one without a restart.
#pragma once

#include <string>
#include <vector>

namespace VESK {
namespace Server {

extern const char* const VESK_RANGE_FILE;  // "/sdcard/VESK/range.ini"

struct AddressRange {
    std::string start;  // as written in the file
    std::string end;
};

// Appends the ranges of the file at path to out, in the order of the
// sections' digits, up to the first section without "start" or "end".
// False when the file cannot be opened (nothing appended). Any thread; the
// file is opened, read and closed within the call.
bool readAddressRanges(const char* path, std::vector<AddressRange>& out);

}  // namespace Server
}  // namespace VESK
