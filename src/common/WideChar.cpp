// Byte-wise wide-character functions, and their plain-name exports for C
// libraries that lack them.
#include "common/WideChar.h"

#include <cstring>

namespace VESK {
namespace Common {

size_t zu_wcslen(const wchar_t* s) {
    if (s == nullptr) return 0;
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

size_t zu_wcstombs(char* dst, const wchar_t* src, size_t n) {
    if (dst == nullptr) return zu_wcslen(src);
    if (src == nullptr) return 0;
    if (n == 0) return 0;  // no room even for the terminator
    size_t stored = 0;
    while (stored + 1 < n && src[stored] != 0) {
        dst[stored] = static_cast<char>(static_cast<unsigned int>(src[stored]) & 0xFFu);
        ++stored;
    }
    dst[stored] = 0;
    return stored;
}

size_t zu_mbstowcs(wchar_t* dst, const char* src, size_t n) {
    if (dst == nullptr) return src != nullptr ? strlen(src) : 0;
    if (src == nullptr) return 0;
    if (n == 0) return 0;
    size_t stored = 0;
    while (stored + 1 < n && src[stored] != 0) {
        dst[stored] = static_cast<wchar_t>(static_cast<unsigned char>(src[stored]));
        ++stored;
    }
    dst[stored] = 0;
    return stored;
}

}  // namespace Common
}  // namespace VESK

#ifdef VESK_EXPORT_WIDE_CHAR_FUNCTIONS
// Only for a C library without these functions: export them under their
// plain names for the standard library's wide-string code and for callers.
extern "C" {
__attribute__((visibility("default"))) size_t wcslen(const wchar_t* s) {
    return VESK::Common::zu_wcslen(s);
}
__attribute__((visibility("default"))) size_t wcstombs(char* dst, const wchar_t* src, size_t n) {
    return VESK::Common::zu_wcstombs(dst, src, n);
}
__attribute__((visibility("default"))) size_t mbstowcs(wchar_t* dst, const char* src, size_t n) {
    return VESK::Common::zu_mbstowcs(dst, src, n);
}
}
#endif
