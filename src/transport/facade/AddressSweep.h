// The address blocks that discovery sweeps: from a start and an end address
// (the ranges of the range file), a block of third-octet by fourth-octet
// values under the start address's first two octets.
//
// For start a.b.c.d and end w.x.y.z the block is a.b.C.D for C from c to y
// and, in every C step, D from d to z; w and x only have to be octets. So
// 10.0.0.250 .. 10.0.2.3 is empty, and 10.0.0.1 .. 10.0.1.2 is 10.0.0.1,
// 10.0.0.2, 10.0.1.1 and 10.0.1.2. At most 256 x 256 addresses.
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <string>

namespace zU {
namespace Common {

// Reads up to four decimal numbers separated by single dots, each perhaps
// preceded by white space and a sign, the way "%d.%d.%d.%d" reads them; an
// octet that is not read stays -1, and a number too large for an octet reads
// as a value above 255 whatever its length. Text after the fourth number is
// ignored.
void readDottedOctets(const std::string& text, int octets[4]);

// Calls visit with every address of the block in order ("%d.%d.%d.%d") and
// returns 1, also for an empty block. Refuses with 0 and a warning, visiting
// nothing, when either address is empty (W "Empty IP address"), or when an
// octet of the start (W "Start IP address error!") or of the end
// (W "End IP address error!") is missing or outside 0 to 255; the octets are
// checked first to last, each start octet before the end octet beside it.
int forEachAddressOfBlock(const std::string& startIP, const std::string& endIP,
                          const std::function<void(const std::string&)>& visit);

}  // namespace Common
}  // namespace zU
