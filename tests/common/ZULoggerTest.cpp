// The logger: property file parsing, both line formats byte for byte, long
// messages cut with their line end kept, fallback and truncation of the log
// file, re-creation after destruction, the fatal level, lines from many
// threads that never interleave, and arguments of lines above the level left
// unevaluated.
#include "common/ZULogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/ZULoggerConfig.h"
#include "platform/AndroidLog.h"
#include "support/TestFiles.h"

using VESK::Common::ZULogger;
using VESK::Common::ZULoggerConfig;
using vesk_test::readFile;
using vesk_test::writeFile;

namespace {

// The configuration reads this file once, when it is created. A later change takes effect only
// after destroyDefaultLogger and a new creation.
constexpr const char* kProperties = "/sdcard/VESK/log.properties";
// The path used when loggerFile is missing or has an empty value.
constexpr const char* kLogFile = "/sdcard/VESK/zu.log";

// Guards g_captured, since the sink is called from whichever thread logs. The fixture clears the
// vector without it, at points where no logging thread is running.
std::mutex g_capturedLock;
std::vector<std::string> g_captured;


// Stands in for the Android log. Each call becomes one entry, copied into a string, so the entry
// count is the number of writes.
void captureText(int, const char*, const char* text, void*) {
    std::lock_guard<std::mutex> guard(g_capturedLock);
    g_captured.push_back(text);
}

class ZULoggerTest : public ::testing::Test {
protected:
    // The old configuration goes first, so its farewell texts cannot end up among the entries of
    // this test and the next logged line has to read the properties afresh. The sink is installed
    // last, on an empty vector.
    void SetUp() override {
        ZULogger::destroyDefaultLogger();
        unlink(kProperties);
        unlink(kLogFile);
        g_captured.clear();
        VESK::Platform::setAndroidLogSink(captureText, nullptr);
    }
    // Destroys while the capturing sink is still set, then removes the sink. The log file stays
    // behind; the next SetUp deletes it.
    void TearDown() override {
        ZULogger::destroyDefaultLogger();
        VESK::Platform::setAndroidLogSink(nullptr, nullptr);
        unlink(kProperties);
    }
    // Recreates the configuration from the given property file text.
    ZULoggerConfig* configure(const std::string& properties) {
        // The properties must be on disk before the configuration is constructed, as nothing reads
        // them afterwards.
        writeFile(kProperties, properties);
        ZULogger::destroyDefaultLogger();
        // Made directly, as the first logged line would: no line is written.
        ZULoggerConfig::m_instance = new ZULoggerConfig();
        // Drops the texts that destroying the old configuration or creating this one sent to the
        // sink, so tests count only their own lines. A test that checks those texts has to use
        // writeFile instead of configure.
        g_captured.clear();
        // The logger keeps ownership; the pointer is good only until the next
        // destroyDefaultLogger.
        return ZULoggerConfig::m_instance;
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the lock.
    std::vector<std::string> captured() {
        std::lock_guard<std::mutex> guard(g_capturedLock);
        return g_captured;
    }
};

// A regex fragment without capture groups, so the group numbers of an enclosing pattern do not
// shift. The last part takes one to three digits because milliseconds are written unpadded.
std::string dateStamp() { return R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,3})"; }

}  // namespace

