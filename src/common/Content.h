// One transferable item: a file, a directory tree, or data held in memory,
// with its size, file count and the values that travel with it (user value,
// geometry, custom text). Senders read it piece by piece with getData, which
// says with each piece whether more follows; receivers build one to report
// what arrived.
//
// Sizes and positions are 64-bit throughout, so files of 2 GiB and more are
// measured and read correctly on 32-bit ARM as well. In-memory data keeps a
// read position of its own, so it can be read in pieces like a file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "common/Object.h"

namespace VESK {
namespace Common {

// Kinds of content; a content tests single bits (0x3000 has the file bit).
enum zUContentType : int {
    ZU_FILETYPE = 0x1000,       // a file on disk; the id is its path
    ZU_DATATYPE = 0x2000,       // data held in memory, no file
    ZU_DATAFILETYPE = 0x3000,   // in-memory data carried as a temporary file
    ZU_DIRECTORYTYPE = 0x4000,  // a directory tree; the id is its path
};

// Results of getData (0: bytes delivered, more may follow) and setData (0: done).
constexpr int ZU_FAIL = 1;        // error; nothing delivered
constexpr int ZU_CONTENTEND = 9;  // bytes delivered (possibly none); this was the last piece

// Size of a content that was not measured.
constexpr unsigned long long ZU_SIZE_UNKNOWN = ~0ULL;

// Directory levels below the top of a tree that the walks go down to. Each
// level takes a stack frame on threads of bounded stacks, and no tree of
// real use comes near it; a deeper tree is not measured (so not sent).
constexpr int ZU_MAX_TREE_DEPTH = 128;

// A content is used by one thread at a time; it holds no lock.
class Content : public Object {
public:
    // Empty name, size unknown, count 0.
    explicit Content(zUContentType type);
    // Name, type and size as given, count 0; no file-system access. For copies
    // and for contents rebuilt on the receiving side.
    Content(std::string name, zUContentType type, unsigned long long size);
    // Logs the name, then measures it (setName): file and directory contents
    // get their size and file count from the file system; size unknown and
    // count 0 when that fails.
    Content(const char* name, zUContentType type);
    Content(std::string name, zUContentType type);
    // Frees the in-memory data and closes an open read handle.
    ~Content() override;

    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    // Replaces the id and measures it: a directory tree with getDirectorySize,
    // a file with checkFileSize. Size and count change only when the
    // measurement succeeds.
    void setName(std::string name);

    // stat of path: adds its size to *size and 1 to *count. 1 done, 0 failed
    // (debug line "stat <path> failed"), also for anything but a regular
    // file: a pipe or a device would block or never end its reading.
    static int checkFileSize(std::string path, unsigned long long* size, unsigned long* count);
    // Sums every file of the tree at path into *size and *count (an empty
    // directory counts as one item of size 0; a path that is not a directory
    // is measured as a file). 1 done; 0 when any entry cannot be measured
    // (missing, a directory that cannot be opened, anything that is neither a
    // regular file nor a directory, a directory more than ZU_MAX_TREE_DEPTH
    // levels below path), and then *size is ZU_SIZE_UNKNOWN and *count 0.
    static int getDirectorySize(std::string path, unsigned long long* size, unsigned long* count);

    // Delivers the next piece of at most len bytes (never beyond the recorded
    // size) into buf and its length into *got. A file is opened on the first
    // call and read sequentially; in-memory data is read from its read
    // position. Returns 0 when more may follow, ZU_CONTENTEND with the last
    // piece (the next call starts again from the beginning), ZU_FAIL (with
    // *got 0) when the content has nothing to read, its file cannot be opened
    // (or is no longer a regular file) or a read of it fails.
    int getData(void* buf, unsigned long long len, unsigned long long* got);
    // Opens a file content for getData and fills its read buffer ahead of
    // the first piece, taking nothing from it: a sender calls it while it
    // waits for something else. Does nothing for in-memory data or a file
    // that is already open; a file that cannot be opened is left to getData,
    // which reports it.
    void prepareReading();
    // The same, but the read starts at offset bytes from the start of the
    // file or of the in-memory data, whatever earlier reads left; later
    // reads go on from there. ZU_FAIL ("Cannot seek file") when a file
    // cannot be positioned, and then *got is not set. An offset at or beyond
    // the end of in-memory data delivers nothing with ZU_CONTENTEND.
    int getData(unsigned long long offset, void* buf, unsigned long long len,
                unsigned long long* got);
    // The in-memory data, NULL when there is none. A file content that holds a
    // data buffer first refills it from the start of its file (NULL when the
    // file cannot be opened).
    unsigned char* getData();

    // Gives a content without the file bit and without data a copy of len
    // bytes; size becomes len, count 1. 0 done; 1 for a file content, one that
    // already holds data, or a failed allocation (nothing changed).
    int setData(const void* data, unsigned long long len);

    // A description of this content: name, type, size, geometry, custom
    // string and user value; no data, no open file, count 0. Caller owns it.
    Content* getCopyContent();

    void toString() override;

    std::string getName() const { return getId(); }
    const char* getNameChar() const { return getId().c_str(); }
    zUContentType getType() const { return m_type; }
    void setType(zUContentType type) { m_type = type; }
    unsigned long long getSize() const { return m_size; }
    void setSize(unsigned long long size) { m_size = size; }
    unsigned long long getUserData() const { return m_userData; }
    void setUserData(unsigned long long userData) { m_userData = userData; }
    int getCount() const { return m_count; }
    void setCount(int count) { m_count = count; }
    int getX() const { return m_x; }
    int getY() const { return m_y; }
    int getWidth() const { return m_width; }
    int getHeight() const { return m_height; }
    int getRotation() const { return m_rotation; }
    void setX(int x) { m_x = x; }
    void setY(int y) { m_y = y; }
    void setWidth(int width) { m_width = width; }
    void setHeight(int height) { m_height = height; }
    void setRotation(int rotation) { m_rotation = rotation; }
    std::string getCustomString() const { return m_customString; }
    void setCustomString(std::string text) { m_customString = std::move(text); }

private:
    // One entry of a tree walk, depth levels below its top: a directory is
    // walked, a regular file adds its size and 1; anything else, or a failing
    // stat, is 0.
    static int measureTreeEntry(const std::string& path, unsigned long long* size, unsigned long* count,
                                int depth);
    static int measureDirectory(const std::string& path, unsigned long long* size, unsigned long* count,
                                int depth);
    int readMemory(void* buf, unsigned long long len, unsigned long long* got);
    bool openForReading(bool quiet = false);
    void closeReadFile();

    unsigned long long m_userData;  // the caller's value, carried unchanged
    unsigned long long m_size;      // bytes; ZU_SIZE_UNKNOWN when not measured
    unsigned char* m_data;          // owned in-memory data (array new) or NULL
    zUContentType m_type;
    int m_x;
    int m_y;
    int m_width;
    int m_height;
    int m_rotation;
    int m_count;                     // files: 1 for a file or data, files of a tree
    static constexpr size_t kReadBufferSize = 64 * 1024;  // stdio buffer of m_readFile
    FILE* m_readFile;                // open while getData reads a file
    std::unique_ptr<char[]> m_readBuffer;  // m_readFile's buffer while it is open
    std::string m_customString;      // free text carried with the content
    unsigned long long m_dataLength; // bytes allocated at m_data
    unsigned long long m_readPos;    // next byte of m_data that getData delivers
};

}  // namespace Common
}  // namespace VESK
