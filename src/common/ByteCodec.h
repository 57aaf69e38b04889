// Bounded byte writer and reader for wire formats. Every field is written and
// read byte by byte in an explicit byte order, never by copying a struct over
// the bytes. Both keep a cursor and a hard end: an operation that does not fit
// touches no byte, returns false and makes the object fail for good (ok()
// turns false and every later operation is refused as well), so a decoder may
// read a run of fields and test ok() once at the end.
//
// Header-only and free of other project headers: the common library holds it
// so that the transport and the action server both include downwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace VESK {

// Copies text into a fixed-width field of width bytes: at most width - 1
// characters, cut at the first NUL, the rest of the field zeroed, so the field
// always ends in a NUL. NULL copies an empty text.
inline void copyText(char* dst, size_t width, const char* src) {
    if (width == 0) return;
    size_t n = 0;
    if (src != nullptr) {
        n = strnlen(src, width - 1);
        memmove(dst, src, n);  // a field copied onto itself stays intact
    }
    memset(dst + n, 0, width - n);
}
template <size_t N>
inline void copyText(char (&dst)[N], const char* src) {
    copyText(dst, N, src);
}
template <size_t N>
inline void copyText(char (&dst)[N], const std::string& src) {
    copyText(dst, N, src.c_str());
}

// Writes into a caller's buffer of a fixed capacity. Any thread, one object per thread.
class ByteWriter {
public:
    ByteWriter(void* buf, size_t capacity) : m_pBuf(static_cast<uint8_t*>(buf)), m_nCapacity(buf ? capacity : 0) {}

    bool putU8(uint8_t v) {
        if (!reserve(1)) return false;
        m_pBuf[m_nPos++] = v;
        return true;
    }
    bool putU16Le(uint16_t v) { return putLe(v, 2); }
    bool putU16Be(uint16_t v) { return putBe(v, 2); }
    bool putU32Le(uint32_t v) { return putLe(v, 4); }
    bool putU32Be(uint32_t v) { return putBe(v, 4); }
    bool putI32Le(int32_t v) { return putLe(static_cast<uint32_t>(v), 4); }
    bool putU64Le(uint64_t v) { return putLe(v, 8); }
    bool putU64Be(uint64_t v) { return putBe(v, 8); }

    // n bytes from src; src NULL writes n zero bytes.
    bool putBytes(const void* src, size_t n) {
        if (!reserve(n)) return false;
        if (src != nullptr) {
            memcpy(m_pBuf + m_nPos, src, n);
        } else {
            memset(m_pBuf + m_nPos, 0, n);
        }
        m_nPos += n;
        return true;
    }
    bool putZeros(size_t n) { return putBytes(nullptr, n); }

    // A text field of width bytes: at most width - 1 characters of text (cut
    // at its first NUL), then zeros up to the width, so the field always ends
    // in a NUL. NULL writes an empty field.
    bool putText(const char* text, size_t width) {
        if (width == 0 || !reserve(width)) return false;
        copyText(reinterpret_cast<char*>(m_pBuf + m_nPos), width, text);
        m_nPos += width;
        return true;
    }

    size_t size() const { return m_nPos; }  // bytes written so far
    size_t remaining() const { return m_fFailed ? 0 : m_nCapacity - m_nPos; }
    bool ok() const { return !m_fFailed; }

private:
    bool reserve(size_t n) {
        if (m_fFailed || n > m_nCapacity - m_nPos) {
            m_fFailed = true;
            return false;
        }
        return true;
    }
    bool putLe(uint64_t v, size_t n) {
        if (!reserve(n)) return false;
        for (size_t i = 0; i < n; ++i) m_pBuf[m_nPos + i] = static_cast<uint8_t>(v >> (8 * i));
        m_nPos += n;
        return true;
    }
    bool putBe(uint64_t v, size_t n) {
        if (!reserve(n)) return false;
        for (size_t i = 0; i < n; ++i) m_pBuf[m_nPos + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
        m_nPos += n;
        return true;
    }

    uint8_t* m_pBuf;
    size_t m_nCapacity;
    size_t m_nPos = 0;
    bool m_fFailed = false;
};

// Reads from bytes the caller owns. A refused read sets its output to zero
// (an empty text). Any thread, one object per thread.
class ByteReader {
public:
    ByteReader(const void* data, size_t size) : m_pData(static_cast<const uint8_t*>(data)), m_nSize(data ? size : 0) {}

    bool getU8(uint8_t& v) {
        v = 0;
        if (!take(1)) return false;
        v = m_pData[m_nPos++];
        return true;
    }
    bool getU16Le(uint16_t& v) { return getLe(v); }
    bool getU16Be(uint16_t& v) { return getBe(v); }
    bool getU32Le(uint32_t& v) { return getLe(v); }
    bool getU32Be(uint32_t& v) { return getBe(v); }
    bool getI32Le(int32_t& v) {
        uint32_t u = 0;
        bool fit = getLe(u);
        v = static_cast<int32_t>(u);
        return fit;
    }
    bool getU64Le(uint64_t& v) { return getLe(v); }
    bool getU64Be(uint64_t& v) { return getBe(v); }

    // n bytes into dst (which holds n bytes); a refused read zeroes dst.
    bool getBytes(void* dst, size_t n) {
        if (!take(n)) {
            if (dst != nullptr) memset(dst, 0, n);
            return false;
        }
        if (dst != nullptr) memcpy(dst, m_pData + m_nPos, n);
        m_nPos += n;
        return true;
    }
    bool skip(size_t n) { return getBytes(nullptr, n); }

    // A text field of width bytes into dst (which holds width bytes): the text
    // up to its first NUL, at most width - 1 characters; the rest of dst is
    // zeroed, so dst always ends in a NUL. Consumes the whole width.
    bool getText(char* dst, size_t width) {
        if (width == 0) return true;
        if (!take(width)) {
            memset(dst, 0, width);
            return false;
        }
        size_t n = 0;
        while (n < width - 1 && m_pData[m_nPos + n] != 0) ++n;
        memcpy(dst, m_pData + m_nPos, n);
        memset(dst + n, 0, width - n);
        m_nPos += width;
        return true;
    }
    template <size_t N>
    bool getText(char (&dst)[N]) {
        return getText(dst, N);
    }

    size_t position() const { return m_nPos; }
    size_t remaining() const { return m_fFailed ? 0 : m_nSize - m_nPos; }
    bool ok() const { return !m_fFailed; }

private:
    bool take(size_t n) {
        if (m_fFailed || n > m_nSize - m_nPos) {
            m_fFailed = true;
            return false;
        }
        return true;
    }
    template <typename T>
    bool getLe(T& v) {
        v = 0;
        if (!take(sizeof(T))) return false;
        for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | m_pData[m_nPos + i]);
        m_nPos += sizeof(T);
        return true;
    }
    template <typename T>
    bool getBe(T& v) {
        v = 0;
        if (!take(sizeof(T))) return false;
        for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | m_pData[m_nPos + i]);
        m_nPos += sizeof(T);
        return true;
    }

    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
    bool m_fFailed = false;
};

}  // namespace VESK
