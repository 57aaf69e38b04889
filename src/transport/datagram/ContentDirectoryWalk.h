// A directory given to the UDP content transfer becomes the files of its
// tree, each a content of the same send task, announced under its path
// relative to the directory's parent ("album/sub/a.jpg" for
// /sdcard/album/sub/a.jpg), as the TCP sender names them, so the receiver
// recreates the tree below its receive directory. An empty directory
// travels as an empty file named after it with "_EmptyFolder", inside it,
// as over TCP; here it is never made on disk: the content has size 0, so
// nothing is read for it.
#pragma once

#include <string>
#include <vector>

#include "common/Aggregate.h"
#include "common/Content.h"

namespace zU {
namespace Common {

// Appends to files a new content (type ZU_FILETYPE, owned by files) for
// every file of the tree at dir, in the order the directory listings give
// them, and its announced name to names. Entries that cannot be measured,
// subdirectories that cannot be opened and those more than
// ZU_MAX_TREE_DEPTH levels below dir are skipped with a log line.
// False when dir is not a directory that can be opened (nothing appended).
// Any thread.
bool listDirectoryContents(const std::string& dir, VESK::Common::Aggregate* files, std::vector<std::string>* names);

}  // namespace Common
}  // namespace zU
