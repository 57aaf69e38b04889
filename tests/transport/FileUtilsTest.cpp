// File functions of content transfer: free names, exclusive creation,
// directories, free space and the announced name.
#include "transport/base/FileUtils.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"
#include "support/TestFiles.h"
#include "transport/base/TickClock.h"

using namespace zU::Common;
using vesk_test::readFile;
using vesk_test::writeFile;

namespace {

// Follows symbolic links, and counts every failure of stat as absence, so a link with no target
// also reads as not there.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The mode is looked at only after stat succeeded, since st is not filled in otherwise.
bool existsAsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives -1 for a directory that cannot be opened, so a missing directory cannot pass for an empty
// one where a test expects 0.
int countEntries(const std::string& dir) {
    DIR* dp = opendir(dir.c_str());
    if (dp == nullptr) return -1;
    int n = 0;
    while (struct dirent* e = readdir(dp)) {
        // readdir also reports the directory itself and its parent; leaving them out makes an
        // empty directory count 0.
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    closedir(dp);
    return n;
}

// A fresh, empty directory for one test, ending in '/'.
class FileUtilsTest : public ::testing::Test {
protected:
    // The directory carries the running test's name, which keeps the files of one test out of the
    // counts and free-name searches of another. The result of the first mkdir is ignored because
    // the shared parent already exists after the first test; if it is really missing, the
    // assertion on the second mkdir fails.
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        mkdir("/sdcard/fu", 0777);
        dir = std::string("/sdcard/fu/") + info->name() + "/";
        ASSERT_TRUE(mkdir(dir.c_str(), 0777) == 0 || existsAsDirectory(dir));
    }
    std::string dir;
};

}  // namespace

TEST(ContentNameCounterTest, StepsTheCounterBeforeTheExtensionOfTheLastComponent) {
    // The counter is the number in parentheses right before the extension, or at the end when
    // there is none: 9 becomes 10, and a name without one gets (2). Digits are read from the left
    // and no digits count as 0, so (7x) gives 8 and (x) gives 1. The last slash bounds the search:
    // the dot in "v1.0/README" starts no extension, and in "d(3/a).txt" the opening parenthesis
    // belongs to the directory, so "a)" has no counter.
    struct Case {
        const char* name;
        const char* stepped;
    } cases[] = {
        {"a.txt", "a(2).txt"},
        {"a(2).txt", "a(3).txt"},
        {"a(9).txt", "a(10).txt"},
        {"x.tar.gz", "x.tar(2).gz"},
        {"x.tar(3).gz", "x.tar(4).gz"},
        {"abc", "abc(2)"},
        {"abc(2)", "abc(3)"},
        {"abc(4)", "abc(5)"},
        {"a(1)b.txt", "a(1)b(2).txt"},
        {"a).txt", "a)(2).txt"},
        {".profile", "(2).profile"},
        {"a(x).txt", "a(1).txt"},
        {"a().txt", "a(1).txt"},
        {"a(7x).txt", "a(8).txt"},
        {"sub/a.jpg", "sub/a(2).jpg"},
        {"v1.0/README", "v1.0/README(2)"},
        {"d(3)/a", "d(3)/a(2)"},
        {"d(3/a).txt", "d(3/a)(2).txt"},
        {"", "(2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.stepped, stepContentNameCounter(c.name)) << "name: " << c.name;
    }
    // A counter too large for any integer still steps to a name of its own.
    const std::string huge = "a(99999999999999999999999).txt";
    // Only a difference is asked for, not a certain number. A search that steps until a name is
    // free would never end on a name that stepped to itself.
    EXPECT_NE(huge, stepContentNameCounter(huge));
}

// For "a.txt" both the plain name and (2) are taken, so the answer is (3). For "b(9).txt" the
// search goes on from the name's own counter and gives (10), although b(2) is free too. A name
// that does not exist comes back unchanged.
TEST_F(FileUtilsTest, NewContentNameSkipsNamesThatExist) {
    writeFile(dir + "a.txt", "1");
    writeFile(dir + "a(2).txt", "2");
    writeFile(dir + "b(9).txt", "9");
    writeFile(dir + "x.tar.gz", "x");
    EXPECT_EQ("a(3).txt", getNewContentName("a.txt", dir));
    EXPECT_EQ("b(10).txt", getNewContentName("b(9).txt", dir));
    EXPECT_EQ("x.tar(2).gz", getNewContentName("x.tar.gz", dir));
    EXPECT_EQ("free.bin", getNewContentName("free.bin", dir));
}

TEST_F(FileUtilsTest, NewContentFileNeverReplacesAnExistingFile) {
    writeFile(dir + "a.txt", "old");
    std::string chosen;
    FILE* f = createNewContentFile(dir, "a.txt", &chosen);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("a(2).txt", chosen);
    fputs("new", f);
    // Closing comes before the reads below, because the text may still sit in the stream's buffer
    // until then.
    closeFile(f);
    EXPECT_EQ("old", readFile(dir + "a.txt"));
    EXPECT_EQ("new", readFile(dir + "a(2).txt"));

    // A free name is used as it is, and the name chosen by the earlier call is overwritten.
    f = createNewContentFile(dir, "fresh.bin", &chosen);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("fresh.bin", chosen);
    closeFile(f);
}

TEST_F(FileUtilsTest, ReceptionsOfOneNameAtOnceGetAFileEach) {
    constexpr int kReceptions = 8;
    std::atomic<int> ready{0};
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element without a lock.
    std::vector<std::string> names(kReceptions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReceptions; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            // Each thread spins here until all eight have arrived, so the calls below overlap.
            // Without this the first threads could be finished before the last ones are created,
            // and the race for the name would not take place.
            while (ready.load() < kReceptions) {
            }
            FILE* f = openNewContentFile(dir, "same.jpg", 10, &names[i]);
            if (f == nullptr) return;
            fprintf(f, "%d", i);
            closeFile(f);
        });
    }
    for (std::thread& t : threads) t.join();
    // The set folds equal names together: two threads given the same name would leave 7 entries
    // instead of 8. An element left empty by a failed open is caught by the count of "".
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(static_cast<size_t>(kReceptions), distinct.size());
    EXPECT_EQ(0u, distinct.count(""));
    EXPECT_EQ(kReceptions, countEntries(dir));
    for (int i = 0; i < kReceptions; ++i) {
        // Each file must hold the index of its own thread; two threads writing into one file would
        // leave a wrong or mixed number here.
        EXPECT_EQ(std::to_string(i), readFile(dir + names[i])) << names[i];
    }
}

