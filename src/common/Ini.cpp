// Splitting INI data into lines (byte-order mark, CR/LF/CRLF line ends,
// backslash continuations, over-long lines), the hash index, lookups and the
// edit-and-save half.
#include "common/Ini.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/OSAbstractLayer.h"
#include "common/PathSeparator.h"
#include "common/ZULogger.h"

using VESK::Common::isPathSeparator;

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Length of the line end at data[pos] (CR LF counts as one), 0 when none.
int lineEndLength(const char* data, int length, int pos) {
    // The range test comes first because callers pass positions such as pos + 1 that may equal
    // length. LF followed by CR is not a pair: it counts as two line ends of one byte each.
    if (pos >= length || !isLineEnd(data[pos])) return 0;
    if (data[pos] == '\r' && pos + 1 < length && data[pos + 1] == '\n') return 2;
    return 1;
}

// text must not be NULL. The caller owns the copy and frees it with delete[], as Open and the
// destructor do with m_fileName.
char* copyText(const char* text) {
    const size_t length = strlen(text);
    char* copy = new char[length + 1];
    memcpy(copy, text, length + 1);
    return copy;
}

bool directoryExists(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

// Makes path exist as a directory: 1 when it does afterwards.
int makeDirectory(const std::string& path) {
    // The check comes first because mkdir fails on a path that already exists, which counts as
    // success here. Only the last component is made, so the parent must exist already.
    if (directoryExists(path)) return 1;
    return mkdir(path.c_str(), 0777) == 0 ? 1 : 0;
}

}  // namespace

Ini::Ini() : m_fileName(nullptr) {
    for (Node*& bucket : m_buckets) bucket = nullptr;
    for (Node*& tail : m_tails) tail = nullptr;
}

Ini::~Ini() {
    Close();
    delete[] m_fileName;
}

// Lines already held are kept, and those of the file are added after them. With create, the parent
// directories are made first and a file that cannot be opened for reading is created empty;
// reading it then adds no lines and still returns true.
bool Ini::Open(const char* path, bool create) {
    if (path == nullptr) return false;
    if (create && createDirectory(path) == 0) return false;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        if (!create) return false;
        file = fopen(path, "wb");
        if (file == nullptr) {
            ZULOGW("Cannot create %s", path);
            return false;
        }
        fclose(file);
        file = fopen(path, "rb");
        if (file == nullptr) return false;
    }
    // The stored name changes only once the file is open, so a failed Open leaves Save's default
    // path as it was.
    delete[] m_fileName;
    m_fileName = copyText(path);
    std::vector<char> data(kMaxFileBytes);
    // At most kMaxFileBytes are read; anything beyond that in the file does not become lines.
    const size_t length = fread(data.data(), 1, data.size(), file);
    fclose(file);
    const char* start = data.data();
    int remaining = static_cast<int>(length);
    // The casts matter where char is signed: the byte 0xEF would otherwise compare as -17 and the
    // mark would stay in front of the first line's text.
    if (remaining >= 3 && static_cast<unsigned char>(start[0]) == 0xEF &&
        static_cast<unsigned char>(start[1]) == 0xBB && static_cast<unsigned char>(start[2]) == 0xBF) {
        start += 3;
        remaining -= 3;
    }
    ReadFromMemory(start, remaining);
    return true;
}

