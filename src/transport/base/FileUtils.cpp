// File functions of content transfer.
#include "transport/base/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/PathSeparator.h"
#include "common/ZULogger.h"
#include "transport/base/ReceivedName.h"
#include "transport/base/TickClock.h"

namespace zU {
namespace Common {
namespace {

using VESK::Common::isPathSeparator;

// Steps before the search for a free name gives up; only existing files
// cost a step, so this is never reached by real receive directories.
constexpr int kMaxNameSteps = 10000;

// Gives npos when the text holds no separator, which the callers take as a bare name without a
// directory part.
size_t lastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

// isDirectory, with the look logged as directory creation logs it.
bool opensAsDirectory(const std::string& path) {
    DIR* dp = opendir(path.c_str());
    ZULOGD("opening dir %s, dp=%p", path.c_str(), static_cast<void*>(dp));
    if (dp == nullptr) return false;
    closedir(dp);
    return true;
}

// Whether path names an existing directory, made when missing; a directory
// created by another thread between the look and the mkdir counts as
// existing.
bool ensureDirectory(const std::string& path) {
    if (opensAsDirectory(path)) return true;
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // EEXIST also comes back when a plain file has this name, so the second look decides: a
    // directory made meanwhile gives true, a file gives false.
    if (errno != EEXIST) return false;
    return opensAsDirectory(path);
}

// Block counts are in fragment units; 32-bit fields on ARM, so the product
// is formed in 64 bits.
unsigned long long availableBytes(const struct statfs& fs) {
    const unsigned long long unit =
        fs.f_frsize != 0 ? static_cast<unsigned long long>(fs.f_frsize)
                         : static_cast<unsigned long long>(fs.f_bsize);
    // f_bavail leaves out the blocks reserved for root. With a unit of 4096 and 2000000 blocks the
    // result is 8192000000, which 32 bits could not hold.
    return unit * static_cast<unsigned long long>(fs.f_bavail);
}

// The free space of a receive directory that is there, found with one
// look-up and no walk over its path; false when it is not there.
bool spaceOfExistingDirectory(const std::string& dir, unsigned long long* available) {
    struct statfs fs;
    // An empty dir is not looked up here. It goes to the callers' slow path, where createDirectory
    // has nothing to make and getAvailableDiskSpace measures "./".
    if (dir.empty() || statfs(dir.c_str(), &fs) != 0) return false;
    *available = availableBytes(fs);
    return true;
}

// openFile's checks before the file is opened: the directory (made when
// missing; a failure to make it refuses the file) and the space.
bool prepareReception(const std::string& dir, unsigned long long size) {
    unsigned long long available = 0;
    if (!spaceOfExistingDirectory(dir, &available)) {
        // createDirectory makes only what stands before the last separator, so dir needs its
        // trailing one: "/a/b/" makes /a/b, while "/a/b" would make only /a.
        if (createDirectory(dir) == 0) return false;
        available = getAvailableDiskSpace(dir);
    }
    ZULOGD("ullAvailableDisk=%lld, pReceiverContentInfo->l_contentPacket->size=%lld",
           static_cast<long long>(available), static_cast<long long>(size));
    // Equality counts as full, so 1000 bytes need at least 1001 free. A failed query arrives as 0
    // and therefore refuses every size, even 0.
    if (available <= size) {
        ZULOGE("[ZUCOMMON] Disk full!");
        return false;
    }
    return true;
}

}  // namespace

// POSIX remove takes an empty directory as well as a file.
int deleteFile(std::string path) { return remove(path.c_str()) == 0 ? 0 : -1; }

int closeFile(FILE* f) {
    if (f == nullptr) return -1;
    // fclose writes out what is still buffered, so a late write error shows up in this result. f
    // must not be used again, whatever the result.
    return fclose(f);
}

unsigned long long getAvailableDiskSpace(std::string dir) {
    if (dir.empty()) dir = "./";
    struct statfs fs;
    if (statfs(dir.c_str(), &fs) != 0) {
        ZULOGE("[ZUCOMMON] getAvailableDiskSpace Failed\n");
        ZULOGD("statfs %s: %s", dir.c_str(), strerror(errno));
        return 0;
    }
    return availableBytes(fs);
}

unsigned long long getReceiveDirectorySpace(const std::string& dir) {
    unsigned long long available = 0;
    if (spaceOfExistingDirectory(dir, &available)) return available;
    // The result is not needed: if the directory is still missing, the query below fails and gives
    // 0, which the caller sees as no space.
    createDirectory(dir);
    return getAvailableDiskSpace(dir);
}

// Traced for "photo(9).jpg": dot is 8, close 7 and open 5, so the result is "photo(" + "10" +
// ").jpg". The closing parenthesis and the extension are carried over unchanged.
std::string stepContentNameCounter(const std::string& name) {
    const size_t sep = lastSeparator(name);
    const size_t baseStart = sep == std::string::npos ? 0 : sep + 1;
    size_t dot = name.rfind('.');
    // A dot in a directory part is no extension. Setting dot to the end makes the insertion below
    // append to the name.
    if (dot == std::string::npos || dot < baseStart) dot = name.size();
    // The first test keeps name[dot - 1] inside the last component. For ".profile" dot equals
    // baseStart, so the name becomes "(2).profile".
    if (dot > baseStart && name[dot - 1] == ')') {
        const size_t close = dot - 1;
        // The search runs backwards from the closing parenthesis and finds the nearest opening
        // one. The test on close stops close - 1 from wrapping below zero when ")" is the first
        // character.
        const size_t open = close > baseStart ? name.rfind('(', close - 1) : std::string::npos;
        // A parenthesis opened in a directory part does not count: "d(1/x).txt" becomes
        // "d(1/x)(2).txt".
        if (open != std::string::npos && open >= baseStart) {
            // Read like atoi: the leading digits, 0 when there are none.
            unsigned long long value = 0;
            for (size_t i = open + 1; i < close && name[i] >= '0' && name[i] <= '9'; ++i) {
                // Further digits are dropped once value reaches 10^17, so it stays below 10^18 and
                // cannot overflow. "a(x).txt" has no digits, counts as 0 and becomes "a(1).txt".
                if (value < 100000000000000000ULL) value = value * 10 + (name[i] - '0');
            }
            return name.substr(0, open + 1) + std::to_string(value + 1) + name.substr(close);
        }
    }
    return name.substr(0, dot) + "(2)" + name.substr(dot);
}

std::string getNewContentName(std::string name, std::string dir) {
    std::string candidate = name;
    for (int step = 0; step < kMaxNameSteps; ++step) {
        FILE* f = fopen((dir + candidate).c_str(), "rb");
        if (f == nullptr) {
            ZULOGD("in getNewContentName, before: %s/%s, after:%s", name.c_str(), dir.c_str(),
                   candidate.c_str());
            return candidate;
        }
        fclose(f);
        // Steps from the last candidate, not from name, so a.txt is followed by a(2).txt and then
        // a(3).txt. Stepping name itself would give a(2).txt every time.
        candidate = stepContentNameCounter(candidate);
    }
    ZULOGE("No free name for %s in %s", name.c_str(), dir.c_str());
    return "";
}

FILE* createNewContentFile(const std::string& dir, const std::string& name, std::string* chosen) {
    // One check covers all candidates, since stepping changes only digits and parentheses and can
    // never add a separator.
    if (!isSafeReceivedName(name)) return nullptr;
    std::string candidate = name;
    for (int step = 0; step < kMaxNameSteps; ++step) {
        const std::string path = dir + candidate;
        // O_EXCL makes the test for an existing file and its creation one atomic step. O_CLOEXEC
        // keeps the descriptor out of programs started by exec, and the umask narrows mode 0666.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE* f = fdopen(fd, "wb");
            if (f == nullptr) {
                ZULOGE("[ZUCOMMON] Open file error!");
                ZULOGD("fdopen %s: %s", path.c_str(), strerror(errno));
                // fdopen takes over the descriptor only when it succeeds, so it is closed here.
                // The file just created is removed too, or it would stay behind empty and occupy
                // the name.
                close(fd);
                remove(path.c_str());
                return nullptr;
            }
            ZULOGD("in getNewContentName, before: %s/%s, after:%s", name.c_str(), dir.c_str(),
                   candidate.c_str());
            if (chosen != nullptr) *chosen = candidate;
            return f;
        }
        // Only a clash is worth another name. A missing directory or a denied permission would
        // fail the same way for every candidate.
        if (errno != EEXIST) {
            ZULOGE("[ZUCOMMON] Open file error!");
            ZULOGD("open %s: %s", path.c_str(), strerror(errno));
            return nullptr;
        }
        candidate = stepContentNameCounter(candidate);
    }
    ZULOGE("[ZUCOMMON] Open file error!");
    ZULOGD("no free name for %s in %s", name.c_str(), dir.c_str());
    return nullptr;
}

bool isDirectory(const std::string& path) {
    DIR* dp = opendir(path.c_str());
    if (dp == nullptr) return false;
    closedir(dp);
    return true;
}

bool listDirectoryNames(const std::string& dir, std::vector<std::string>* names) {
    DIR* dp = opendir(dir.c_str());
    if (dp == nullptr) return false;
    while (dirent* e = readdir(dp)) {
        // The two dot entries would send a caller that walks the tree back into the same directory
        // or its parent. A null names makes the call a mere test that dir opens.
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && names != nullptr) {
            names->push_back(e->d_name);
        }
    }
    closedir(dp);
    return true;
}