TEST_F(FileUtilsTest, NewContentFileInAMissingDirectoryFails) {
    vesk_test::CapturedLog log;
    // A value no call would choose, to show that the output name is not written when creation
    // fails.
    std::string chosen = "untouched";
    EXPECT_EQ(nullptr, createNewContentFile(dir + "missing/", "a.txt", &chosen));
    EXPECT_EQ("untouched", chosen);
    EXPECT_TRUE(log.contains("[ZUCOMMON] Open file error!"));
}

TEST_F(FileUtilsTest, CreateDirectoryMakesEveryMissingParent) {
    // What follows the last separator is taken as a file name and is not created; only the
    // directories before it are. With a closing slash, as in "recv/" below, the last component is
    // a directory as well.
    EXPECT_EQ(1, createDirectory(dir + "VESK/in/file.bin"));
    EXPECT_TRUE(existsAsDirectory(dir + "VESK"));
    EXPECT_TRUE(existsAsDirectory(dir + "VESK/in"));
    EXPECT_FALSE(exists(dir + "VESK/in/file.bin"));
    EXPECT_EQ(1, createDirectory(dir + "VESK/in/file.bin"));  // existing is no error
    EXPECT_EQ(1, createDirectory(dir + "recv/"));
    EXPECT_TRUE(existsAsDirectory(dir + "recv"));

    // None of these has a directory part that would need making: a bare name, a root, or the
    // current or parent directory, with either kind of separator. Having nothing to do counts as
    // success.
    for (const char* nothing : {"file.bin", "/", "./", "../", "\\", ".\\", "..\\", "/file.bin"}) {
        EXPECT_EQ(1, createDirectory(nothing)) << nothing;
    }
}

