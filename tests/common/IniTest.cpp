// Ini and CIniLine: the file syntax (byte-order mark, line ends,
// continuations, line kinds, long lines, NUL bytes), lookups and their
// result codes, EnumSession, the typed getters, sections that share a hash
// bucket, and the edit-and-save half.
#include "common/Ini.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestFiles.h"

using vesk_test::readFile;
using vesk_test::writeFile;

namespace {

// Callback for nftw. remove() deletes a file or an empty directory, so the walk has to reach a
// directory after its contents. A failed removal returns non-zero, which stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array rather than a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char pattern[] = "/sdcard/ini-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
    }
    void TearDown() override {
        m_ini.Close();
        // FTW_DEPTH hands over the children before their directory, without which remove() would
        // fail on a directory that is not empty. FTW_PHYS keeps the walk from following symbolic
        // links out of the scratch directory, and 16 limits the descriptors it holds open.
        nftw(m_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Closes first so that lines from an earlier call in the same test cannot mix with the new
    // ones. The size is passed explicitly, so NUL bytes inside the data reach the parser.
    void read(const std::string& data) {
        m_ini.Close();
        m_ini.ReadFromMemory(data.data(), static_cast<int>(data.size()));
    }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }
    // "(null)" for NULL so that expectations read as text.
    static std::string text(const char* value) { return value != nullptr ? value : "(null)"; }
    // Gives one digit per line in line order, so a whole layout compares as one string. The
    // expectations use 0 for a section, 1 for a key, 2 for a comment and 3 for a blank line:
    // "[S]", "k=v", "", "#c", "z=1" reads as "01321".
    std::string types() const {
        std::string out;
        for (int i = 0; i < m_ini.GetLineCount(); ++i) out += std::to_string(m_ini.GetLineAt(i)->getType());
        return out;
    }

    Ini m_ini;
    // Scratch directory of the running test. It stays empty if SetUp fails, and the walk in
    // TearDown then finds nothing to delete.
    std::string m_root;
};

}  // namespace

// A value is everything after the equals sign, so the blank in "end = 192..." stays in the value
// while the one before the sign is cut from the key. With a null key, Get returns the section's
// own name, which serves as a test for its existence.
TEST_F(IniTest, RangeSectionGivesItsStartAndEndAsWritten) {
    read("[Range0]\nstart=192.168.1.1\nend = 192.168.1.9\n");
    EXPECT_EQ("192.168.1.1", text(m_ini.Get("Range0", "start")));
    EXPECT_EQ(" 192.168.1.9", text(m_ini.Get("Range0", "end")));
    EXPECT_EQ("(null)", text(m_ini.Get("Range1", "start")));
    EXPECT_EQ("(null)", text(m_ini.Get("Range1", nullptr)));
    EXPECT_EQ("Range0", text(m_ini.Get("Range0", nullptr)));
    EXPECT_EQ("(null)", text(m_ini.Get("Range0", "START")));  // case-sensitive
}

TEST_F(IniTest, LinesAreClassifiedByTheirFirstCharacters) {
    struct Case {
        const char* line;
        int type;
        const char* name;   // name span
        const char* value;  // value span
    };
    // Names are trimmed at both ends, values are not. A section name runs to the last closing
    // bracket, so "[a]]" gives "a]", and text after that bracket is ignored. Lines of a single
    // character count as blank yet keep that character as their name. Only the first equals sign
    // splits a key line: "a=b=c" gives "a" and "b=c".
    const Case cases[] = {
        {"[Range0]", INI_LINE_SECTION, "Range0", ""},
        {"[ Range0 ]", INI_LINE_SECTION, "Range0", ""},
        {"  \t[\tA B\t]  ", INI_LINE_SECTION, "A B", ""},
        {"[a]b=c", INI_LINE_SECTION, "a", ""},
        {"[a]]", INI_LINE_SECTION, "a]", ""},
        {"[Range0", INI_LINE_INVALID, "", ""},
        {"[]", INI_LINE_INVALID, "", ""},
        {"[   ]", INI_LINE_INVALID, "", ""},
        {"word", INI_LINE_INVALID, "", ""},
        {"x", INI_LINE_BLANK, "x", ""},
        {"[", INI_LINE_BLANK, "[", ""},
        {"", INI_LINE_BLANK, "", ""},
        {" \t\v\f\r ", INI_LINE_BLANK, "", ""},
        {"#a=b", INI_LINE_COMMENT, "#a=b", ""},
        {"  ; note", INI_LINE_COMMENT, "; note", ""},
        {"key=value", INI_LINE_KEY, "key", "value"},
        {"  key \t= v ", INI_LINE_KEY, "key", " v "},
        {"a=b=c", INI_LINE_KEY, "a", "b=c"},
        {"a=", INI_LINE_KEY, "a", ""},
        {"a b=1", INI_LINE_KEY, "a b", "1"},
    };
    for (const Case& c : cases) {
        // A length of -1 takes the whole string; a non-negative length cuts it, as the last test
        // shows.
        CIniLine line(c.line, -1);
        EXPECT_EQ(c.type, line.getType()) << '"' << c.line << '"';
        EXPECT_STREQ(c.name, line.getName()) << '"' << c.line << '"';
        EXPECT_STREQ(c.value, line.getValue()) << '"' << c.line << '"';
    }
}