std::string emptyFolderMarker(const std::string& dir) {
    const bool separated = !dir.empty() && VESK::Common::isPathSeparator(dir.back());
    // Without this trim the text after the last separator would be empty. "/a/b" and "/a/b/" both
    // give "/a/b/b_EmptyFolder".
    const std::string trimmed = separated ? dir.substr(0, dir.size() - 1) : dir;
    const size_t cut = lastSeparator(trimmed);
    const std::string last = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    return (separated ? dir : dir + "/") + last + "_EmptyFolder";
}

int createDirectory(std::string path) {
    if (path == "\\" || path == "/" || path == ".\\" || path == "./" || path == "..\\" ||
        path == "../") {
        return 1;
    }
    const size_t sep = lastSeparator(path);
    // A bare name lies in the current directory, so there is nothing to make.
    if (sep == std::string::npos) return 1;
    const std::string dirPart = path.substr(0, sep);
    // The only separator leads the path, as in "/x", so the directory is the root.
    if (dirPart.empty()) return 1;
    // A directory that exists needs no walk over its parents: one look, the
    // usual case of every reception into a known receive directory.
    if (opensAsDirectory(dirPart)) return 1;
    for (size_t i = 1; i < dirPart.size(); ++i) {
        // For "/a/b/c/" this tries /a and /a/b, and the return line makes /a/b/c. Failures are
        // passed over because a parent may exist without being readable, which opendir reports as
        // an error. Starting at 1 skips the empty text before a leading separator.
        if (isPathSeparator(dirPart[i])) ensureDirectory(dirPart.substr(0, i));
    }
    return ensureDirectory(dirPart) ? 1 : 0;
}