TEST_F(ZULoggerTest, PropertyFileCases) {
    const struct {
        const char* name;
        std::string text;
        int mode;
        int level;
        std::string file;
        std::string logger;
    } cases[] = {
        {"empty", "", 0, 0, kLogFile, "ZULogger"},
        {"all keys", "loggerMode=1\nloggerLevel=3\nloggerFile=/sdcard/VESK/x.log\nloggerName=N\n", 1,
         3, "/sdcard/VESK/x.log", "N"},
        {"out of range levels ignored", "loggerMode=1\nloggerLevel=7\nloggerLevel=-1\n", 1, 0,
         kLogFile, "ZULogger"},
        {"blanks around '='", "loggerMode =  1\nloggerLevel=   2\n", 1, 2, kLogFile, "ZULogger"},
        {"leading blank or # ignored", " loggerMode=1\n#loggerLevel=3\n\tloggerMode=2\n", 0, 0,
         kLogFile, "ZULogger"},
        {"key is a prefix", "loggerModeX=1\nloggerLevelFoo=2\n", 1, 2, kLogFile, "ZULogger"},
        {"empty file value gives default", "loggerFile=/a\nloggerFile=\n", 0, 0, kLogFile,
         "ZULogger"},
        {"two words keep the first", "loggerName=alpha beta\n", 0, 0, kLogFile, "alpha"},
        {"later lines win", "loggerMode=1\nloggerMode=3\nloggerMode=9\n", 3, 0, kLogFile,
         "ZULogger"},
        {"no '=' ignored", "loggerMode 1\n", 0, 0, kLogFile, "ZULogger"},
        {"long name cut to 99", "loggerName=" + std::string(150, 'n') + "\n", 0, 0, kLogFile,
         std::string(99, 'n')},
        {"no newline at end", "loggerLevel=1", 0, 1, kLogFile, "ZULogger"},
    };
    // Each case gets a new configuration, so no value carries over from the one before. In "later
    // lines win" the mode goes from 1 to 3, and the 9 is out of range and leaves it at 3.
    for (const auto& c : cases) {
        ZULoggerConfig* config = configure(c.text);
        ASSERT_NE(nullptr, config);
        EXPECT_EQ(c.mode, config->mode()) << c.name;
        EXPECT_EQ(c.level, config->level()) << c.name;
        EXPECT_EQ(c.file, config->logFilePath()) << c.name;
        EXPECT_EQ(c.logger, config->loggerName()) << c.name;
    }
}

// An error has level 0 and passes the default level 0, so it is mode 0 that silences it. The
// lifecycle texts reach the Android log even in that mode.
TEST_F(ZULoggerTest, NoPropertyFileLogsOnlyTheLifecycleTexts) {
    ZULOGE("an error %d", 1);
    ZULogger::destroyDefaultLogger();
    const std::vector<std::string> expected = {"[SYSTEM]: Init for Logger.\n",
                                               "[SYSTEM]: Destroy Logger.\n",
                                               "ZULogger destroyed.\n"};
    EXPECT_EQ(expected, captured());
}

TEST_F(ZULoggerTest, FileLineFormatByteForByte) {
    configure("loggerMode=2\nloggerLevel=3\nloggerName=TestLog\n");
    // The base name starts after the last backslash when there is one.
    ZULogger::getDefaultLogger()->printf(VESK::Common::ZU_LOG_WARNING, "/x/y\\dir/src/Mod.cpp", 42,
                                         "doThing", "value=%d text=%s", 7, "ok");
    ZULogger::getDefaultLogger()->printf(VESK::Common::ZU_LOG_INFO, "plain.cpp", 12345, "f", "m");
    // Read while the logger is still alive, so a line must have reached the file by the time
    // printf returns.
    const std::string text = readFile(kLogFile);
    // The source line number is padded to four places: 42 becomes two blanks and 42, while 12345
    // is written in full. In the first path the backslash wins over the later slashes, leaving
    // dir/src/Mod.cpp.
    const std::regex expected("W/doThing\\(  42\\): value=7 text=ok \n\t{32}\\[TestLog\\]\\[" +
                              dateStamp() + "\\]<dir/src/Mod.cpp>\n" +
                              "I/f\\(12345\\): m \n\t{32}\\[TestLog\\]\\[" + dateStamp() +
                              "\\]<plain.cpp>\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_TRUE(captured().empty()) << "file mode writes nothing to the Android log";
}

TEST_F(ZULoggerTest, AndroidLineFormatsWithAndWithoutSourcePosition) {
    configure("loggerMode=1\nloggerLevel=3\n");
    // Without a backslash the base name starts after the last slash, so a/b.cpp gives b.cpp.
    ZULogger::getDefaultLogger()->printf(VESK::Common::ZU_LOG_DEBUG, "a/b.cpp", 5, "fn", "hello");
    // printError takes no source position and so produces the bracketed one-line format.
    ZULogger::getDefaultLogger()->printError("plain");
    std::vector<std::string> lines = captured();
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("D/fn\\(   5\\): hello \n\t{10}\\[ZULogger\\]\\[" +
                                                      dateStamp() + "\\]<b.cpp>\n")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[" + dateStamp() +
                                                      "\\]\\[ZULogger\\]\\[E\\]\\[plain\\]\n")))
        << lines[1];
    // Milliseconds are not padded: .5 and .45, never .005 or .045.
    EXPECT_FALSE(std::regex_search(lines[0], std::regex("\\.0\\d")));
}