TEST_F(IniTest, KeysBeforeAnySectionAreFoundWithoutSection) {
    read("top=1\n[S]\ninner=2\n");
    EXPECT_EQ("1", text(m_ini.Get(nullptr, "top")));
    EXPECT_EQ("(null)", text(m_ini.Get("S", "top")));
    EXPECT_EQ("2", text(m_ini.Get("S", "inner")));
    EXPECT_EQ("(null)", text(m_ini.Get(nullptr, "inner")));
}

// The result is either a zero-based line index or a negative code. -98 appears only when a section
// is looked up without a key; a key lookup gives -97 whether the key or its whole section is
// missing, so callers cannot tell these apart.
TEST_F(IniTest, GetLineReportsWhatWasNotFound) {
    read("a=1\n[S]\nb=2\n");
    EXPECT_EQ(Ini::kNoSectionNoKey, m_ini.GetLine(nullptr, nullptr));
    EXPECT_EQ(-99, m_ini.GetLine(nullptr, nullptr));
    EXPECT_EQ(-98, m_ini.GetLine("T", nullptr));
    EXPECT_EQ(-97, m_ini.GetLine("S", "c"));
    EXPECT_EQ(-97, m_ini.GetLine("T", "b"));
    EXPECT_EQ(0, m_ini.GetLine(nullptr, "a"));
    EXPECT_EQ(1, m_ini.GetLine("S", nullptr));
    EXPECT_EQ(2, m_ini.GetLine("S", "b"));
    EXPECT_EQ("(null)", text(m_ini.Get(nullptr, nullptr)));
}

TEST_F(IniTest, ContinuationLinesJoinUnlessTheNextLineIsEmpty) {
    struct Case {
        const char* name;
        std::string data;
        const char* a;
        std::string types;
    };
    // A backslash counts only as the last character before a line end or the end of the data, and
    // is then dropped. Before an empty line it is dropped too, but nothing is joined and the empty
    // line remains a line of its own, hence "131". Followed by a blank or other text, it is
    // ordinary data.
    const Case cases[] = {
        {"joined", "a=1\\\n2\n", "12", "1"},
        {"joined across CR LF", "a=1\\\r\n2", "12", "1"},
        {"joined across CR", "a=1\\\r2", "12", "1"},
        {"joined twice", "a=1\\\n2\\\n3", "123", "1"},
        {"empty next line", "a=1\\\n\nb=2", "1", "131"},
        {"empty next line with CR LF", "a=1\\\r\n\r\nb=2", "1", "131"},
        {"backslash at the end of the data", "a=1\\", "1", "1"},
        {"backslash and line end at the end", "a=1\\\n", "1", "1"},
        {"backslash inside a value", "a=x\\y", "x\\y", "1"},
        {"backslash before a blank", "a=1\\ \n2=3", "1\\ ", "11"},
    };
    for (const Case& c : cases) {
        read(c.data);
        EXPECT_EQ(c.a, text(m_ini.Get(nullptr, "a"))) << c.name;
        EXPECT_EQ(c.types, types()) << c.name;
    }
}

