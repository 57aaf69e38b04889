// Byte-wise wide-character functions of the library: narrowing keeps the low
// byte of each 4-byte character, widening zero-extends each byte.
//
// The library's own conversions call these. They are exported under the
// plain C names wcslen, wcstombs and mbstowcs only in a build for a C library
// that lacks them (VESK_EXPORT_WIDE_CHAR_FUNCTIONS); where the C library has
// them, the host process keeps its own.
#pragma once

#include <cstddef>

namespace VESK {
namespace Common {

static_assert(sizeof(wchar_t) == 4, "the conversions assume 4-byte wide characters");

size_t zu_wcslen(const wchar_t* s);
size_t zu_wcstombs(char* dst, const wchar_t* src, size_t n);
size_t zu_mbstowcs(wchar_t* dst, const char* src, size_t n);

}  // namespace Common
}  // namespace VESK
