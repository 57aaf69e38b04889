// Replays a fuzz target's corpus: every file below the given directories (or
// the given files) is fed to LLVMFuzzerTestOneInput once. Used to run each
// fuzz target as an ordinary test where no fuzzing engine is built.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replayed = 0;

bool replayFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    ++replayed;
    return true;
}

bool replay(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        perror(path.c_str());
        return false;
    }
    if (!S_ISDIR(info.st_mode)) return replayFile(path);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        ok = replay(path + "/" + name) && ok;
    }
    closedir(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = true;
    for (int i = 1; i < argc; ++i) ok = replay(argv[i]) && ok;
    printf("replayed %d inputs\n", replayed);
    return (ok && replayed > 0) ? 0 : 1;
}