TEST_F(IniTest, LineEndsOfEveryKindSplitTheSameWay) {
    // CR LF is one line end, but LF CR is two, so "k=v\n\r#c" in the last variant still has a
    // blank line in the middle. A line end at the very end of the data adds no further line, which
    // is why the first variant, without one, gives the same types.
    const char* variants[] = {
        "[S]\nk=v\n\n#c\nz=1",
        "[S]\rk=v\r\r#c\rz=1\r",
        "[S]\r\nk=v\r\n\r\n#c\r\nz=1\r\n",
        "[S]\r\nk=v\n\r#c\rz=1\n",
    };
    for (const char* data : variants) {
        read(data);
        EXPECT_EQ("01321", types()) << data;
        EXPECT_EQ("v", text(m_ini.Get("S", "k")));
        EXPECT_EQ("1", text(m_ini.Get("S", "z")));
    }
    // The second line end closes an empty line, so this is a key and one blank line, not two.
    read("a=1\n\n");
    EXPECT_EQ("13", types());
    read("\n");
    EXPECT_EQ("3", types());
    read("");
    EXPECT_EQ(0, m_ini.GetLineCount());
    // A negative size reads nothing, the same as empty data.
    m_ini.ReadFromMemory("a=1", -5);
    EXPECT_EQ(0, m_ini.GetLineCount());
}

TEST_F(IniTest, NulByteEndsTheLinesText) {
    // The length of 11 is needed because a std::string built from the literal alone would stop at
    // the NUL. The bytes "xyz" between the NUL and the line end are dropped, and parsing resumes
    // at the next line.
    read(std::string("a=1\0xyz\nb=2", 11));
    EXPECT_EQ("1", text(m_ini.Get(nullptr, "a")));
    EXPECT_EQ("2", text(m_ini.Get(nullptr, "b")));
    EXPECT_EQ(2, m_ini.GetLineCount());
}

TEST_F(IniTest, OverlongLineIsSplitAfter59999Characters) {
    // The line has 70002 characters. The first piece takes 59999 of them, two of which are "k=",
    // leaving a value of 59997. The remaining 10003 hold no equals sign and form an invalid line,
    // so the tail of the value is not found under any key.
    std::string data = "k=" + std::string(70000, 'v') + "\nafter=1";
    read(data);
    ASSERT_EQ(3, m_ini.GetLineCount());
    EXPECT_EQ(59999, m_ini.GetLineAt(0)->getLength());
    EXPECT_EQ(59997u, strlen(m_ini.Get(nullptr, "k")));
    EXPECT_EQ(70002 - 59999, m_ini.GetLineAt(1)->getLength());
    EXPECT_EQ(INI_LINE_INVALID, m_ini.GetLineAt(1)->getType());
    EXPECT_EQ("1", text(m_ini.Get(nullptr, "after")));
}

TEST_F(IniTest, FileIsReadUpTo60000BytesAndItsByteOrderMarkSkipped) {
    const std::string body = "[Range0]\nstart=10.0.0.1\n";
    writeFile(path("plain.ini"), body);
    writeFile(path("bom.ini"), "\xEF\xBB\xBF" + body);
    for (const char* name : {"plain.ini", "bom.ini"}) {
        Ini ini;
        ASSERT_TRUE(ini.Open(path(name).c_str(), false)) << name;
        EXPECT_EQ("10.0.0.1", text(ini.Get("Range0", "start"))) << name;
        EXPECT_EQ(2, ini.GetLineCount()) << name;
        ini.Close();
    }
    // Keys beyond the first 60000 bytes are not read.
    std::string big = "first=1\n" + std::string(60000, '#') + "\nlast=2\n";
    writeFile(path("big.ini"), big);
    Ini ini;
    ASSERT_TRUE(ini.Open(path("big.ini").c_str(), false));
    EXPECT_EQ("1", text(ini.Get(nullptr, "first")));
    EXPECT_EQ("(null)", text(ini.Get(nullptr, "last")));
}

// A failed Open leaves an object that can still be queried and answers as an empty one. A null
// path fails even when creation is asked for.
TEST_F(IniTest, OpenWithoutCreateFailsOnMissingFileAndCreateMakesIt) {
    Ini missing;
    EXPECT_FALSE(missing.Open(path("none.ini").c_str(), false));
    EXPECT_EQ(0, missing.GetLineCount());
    EXPECT_EQ("(null)", text(missing.Get("Range0", "start")));
    EXPECT_FALSE(missing.Open(nullptr, true));

    const std::string nested = path("x/y/z/new.ini");
    Ini created;
    ASSERT_TRUE(created.Open(nested.c_str(), true));
    EXPECT_EQ(0, created.GetLineCount());
    // readFile gives "<missing>" for an absent file, so an empty string here shows that the file
    // was really made.
    EXPECT_EQ("", readFile(nested));
    // A directory part that cannot be made fails the open.
    writeFile(path("plainfile"), "x");
    Ini blocked;
    EXPECT_FALSE(blocked.Open(path("plainfile/sub/a.ini").c_str(), true));
}

