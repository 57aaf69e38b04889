// The Android log stand-in: one "D/zU: " prefixed entry per call on standard
// error, written in one piece, or handed to a test sink.
#include "platform/AndroidLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace VESK::Platform;

namespace {

// Runs fn with standard error redirected into a pipe; returns what it wrote.
template <typename Fn>
std::string captureStderr(Fn fn) {
    // Reading starts only after fn has returned, so all that fn writes must fit into the pipe's
    // buffer, or fn blocks for good. The largest use here is 200 entries of 307 bytes, 61400
    // bytes, below the 65536 a Linux pipe holds by default.
    int pipeFds[2];
    EXPECT_EQ(0, pipe(pipeFds));
    int saved = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[1]);
    fn();
    // Putting the saved descriptor back also closes the pipe's last write end. Without that the
    // read loop below would wait forever instead of getting 0.
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    return text;
}

}  // namespace

TEST(AndroidLog, WritesOnePrefixedEntryToStandardError) {
    std::string text = captureStderr([] {
        androidLogPrint(ANDROID_LOG_DEBUG, "zU", "line %d\n", 1);
        androidLogWrite(ANDROID_LOG_ERROR, "other", "second\n");
    });
    EXPECT_EQ("D/zU: line 1\nE/other: second\n", text);
}

TEST(AndroidLog, EntriesOfManyThreadsStayWhole) {
    std::string text = captureStderr([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                std::string body(300, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i) androidLogPrint(ANDROID_LOG_DEBUG, "zU", "%s\n", body.c_str());
            });
        }
        for (auto& th : threads) th.join();
    });
    // An entry is 6 bytes of prefix, 300 equal letters and a newline. Pieces of two threads mixed
    // together would show as a wrong prefix or a foreign letter at one of these offsets.
    size_t pos = 0;
    int entries = 0;
    while (pos < text.size()) {
        ASSERT_EQ(0u, text.compare(pos, 6, "D/zU: "));
        const char c = text[pos + 6];
        ASSERT_EQ(std::string(300, c) + "\n", text.substr(pos + 6, 301));
        pos += 6 + 301;
        ++entries;
    }
    EXPECT_EQ(200, entries);
}

TEST(AndroidLog, SinkReceivesEntriesInsteadOfStandardError) {
    // Static, because the sink is a lambda without captures and can reach nothing local.
    static std::vector<std::string> seen;
    seen.clear();
    setAndroidLogSink([](int priority, const char* tag, const char* text, void*) {
        seen.push_back(std::to_string(priority) + tag + text);
    }, nullptr);
    std::string text = captureStderr([] { androidLogWrite(ANDROID_LOG_DEBUG, "zU", "x"); });
    setAndroidLogSink(nullptr, nullptr);
    EXPECT_EQ("", text);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("3zUx", seen[0]);
}