void Ini::ReadFromMemory(const char* data, int length) {
    if (data == nullptr || length <= 0) return;
    // The extra byte holds the NUL when a line fills all kMaxLineChars. A longer line is cut at
    // that length and its rest is read as the next line.
    std::vector<char> buffer(kMaxLineChars + 1);
    // Counting starts at the lines already held, so each node's index matches the position its
    // line gets in m_lines.
    unsigned int index = static_cast<unsigned int>(m_lines.size());
    unsigned int tag = kNoSection;
    int pos = 0;
    while (pos < length) {
        int stored = 0;
        while (pos < length && stored < kMaxLineChars) {
            const char c = data[pos];
            if (isLineEnd(c)) {
                pos += lineEndLength(data, length, pos);
                break;
            }
            // Only a backslash directly before a line end, or as the last byte, is special;
            // elsewhere it is stored like other characters. For example a=1, a backslash, LF and 2
            // become the single line a=12.
            if (c == '\\') {
                if (pos + 1 == length) {  // a backslash at the very end is dropped
                    ++pos;
                    break;
                }
                const int end = lineEndLength(data, length, pos + 1);
                if (end > 0) {
                    if (lineEndLength(data, length, pos + 1 + end) > 0) {
                        // The next line is empty: drop the backslash only and
                        // end this line.
                        pos += 1 + end;
                        break;
                    }
                    // Join the next line: drop the backslash and the line ends.
                    pos += 1;
                    while (pos < length && isLineEnd(data[pos])) ++pos;
                    continue;
                }
            }
            buffer[static_cast<size_t>(stored++)] = c;
            ++pos;
        }
        buffer[static_cast<size_t>(stored)] = '\0';
        CIniLine* line = new CIniLine(buffer.data(), stored);
        if (line->getType() == INI_LINE_INVALID) ZULOGD("ini line %u is not valid", index);
        m_lines.push_back(line);
        HashLine(line, index, tag);
        // Keys that follow carry this section's bucket as their tag, the same number sectionTag
        // computes from the name in a lookup. Lines of other types leave the tag unchanged.
        if (line->isSection()) tag = line->Hash();
        ++index;
    }
}

CIniLine* Ini::GetLineAt(int i) const {
    // Lookups pass GetLine's result straight in, so its negative not-found codes must end here as
    // NULL.
    if (i < 0 || static_cast<size_t>(i) >= m_lines.size()) return nullptr;
    return m_lines[static_cast<size_t>(i)];
}

unsigned int Ini::sectionTag(const char* section) const {
    if (section == nullptr) return kNoSection;
    return CIniLine::HashString(section, static_cast<unsigned int>(strlen(section))) % kBuckets;
}

bool Ini::belongsTo(unsigned int index, const char* section) const {
    // The tag only names the section's bucket, which other sections may
    // share; the nearest section line above is the one the key belongs to.
    for (size_t i = index; i-- > 0;) {
        if (m_lines[i]->isSection()) return section != nullptr && m_lines[i]->nameEquals(section);
    }
    return section == nullptr;
}

// A NULL key looks for the section line itself, otherwise for a key within the section. HashLine
// appends to the chains, so of duplicate names read from a file the first one is found.
int Ini::GetLine(const char* section, const char* key) {
    const unsigned int tag = sectionTag(section);
    if (key == nullptr) {
        if (section == nullptr) return kNoSectionNoKey;
        for (Node* node = m_buckets[tag]; node != nullptr; node = node->next) {
            CIniLine* line = GetLineAt(static_cast<int>(node->index));
            // A key with the same name shares this bucket; the tag tells the section line from it.
            if (node->tag == kSectionTag && line != nullptr && line->nameEquals(section)) {
                return static_cast<int>(node->index);
            }
        }
        return kSectionNotFound;
    }
    const unsigned int bucket =
        CIniLine::HashString(key, static_cast<unsigned int>(strlen(key))) % kBuckets;
    for (Node* node = m_buckets[bucket]; node != nullptr; node = node->next) {
        CIniLine* line = GetLineAt(static_cast<int>(node->index));
        // The cheap tag and name comparisons go first, since belongsTo may walk back through many
        // lines.
        if (node->tag == tag && line != nullptr && line->nameEquals(key) &&
            belongsTo(node->index, section)) {
            return static_cast<int>(node->index);
        }
    }
    return kKeyNotFound;
}