// The last component is taken as a file name and is not created. Paths with no directory left to
// make succeed, and so do directories that already exist; 0 means that a prefix could not be made,
// here because "f" is a regular file.
TEST_F(IniTest, CreateDirectoryMakesEveryMissingPrefix) {
    for (const char* special : {"\\", "/", ".\\", "./", "..\\", "../", "name-only", "/top"}) {
        EXPECT_EQ(1, Ini::createDirectory(special)) << special;
    }
    EXPECT_EQ(1, Ini::createDirectory(path("a/b/c/file.ini").c_str()));
    DIR* dir = opendir(path("a/b/c").c_str());
    ASSERT_NE(nullptr, dir);
    closedir(dir);
    EXPECT_EQ(1, Ini::createDirectory(path("a/b/c/file.ini").c_str()));  // already there
    writeFile(path("f"), "x");
    EXPECT_EQ(0, Ini::createDirectory(path("f/g/h.ini").c_str()));
}

TEST_F(IniTest, EnumSessionListsExistingSectionsInIncreasingOrder) {
    read("[Range7]\nstart=1\n[Other]\n[Range3]\nstart=2\n[Range12]\n");
    std::vector<std::string> names;
    // Sections are found by trying numbers in the given format, not by scanning the file, so the
    // result follows the numbers rather than the file order. "%d" covers one digit, which leaves
    // Range12 out.
    EXPECT_EQ(1, m_ini.EnumSession(names, "Range", "%d"));
    EXPECT_EQ((std::vector<std::string>{"Range3", "Range7"}), names);

    read("[R05]\n[R42]\n[R7]\n[R100]\n");
    names.clear();
    // "%02d" covers 00 to 99 with padding: "R7" does not match because the name tried is "R07",
    // and "R100" is past the range.
    m_ini.EnumSession(names, "R", "%02d");
    EXPECT_EQ((std::vector<std::string>{"R05", "R42"}), names);
    // EnumSession appends and does not empty the vector, which is why the names were cleared by
    // hand before the previous call.
    names = {"kept"};
    m_ini.EnumSession(names, "Nothing", "%d");
    EXPECT_EQ((std::vector<std::string>{"kept"}), names);
}

// Exponents of zero and below give 1, and those above 9 are held at 9, because 10^9 is the largest
// power of ten that fits a 32-bit int.
TEST_F(IniTest, Pow10KeepsItsExponentWithinOneToNine) {
    const struct {
        int n;
        int expected;
    } cases[] = {{-3, 1}, {0, 1}, {1, 10}, {2, 100}, {9, 1000000000}, {12, 1000000000}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, Ini::pow10(c.n)) << c.n;
}

TEST_F(IniTest, TypedGettersConvertAndGiveZeroWhenMissing) {
    // Conversion takes the leading number and ignores what follows, so "-7x" gives -7. Text with
    // no number gives 0, the same as a missing key, so a caller that must tell them apart has to
    // use Get. 9000000000 does not fit in 32 bits and needs GetInt64.
    read("[N]\ni=42\nneg=-7x\nbig=9000000000\nf=2.5\nd=1e-3\nword=abc\n");
    EXPECT_EQ(42, m_ini.GetInt("N", "i"));
    EXPECT_EQ(-7, m_ini.GetInt("N", "neg"));
    EXPECT_EQ(9000000000LL, m_ini.GetInt64("N", "big"));
    EXPECT_FLOAT_EQ(2.5f, m_ini.GetFloat("N", "f"));
    EXPECT_DOUBLE_EQ(0.001, m_ini.GetDouble("N", "d"));
    EXPECT_EQ(0, m_ini.GetInt("N", "word"));
    EXPECT_EQ(0, m_ini.GetInt("N", "missing"));
    EXPECT_EQ(0, m_ini.GetInt64("M", "big"));
    EXPECT_EQ(0.0f, m_ini.GetFloat("N", "missing"));
    EXPECT_EQ(0.0, m_ini.GetDouble("N", "missing"));
}

