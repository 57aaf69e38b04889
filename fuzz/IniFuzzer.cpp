// Fuzz target for INI text, as read from "/sdcard/VESK/range.ini": any bytes
// in, then the look-ups that the range reader makes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Ini.h"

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
    // The edit half on whatever was read.
    ini.Add("Range9", "start", "10.231.7.1");
    ini.Set("Range9", "start", "10.231.7.2");
    ini.Del("Range0", "end");
    ini.Close();
    return 0;
}
