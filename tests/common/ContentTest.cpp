// Content: measuring real directory trees, reading files and in-memory data in
// pieces with the result codes 0 / ZU_CONTENTEND / ZU_FAIL, setData and
// copies, 64-bit positions on a sparse file beyond 2 GiB, pipes named as
// files, and trees deeper than the walks go.
#include "common/Content.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CapturedLog.h"
#include "common/OSAbstractLayer.h"

using VESK::Common::Content;
using VESK::Common::ZU_CONTENTEND;
using VESK::Common::ZU_DATAFILETYPE;
using VESK::Common::ZU_DATATYPE;
using VESK::Common::ZU_DIRECTORYTYPE;
using VESK::Common::ZU_FAIL;
using VESK::Common::ZU_FILETYPE;
using VESK::Common::ZU_SIZE_UNKNOWN;

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class ContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/sdcard/content-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_root = pattern;
    }
    void TearDown() override { nftw(m_root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

    std::string path(const std::string& relative) const { return m_root + "/" + relative; }
    void makeDir(const std::string& relative) const {
        ASSERT_EQ(0, mkdir(path(relative).c_str(), 0777)) << relative;
    }
    void writeFile(const std::string& relative, const std::string& bytes) const {
        FILE* file = fopen(path(relative).c_str(), "wb");
        ASSERT_NE(nullptr, file) << relative;
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    static std::string pattern(size_t length) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
        return bytes;
    }

    std::string m_root;
};

struct Piece {
    unsigned long long got;
    int result;
};

// Reads until the last piece (at most `limit` calls), collecting the bytes.
std::vector<Piece> readPieces(Content& content, unsigned long long len, std::string* bytes,
                              int limit = 64) {
    std::vector<Piece> pieces;
    std::vector<char> buffer(static_cast<size_t>(len) + 1);
    for (int i = 0; i < limit; ++i) {
        unsigned long long got = 12345;
        int result = content.getData(buffer.data(), len, &got);
        pieces.push_back({got, result});
        if (result == ZU_FAIL) break;
        if (bytes != nullptr) bytes->append(buffer.data(), static_cast<size_t>(got));
        if (result == ZU_CONTENTEND) break;
    }
    return pieces;
}

std::string describe(const std::vector<Piece>& pieces) {
    std::string text;
    for (const Piece& p : pieces) text += std::to_string(p.got) + "/" + std::to_string(p.result) + " ";
    return text;
}

}  // namespace

TEST_F(ContentTest, MissingPathIsUnmeasuredAndCannotBeRead) {
    vesk_test::CapturedLog log;
    Content content(path("nothing-here"), ZU_FILETYPE);
    EXPECT_EQ(ZU_SIZE_UNKNOWN, content.getSize());
    EXPECT_EQ(0, content.getCount());
    EXPECT_TRUE(log.contains("stat " + path("nothing-here") + " failed"));
    char buffer[16];
    unsigned long long got = 777;
    content.prepareReading();  // leaves the failure to the read, which reports it once
    EXPECT_EQ(ZU_FAIL, content.getData(buffer, sizeof buffer, &got));
    EXPECT_EQ(777u, got);
    EXPECT_EQ(1, log.count("Cannot open file " + path("nothing-here")));
}

