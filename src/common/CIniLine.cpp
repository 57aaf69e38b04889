// Classifying one INI line. Whitespace is the characters 9 to 13 and the
// blank; a section name and a key name are trimmed, a value is kept as it
// stands.
#include "common/CIniLine.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Compares codes directly, so the locale plays no part and bytes above 127 never count as blanks.
bool isSpace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Returns a new NUL-terminated array that the caller frees with delete[]. Text may be null when
// length is 0, as setText relies on.
char* copySpan(const char* text, int length) {
    char* copy = new char[static_cast<size_t>(length) + 1];
    if (length > 0) memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    return copy;
}

}  // namespace

CIniLine::CIniLine(const char* text, int length)
    : m_text(nullptr),
      m_length(0),
      m_nameOffset(0),
      m_nameLength(0),
      m_valueOffset(0),
      m_valueLength(0),
      m_type(INI_LINE_UNREAD),
      m_sectionCopy(nullptr),
      m_nameCopy(nullptr),
      m_valueCopy(nullptr),
      m_commentCopy(nullptr) {
    setText(text, length);
    read();
}

CIniLine::CIniLine(const char* section, const char* key, const char* value)
    : CIniLine(nullptr, 0) {
    // The delegated constructor has already set every pointer, so setText can free the old text.
    // The built line is classified like any other: key "a" with value "b" gives "a=b", while a
    // null section gives "[]", which read marks invalid.
    std::string text;
    if (key != nullptr) {
        text = key;
        text += '=';
        if (value != nullptr) text += value;
    } else {
        text = "[";
        if (section != nullptr) text += section;
        text += ']';
    }
    setText(text.c_str(), static_cast<int>(text.size()));
    read();
}

CIniLine::~CIniLine() {
    dropCopies();
    delete[] m_text;
}

void CIniLine::setText(const char* text, int length) {
    // The old text goes before the new one is copied, so the argument must not point into m_text.
    // Offsets and type still describe the old text afterwards; callers follow up with read or set.
    delete[] m_text;
    if (text == nullptr) {
        length = 0;
    } else if (length < 0) {
        length = static_cast<int>(strlen(text));
    } else {
        // A length that is not negative is only an upper limit: the text ends at the first NUL
        // within it.
        length = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
    }
    m_text = copySpan(text, length);
    m_length = length;
    dropCopies();
}

// Pointers handed out by getName and getValue dangle after this, so any change to the text or the
// spans ends their life.
void CIniLine::dropCopies() {
    delete[] m_sectionCopy;
    delete[] m_nameCopy;
    delete[] m_valueCopy;
    delete[] m_commentCopy;
    m_sectionCopy = m_nameCopy = m_valueCopy = m_commentCopy = nullptr;
}

void CIniLine::set(int nameOffset, int nameLength, int valueOffset, int valueLength) {
    m_nameOffset = nameOffset;
    m_nameLength = nameLength;
    m_valueOffset = valueOffset;
    m_valueLength = valueLength;
    dropCopies();
}

void CIniLine::read() {
    set(0, 0, 0, 0);
    // A single character counts as blank whatever it is, even ";" or "=", but stays reachable as
    // the name span.
    if (m_length < 2) {
        m_type = INI_LINE_BLANK;
        set(0, m_length, 0, 0);
        return;
    }
    int start = 0;
    while (start < m_length && isSpace(m_text[start])) ++start;
    if (start == m_length) {
        m_type = INI_LINE_BLANK;
        return;
    }
    const char first = m_text[start];
    if (first == '[') {
        // The last bracket closes the name, so "[a]b]" names "a]b", and whatever follows it is
        // ignored. For "[ net ] x" the close is at 6 and trimming leaves 2 to 5, the name "net".
        const char* close = strrchr(m_text + start + 1, ']');
        if (close == nullptr) {
            m_type = INI_LINE_INVALID;
            return;
        }
        int from = start + 1;
        int to = static_cast<int>(close - m_text);  // one past the name
        while (from < to && isSpace(m_text[from])) ++from;
        while (to > from && isSpace(m_text[to - 1])) --to;
        if (to == from) {
            m_type = INI_LINE_INVALID;
            return;
        }
        m_type = INI_LINE_SECTION;
        set(from, to - from, 0, 0);
        return;
    }
    if (first == ';' || first == '#') {
        m_type = INI_LINE_COMMENT;
        set(start, m_length - start, 0, 0);
        return;
    }
    // The first equals sign splits the line, so a value may contain more of them. In " a = b=c" it
    // is at 3: the name is 1 character at offset 1, the value " b=c" starts at 4. An empty name,
    // as in "=x", still makes a key line.
    const char* equals = strchr(m_text + start, '=');
    if (equals == nullptr) {
        m_type = INI_LINE_INVALID;
        return;
    }
    int end = static_cast<int>(equals - m_text);
    const int valueOffset = end + 1;
    while (end > start && isSpace(m_text[end - 1])) --end;
    m_type = INI_LINE_KEY;
    set(start, end - start, valueOffset, m_length - valueOffset);
}

