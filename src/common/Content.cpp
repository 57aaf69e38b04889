// Measuring and reading contents. A directory tree is measured by walking it
// and summing what stat says about each file; one entry that cannot be
// measured makes the whole tree unmeasured, so a sender never announces a
// size it cannot deliver.
#include "common/Content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/PathSeparator.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Common {
namespace {

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit (_FILE_OFFSET_BITS=64)");

bool hasFileBit(zUContentType type) { return (type & ZU_FILETYPE) != 0; }
bool hasDirectoryBit(zUContentType type) { return (type & ZU_DIRECTORYTYPE) != 0; }

unsigned long long smaller(unsigned long long a, unsigned long long b) { return a < b ? a : b; }

}  // namespace

Content::Content(zUContentType type) : Content(std::string(), type, ZU_SIZE_UNKNOWN) {}

Content::Content(std::string name, zUContentType type, unsigned long long size)
    : Object(std::move(name)),
      m_userData(0),
      m_size(size),
      m_data(nullptr),
      m_type(type),
      m_x(0),
      m_y(0),
      m_width(0),
      m_height(0),
      m_rotation(0),
      m_count(0),
      m_readFile(nullptr),
      m_dataLength(0),
      m_readPos(0) {}

Content::Content(const char* name, zUContentType type)
    : Content(std::string(name != nullptr ? name : ""), type) {}

Content::Content(std::string name, zUContentType type) : Content(std::string(), type, ZU_SIZE_UNKNOWN) {
    ZULOGD("Constructing Content with name of %s\n", name.c_str());
    setName(std::move(name));
}

Content::~Content() {
    delete[] m_data;
    closeReadFile();
}

void Content::setName(std::string name) {
    setId(std::move(name));
    unsigned long long size = 0;
    unsigned long count = 0;
    int measured = 0;
    if (hasDirectoryBit(m_type)) {
        measured = getDirectorySize(getId(), &size, &count);
    } else if (hasFileBit(m_type)) {
        measured = checkFileSize(getId(), &size, &count);
    }
    if (measured == 1) {
        m_size = size;
        m_count = static_cast<int>(count);
    }
}

int Content::checkFileSize(std::string path, unsigned long long* size, unsigned long* count) {
    struct stat info;
    if (size == nullptr || count == nullptr || stat(path.c_str(), &info) != 0) {
        ZULOGD("stat %s failed\n", path.c_str());
        return 0;
    }
    if (!S_ISREG(info.st_mode)) {
        ZULOGW("Cannot measure %s: not a regular file", path.c_str());
        return 0;
    }
    *size += static_cast<unsigned long long>(info.st_size);
    *count += 1;
    return 1;
}

namespace {

// Marks the caller's variables unmeasured after a failure at any depth.
int unmeasured(unsigned long long* size, unsigned long* count) {
    if (size != nullptr) *size = ZU_SIZE_UNKNOWN;
    if (count != nullptr) *count = 0;
    return 0;
}

}  // namespace

int Content::measureTreeEntry(const std::string& path, unsigned long long* size, unsigned long* count,
                              int depth) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        ZULOGD("stat %s failed\n", path.c_str());
        return 0;
    }
    if (S_ISDIR(info.st_mode)) {
        // A directory that cannot be opened (no permission, no descriptor
        // left) cannot be walked: its size is not the entry's size.
        if (depth > ZU_MAX_TREE_DEPTH) {
            ZULOGW("Cannot measure %s: more than %d levels deep", path.c_str(), ZU_MAX_TREE_DEPTH);
            return 0;
        }
        return measureDirectory(path, size, count, depth);
    }
    if (!S_ISREG(info.st_mode)) {
        ZULOGW("Cannot measure %s: neither a regular file nor a directory", path.c_str());
        return 0;
    }
    if (size == nullptr || count == nullptr) return 0;
    *size += static_cast<unsigned long long>(info.st_size);
    *count += 1;
    return 1;
}

int Content::getDirectorySize(std::string path, unsigned long long* size, unsigned long* count) {
    return measureDirectory(path, size, count, 0);
}

int Content::measureDirectory(const std::string& path, unsigned long long* size, unsigned long* count,
                              int depth) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        const int error = errno;
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            ZULOGW("Cannot open directory %s: %s", path.c_str(), strerror(error));
            return unmeasured(size, count);
        }
        // Not a directory: measured as a file (a regular one only).
        if (measureTreeEntry(path, size, count, depth) == 0) return unmeasured(size, count);
        return 1;
    }
    const bool endsWithSeparator = !path.empty() && isPathSeparator(path.back());
    bool empty = true;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        empty = false;
        std::string child = path;
        if (!endsWithSeparator) child += '/';
        child += entry->d_name;
        if (measureTreeEntry(child, size, count, depth + 1) == 0) {
            closedir(dir);
            return unmeasured(size, count);
        }
    }
    closedir(dir);
    if (empty && count != nullptr) *count += 1;
    return 1;
}