// The returned text belongs to the line: it must not be freed, and it is valid only until that
// line changes or Close deletes it.
const char* Ini::Get(const char* section, const char* key) {
    const int index = GetLine(section, key);
    CIniLine* line = GetLineAt(index);
    if (line == nullptr || line->getType() == INI_LINE_INVALID) return nullptr;
    return key != nullptr ? line->getValue() : line->getName();
}

int Ini::GetInt(const char* section, const char* key) {
    const char* value = Get(section, key);
    // A missing key and a value without leading digits both give 0; a caller that must tell them
    // apart uses Get.
    return value != nullptr ? atoi(value) : 0;
}

long long Ini::GetInt64(const char* section, const char* key) {
    const char* value = Get(section, key);
    return value != nullptr ? VESK::Common::OSAbstractLayer::osal_atoi64(value) : 0;
}

float Ini::GetFloat(const char* section, const char* key) {
    const char* value = Get(section, key);
    return value != nullptr ? static_cast<float>(strtod(value, nullptr)) : 0.0f;
}

double Ini::GetDouble(const char* section, const char* key) {
    const char* value = Get(section, key);
    return value != nullptr ? strtod(value, nullptr) : 0.0;
}

int Ini::pow10(int n) {
    if (n < 1) return 1;
    // The cap keeps the result within a 32-bit int: 10^9 fits, 10^10 does not.
    if (n > 9) n = 9;
    int result = 1;
    for (int i = 0; i < n; ++i) result *= 10;
    return result;
}

// Tries every number the format's width allows, so gaps in the numbering do not stop it, and
// appends the hits to out without clearing it. format must take exactly one int.
int Ini::EnumSession(std::vector<std::string>& out, const char* prefix, const char* format) {
    if (prefix == nullptr) prefix = "";
    if (format == nullptr) format = "%d";
    int digits = 0;
    // Reads the width out of the format: "%03d" gives 3, so 000 to 999 are tried. "%d" has no
    // width to read and falls back to one digit, 0 to 9.
    if (sscanf(format, "%%%dd", &digits) != 1) digits = 1;
    const int end = pow10(digits);
    for (int i = 0; i < end; ++i) {
        char number[64];
        snprintf(number, sizeof number, format, i);
        const std::string name = std::string(prefix) + number;
        if (GetLine(name.c_str(), nullptr) >= 0) out.push_back(name);
    }
    return 1;
}

void Ini::clearIndex() {
    for (Node*& bucket : m_buckets) {
        while (bucket != nullptr) {
            Node* next = bucket->next;
            delete bucket;
            bucket = next;
        }
    }
    for (Node*& tail : m_tails) tail = nullptr;
}

// Lines and index are emptied together because the nodes refer to lines by position. The file name
// stays.
int Ini::Close() {
    for (CIniLine* line : m_lines) delete line;
    m_lines.clear();
    clearIndex();
    return 1;
}

int Ini::HashLine(CIniLine* line, unsigned int index, unsigned int tag) {
    if (line == nullptr) return 1;
    Node* node = new Node{index, line->isSection() ? kSectionTag : tag, nullptr};
    const unsigned int bucket = line->Hash();
    // A file of many lines of one bucket (blank lines all share one) would
    // take a walk to the bucket's end for every line.
    if (m_tails[bucket] == nullptr) {
        m_buckets[bucket] = node;
    } else {
        m_tails[bucket]->next = node;
    }
    m_tails[bucket] = node;
    return 1;
}

int Ini::AdjustPos(unsigned int from, unsigned int to, int delta) {
    for (Node* bucket : m_buckets) {
        for (Node* node = bucket; node != nullptr; node = node->next) {
            // Both bounds are inclusive; Add passes UINT_MAX to reach every node from the
            // insertion point on.
            if (node->index >= from && node->index <= to) {
                node->index = static_cast<unsigned int>(static_cast<int>(node->index) + delta);
            }
        }
    }
    return 1;
}

int Ini::AddSession(const char* name) {
    CIniLine* line = new CIniLine(name, nullptr, nullptr);
    const unsigned int index = static_cast<unsigned int>(m_lines.size());
    m_lines.push_back(line);
    HashLine(line, index, kSectionTag);
    return static_cast<int>(index);
}