TEST_F(IniTest, SectionsSharingABucketDoNotAnswerForEachOther) {
    // Find a second section name whose hash bucket equals that of "Range0".
    const unsigned int bucket = CIniLine::HashString("Range0", 6) % 31;
    std::string twin;
    for (int i = 0; i < 10000 && twin.empty(); ++i) {
        const std::string candidate = "S" + std::to_string(i);
        if (CIniLine::HashString(candidate.c_str(), static_cast<unsigned int>(candidate.size())) % 31 ==
            bucket)
            twin = candidate;
    }
    ASSERT_FALSE(twin.empty());
    // Each section holds a key the other lacks, so a lookup that compared buckets without
    // comparing names would return a value where NULL is expected.
    read("[Range0]\nstart=1.1.1.1\n[" + twin + "]\nend=2.2.2.2\n");
    EXPECT_EQ("1.1.1.1", text(m_ini.Get("Range0", "start")));
    EXPECT_EQ("2.2.2.2", text(m_ini.Get(twin.c_str(), "end")));
    EXPECT_EQ("(null)", text(m_ini.Get(twin.c_str(), "start")));
    EXPECT_EQ("(null)", text(m_ini.Get("Range0", "end")));
}

TEST_F(IniTest, InvalidLinesAreNeverFoundWithAValue) {
    read("garbage\n[S]\nword\n");
    EXPECT_EQ("(null)", text(m_ini.Get(nullptr, "garbage")));
    EXPECT_EQ("(null)", text(m_ini.Get("S", "word")));
    // Invalid lines have an empty name, so a lookup for an empty key could match one by name
    // alone; the line's kind has to count as well.
    EXPECT_EQ("(null)", text(m_ini.Get("S", "")));
}

// Add returns 0 and leaves the value alone when the key exists. Otherwise it inserts after the
// last line of the section, blank lines included, so a2 lands below the blank line and directly
// above [B]. A null section means the part before the first header, and an unknown section gets a
// new header at the end.
TEST_F(IniTest, AddInsertsAtTheEndOfItsSectionAndKeepsLaterLookupsRight) {
    read("top=0\n[A]\na1=1\n\n[B]\nb1=2\n");
    EXPECT_EQ(0, m_ini.Add("A", "a1", "other"));  // already there
    EXPECT_EQ(1, m_ini.Add("A", "a2", "3"));
    EXPECT_EQ(1, m_ini.Add(nullptr, "top2", "4"));
    EXPECT_EQ(1, m_ini.Add("C", "c1", "5"));
    EXPECT_EQ("1", text(m_ini.Get("A", "a1")));
    EXPECT_EQ("3", text(m_ini.Get("A", "a2")));
    EXPECT_EQ("2", text(m_ini.Get("B", "b1")));
    EXPECT_EQ("4", text(m_ini.Get(nullptr, "top2")));
    EXPECT_EQ("5", text(m_ini.Get("C", "c1")));
    EXPECT_EQ("0", text(m_ini.Get(nullptr, "top")));
    // Every index still points at its own line.
    for (const char* section : {"A", "B", "C"}) {
        // Insertions shift all later lines: [B] starts at index 4, moves to 5 when a2 goes in and
        // to 6 when top2 does. Stored indices that were not moved along would name the wrong line
        // here.
        const int index = m_ini.GetLine(section, nullptr);
        ASSERT_GE(index, 0);
        EXPECT_STREQ(section, m_ini.GetLineAt(index)->getName());
    }
    m_ini.Save(path("saved.ini").c_str());
    EXPECT_EQ("top=0\ntop2=4\n[A]\na1=1\n\na2=3\n[B]\nb1=2\n[C]\nc1=5\n", readFile(path("saved.ini")));
}

