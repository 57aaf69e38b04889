// The path separator test shared by every module that splits paths: names
// come from devices of either kind, so both '/' and '\\' separate.
#pragma once

namespace VESK {
namespace Common {

// True for '/' and '\\'. Pure; any thread.
inline bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace Common
}  // namespace VESK