TEST_F(FileUtilsTest, DirectoriesAreListedWithoutTheirDotsAndAnEmptyOneHasItsMarkerInside) {
    // Makes "tree" and "tree/sub"; the final "x" stands for a file name and is not created, which
    // is why it is not needed in the listing below.
    createDirectory(dir + "tree/sub/x");
    writeFile(dir + "tree/a.bin", "a");
    std::vector<std::string> names;
    ASSERT_TRUE(listDirectoryNames(dir + "tree", &names));
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub"}));
    EXPECT_TRUE(isDirectory(dir + "tree/sub"));
    EXPECT_FALSE(isDirectory(dir + "tree/a.bin"));
    // Emptied first, so that the last check proves that neither failing call added a name.
    names.clear();
    EXPECT_FALSE(listDirectoryNames(dir + "tree/a.bin", &names));
    EXPECT_FALSE(listDirectoryNames(dir + "none", &names));
    EXPECT_TRUE(names.empty());

    // The marker lies inside the directory and repeats the directory's last component before the
    // suffix. A closing separator is kept and not doubled, so the first two cases give the same
    // path; where none is there, a forward slash is added.
    const struct {
        std::string dir;
        std::string marker;
    } markers[] = {
        {"/sdcard/album", "/sdcard/album/album_EmptyFolder"},
        {"/sdcard/album/", "/sdcard/album/album_EmptyFolder"},
        {"C:\\photos\\", "C:\\photos\\photos_EmptyFolder"},
        {"album", "album/album_EmptyFolder"},
    };
    for (const auto& m : markers) EXPECT_EQ(emptyFolderMarker(m.dir), m.marker) << m.dir;
}

TEST_F(FileUtilsTest, CreateDirectoryFailsWhereAFileStandsInTheWay) {
    // A regular file takes the place of a directory, first as a parent further up the path and
    // then as the directory itself. Both must give 0, unlike an existing directory, which counts
    // as success.
    writeFile(dir + "plain", "x");
    EXPECT_EQ(0, createDirectory(dir + "plain/sub/file.bin"));
    EXPECT_EQ(0, createDirectory(dir + "plain/file.bin"));
}

TEST_F(FileUtilsTest, OpenFileRefusesAContentAsLargeAsTheFreeSpace) {
    vesk_test::CapturedLog log;
    const unsigned long long available = getAvailableDiskSpace(dir);
    // A failed lookup gives 0, so this also makes sure that a real amount was measured before it
    // is used as the content size.
    ASSERT_GT(available, 4096u);
    // The size equals the free space exactly, which pins the limit: a content must be smaller than
    // the free space, not just fit into it.
    EXPECT_EQ(nullptr, openFile(dir, "big.bin", available));
    EXPECT_TRUE(log.contains("[ZUCOMMON] Disk full!"));
    EXPECT_FALSE(exists(dir + "big.bin"));
    std::string chosen;
    // The opener that picks free names applies the same limit, and a refusal leaves no empty file
    // behind.
    EXPECT_EQ(nullptr, openNewContentFile(dir, "big.bin", available, &chosen));
    EXPECT_FALSE(exists(dir + "big.bin"));
}

TEST_F(FileUtilsTest, OpenFileCreatesTheDirectoryAndReplacesTheFile) {
    const std::string recv = dir + "recv/deeper/";
    FILE* f = openFile(recv, "a.txt", 3);
    ASSERT_NE(nullptr, f);
    fputs("first", f);
    closeFile(f);
    f = openFile(recv, "a.txt", 3);
    ASSERT_NE(nullptr, f);
    // Shorter than the first text on purpose: if the second open did not cut the file to nothing,
    // it would read "2ndst". The single entry counted below shows that openFile reuses the name
    // and does not step to a(2).txt.
    fputs("2nd", f);
    closeFile(f);
    EXPECT_EQ("2nd", readFile(recv + "a.txt"));
    EXPECT_EQ(1, countEntries(recv));
}

TEST_F(FileUtilsTest, ReceiveDirectorySpaceMakesAMissingDirectoryFirst) {
    vesk_test::CapturedLog log;
    const std::string recv = dir + "recv/deeper/";
    // The directory does not exist yet, and a plain lookup of a missing directory would give 0; a
    // positive result therefore depends on it being made first.
    EXPECT_GT(getReceiveDirectorySpace(recv), 0u);
    EXPECT_TRUE(existsAsDirectory(recv));
    EXPECT_GT(getReceiveDirectorySpace(recv), 0u);  // now there: looked up only
    EXPECT_FALSE(log.contains("[ZUCOMMON] getAvailableDiskSpace Failed"));
    // A file where the directory should be: no space, and no file replaced.
    writeFile(dir + "plain", "x");
    EXPECT_EQ(0u, getReceiveDirectorySpace(dir + "plain/"));
    EXPECT_TRUE(log.contains("[ZUCOMMON] getAvailableDiskSpace Failed"));
    // The file openers refuse it as a directory that cannot be made.
    std::string chosen;
    EXPECT_EQ(nullptr, openNewContentFile(dir + "plain/", "a.bin", 1, &chosen));
    EXPECT_EQ(nullptr, openFile(dir + "plain/", "a.bin", 1));
    // A directory that cannot be made also has 0 bytes free, which could be mistaken for a full
    // disk. The openers have to fail on the directory and not report a lack of space.
    EXPECT_FALSE(log.contains("[ZUCOMMON] Disk full!"));
    EXPECT_EQ("x", readFile(dir + "plain"));
}

