// A small INI file in memory: one CIniLine per line, in file order, and a
// 31-bucket hash index over the lines' names for lookups of sections and
// keys. Each key line is tagged with the bucket of its section's name; since
// sections may share a bucket, a key found through its tag is also checked
// against the nearest section line above it, so one section never answers
// for another.
//
// Read side: Open, Get*, GetLine, EnumSession, Close. Edit side: AddSession,
// Add, Set, Del, Save. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "common/CIniLine.h"

class Ini {
public:
    static constexpr int kMaxFileBytes = 60000;   // bytes read from a file
    static constexpr int kMaxLineChars = 59999;   // a longer line is split
    static constexpr unsigned int kBuckets = 31;
    static constexpr unsigned int kNoSection = 31;  // tag of lines before any section
    static constexpr unsigned int kSectionTag = 32; // tag of section lines

    // GetLine results.
    static constexpr int kNoSectionNoKey = -99;
    static constexpr int kSectionNotFound = -98;
    static constexpr int kKeyNotFound = -97;

    Ini();
    // Releases the lines as Close does, and the stored file name.
    ~Ini();

    Ini(const Ini&) = delete;
    Ini& operator=(const Ini&) = delete;

    // Reads the file at path (at most 60000 bytes; a UTF-8 byte-order mark is
    // skipped). create: makes the file's directory and an empty file when
    // they are missing (false when that fails). Without create a missing file
    // gives false and the object stays empty.
    bool Open(const char* path, bool create);
    // Adds the lines of data; a length of 0 or less adds nothing.
    void ReadFromMemory(const char* data, int length);

    // Line index of key in section (section NULL: the keys before the first
    // section), or of the section itself when key is NULL; -99 both NULL,
    // -98 section not found, -97 key not found.
    int GetLine(const char* section, const char* key);
    // The key's value (key NULL: the section's name); NULL when not found or
    // when the line is invalid or deleted. The text stays valid until the
    // line changes or Close.
    const char* Get(const char* section, const char* key);
    int GetInt(const char* section, const char* key);
    long long GetInt64(const char* section, const char* key);
    float GetFloat(const char* section, const char* key);
    double GetDouble(const char* section, const char* key);

    // Appends, in increasing order, the names prefix + format(i) of the
    // existing sections for i from 0 to 10^d - 1, where d is the width of
    // format ("%3d": 3; no width: 1). Returns 1.
    int EnumSession(std::vector<std::string>& out, const char* prefix, const char* format);

    // Deletes every line and index node; the object can be filled again. 1.
    int Close();

    // Appends the section line [name] and returns its index.
    int AddSession(const char* name);
    // Adds key=value at the end of section (created when missing; NULL: the
    // lines before the first section). 0 when the key already has a value;
    // 1 added.
    int Add(const char* section, const char* key, const char* value);
    // Replaces the value of an existing key; nothing when it is not there.
    void Set(const char* section, const char* key, const char* value);
    // Marks the key's line deleted: 1; 0 when not found or already deleted.
    int Del(const char* section, const char* key);
    // Writes every line that is not invalid to path (NULL: the file given to
    // Open); nothing when the file cannot be created.
    void Save(const char* path);

    // Makes the directory part of path exist, prefix by prefix. 1 when it
    // exists or was made, also when path has no directory part.
    static int createDirectory(const char* path);
    // 10 to the power n for n in 1..9; above 9 counts as 9, below 1 gives 1.
    static int pow10(int n);

    // Adds delta to the line index of every index node whose index lies in
    // from..to. 1.
    int AdjustPos(unsigned int from, unsigned int to, int delta);
    // Indexes line under index with tag (32 for a section line). 1.
    int HashLine(CIniLine* line, unsigned int index, unsigned int tag);

    int GetLineCount() const { return static_cast<int>(m_lines.size()); }
    // Line i, NULL outside the file.
    CIniLine* GetLineAt(int i) const;

private:
    struct Node {
        unsigned int index;
        unsigned int tag;
        Node* next;
    };

    void clearIndex();
    unsigned int sectionTag(const char* section) const;
    // Whether the line at index lies in section (NULL: before any section).
    bool belongsTo(unsigned int index, const char* section) const;

    std::vector<CIniLine*> m_lines;  // owned, file order
    Node* m_buckets[kBuckets];       // singly linked, insertion order
    Node* m_tails[kBuckets];         // each bucket's last node: appends take constant time
    char* m_fileName;                // path given to Open, NULL before
};