bool Content::openForReading(bool quiet) {
    if (m_readFile != nullptr) return true;
    // Opened without blocking and checked: a path that became a pipe since it
    // was measured would hold the sending thread in open or read for ever.
    const int fd = open(getNameChar(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    const bool regular = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) m_readFile = fdopen(fd, "rb");
    if (m_readFile == nullptr) {
        if (fd >= 0) close(fd);
        if (!quiet) ZULOGW("Cannot open file %s", getNameChar());
        return false;
    }
    // Senders read pieces of up to a packet (8 KiB) one after another: with
    // the default 4 KiB buffer each piece took two reads, with this one eight
    // pieces take one. Without the memory the default buffer stays.
    m_readBuffer.reset(new (std::nothrow) char[kReadBufferSize]);
    if (m_readBuffer != nullptr) setvbuf(m_readFile, m_readBuffer.get(), _IOFBF, kReadBufferSize);
    return true;
}

void Content::prepareReading() {
    if (!hasFileBit(m_type) || m_readFile != nullptr || !openForReading(true)) return;
    // One byte read and given back fills the buffer. At the end of the file
    // or on an error nothing is given back, and the stream keeps the state
    // that getData's first read would have met.
    const int c = getc(m_readFile);
    if (c != EOF) ungetc(c, m_readFile);
}

void Content::closeReadFile() {
    if (m_readFile != nullptr) {
        fclose(m_readFile);
        m_readFile = nullptr;
    }
    m_readBuffer.reset();  // only after the stream that used it is closed
}

int Content::readMemory(void* buf, unsigned long long len, unsigned long long* got) {
    const unsigned long long held = smaller(m_size, m_dataLength);
    if (m_readPos >= held) {
        *got = 0;
        m_readPos = 0;
        return ZU_CONTENTEND;
    }
    const unsigned long long remaining = held - m_readPos;
    const unsigned long long amount = smaller(len, remaining);
    if (amount > 0) memcpy(buf, m_data + m_readPos, static_cast<size_t>(amount));
    *got = amount;
    if (amount < remaining) {
        m_readPos += amount;
        return 0;
    }
    // The last piece: the next read starts from the beginning again.
    m_readPos = 0;
    return ZU_CONTENTEND;
}

int Content::getData(void* buf, unsigned long long len, unsigned long long* got) {
    if (!hasFileBit(m_type) && m_data == nullptr) {
        ZULOGW("cannot getData, m_type=%x, m_data=%p", static_cast<unsigned int>(m_type),
               static_cast<void*>(m_data));
        return ZU_FAIL;
    }
    unsigned long long ignored = 0;
    if (got == nullptr) got = &ignored;
    if (buf == nullptr && len > 0) {
        ZULOGW("cannot getData into NULL, name=%s", getNameChar());
        return ZU_FAIL;
    }
    if (!hasFileBit(m_type)) return readMemory(buf, len, got);

    unsigned long long amount = len;
    int result = 0;
    if (len > m_size) {
        amount = m_size;
        result = ZU_CONTENTEND;
    }
    if (amount > SIZE_MAX) amount = SIZE_MAX;
    if (!openForReading()) return ZU_FAIL;
    const size_t read = fread(buf, 1, static_cast<size_t>(amount), m_readFile);
    if (read < amount && ferror(m_readFile)) {
        // A failed read is not the end of the content: the transfer would
        // end short and look complete.
        ZULOGW("Cannot read file %s: %s", getNameChar(), strerror(errno));
        closeReadFile();
        *got = 0;
        return ZU_FAIL;
    }
    *got = read;
    if (read == amount && !feof(m_readFile) && result == 0) return 0;
    closeReadFile();
    return ZU_CONTENTEND;
}

int Content::getData(unsigned long long offset, void* buf, unsigned long long len,
                     unsigned long long* got) {
    if (hasFileBit(m_type)) {
        if (!openForReading()) return ZU_FAIL;
        if (offset > static_cast<unsigned long long>(INT64_MAX) ||
            fseeko(m_readFile, static_cast<off_t>(offset), SEEK_SET) != 0) {
            ZULOGW("Cannot seek file %s", getNameChar());
            return ZU_FAIL;
        }
    } else if (m_data != nullptr) {
        // In-memory data, like a file, is read from the offset given,
        // whatever earlier reads left behind.
        const unsigned long long held = smaller(m_size, m_dataLength);
        m_readPos = offset < held ? offset : held;
    }
    return getData(buf, len, got);
}

unsigned char* Content::getData() {
    if (m_data != nullptr && hasFileBit(m_type)) {
        if (m_readFile != nullptr) {
            rewind(m_readFile);
        } else {
            m_readFile = fopen(getNameChar(), "rb");
            if (m_readFile == nullptr) return nullptr;
        }
        const unsigned long long amount = smaller(m_size, m_dataLength);
        if (fread(m_data, 1, static_cast<size_t>(amount), m_readFile) != amount) {
            ZULOGW("short read of %s", getNameChar());
        }
        closeReadFile();
    }
    return m_data;
}

int Content::setData(const void* data, unsigned long long len) {
    if (hasFileBit(m_type) || m_data != nullptr) return 1;
    if ((data == nullptr && len > 0) || len > SIZE_MAX) return 1;
    unsigned char* copy = new (std::nothrow) unsigned char[len > 0 ? static_cast<size_t>(len) : 1];
    if (copy == nullptr) return 1;
    if (len > 0) memcpy(copy, data, static_cast<size_t>(len));
    m_data = copy;
    m_dataLength = len;
    m_readPos = 0;
    m_size = len;
    m_count = 1;
    return 0;
}

Content* Content::getCopyContent() {
    Content* copy = new (std::nothrow) Content(getId(), m_type, m_size);
    if (copy == nullptr) {
        ZULOGF("Out of memory!");
        return nullptr;
    }
    copy->m_x = m_x;
    copy->m_y = m_y;
    copy->m_width = m_width;
    copy->m_height = m_height;
    copy->m_rotation = m_rotation;
    copy->m_customString = m_customString;
    copy->m_userData = m_userData;
    return copy;
}

void Content::toString() { ZULOGD("[Content][id:%s]\n", getNameChar()); }

}  // namespace Common
}  // namespace VESK