void CIniLine::SetVal(const char* value, int length) {
    if (m_type != INI_LINE_KEY) return;
    if (value == nullptr) value = "";
    if (length < 0) length = static_cast<int>(strlen(value));
    // Keeps everything up to and including the equals sign, so "a = 1" set to "2" becomes "a =2".
    // Building the new line apart lets value point into this object's own text or copies, which
    // setText frees.
    std::string text(m_text, static_cast<size_t>(m_valueOffset));
    text.append(value, static_cast<size_t>(length));
    const int nameOffset = m_nameOffset;
    const int nameLength = m_nameLength;
    setText(text.c_str(), static_cast<int>(text.size()));
    // The value may have held a NUL: the text ends there.
    set(nameOffset, nameLength, m_valueOffset, m_length - m_valueOffset);
}

// The text itself stays; only its classification and spans are reset, so getName and getValue then
// give empty strings.
void CIniLine::invalidate() {
    m_type = INI_LINE_INVALID;
    set(0, 0, 0, 0);
}

unsigned int CIniLine::HashString(const char* text, unsigned int length) {
    unsigned int h = 0;
    for (unsigned int i = 0; i < length; ++i) {
        // Unsigned overflow drops the oldest bits, so with a 32-bit int only the last eight
        // characters count. The cast keeps bytes above 127 from being sign-extended.
        h = (h << 4) ^ static_cast<unsigned char>(text[i]);
    }
    return h;
}

unsigned int CIniLine::Hash() const {
    // Gives 0 to 30 and depends on letter case. For the name "ab", 97 shifted to 1552 and combined
    // with 98 is 1650, which leaves 7.
    return HashString(m_text + m_nameOffset, static_cast<unsigned int>(m_nameLength)) % 31u;
}

bool CIniLine::nameEquals(const char* name) const {
    if (name == nullptr) return false;
    const size_t length = strlen(name);
    // The name inside m_text has no NUL of its own, so lengths are compared first and then exactly
    // that many bytes.
    return length == static_cast<size_t>(m_nameLength) &&
           memcmp(m_text + m_nameOffset, name, length) == 0;
}

const char* CIniLine::getName() {
    // Made on first use and kept, since the span is not terminated in place. The object owns the
    // copy; callers must not free it.
    if (m_nameCopy == nullptr) m_nameCopy = copySpan(m_text + m_nameOffset, m_nameLength);
    return m_nameCopy;
}

const char* CIniLine::getValue() {
    if (m_valueCopy == nullptr) m_valueCopy = copySpan(m_text + m_valueOffset, m_valueLength);
    return m_valueCopy;
}

void CIniLine::Print() {
    switch (m_type) {
        case INI_LINE_SECTION:
            if (m_sectionCopy == nullptr) m_sectionCopy = copySpan(m_text + m_nameOffset, m_nameLength);
            printf("%s(%02d):\t", "Session", Hash());
            printf("[%s]\n", m_sectionCopy);
            break;
        case INI_LINE_KEY:
            printf("%s(%02d):\t", "Key-Val", Hash());
            printf("%s:%s.\n", getName(), getValue());
            break;
        case INI_LINE_COMMENT:
            if (m_commentCopy == nullptr) m_commentCopy = copySpan(m_text + m_nameOffset, m_nameLength);
            printf("%s(%02d):\t", "Comment", Hash());
            printf("%s.\n", m_commentCopy);
            break;
        case INI_LINE_BLANK:
            printf("%s:\t\t\n", "Blank  ");
            break;
        // Takes both invalid lines and the unread state.
        default:
            printf("%s:\t", "Null   ");
            printf("null, len=%d\n", m_length);
            break;
    }
}