FILE* openReceivedFile(const std::string& dir, const std::string& name, bool replace, std::string* chosen) {
    // Checked here, not only by the receivers, so that no caller can write
    // outside its receive directory.
    if (!isSafeReceivedName(name)) return nullptr;
    if (!replace) return createNewContentFile(dir, name, chosen);
    // "wb" empties an existing file at once, so whatever could refuse the reception has to be
    // checked before this point.
    FILE* f = fopen((dir + name).c_str(), "wb");
    if (f == nullptr) {
        ZULOGE("[ZUCOMMON] Open file error!");
        ZULOGD("fopen %s%s: %s", dir.c_str(), name.c_str(), strerror(errno));
    } else if (chosen != nullptr) {
        *chosen = name;
    }
    return f;
}

FILE* openFile(const std::string& dir, const std::string& name, unsigned long long size) {
    if (!isSafeReceivedName(name)) return nullptr;
    // The space check comes before the open, so a content that does not fit leaves an existing
    // file of that name untouched.
    if (!prepareReception(dir, size)) return nullptr;
    return openReceivedFile(dir, name, true, nullptr);
}

FILE* openNewContentFile(const std::string& dir, const std::string& name, unsigned long long size,
                         std::string* chosen) {
    if (!isSafeReceivedName(name)) return nullptr;
    if (!prepareReception(dir, size)) return nullptr;
    return openReceivedFile(dir, name, false, chosen);
}

