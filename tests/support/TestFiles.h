// Whole-file helpers for tests: write bytes to a file, read a file back, and
// a scratch directory that goes with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// A new directory "/tmp/<prefix>-XXXXXX", removed with all it holds when
// the object goes; path() is empty when it could not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) m_path = pattern;
    }
    ~ScratchDir() {
        if (m_path.empty()) return;
        const std::string command = "rm -rf " + m_path;
        if (system(command.c_str()) != 0) perror("rm");
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace vesk_test