TEST_F(ZULoggerTest, BothModeWritesBothWithTheirTabs) {
    // Mode 3 writes to both outputs, and level 0 lets only errors through.
    configure("loggerMode=3\nloggerLevel=0\n");
    ZULOGE("both");
    ZULOGW("too detailed");
    std::vector<std::string> lines = captured();
    ASSERT_EQ(1u, lines.size());
    // The line end before the tabs and the bracket after them pin the exact count, 10 here and 32
    // in the file.
    EXPECT_NE(std::string::npos, lines[0].find(" \n" + std::string(10, '\t') + "["));
    const std::string file = readFile(kLogFile);
    EXPECT_NE(std::string::npos, file.find(" \n" + std::string(32, '\t') + "["));
    EXPECT_EQ(std::string::npos, file.find("too detailed")) << "warning above level 0";
}

TEST_F(ZULoggerTest, LevelAboveTheConfiguredOneIsNotWritten) {
    // The configured level is inclusive: info is 2 and is written, debug is 3 and is dropped.
    configure("loggerMode=1\nloggerLevel=2\n");
    ZULOGD("debug");
    ZULOGI("info");
    std::vector<std::string> lines = captured();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("I/"));
}

namespace {
int g_evaluations = 0;
// Returns the running count, so the number printed in a line tells which evaluation it came from.
int evaluated() { return ++g_evaluations; }
}  // namespace

TEST_F(ZULoggerTest, ArgumentsOfALineAboveTheLevelAreNotEvaluated) {
    // Only the file is written; the first log line below has to create the configuration itself.
    writeFile(kProperties, "loggerMode=1\nloggerLevel=2\n");
    g_evaluations = 0;
    ZULOGI("first %d", evaluated());  // creates the configuration
    ZULOGD("debug %d", evaluated());
    ZULOGI("info %d", evaluated());
    // The two are "first" and "info". Had the debug line evaluated its argument, the info line
    // would read 3.
    EXPECT_EQ(2, g_evaluations) << "the debug line's argument was evaluated";
    std::vector<std::string> lines = captured();
    ASSERT_EQ(3u, lines.size());  // the configuration's creation text and two lines
    EXPECT_NE(std::string::npos, lines[1].find("first 1"));
    EXPECT_NE(std::string::npos, lines[2].find("info 2"));

    // Logging off: after the first line nothing is evaluated at all.
    unlink(kProperties);
    ZULogger::destroyDefaultLogger();
    g_evaluations = 0;
    // No configuration exists yet to say that logging is off, so this argument is evaluated
    // although the line is not written.
    ZULOGE("first %d", evaluated());
    ZULOGE("error %d", evaluated());
    ZULOGD("debug %d", evaluated());
    EXPECT_EQ(1, g_evaluations);
}