TEST_F(ContentTest, DirectoryTreesMeasureSizeAndFileCount) {
    // Each case builds its own tree under a directory of its own.
    struct Case {
        const char* name;
        std::vector<std::string> dirs;
        std::vector<std::pair<std::string, size_t>> files;
        unsigned long long size;
        int count;
    };
    const Case cases[] = {
        {"empty", {}, {}, 0, 1},
        {"one empty subdirectory and a 10-byte file", {"sub"}, {{"ten", 10}}, 10, 2},
        {"nested empty directories", {"a", "a/b", "a/b/c"}, {}, 0, 1},
        {"nested files and an empty leaf",
         {"a", "a/b", "a/b/c", "d"},
         {{"a/x", 5}, {"a/b/y", 7}, {"d/z", 0}, {"top", 1000}},
         1012,
         5},
        {"two empty siblings", {"e1", "e2"}, {}, 0, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string base = "tree" + std::to_string(n++);
        makeDir(base);
        for (const std::string& d : c.dirs) makeDir(base + "/" + d);
        for (const auto& f : c.files) writeFile(base + "/" + f.first, std::string(f.second, 'x'));
        for (const std::string& name : {path(base), path(base) + "/"}) {
            Content content(name, ZU_DIRECTORYTYPE);
            EXPECT_EQ(c.size, content.getSize()) << c.name << " at " << name;
            EXPECT_EQ(c.count, content.getCount()) << c.name << " at " << name;
        }
    }
}

TEST_F(ContentTest, DirectoryPathEndingInSlashGetsNoSecondSeparator) {
    vesk_test::CapturedLog log;
    makeDir("d");
    ASSERT_EQ(0, symlink("/sdcard/does-not-exist", path("d/gone").c_str()));
    Content content(path("d") + "/", ZU_DIRECTORYTYPE);
    EXPECT_TRUE(log.contains("stat " + path("d") + "/gone failed"));
    EXPECT_FALSE(log.contains("//gone"));
}

TEST_F(ContentTest, EntryThatVanishesDuringSizingLeavesTreeUnmeasured) {
    // A dangling link is listed by the directory but cannot be measured,
    // exactly like a file deleted between reading the directory and stat.
    makeDir("t");
    makeDir("t/inner");
    makeDir("t/inner/deeper");
    writeFile("t/a", "12345");
    writeFile("t/inner/b", "1234567");
    writeFile("t/z", "1");
    ASSERT_EQ(0, symlink(path("t/inner/removed").c_str(), path("t/inner/deeper/vanished").c_str()));
    Content tree(path("t"), ZU_DIRECTORYTYPE);
    EXPECT_EQ(ZU_SIZE_UNKNOWN, tree.getSize());
    EXPECT_EQ(0, tree.getCount());

    // The failure reaches the caller's variables from any depth.
    unsigned long long size = 0;
    unsigned long count = 0;
    EXPECT_EQ(0, Content::getDirectorySize(path("t"), &size, &count));
    EXPECT_EQ(ZU_SIZE_UNKNOWN, size);
    EXPECT_EQ(0u, count);
    // Without the vanished entry the same tree measures normally.
    ASSERT_EQ(0, unlink(path("t/inner/deeper/vanished").c_str()));
    size = 0;
    count = 0;
    EXPECT_EQ(1, Content::getDirectorySize(path("t"), &size, &count));
    EXPECT_EQ(13u, size);
    EXPECT_EQ(4u, count);
}

// Result of a measurement made in a child process whose rights the test cut.
struct Measured {
    int result;
    unsigned long long size;
    unsigned long count;
};

// Measures path in a forked child after restrict() ran there; so the cut
// (fewer descriptors, another user) never reaches the test process.
Measured measureInChild(const std::string& path, bool (*restrict)()) {
    Measured measured{-1, 0, 0};
    int channel[2];
    if (pipe(channel) != 0) return measured;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        Measured m{-2, 0, 0};
        if (restrict()) m.result = Content::getDirectorySize(path, &m.size, &m.count);
        const ssize_t written = write(channel[1], &m, sizeof m);
        _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(channel[1]);
    if (child > 0) {
        if (read(channel[0], &measured, sizeof measured) != static_cast<ssize_t>(sizeof measured)) {
            measured.result = -1;
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    close(channel[0]);
    return measured;
}

// Leaves exactly one descriptor free: enough to open the top directory, none
// for the subdirectory inside it.
bool leaveOneDescriptor() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    int last = -1;
    for (int i = 0; i < 64; ++i) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        last = fd;
    }
    return last >= 0 && close(last) == 0;
}

// Root passes every permission bit: become an ordinary user, for whom the
// subdirectory's mode 0 holds.
bool becomeOrdinaryUser() { return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

TEST_F(ContentTest, SubdirectoryThatCannotBeOpenedLeavesTreeUnmeasured) {
    // The subdirectory can be stat'ed but not opened: it must not count as a
    // file of its directory entry's size.
    ASSERT_EQ(0, chmod(m_root.c_str(), 0755));
    makeDir("tree");
    writeFile("tree/ten", "0123456789");
    makeDir("tree/closed");
    writeFile("tree/closed/inner", std::string(500, 'x'));
    ASSERT_EQ(0, chmod(path("tree/closed").c_str(), 0));
    struct Case {
        const char* name;
        bool (*restrict)();
    };
    const Case cases[] = {
        {"out of descriptors", leaveOneDescriptor},
        {"no permission", becomeOrdinaryUser},
    };
    for (const Case& c : cases) {
        const Measured m = measureInChild(path("tree"), c.restrict);
        EXPECT_EQ(0, m.result) << c.name << ": size " << m.size << ", count " << m.count;
        EXPECT_EQ(ZU_SIZE_UNKNOWN, m.size) << c.name;
        EXPECT_EQ(0u, m.count) << c.name;
    }
    // The same directory opened as the top of a tree fails alike.
    EXPECT_EQ(0, measureInChild(path("tree/closed"), becomeOrdinaryUser).result);
    // With its rights back the tree measures normally.
    ASSERT_EQ(0, chmod(path("tree/closed").c_str(), 0755));
    const Measured open = measureInChild(path("tree"), becomeOrdinaryUser);
    EXPECT_EQ(1, open.result);
    EXPECT_EQ(510u, open.size);
    EXPECT_EQ(2u, open.count);
}

TEST_F(ContentTest, EntriesThatAreNeitherFilesNorDirectoriesLeaveTreeUnmeasured) {
    makeDir("special");
    writeFile("special/ten", "0123456789");
    ASSERT_EQ(0, mkfifo(path("special/pipe").c_str(), 0666));
    Content tree(path("special"), ZU_DIRECTORYTYPE);
    EXPECT_EQ(ZU_SIZE_UNKNOWN, tree.getSize());
    EXPECT_EQ(0, tree.getCount());
}

// Runs fn in a child process: its result (0 to 127), 128 + the signal that
// ended it, or -1 when it has not ended within ms (it is killed then).
int inChild(const std::function<int()>& fn, int ms) {
    const pid_t child = fork();
    if (child == 0) _exit(fn() & 0x7F);
    if (child < 0) return -2;
    int status = 0;
    for (int waited = 0; waited < ms; waited += 5) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        usleep(5000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// A pipe never ends and blocks its opener; a directory has no bytes of its
// own to send. Neither measures as a file, and a file that becomes a pipe
// after it was measured fails its first read instead of blocking it.
TEST_F(ContentTest, OnlyARegularFileIsAFileAndOneThatBecameAPipeFailsItsReadAtOnce) {
    ASSERT_EQ(0, mkfifo(path("pipe").c_str(), 0666));
    makeDir("dir");
    for (const char* name : {"pipe", "dir"}) {
        Content c(path(name), ZU_FILETYPE);
        EXPECT_EQ(ZU_SIZE_UNKNOWN, c.getSize()) << name;
        EXPECT_EQ(0, c.getCount()) << name;
    }
    writeFile("swapped", "abc");
    Content swapped(path("swapped"), ZU_FILETYPE);
    ASSERT_EQ(3u, swapped.getSize());
    ASSERT_EQ(0, unlink(path("swapped").c_str()));
    ASSERT_EQ(0, mkfifo(path("swapped").c_str(), 0666));
    const int result = inChild(
        [&] {
            char buf[8];
            unsigned long long got = 0;
            return swapped.getData(buf, sizeof buf, &got) == ZU_FAIL ? 0 : 1;
        },
        10000);
    EXPECT_EQ(0, result) << "-1: the read blocked";
}

// Each level of a walk takes a frame of a thread's bounded stack: a tree
// deeper than the walks go is unmeasured, and measuring one far deeper on a
// thread of the library's stack size returns instead of overflowing it.
TEST_F(ContentTest, ATreeDeeperThanTheWalksGoIsUnmeasuredAndNoDepthExhaustsAThreadsStack) {
    std::string deepest = "deep";
    makeDir(deepest);
    for (int level = 1; level <= VESK::Common::ZU_MAX_TREE_DEPTH; ++level) {
        deepest += "/a";
        makeDir(deepest);
    }
    writeFile(deepest + "/f", "12345");
    Content atTheLimit(path("deep"), ZU_DIRECTORYTYPE);
    EXPECT_EQ(5u, atTheLimit.getSize());
    EXPECT_EQ(1, atTheLimit.getCount());
    makeDir(deepest + "/b");
    Content beyond(path("deep"), ZU_DIRECTORYTYPE);
    EXPECT_EQ(ZU_SIZE_UNKNOWN, beyond.getSize());
    EXPECT_EQ(0, beyond.getCount());

    // 1500 levels: the paths stay within PATH_MAX.
    std::string far = "far";
    makeDir(far);
    for (int level = 1; level <= 1500; ++level) {
        far += "/a";
        makeDir(far);
    }
    const std::string top = path("far");
    const int result = inChild(
        [&] {
            struct Run {
                std::string top;
                std::atomic<int> result{-1};
                static unsigned int measure(void* arg) {
                    Run* run = static_cast<Run*>(arg);
                    unsigned long long size = 0;
                    unsigned long count = 0;
                    run->result = Content::getDirectorySize(run->top, &size, &count);
                    return 0;
                }
            } run;
            run.top = top;
            long thread = 0;
            if (VESK::Common::OSAbstractLayer::osal_create_thread(&thread, &Run::measure, &run) != 0) return 2;
            VESK::Common::OSAbstractLayer::osal_join_thread(&thread);
            return run.result == 0 ? 0 : 1;
        },
        60000);
    EXPECT_EQ(0, result) << "128 + 11: the stack overflowed";
}

TEST_F(ContentTest, FileIsMeasuredAndAPathWithoutDirectoryIsMeasuredAsFile) {
    writeFile("f", pattern(321));
    Content file(path("f"), ZU_FILETYPE);
    EXPECT_EQ(321u, file.getSize());
    EXPECT_EQ(1, file.getCount());
    Content asDirectory(path("f"), ZU_DIRECTORYTYPE);
    EXPECT_EQ(321u, asDirectory.getSize());
    EXPECT_EQ(1, asDirectory.getCount());
    // 0x3000 has the file bit and is measured as a file.
    Content dataFile(path("f"), ZU_DATAFILETYPE);
    EXPECT_EQ(321u, dataFile.getSize());
    // Measurement sums into the caller's variables.
    unsigned long long size = 100;
    unsigned long count = 2;
    EXPECT_EQ(1, Content::checkFileSize(path("f"), &size, &count));
    EXPECT_EQ(421u, size);
    EXPECT_EQ(3u, count);
}

TEST_F(ContentTest, FileReadInPiecesEndsWithLastPiece) {
    struct Case {
        size_t fileSize;
        unsigned long long len;
        std::string pieces;
    };
    const Case cases[] = {
        {2500, 1000, "1000/0 1000/0 500/9 "},
        {3000, 1000, "1000/0 1000/0 1000/0 0/9 "},
        {10, 1000, "10/9 "},
        {0, 1000, "0/9 "},
        {1000, 1000, "1000/0 0/9 "},
    };
    for (const Case& c : cases) {
        // Reading prepared ahead (even twice) delivers the same pieces.
        for (int prepared = 0; prepared <= 2; ++prepared) {
            const std::string bytes = pattern(c.fileSize);
            writeFile("piece", bytes);
            Content content(path("piece"), ZU_FILETYPE);
            ASSERT_EQ(c.fileSize, content.getSize());
            for (int i = 0; i < prepared; ++i) content.prepareReading();
            std::string read;
            EXPECT_EQ(c.pieces, describe(readPieces(content, c.len, &read))) << c.fileSize << " " << prepared;
            EXPECT_EQ(bytes, read) << c.fileSize;
            // After the last piece the next read starts again from the beginning.
            read.clear();
            if (prepared != 0) content.prepareReading();
            EXPECT_EQ(c.pieces, describe(readPieces(content, c.len, &read))) << c.fileSize << " " << prepared;
            EXPECT_EQ(bytes, read);
        }
    }
}

TEST_F(ContentTest, FileReadNeverGoesBeyondRecordedSize) {
    writeFile("grow", pattern(100));
    Content content(path("grow"), ZU_FILETYPE);
    writeFile("grow", pattern(300));  // the file grew after it was measured
    std::string read;
    EXPECT_EQ("100/9 ", describe(readPieces(content, 1000, &read)));
    EXPECT_EQ(pattern(100), read);
    // The handle was closed with the last piece: a second read starts over.
    read.clear();
    EXPECT_EQ("100/9 ", describe(readPieces(content, 1000, &read)));
    EXPECT_EQ(pattern(100), read);
}

TEST_F(ContentTest, InMemoryDataReadInPiecesAdvancesAndEnds) {
    struct Case {
        size_t size;
        unsigned long long len;
        std::string pieces;
    };
    const Case cases[] = {
        {100, 200, "100/9 "},
        {100, 100, "100/9 "},
        {2500, 1000, "1000/0 1000/0 500/9 "},
        {3000, 1000, "1000/0 1000/0 1000/9 "},
        // The data room of one UDP content packet with a 3-byte name.
        {4000, 1449, "1449/0 1449/0 1102/9 "},
        {0, 10, "0/9 "},
    };
    for (const Case& c : cases) {
        const std::string bytes = pattern(c.size);
        Content content(std::string("memory"), ZU_DATATYPE);
        ASSERT_EQ(0, content.setData(bytes.data(), bytes.size()));
        std::string read;
        EXPECT_EQ(c.pieces, describe(readPieces(content, c.len, &read))) << c.size << "/" << c.len;
        EXPECT_EQ(bytes, read) << c.size << "/" << c.len;
        // A whole read after the end delivers everything again.
        read.clear();
        EXPECT_EQ(c.pieces, describe(readPieces(content, c.len, &read)));
        EXPECT_EQ(bytes, read);
    }
}

TEST_F(ContentTest, InMemoryDataIsReadFromTheOffsetGiven) {
    const std::string bytes = pattern(100);
    Content content(std::string("memory"), ZU_DATATYPE);
    ASSERT_EQ(0, content.setData(bytes.data(), bytes.size()));
    char buffer[128];
    unsigned long long got = 0;
    // A partial read leaves a position behind; a read from offset 0 still
    // starts at the first byte.
    ASSERT_EQ(0, content.getData(buffer, 30, &got));
    EXPECT_EQ(0, content.getData(0, buffer, 30, &got));
    EXPECT_EQ(30u, got);
    EXPECT_EQ(0, memcmp(buffer, bytes.data(), 30));
    // Later reads go on from there, as in a file.
    EXPECT_EQ(0, content.getData(buffer, 30, &got));
    EXPECT_EQ(0, memcmp(buffer, bytes.data() + 30, 30));

    struct Case {
        unsigned long long offset;
        unsigned long long len;
        unsigned long long got;
        int result;
    };
    const Case cases[] = {
        {40, 128, 60, ZU_CONTENTEND},
        {40, 20, 20, 0},
        {99, 128, 1, ZU_CONTENTEND},
        {100, 128, 0, ZU_CONTENTEND},
        {1000, 128, 0, ZU_CONTENTEND},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, content.getData(buffer, 10, &got));  // some hidden position first
        got = 12345;
        EXPECT_EQ(c.result, content.getData(c.offset, buffer, c.len, &got)) << c.offset;
        ASSERT_EQ(c.got, got) << c.offset;
        EXPECT_EQ(0, memcmp(buffer, bytes.data() + c.offset, static_cast<size_t>(got))) << c.offset;
        if (c.result == 0) {
            ASSERT_EQ(ZU_CONTENTEND, content.getData(0, buffer, 128, &got));
        }
    }
}

TEST_F(ContentTest, ReadErrorFailsTheContentInsteadOfEndingIt) {
    vesk_test::CapturedLog log;
    // A directory named as a file is not opened for reading.
    makeDir("not-a-file");
    Content directory(path("not-a-file"), ZU_FILETYPE, 1000);
    char small[16];
    unsigned long long got = 12345;
    EXPECT_EQ(ZU_FAIL, directory.getData(small, sizeof small, &got));
    EXPECT_TRUE(log.contains("Cannot open file " + path("not-a-file")));

    // A read that fails in the middle of a file: after the first piece the
    // descriptor under the open file is replaced by one that cannot be read.
    // Pieces larger than the stdio buffer are read straight from it.
    constexpr size_t kPiece = 65536;
    const std::string bytes = pattern(3 * kPiece);
    writeFile("middle", bytes);
    Content content(path("middle"), ZU_FILETYPE);
    const int next = dup(0);  // the descriptor that the content's open will take
    ASSERT_GE(next, 0);
    close(next);
    std::vector<char> buffer(kPiece);
    ASSERT_EQ(0, content.getData(buffer.data(), kPiece, &got));
    ASSERT_EQ(kPiece, got);
    struct stat opened;
    struct stat file;
    ASSERT_EQ(0, fstat(next, &opened));
    ASSERT_EQ(0, stat(path("middle").c_str(), &file));
    ASSERT_EQ(file.st_ino, opened.st_ino) << "the content did not open descriptor " << next;
    const int unreadable = open("/dev/null", O_WRONLY);
    ASSERT_GE(unreadable, 0);
    ASSERT_EQ(next, dup2(unreadable, next));
    close(unreadable);
    got = 12345;
    EXPECT_EQ(ZU_FAIL, content.getData(buffer.data(), kPiece, &got));
    EXPECT_EQ(0u, got);
    // The failed handle was closed: a new read starts over from the file.
    std::string again;
    EXPECT_EQ("65536/0 65536/0 65536/0 0/9 ", describe(readPieces(content, kPiece, &again)));
    EXPECT_EQ(bytes, again);
}

TEST_F(ContentTest, ContentWithoutFileAndDataCannotBeRead) {
    vesk_test::CapturedLog log;
    Content content(std::string("rebuilt"), ZU_DATATYPE, 100);
    char buffer[8];
    unsigned long long got = 5;
    EXPECT_EQ(ZU_FAIL, content.getData(buffer, sizeof buffer, &got));
    EXPECT_EQ(5u, got);
    EXPECT_TRUE(log.contains("cannot getData, m_type=2000"));
    EXPECT_EQ(nullptr, content.getData());
}

TEST_F(ContentTest, SetDataOnlyForEmptyNonFileContents) {
    const char bytes[] = "0123456789";
    Content file(std::string("some-file"), ZU_FILETYPE, 0);
    EXPECT_EQ(1, file.setData(bytes, 10));
    EXPECT_EQ(nullptr, file.getData());
    Content dataFile(std::string("tmp"), ZU_DATAFILETYPE, 0);
    EXPECT_EQ(1, dataFile.setData(bytes, 10));

    Content data(ZU_DATATYPE);
    EXPECT_EQ(0, data.getCount());
    EXPECT_EQ(0, data.setData(bytes, 10));
    EXPECT_EQ(1, data.getCount());
    EXPECT_EQ(10u, data.getSize());
    ASSERT_NE(nullptr, data.getData());
    EXPECT_EQ(0, memcmp(data.getData(), bytes, 10));
    // Data already held is never replaced.
    EXPECT_EQ(1, data.setData("xy", 2));
    EXPECT_EQ(10u, data.getSize());
    EXPECT_EQ(0, memcmp(data.getData(), bytes, 10));
}

TEST_F(ContentTest, CopyDescribesContentWithoutItsData) {
    Content original(std::string("payload"), ZU_DATATYPE);
    ASSERT_EQ(0, original.setData("abcdef", 6));
    original.setX(1);
    original.setY(2);
    original.setWidth(3);
    original.setHeight(4);
    original.setRotation(270);
    original.setCustomString("custom text");
    original.setUserData(0x1122334455667788ULL);
    std::unique_ptr<Content> copy(original.getCopyContent());
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ("payload", copy->getName());
    EXPECT_EQ(ZU_DATATYPE, copy->getType());
    EXPECT_EQ(6u, copy->getSize());
    EXPECT_EQ(0, copy->getCount());
    EXPECT_EQ(nullptr, copy->getData());
    EXPECT_EQ(1, copy->getX());
    EXPECT_EQ(2, copy->getY());
    EXPECT_EQ(3, copy->getWidth());
    EXPECT_EQ(4, copy->getHeight());
    EXPECT_EQ(270, copy->getRotation());
    EXPECT_EQ("custom text", copy->getCustomString());
    EXPECT_EQ(0x1122334455667788ULL, copy->getUserData());
}

TEST_F(ContentTest, DefaultsAndDebugLine) {
    vesk_test::CapturedLog log;
    Content content(ZU_FILETYPE);
    EXPECT_EQ("", content.getName());
    EXPECT_EQ(ZU_SIZE_UNKNOWN, content.getSize());
    EXPECT_EQ(0, content.getCount());
    EXPECT_EQ(0u, content.getUserData());
    EXPECT_EQ("", content.getCustomString());
    EXPECT_EQ(0, content.getX() | content.getY() | content.getWidth() | content.getHeight() |
                     content.getRotation());
    content.setId("named");
    content.toString();
    EXPECT_TRUE(log.contains("[Content][id:named]"));
    const char* name = "logged-name";
    Content byName(name, ZU_DATATYPE);
    EXPECT_TRUE(log.contains("Constructing Content with name of logged-name"));
    EXPECT_STREQ("logged-name", byName.getNameChar());
}

TEST_F(ContentTest, FileContentWithBufferRefillsItFromFile) {
    writeFile("refill", "fresh bytes");
    Content content(std::string("x"), ZU_DATATYPE);
    ASSERT_EQ(0, content.setData("old bytes!!", 11));
    content.setType(ZU_DATAFILETYPE);
    content.setId(path("refill"));
    unsigned char* data = content.getData();
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(0, memcmp(data, "fresh bytes", 11));
    content.setId(path("missing"));
    EXPECT_EQ(nullptr, content.getData());
}

TEST_F(ContentTest, SparseFileBeyondTwoGibibytesIsMeasuredAndReadAtItsOffsets) {
    const unsigned long long twoGiB = 1ULL << 31;
    const struct {
        unsigned long long offset;
        const char* bytes;
    } marks[] = {
        {twoGiB - 4, "ABCDEFGH"},          // across the 2 GiB boundary
        {twoGiB + 100, "beyond-2G"},       // past it
        {(1ULL << 32) + 12, "beyond-4G"},  // past 4 GiB: no 32-bit truncation
    };
    const unsigned long long fileSize = (1ULL << 32) + 4096;
    const std::string name = path("sparse");
    int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(fileSize)));
    for (const auto& m : marks) {
        const size_t length = strlen(m.bytes);
        ASSERT_EQ(static_cast<ssize_t>(length),
                  pwrite(fd, m.bytes, length, static_cast<off_t>(m.offset)));
    }
    close(fd);

    Content content(name, ZU_FILETYPE);
    EXPECT_EQ(fileSize, content.getSize());
    EXPECT_EQ(1, content.getCount());
    for (const auto& m : marks) {
        const size_t length = strlen(m.bytes);
        char buffer[32] = {0};
        unsigned long long got = 0;
        EXPECT_EQ(0, content.getData(m.offset, buffer, length, &got)) << m.bytes;
        EXPECT_EQ(length, got);
        EXPECT_EQ(std::string(m.bytes), std::string(buffer, length));
    }
    // The last piece of the file, read at its offset, ends the content.
    char tail[8192];
    unsigned long long got = 0;
    EXPECT_EQ(ZU_CONTENTEND, content.getData(fileSize - 100, tail, sizeof tail, &got));
    EXPECT_EQ(100u, got);

    makeDir("holder");
    ASSERT_EQ(0, rename(name.c_str(), path("holder/sparse").c_str()));
    writeFile("holder/small", "12");
    Content tree(path("holder"), ZU_DIRECTORYTYPE);
    EXPECT_EQ(fileSize + 2, tree.getSize());
    EXPECT_EQ(2, tree.getCount());
}

TEST_F(ContentTest, SeekBeyondRepresentablePositionFails) {
    vesk_test::CapturedLog log;
    writeFile("small", "abc");
    Content content(path("small"), ZU_FILETYPE);
    char buffer[4];
    unsigned long long got = 42;
    EXPECT_EQ(ZU_FAIL, content.getData(~0ULL, buffer, sizeof buffer, &got));
    EXPECT_EQ(42u, got);
    EXPECT_TRUE(log.contains("Cannot seek file " + path("small")));
}