TEST_F(IniTest, SetReplacesValuesAndDelHidesTheKey) {
    read("[S]\nk=old value\nn=1\n#comment\n");
    m_ini.Set("S", "k", "v");
    EXPECT_EQ("v", text(m_ini.Get("S", "k")));
    m_ini.Set("S", "k", "a much longer value than before");
    EXPECT_EQ("a much longer value than before", text(m_ini.Get("S", "k")));
    // Set changes existing keys only. It does not create a missing one, and with a null key it
    // leaves the section header as it was.
    m_ini.Set("S", "missing", "x");
    EXPECT_EQ("(null)", text(m_ini.Get("S", "missing")));
    m_ini.Set("S", nullptr, "x");
    EXPECT_EQ("S", text(m_ini.Get("S", nullptr)));

    EXPECT_EQ(1, m_ini.Del("S", "n"));
    EXPECT_EQ("(null)", text(m_ini.Get("S", "n")));
    // A deleted key counts as absent for Del as well, so a second deletion reports 0.
    EXPECT_EQ(0, m_ini.Del("S", "n"));
    EXPECT_EQ(0, m_ini.Del("S", "missing"));
    // A deleted key can be added again and is then found.
    EXPECT_EQ(1, m_ini.Add("S", "n", "2"));
    EXPECT_EQ("2", text(m_ini.Get("S", "n")));
}

TEST_F(IniTest, SaveWritesTextLinesAndDropsInvalidOnes) {
    const std::string file = path("conf.ini");
    writeFile(file, "\xEF\xBB\xBF[ S ]\r\nk = v \r\nx\r\n;note\r\nbroken\r\n\r\ngone=1\r\n");
    Ini ini;
    ASSERT_TRUE(ini.Open(file.c_str(), false));
    EXPECT_EQ(1, ini.Del("S", "gone"));
    ini.Save(nullptr);  // back to the file that was opened
    // Lines keep their inner spacing, but the byte-order mark is gone and CR LF has become LF. The
    // single-character line "x" is of the blank kind and is written as an empty line, while
    // "broken" and the deleted key leave no line at all.
    EXPECT_EQ("[ S ]\nk = v \n\n;note\n\n", readFile(file));
    ini.Close();
    ASSERT_TRUE(ini.Open(file.c_str(), false));
    EXPECT_EQ(" v ", text(ini.Get("S", "k")));
    // A path that cannot be created writes nothing.
    ini.Save(path("no/such/dir/x.ini").c_str());
    EXPECT_EQ("<missing>", readFile(path("no/such/dir/x.ini")));
    Ini never;
    never.Save(nullptr);  // no file name: nothing happens
}

// Sections from before Close must not linger in the lookup data, or "S" would still be answered
// after the second read.
TEST_F(IniTest, CloseEmptiesTheObjectForReuse) {
    read("[S]\nk=1\n");
    EXPECT_EQ(1, m_ini.Close());
    EXPECT_EQ(0, m_ini.GetLineCount());
    EXPECT_EQ("(null)", text(m_ini.Get("S", "k")));
    read("[T]\nk=2\n");
    EXPECT_EQ("2", text(m_ini.Get("T", "k")));
    EXPECT_EQ("(null)", text(m_ini.Get("S", "k")));
}

TEST_F(IniTest, PrintDescribesEachKindOfLine) {
    // Print writes to stdout, so the output is captured and compared in fragments; the text before
    // each fragment is left open. An invalid line shows as "Null" with its length, 4 for "junk".
    testing::internal::CaptureStdout();
    for (const char* l : {"[Sec]", "k=v", "#c", "", "junk"}) {
        CIniLine line(l, -1);
        line.Print();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("[Sec]\n"));
    EXPECT_NE(std::string::npos, out.find("Key-Val("));
    EXPECT_NE(std::string::npos, out.find("k:v.\n"));
    EXPECT_NE(std::string::npos, out.find("#c.\n"));
    EXPECT_NE(std::string::npos, out.find("Blank  :\t\t\n"));
    EXPECT_NE(std::string::npos, out.find("Null   :\tnull, len=4\n"));
}

TEST_F(IniTest, BuiltLinesReadAsWhatTheyAre) {
    // The section argument does not become part of a key line's text; it is used as text only when
    // the key is null, and the line is then a header in brackets.
    CIniLine key("S", "name", "value");
    EXPECT_EQ(INI_LINE_KEY, key.getType());
    EXPECT_STREQ("name=value", key.getText());
    CIniLine section("Range0", nullptr, nullptr);
    EXPECT_EQ(INI_LINE_SECTION, section.getType());
    EXPECT_STREQ("[Range0]", section.getText());
    EXPECT_STREQ("Range0", section.getName());
    // The length cuts the text before it is parsed, so the value is "12" and not "123456".
    CIniLine cut("a=123456", 4);
    EXPECT_STREQ("a=12", cut.getText());
    EXPECT_STREQ("12", cut.getValue());
}
