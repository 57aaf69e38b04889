// The files of a directory tree as the contents of one UDP send task.
#include "transport/datagram/ContentDirectoryWalk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/PathSeparator.h"
#include "common/ZULogger.h"
#include "transport/base/FileUtils.h"

namespace zU {
namespace Common {

using VESK::Common::Aggregate;
using VESK::Common::Content;

namespace {

// Walks a directory tree depth first and appends a content and its announced name for each file it
// accepts. Walk::directory lists one level and hands each path to entry, which calls directory
// again for a subdirectory and add for a regular file. Only a failure to open the top directory
// reaches the caller; below it, failures are logged and the walk goes on.
bool endsInSeparator(const std::string& s) { return !s.empty() && VESK::Common::isPathSeparator(s.back()); }

std::string withSeparator(const std::string& dir) { return endsInSeparator(dir) ? dir : dir + "/"; }

struct Walk {
    std::string base;  // the top directory, ending in a separator
    Aggregate* files;
    std::vector<std::string>* names;

    // Sole place where the two lists grow, so a content and its name are appended together. From
    // here on files owns c.
    void add(Content* c) {
        files->attach(c);
        names->push_back(getContentNameWithDirectory(c->getName(), true, base));
    }

    // False when dirName cannot be opened as a directory. depth: its levels
    // below the top directory.
    bool directory(const std::string& dirName, int depth) {
        std::vector<std::string> entries;
        if (!listDirectoryNames(dirName, &entries)) return false;
        const std::string prefix = withSeparator(dirName);
        for (const std::string& entry : entries) this->entry(prefix + entry, depth + 1);
        if (entries.empty()) {
            Content* c = new (std::nothrow) Content(emptyFolderMarker(dirName), VESK::Common::ZU_FILETYPE, 0);
            if (c == nullptr) {
                ZULOGE("Out of memory!");
                return true;
            }
            c->setCount(1);
            add(c);
        }
        return true;
    }

    void entry(const std::string& path, int depth) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            ZULOGW("UDP directory send skips %s: stat: %s", path.c_str(), strerror(errno));
            return;
        }
        if (S_ISDIR(info.st_mode) && depth > VESK::Common::ZU_MAX_TREE_DEPTH) {
            ZULOGW("UDP directory send skips %s: more than %d levels deep", path.c_str(),
                   VESK::Common::ZU_MAX_TREE_DEPTH);
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!directory(path, depth)) ZULOGW("UDP directory send skips %s: cannot open it", path.c_str());
            return;
        }
        // A pipe or a device would block the send or never end.
        if (!S_ISREG(info.st_mode)) {
            ZULOGW("UDP directory send skips %s: not a regular file", path.c_str());
            return;
        }
        Content* c = new (std::nothrow) Content(path, VESK::Common::ZU_FILETYPE);
        if (c == nullptr) {
            ZULOGE("Out of memory!");
            return;
        }
        if (c->getCount() == 0) {
            ZULOGW("UDP directory send skips %s: it cannot be measured", path.c_str());
            delete c;
            return;
        }
        add(c);
    }
};

}  // namespace

bool listDirectoryContents(const std::string& dir, Aggregate* files, std::vector<std::string>* names) {
    if (files == nullptr || names == nullptr) return false;
    Walk walk{withSeparator(dir), files, names};
    return walk.directory(dir, 0);
}

}  // namespace Common
}  // namespace zU
