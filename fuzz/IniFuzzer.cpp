// Fuzz target for INI text, as read from "/sdcard/VESK/range.ini": any bytes
// in, then the look-ups that the range reader makes, and the edit half with a
// round trip: a key that was added, or set on a key line, reads back as the
// value given, whatever the text around it held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Ini.h"

namespace {

// Sets section/key to value; when the line found is a key line, Get must
// then give exactly value.
void setThenGet(Ini& ini, const char* section, const char* key, const std::string& value) {
    ini.Set(section, key, value.c_str());
    CIniLine* line = ini.GetLineAt(ini.GetLine(section, key));
    if (line == nullptr || line->getType() != INI_LINE_KEY) return;
    const char* got = ini.Get(section, key);
    if (got == nullptr || value != got) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    Ini ini;
    ini.ReadFromMemory(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::vector<std::string> sections;
    ini.EnumSession(sections, "Range", "%d");
    for (const std::string& section : sections) {
        (void)ini.Get(section.c_str(), "start");
        (void)ini.Get(section.c_str(), "end");
        (void)ini.GetInt(section.c_str(), "start");
    }
    (void)ini.Get(nullptr, "start");
    (void)ini.GetLine("Range0", nullptr);

    // The edit half on whatever was read. A value taken from the input (up
    // to its first NUL, at most 64 bytes) may be longer or shorter than the
    // old one, so both the in-place and the new-buffer paths are taken.
    const size_t valueLength = strnlen(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    const std::string fromInput(reinterpret_cast<const char*>(data), valueLength);
    if (ini.Add("Range9", "start", "10.231.7.1") == 1) {
        const char* added = ini.Get("Range9", "start");
        if (added == nullptr || strcmp(added, "10.231.7.1") != 0) abort();
    }
    setThenGet(ini, "Range9", "start", "10.231.7.2");
    setThenGet(ini, "Range9", "start", fromInput);
    for (const std::string& section : sections) setThenGet(ini, section.c_str(), "end", fromInput);
    setThenGet(ini, nullptr, "start", "10.231.7.3");
    ini.Del("Range0", "end");
    ini.Close();
    return 0;
}