TEST_F(ZULoggerTest, MessagesAreCutTo239Characters) {
    configure("loggerMode=1\nloggerLevel=3\n");
    const std::string longText(300, 'm');
    ZULOGI("%s", longText.c_str());
    std::vector<std::string> lines = captured();
    ASSERT_EQ(1u, lines.size());
    // The text before and after the run fixes its length: 238 or 240 letters would both fail. The
    // line end and the source position still follow the cut message.
    EXPECT_NE(std::string::npos, lines[0].find("): " + std::string(239, 'm') + " \n"));
}

TEST_F(ZULoggerTest, PlainMessageLongerThanTheLineIsCutAndKeepsItsLineEnd) {
    configure("loggerMode=3\nloggerLevel=3\n");
    // Plain messages are not held to 239 characters; the limit here is that of the whole line, so
    // the text must be far longer than 1023.
    const std::string longText(3000, 'p');
    ZULogger::getDefaultLogger()->printInfo(longText.c_str());
    std::vector<std::string> lines = captured();
    ASSERT_EQ(1u, lines.size());
    const std::string file = readFile(kLogFile);
    for (const std::string& text : {lines[0], file}) {
        // The number of letters is left open, but the closing bracket and the line end must
        // survive the cut.
        const std::regex cut("\\[" + dateStamp() + "\\]\\[ZULogger\\]\\[I\\]\\[p+\\]\n");
        EXPECT_TRUE(std::regex_match(text, cut)) << text.substr(text.size() > 40 ? text.size() - 40 : 0);
        EXPECT_LE(text.size(), 1023u);
        // A cut to 239 letters, as for formatted lines, would leave the line well under this
        // bound.
        EXPECT_GT(text.size(), 900u) << "the message is cut, not dropped";
    }
}

TEST_F(ZULoggerTest, UncreatableLogFileFallsBackToTheAndroidLog) {
    // Written without configure, which would clear the creation texts checked below. The directory
    // nodir must not exist, or the file could be created.
    writeFile(kProperties, "loggerMode=2\nloggerLevel=3\nloggerFile=/sdcard/nodir/zu.log\n");
    ZULOGI("where");
    std::vector<std::string> lines = captured();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("[SYSTEM]: Init for Logger.\n", lines[0]);
    EXPECT_EQ("[SYSTEM]: Cannot open file:/sdcard/nodir/zu.log for writting!\n", lines[1]);
    EXPECT_EQ(0u, lines[2].find("I/")) << lines[2];
    // The fallback changes the mode itself from 2 to 1, so later lines go to the Android log as
    // well.
    EXPECT_EQ(1, ZULoggerConfig::m_instance->mode());
}

TEST_F(ZULoggerTest, RecreationReadsThePropertiesAgainAndEmptiesTheFile) {
    configure("loggerMode=2\nloggerLevel=3\n");
    ZULOGI("first life");
    EXPECT_NE(std::string::npos, readFile(kLogFile).find("first life"));
    ZULogger::destroyDefaultLogger();
    EXPECT_EQ(nullptr, ZULoggerConfig::m_instance);
    writeFile(kProperties, "loggerMode=2\nloggerLevel=1\n");
    // Info is 2 and above level 1, so nothing is written, yet the call still creates the
    // configuration and thereby empties the file.
    ZULOGI("not written at level 1");
    EXPECT_EQ("", readFile(kLogFile)) << "the file is emptied when the configuration is created";
    EXPECT_EQ(1, ZULoggerConfig::m_instance->level());
}

