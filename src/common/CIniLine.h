// One line of an INI file as read by Ini: its text (without the line end),
// what kind of line it is, and where its name and value lie in the text.
// Copies of the name and value for callers are made on first request and
// kept until the line changes.
#pragma once

// Kinds of line.
enum CIniLineType {
    INI_LINE_UNREAD = -1,   // not yet read
    INI_LINE_SECTION = 0,   // [name]
    INI_LINE_KEY = 1,       // name=value
    INI_LINE_COMMENT = 2,   // ; or # first
    INI_LINE_BLANK = 3,     // only whitespace, or fewer than 2 characters
    INI_LINE_INVALID = 4,   // unparsable, or deleted with Ini::Del
};

class CIniLine {
public:
    // Copies length bytes of text (-1: up to its NUL; a NUL byte ends the
    // text in any case) and reads it.
    CIniLine(const char* text, int length);
    // key given: the line key=value; key NULL: the section line [section].
    CIniLine(const char* section, const char* key, const char* value);
    virtual ~CIniLine();

    CIniLine(const CIniLine&) = delete;
    CIniLine& operator=(const CIniLine&) = delete;

    // Classifies the text and sets the name and value spans.
    void read();
    // Key lines only: replaces the value (length -1: the whole string).
    void SetVal(const char* value, int length = -1);
    // Marks the line deleted: invalid, with empty spans.
    void invalidate();
    // Debug output of the line on the standard output.
    void Print();

    // Bucket of the name span in the Ini's 31-bucket index.
    unsigned int Hash() const;
    static unsigned int HashString(const char* text, unsigned int length);

    int getType() const { return m_type; }
    bool isSection() const { return m_type == INI_LINE_SECTION; }
    const char* getText() const { return m_text; }
    int getLength() const { return m_length; }
    // Whether the name span is exactly the given text.
    bool nameEquals(const char* name) const;
    // NUL-terminated copies of the name and value spans, kept by the line.
    const char* getName();
    const char* getValue();

private:
    void setText(const char* text, int length);
    void set(int nameOffset, int nameLength, int valueOffset, int valueLength);
    void dropCopies();

    char* m_text;        // heap, NUL-terminated, without the line end
    int m_length;        // characters of m_text
    int m_nameOffset;
    int m_nameLength;
    int m_valueOffset;
    int m_valueLength;
    int m_type;          // CIniLineType
    char* m_sectionCopy; // name as a section, for lookups
    char* m_nameCopy;    // name as returned by Ini::Get
    char* m_valueCopy;   // value as returned by Ini::Get
    char* m_commentCopy; // comment text printed by Print
};
