// File functions of content transfer: receive directories, free space, free
// file names, opening the target file, and the name a content is announced
// under.
//
// Directory arguments end with '/' and file names are appended to them
// without a separator. Both '/' and '\\' count as separators wherever a
// function looks for one. None of the functions keeps state; all may be
// called from any thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/Content.h"

namespace zU {
namespace Common {

// The longest name a content is announced under.
constexpr size_t ZU_MAX_CONTENT_NAME_LEN = 127;

// Removes the file: 0 removed, -1 failure.
int deleteFile(std::string path);

// Closes f when it is not NULL: the close result, -1 for NULL.
int closeFile(FILE* f);

// Free bytes for unprivileged users on the file system holding dir ("" means
// "./"). A failing query logs E "[ZUCOMMON] getAvailableDiskSpace Failed\n"
// and counts as no free space (0), so a reception is refused rather than
// attempted blind.
unsigned long long getAvailableDiskSpace(std::string dir);

// The same for a receive directory, which is made first (with its parents)
// when it is not there yet. The directory mostly exists, and then the
// answer costs one look-up, no walk over the path.
unsigned long long getReceiveDirectorySpace(const std::string& dir);

// name with its counter stepped once: the decimal number in parentheses
// directly before the extension (or at the end of a name without one) is
// raised by 1, else "(2)" is inserted there. The extension is looked for in
// the last path component only: a(2).txt -> a(3).txt, x.tar.gz -> x.tar(2).gz,
// v1.0/README -> v1.0/README(2).
std::string stepContentNameCounter(const std::string& name);

// A name that does not yet exist in dir: name itself when free, else name
// with its counter stepped until free. The name is not reserved; receivers
// that write a new file use createNewContentFile instead. "" when no free
// name was found within 10000 steps.
std::string getNewContentName(std::string name, std::string dir);

// Creates a new file dir + name exclusively (O_CREAT|O_EXCL), stepping the
// counter of name on every clash, so two receptions of one name never share
// a file. Returns the file opened for writing and the name taken (relative
// to dir) in *chosen; NULL with E "[ZUCOMMON] Open file error!" when the
// file cannot be created. The directory must exist. A name that could leave
// dir (isSafeReceivedName) is refused with NULL before anything is touched.
FILE* createNewContentFile(const std::string& dir, const std::string& name, std::string* chosen);

// Whether path opens as a directory.
bool isDirectory(const std::string& path);

// The names in directory dir but "." and "..", in the order the system lists
// them, appended to names; the directory is closed before this returns, so
// that none stays open while its tree is walked. False when dir does not open
// as a directory (nothing appended).
bool listDirectoryNames(const std::string& dir, std::vector<std::string>* names);

// The marker file that an empty directory travels as: inside dir, named by
// dir's last name element followed by "_EmptyFolder".
std::string emptyFolderMarker(const std::string& dir);

// Creates the missing directories of the text before path's last separator
// (mode 0777): 1 when that directory exists afterwards or nothing needed
// creating, 0 when it could not be made.
int createDirectory(std::string path);

// Creates dir, refuses ("[ZUCOMMON] Disk full!") a content whose size is not
// below the free space, and opens dir + name with "wb", replacing a file of
// that name. For receptions whose renaming is switched off. The caller owns
// the file (closeFile). NULL on failure; a name that could leave dir
// (isSafeReceivedName) is refused before any directory is created.
FILE* openFile(const std::string& dir, const std::string& name, unsigned long long size);

// openFile for a new file: the same checks, then createNewContentFile, so an
// existing file is never replaced. *chosen gets the name taken.
FILE* openNewContentFile(const std::string& dir, const std::string& name, unsigned long long size,
                         std::string* chosen);

// The open of openFile (replace) or openNewContentFile (not replace) without
// their directory and space checks, for a receiver that has made those
// itself: dir must exist. *chosen, when given, gets the name taken. A name
// that could leave dir (isSafeReceivedName) is refused with NULL.
FILE* openReceivedFile(const std::string& dir, const std::string& name, bool replace, std::string* chosen);

// A new content made from src's name and type (file and directory contents
// are measured again, so the copy has the size on disk now), with src's
// geometry, user value and custom string; a ZU_DATATYPE content also gets a
// copy of src's data. The caller owns it. NULL when the copy, or the buffer
// for its data, cannot be allocated, or src's data cannot be read whole.
VESK::Common::Content* CopyNewContent(VESK::Common::Content* src);

// The name under which a content is announced to a peer: without directory
// its base name; with directory its path below the parent of base, with '/'
// separators ("/sdcard/photos/sub/a.jpg" from base "/sdcard/photos" gives
// "photos/sub/a.jpg"). At most 127 characters: a longer one keeps its base
// name, and a base name still too long is cut and ends in the current
// seconds.
std::string getContentNameWithDirectory(std::string name, bool withDirectory, std::string base);

}  // namespace Common
}  // namespace zU