int Ini::Add(const char* section, const char* key, const char* value) {
    // An existing entry is left unchanged and reported with 0; Set is the way to change its value.
    if (Get(section, key) != nullptr) return 0;
    if (key == nullptr) {
        if (section == nullptr) return 0;
        AddSession(section);
        return 1;
    }
    // Insert after the section's lines, just before the next section line.
    size_t from = 0;
    if (section != nullptr) {
        int sectionIndex = GetLine(section, nullptr);
        if (sectionIndex < 0) sectionIndex = AddSession(section);
        from = static_cast<size_t>(sectionIndex) + 1;
    }
    // With [a], k=1 and [b] at 0 to 2, adding to a starts at 1 and stops at 2. Without a section
    // the search starts at 0, so the key lands above the first section line.
    size_t at = from;
    while (at < m_lines.size() && !m_lines[at]->isSection()) ++at;
    CIniLine* line = new CIniLine(section, key, value != nullptr ? value : "");
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    // Must come before HashLine, or the new node would be shifted as well. In that example [b]
    // moves from 2 to 3 and the new key takes 2.
    AdjustPos(static_cast<unsigned int>(at), UINT_MAX, 1);
    HashLine(line, static_cast<unsigned int>(at), sectionTag(section));
    return 1;
}

void Ini::Set(const char* section, const char* key, const char* value) {
    if (key == nullptr) return;
    CIniLine* line = GetLineAt(GetLine(section, key));
    if (line == nullptr || line->getType() == INI_LINE_INVALID) return;
    // Only the value changes, so the line's node stays in the right bucket.
    line->SetVal(value, -1);
}

int Ini::Del(const char* section, const char* key) {
    CIniLine* line = GetLineAt(GetLine(section, key));
    if (line == nullptr || line->getType() == INI_LINE_INVALID) return 0;
    // The line keeps its place in m_lines, so no index needs adjusting. Its emptied name no longer
    // matches lookups, and Save leaves it out.
    line->invalidate();
    return 1;
}

void Ini::Save(const char* path) {
    if (path == nullptr) path = m_fileName;
    if (path == nullptr) return;
    // Opening empties the file before the first line is written. Line ends become LF, joined lines
    // stay joined, and a byte-order mark skipped by Open is not written back.
    FILE* file = fopen(path, "wb");
    if (file == nullptr) {
        ZULOGW("Cannot create %s", path);
        return;
    }
    for (CIniLine* line : m_lines) {
        switch (line->getType()) {
            case INI_LINE_SECTION:
            case INI_LINE_KEY:
            case INI_LINE_COMMENT:
                fwrite(line->getText(), 1, static_cast<size_t>(line->getLength()), file);
                fputc('\n', file);
                break;
            case INI_LINE_BLANK:
                fputc('\n', file);
                break;
            default:
                break;
        }
    }
    fclose(file);
}

// path names a file: only what precedes its last separator is made. Returns 1 when that directory
// exists afterwards or there is none to make.
int Ini::createDirectory(const char* path) {
    if (path == nullptr) return 1;
    static const char* const kNothingToMake[] = {"\\", "/", ".\\", "./", "..\\", "../"};
    for (const char* special : kNothingToMake) {
        if (strcmp(path, special) == 0) return 1;
    }
    const std::string text(path);
    const size_t last = text.find_last_of("/\\");
    if (last == std::string::npos || last == 0) return 1;
    const std::string directory = text.substr(0, last);
    // Parents are made from the top down: for /a/b/c.ini first /a here, then /a/b below. Starting
    // at 1 skips the root. Results are ignored because a missing parent makes the final call fail.
    for (size_t i = 1; i < directory.size(); ++i) {
        if (isPathSeparator(directory[i])) makeDirectory(directory.substr(0, i));
    }
    return makeDirectory(directory);
}
