// Pieces shared by the file-transfer benchmarks: the source files they send,
// the emptying of a receive directory between runs, and the sending
// process's CPU time.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "net/ContentNetSupport.h"

namespace vesk_bench {

// Writes size bytes of a repeated 1 MiB pattern to path: false when the file
// could not be written whole.
inline bool writePatternFile(const std::string& path, uint64_t size) {
    const std::string chunk = vesk_test::filePattern(1 << 20, 5);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = true;
    for (uint64_t left = size; left > 0 && ok;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ok = fwrite(chunk.data(), 1, n, f) == n;
        left -= n;
    }
    return fclose(f) == 0 && ok;
}

// Removes the files directly in dir (a path ending in '/'); whether every
// one went and dir could be read.
inline bool removeFilesIn(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool ok = true;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        if (e->d_name[0] != '.' && unlink((dir + e->d_name).c_str()) != 0) ok = false;
    }
    closedir(d);
    return ok;
}

// User and system CPU time of the whole process so far, microseconds.
inline long long processCpuUs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

}  // namespace vesk_bench