VESK::Common::Content* CopyNewContent(VESK::Common::Content* src) {
    using VESK::Common::Content;
    if (src == nullptr) return nullptr;
    Content* copy = new (std::nothrow) Content(src->getName(), src->getType());
    if (copy == nullptr) {
        ZULOGE("Out of memory!");
        return nullptr;
    }
    if (src->getType() == VESK::Common::ZU_DATATYPE) {
        const unsigned long long size = src->getSize();
        // The comparison matters where size_t has 32 bits: a size of 4294967296 would be cast to 0
        // and get a one-byte buffer. The extra byte also keeps the array from having length 0 for
        // empty data.
        unsigned char* buf = size <= SIZE_MAX - 1
                                 ? new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1]
                                 : nullptr;
        if (buf == nullptr) {
            ZULOGE("Out of memory!");
            delete copy;
            return nullptr;
        }
        unsigned long long got = 0;
        src->getData(buf, size, &got);
        // A short read counts as failure, so a partly filled copy is never returned.
        const bool complete = got == size && copy->setData(buf, size) == 0;
        // The buffer only carries the data between the two contents and is freed on both outcomes.
        delete[] buf;
        if (!complete) {
            ZULOGE("Cannot copy the data of %s: %llu of %llu bytes", src->getNameChar(), got, size);
            delete copy;
            return nullptr;
        }
    }
    copy->setHeight(src->getHeight());
    copy->setRotation(src->getRotation());
    copy->setUserData(src->getUserData());
    copy->setWidth(src->getWidth());
    copy->setX(src->getX());
    copy->setY(src->getY());
    copy->setCustomString(src->getCustomString());
    return copy;
}

std::string getContentNameWithDirectory(std::string name, bool withDirectory, std::string base) {
    std::string result;
    if (!withDirectory) {
        const size_t sep = lastSeparator(name);
        result = sep == std::string::npos ? name : name.substr(sep + 1);
    } else {
        // The parent of base, keeping its trailing separator; a drive root
        // such as "C:\" stays whole.
        std::string parent = base;
        if (base.size() >= 2 && base[base.size() - 2] != ':') {
            // Dropping one character serves both forms of base: "/sdcard/photos/" loses its
            // separator and "/sdcard/photos" a letter, and the cut at the last separator then
            // leaves "/sdcard/" for both.
            parent = base.substr(0, base.size() - 1);
            const size_t sep = lastSeparator(parent);
            parent = sep == std::string::npos ? std::string() : parent.substr(0, sep + 1);
        }
        result = name;
        if (!parent.empty()) {
            const size_t first = result.find(parent);
            if (first != std::string::npos) result.erase(first, parent.size());
            // Reached only for a base such as "C:x", kept whole because of its colon. Every other
            // parent longer than one character was cut to end in a separator.
            if (parent.size() > 1 && !isPathSeparator(parent[parent.size() - 1])) {
                const size_t last = result.rfind(parent);
                if (last != std::string::npos) result.erase(0, last);
            }
        }
        // Separators are converted only after the parent was removed, since parent still has those
        // of base and would no longer match a converted name.
        for (char& c : result) {
            if (c == '\\') c = '/';
        }
    }
    if (result.size() > ZU_MAX_CONTENT_NAME_LEN) {
        const size_t sep = lastSeparator(result);
        if (sep != std::string::npos) result = result.substr(sep + 1);
        if (result.size() > ZU_MAX_CONTENT_NAME_LEN) {
            const std::string seconds = std::to_string(getCurrentSeconds());
            // With ten digits of seconds, 117 characters of the name are kept, which makes 127 in
            // all.
            result = result.substr(0, ZU_MAX_CONTENT_NAME_LEN - seconds.size()) + seconds;
            ZULOGD("new name=%s", result.c_str());
        }
    }
    return result;
}

}  // namespace Common
}  // namespace zU
