// Whole-file helpers for tests: write bytes to a file, read a file back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vesk_test {

// Creates or empties path and writes bytes to it; a failure fails the test.
inline void writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The bytes of path, or "<missing>" when it cannot be opened.
inline std::string readFile(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

}  // namespace vesk_test