TEST_F(ZULoggerTest, LinesFromManyThreadsNeverInterleave) {
    // Both outputs: a line is two writes, one entry and one file record, and
    // the write lock makes the pair one step. Without it the threads overtake
    // each other between the two writes and the outputs differ in order.
    configure("loggerMode=3\nloggerLevel=3\n");
    // The record pattern below reads the thread number as a single digit, so this must not exceed
    // 10.
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Inside a lambda the function name is operator(), which is what the record pattern
            // expects.
            for (int i = 0; i < kLines; ++i) ZULOGD("thread %d line %d %s", t, i, "payload-payload");
        });
    }
    for (auto& th : threads) th.join();
    // The lines of one output as (thread, line) pairs; every byte must belong
    // to a whole record and each thread's lines keep their order.
    auto parse = [&](const std::string& text, int tabs, const char* what) {
        const std::regex record("D/operator\\(\\)\\(\\s*\\d+\\): thread (\\d) line (\\d+) payload-payload \n\t{" +
                                std::to_string(tabs) + "}\\[ZULogger\\]\\[" + dateStamp() +
                                "\\]<ZULoggerTest.cpp>\n");
        std::vector<std::pair<int, int>> order;
        // Holds, for each thread, the line number that must come next.
        std::vector<int> next(kThreads, 0);
        size_t covered = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), record);
             it != std::sregex_iterator(); ++it) {
            const int t = std::stoi((*it)[1]);
            const int line = std::stoi((*it)[2]);
            EXPECT_EQ(next[t]++, line) << what << ": lines of one thread keep their order";
            order.emplace_back(t, line);
            // The iterator skips bytes that do not match, so a torn record raises no error by
            // itself. Summing the matched lengths exposes it, as the sum then falls short of the
            // text size.
            covered += static_cast<size_t>(it->length());
        }
        EXPECT_EQ(text.size(), covered) << what << ": every byte belongs to a whole record";
        // With no line lost, each of the 8 threads ends at 300, which makes 2400 records per
        // output.
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, next[t]) << what;
        return order;
    };
    std::string entries;
    // Joins the entries in the order the sink received them, giving one text that can be parsed
    // like the file.
    for (const std::string& entry : captured()) entries += entry;
    const auto androidOrder = parse(entries, 10, "Android log");
    const auto fileOrder = parse(readFile(kLogFile), 32, "log file");
    EXPECT_TRUE(androidOrder == fileOrder) << "both outputs hold the lines in one order";
}

TEST_F(ZULoggerTest, ConcurrentFirstLinesCreateOneConfigurationAndDestroyWaits) {
    writeFile(kProperties, "loggerMode=1\nloggerLevel=3\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // 400 lines race with 20 destructions, so a configuration can vanish between any two lines
        // and must be created again by the next one.
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) ZULOGD("x");
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) ZULogger::destroyDefaultLogger();
    });
    for (auto& th : threads) th.join();
    // Removes the configuration that a line may have created after the last destruction in the
    // thread. Without this the two counts could differ by one. If none is left, no destroy text
    // may be written.
    ZULogger::destroyDefaultLogger();
    int inits = 0;
    int destroys = 0;
    for (const std::string& line : captured()) {
        if (line == "[SYSTEM]: Init for Logger.\n") ++inits;
        if (line == "ZULogger destroyed.\n") ++destroys;
    }
    // How many configurations arise depends on scheduling, so only the lower bound and the balance
    // are fixed.
    EXPECT_GE(inits, 1);
    EXPECT_EQ(inits, destroys) << "every configuration created is destroyed exactly once";
}

// Does not use the fixture, so it deletes the property file itself to get mode 0.
TEST(ZULoggerDeathTest, FatalEndsTheProcessEvenWithLoggingOff) {
    unlink(kProperties);
    // The statement runs in a child process, so the exit does not end the test run. If ZULOGF
    // returned instead of exiting with code 1, the test would fail.
    EXPECT_EXIT(
        {
            ZULogger::destroyDefaultLogger();
            ZULOGF("fatal %d", 1);
        },
        ::testing::ExitedWithCode(1), "");
}

// The index is the same number that loggerLevel takes, with larger numbers for more detail.
TEST(ZULoggerLevels, LetterTable) {
    EXPECT_STREQ("E", VESK::Common::getLevelMsg(0));
    EXPECT_STREQ("W", VESK::Common::getLevelMsg(1));
    EXPECT_STREQ("I", VESK::Common::getLevelMsg(2));
    EXPECT_STREQ("D", VESK::Common::getLevelMsg(3));
}