TEST_F(FileUtilsTest, FreeSpaceOfAMissingDirectoryCountsAsNone) {
    vesk_test::CapturedLog log;
    EXPECT_EQ(0u, getAvailableDiskSpace(dir + "no/such/dir/"));
    EXPECT_TRUE(log.contains("[ZUCOMMON] getAvailableDiskSpace Failed"));
    // An empty path is no missing directory: some real file system is measured for it.
    EXPECT_GT(getAvailableDiskSpace(""), 0u);
}

TEST_F(FileUtilsTest, FreeSpaceBeyondFourGigabytesIsCountedInSixtyFourBits) {
    const std::string big = dir + "big";
    ASSERT_EQ(0, mkdir(big.c_str(), 0777));
    // Mounting needs privileges that the test run may not have, so a refusal skips the test and
    // does not fail it.
    if (mount("vesk-big", big.c_str(), "tmpfs", 0, "size=6g") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const unsigned long long available = getAvailableDiskSpace(big + "/");
    // Unmounted before the results are checked, so the mount does not outlive the test whatever
    // they are.
    umount(big.c_str());
    // Cut to 32 bits, 6 GiB would wrap to 2 GiB and miss the lower bound. The upper bound is the
    // mounted size itself.
    EXPECT_GT(available, 5ULL * 1024 * 1024 * 1024);
    EXPECT_LE(available, 6ULL * 1024 * 1024 * 1024);
}

TEST_F(FileUtilsTest, DeleteAndCloseReportFailure) {
    writeFile(dir + "gone.txt", "x");
    EXPECT_EQ(0, deleteFile(dir + "gone.txt"));
    EXPECT_FALSE(exists(dir + "gone.txt"));
    EXPECT_EQ(-1, deleteFile(dir + "gone.txt"));
    // A null stream is answered with -1; handing it on to fclose would be undefined.
    EXPECT_EQ(-1, closeFile(nullptr));
}

TEST(ContentNameWithDirectoryTest, AnnouncesTheBaseNameOrThePathBelowTheBaseParent) {
    // Without the directory flag only the part after the last separator is announced, be it a
    // slash or a backslash. With it, the name starts at the last component of the base: base
    // "D:\pics" gives "pics/sub/a.jpg", with backslashes turned into slashes. A closing separator
    // on the base changes nothing, and a bare drive root has no component of its own, so the name
    // starts below it.
    struct Case {
        const char* name;
        bool withDirectory;
        const char* base;
        const char* announced;
    } cases[] = {
        {"/sdcard/DCIM/a.jpg", false, "", "a.jpg"},
        {"a.jpg", false, "", "a.jpg"},
        {"D:\\pics\\sub\\a.jpg", false, "", "a.jpg"},
        {"D:\\pics\\sub\\a.jpg", true, "D:\\pics", "pics/sub/a.jpg"},
        {"/sdcard/photos/sub/a.jpg", true, "/sdcard/photos", "photos/sub/a.jpg"},
        {"/sdcard/photos/sub/a.jpg", true, "/sdcard/photos/", "photos/sub/a.jpg"},
        {"/sdcard/photos/a.jpg", true, "/sdcard/photos", "photos/a.jpg"},
        {"C:\\x\\a.jpg", true, "C:\\", "x/a.jpg"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.announced, getContentNameWithDirectory(c.name, c.withDirectory, c.base))
            << c.name << " base " << c.base;
    }
}

TEST(ContentNameWithDirectoryTest, LongNamesAreCutToOneHundredTwentySeven) {
    const std::string longBase(150, 'n');
    // The time is taken on both sides of the call, because the second may change in between; the
    // cut name may end in either value.
    const long before = getCurrentSeconds();
    const std::string cut = getContentNameWithDirectory("/sdcard/" + longBase + ".jpg", false, "");
    const long after = getCurrentSeconds();
    ASSERT_EQ(127u, cut.size());
    // The 154 characters of base name and extension are cut to 127, with the seconds as the last
    // digits. A time of ten digits leaves 117 of the letters before it, and the extension is gone.
    const std::string tail = cut.substr(127 - std::to_string(after).size());
    EXPECT_TRUE(tail == std::to_string(before) || tail == std::to_string(after)) << cut;
    EXPECT_EQ(std::string(127 - tail.size(), 'n'), cut.substr(0, 127 - tail.size()));

    // A long tree keeps only its base name.
    const std::string deep = "/sdcard/photos/" + std::string(120, 'd') + "/a.jpg";
    EXPECT_EQ("a.jpg", getContentNameWithDirectory(deep, true, "/sdcard/photos"));
    const std::string fits = "/sdcard/photos/" + std::string(100, 'd') + "/a.jpg";
    EXPECT_EQ("photos/" + std::string(100, 'd') + "/a.jpg",
              getContentNameWithDirectory(fits, true, "/sdcard/photos"));
}

TEST_F(FileUtilsTest, CopyOfAFileContentIsMeasuredAgain) {
    using VESK::Common::Content;
    const std::string path = dir + "grows.bin";
    writeFile(path, "12345");
    Content src(path, VESK::Common::ZU_FILETYPE);
    ASSERT_EQ(5u, src.getSize());
    // All values differ, so a field copied into the wrong place shows up. The user data needs more
    // than 32 bits; cut to 32 it would be 0x23456789.
    src.setX(1);
    src.setY(2);
    src.setWidth(3);
    src.setHeight(4);
    src.setRotation(90);
    src.setUserData(0x123456789ULL);
    src.setCustomString("custom");
    // The file grows after src was measured at 5 bytes. A copy that took over the stored size
    // would say 5; the expected 10 can only come from looking at the file again.
    writeFile(path, "1234567890");

    Content* copy = CopyNewContent(&src);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(path, copy->getName());
    EXPECT_EQ(VESK::Common::ZU_FILETYPE, copy->getType());
    EXPECT_EQ(10u, copy->getSize());
    EXPECT_EQ(1, copy->getCount());
    EXPECT_EQ(1, copy->getX());
    EXPECT_EQ(2, copy->getY());
    EXPECT_EQ(3, copy->getWidth());
    EXPECT_EQ(4, copy->getHeight());
    EXPECT_EQ(90, copy->getRotation());
    EXPECT_EQ(0x123456789ULL, copy->getUserData());
    EXPECT_EQ("custom", copy->getCustomString());
    // The copy belongs to the caller, who has to delete it.
    delete copy;
}

TEST_F(FileUtilsTest, CopyOfADataContentHoldsTheSameBytes) {
    using VESK::Common::Content;
    Content src("memo", VESK::Common::ZU_DATATYPE);
    ASSERT_EQ(0, src.setData("0123456789", 10));
    Content* copy = CopyNewContent(&src);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(10u, copy->getSize());
    EXPECT_EQ(1, copy->getCount());
    char buf[32];
    unsigned long long got = 0;
    // The buffer is larger than the content, so a single read delivers all 10 bytes and reports
    // the end at once.
    EXPECT_EQ(VESK::Common::ZU_CONTENTEND, copy->getData(buf, sizeof buf, &got));
    ASSERT_EQ(10u, got);
    EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
    // The source can still be read whole.
    EXPECT_EQ(VESK::Common::ZU_CONTENTEND, src.getData(buf, sizeof buf, &got));
    EXPECT_EQ(10u, got);
    delete copy;

    EXPECT_EQ(nullptr, CopyNewContent(nullptr));
}

TEST_F(FileUtilsTest, CopyOfADataContentThatCannotBeReadWholeIsNull) {
    using VESK::Common::Content;
    Content src("memo", VESK::Common::ZU_DATATYPE);
    ASSERT_EQ(0, src.setData("0123456789", 10));
    // The size now says 20 while 10 bytes are stored. The copy comes up short and the result must
    // be null, not a content with half its bytes.
    src.setSize(20);  // claims more than it holds
    EXPECT_EQ(nullptr, CopyNewContent(&src));
    Content empty("nothing", VESK::Common::ZU_DATATYPE);  // no data, size unknown
    EXPECT_EQ(nullptr, CopyNewContent(&empty));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(FileUtilsTest, CopyOfADataContentWithoutMemoryForItsBufferIsNull) {
    // In a child whose address space has no room for a second copy of the data.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr size_t kSize = 64u * 1024 * 1024;
        std::vector<char> data(kSize, 'd');
        VESK::Common::Content src("big", VESK::Common::ZU_DATATYPE);
        if (src.setData(data.data(), kSize) != 0) _exit(3);
        // Swapping with an empty vector gives up the buffer, where clear() would keep its
        // capacity.
        std::vector<char>().swap(data);
        if (sizeof(void*) == 4) {
            // 32-bit: fill the address space (an emulator reserves it up
            // front, so a limit would not bite), then hand four 1 MiB holes
            // back for small allocations.
            std::vector<void*> held;
            // Starts with blocks of 256 MiB and halves the size after each failure down to 1 MiB,
            // until not even that fits. The mappings are without access or reserve, so they take
            // addresses and hardly any memory.
            for (size_t chunk = 256u << 20; chunk >= (1u << 20);) {
                void* p = mmap(nullptr, chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                               -1, 0);
                if (p == MAP_FAILED) {
                    chunk /= 2;
                } else {
                    held.push_back(p);
                }
            }
            size_t freed = 0;
            while (!held.empty() && freed < 4) {
                // Only the first 1 MiB of each block is returned. Even if the four holes lay side
                // by side, their 4 MiB would be far too small for the 64 MiB buffer.
                munmap(held.back(), 1u << 20);
                held.pop_back();
                ++freed;
            }
        } else {
            FILE* statm = fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            // The first number in statm is the size of the whole address space, counted in pages.
            if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(4);
            fclose(statm);
            struct rlimit limit;
            // Current size plus 16 MiB: enough for the small allocations of a copy, too little for
            // another 64 MiB.
            limit.rlim_cur = limit.rlim_max =
                pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + 16u * 1024 * 1024;
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(5);
        }
        VESK::Common::Content* copy = CopyNewContent(&src);
        _exit(copy == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The exit code means something only after a normal exit; a child killed by a signal, for
    // instance by an uncaught exception, fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "a copy without its data was returned";
}
#endif

TEST_F(FileUtilsTest, EveryOpenerRefusesANameThatLeavesTheReceiveDirectory) {
    // The receive directory sits one level below the test's directory, so an
    // escaping name would land in dir (or further up) where it can be seen.
    const std::string recv = dir + "recv/";
    ASSERT_EQ(1, createDirectory(recv));
    // Some names climb out, directly, after first going down ("sub/../../"), or with backslashes;
    // one is absolute; and the last two end without naming a file.
    const std::string hostile[] = {"../escaped.txt", "sub/../../escaped.txt", "..\\escaped.txt",
                                   "/escaped.txt", "..", "sub/"};
    using Opener = FILE* (*)(const std::string& recvDir, const std::string& name);
    const std::pair<const char*, Opener> openers[] = {
        {"openFile", [](const std::string& d, const std::string& n) { return openFile(d, n, 10); }},
        {"openNewContentFile",
         [](const std::string& d, const std::string& n) {
             std::string chosen;
             return openNewContentFile(d, n, 10, &chosen);
         }},
        {"createNewContentFile",
         [](const std::string& d, const std::string& n) {
             std::string chosen;
             return createNewContentFile(d, n, &chosen);
         }},
    };
    for (const auto& opener : openers) {
        for (const std::string& name : hostile) {
            // A new log for each name, so the message from an earlier refusal cannot satisfy the
            // check for this one.
            vesk_test::CapturedLog log;
            FILE* f = opener.second(recv, name);
            EXPECT_EQ(nullptr, f) << opener.first << " accepted " << name;
            if (f != nullptr) closeFile(f);
            EXPECT_TRUE(log.contains("Refusing received content name")) << opener.first << " " << name;
        }
        EXPECT_FALSE(exists(dir + "escaped.txt")) << opener.first;
        EXPECT_FALSE(exists("/escaped.txt")) << opener.first;
        // Nothing at all may appear in the receive directory, not even the "sub" that openFile
        // might have made as a missing directory.
        EXPECT_EQ(0, countEntries(recv)) << opener.first;
    }
    // The names receivers really pass, a file of a tree among them, still open.
    ASSERT_EQ(1, createDirectory(recv + "photos/sub/"));
    int n = 0;
    for (const auto& opener : openers) {
        // The running number gives each opener a name not used before, so the file found
        // afterwards is its own.
        const std::string name = "photos/sub/a" + std::to_string(n++) + ".jpg";
        FILE* f = opener.second(recv, name);
        ASSERT_NE(nullptr, f) << opener.first << " " << name;
        closeFile(f);
        EXPECT_TRUE(exists(recv + name)) << opener.first;
    }
}
