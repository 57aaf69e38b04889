// Android log stand-in for Linux: one entry, one write(2) to standard error.
#include "platform/AndroidLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace VESK {
namespace Platform {
namespace {

std::mutex g_sinkLock;
AndroidLogSink g_sink = nullptr;
void* g_sinkUser = nullptr;

char priorityLetter(int priority) {
    static const char kLetters[] = "??VDIWEF";
    return (priority >= 0 && priority < 8) ? kLetters[priority] : '?';
}

}  // namespace

int androidLogWrite(int priority, const char* tag, const char* text) {
    if (tag == nullptr) tag = "";
    if (text == nullptr) text = "";
    {
        std::lock_guard<std::mutex> guard(g_sinkLock);
        // The sink runs with the non-recursive lock held, so it must neither log through this
        // layer nor call setAndroidLogSink: either could deadlock.
        if (g_sink != nullptr) {
            g_sink(priority, tag, text, g_sinkUser);
            return static_cast<int>(strlen(text));
        }
    }
    std::string entry;
    // The 4 covers the letter, the slash, the colon and the space around the tag.
    entry.reserve(strlen(tag) + strlen(text) + 4);
    entry += priorityLetter(priority);
    entry += '/';
    entry += tag;
    entry += ": ";
    entry += text;
    // One write per entry so that entries of different threads never mix.
    const char* p = entry.data();
    size_t left = entry.size();
    // Goes round again when write was interrupted or took only part of the entry.
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<int>(strlen(text));
}

int androidLogPrint(int priority, const char* tag, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return androidLogWrite(priority, tag, text);
}

// Sink and user change together under the lock, so no entry reaches a new sink with the old user.
// Once this returns, the former sink is no longer running and its user may be released.
void setAndroidLogSink(AndroidLogSink sink, void* user) {
    std::lock_guard<std::mutex> guard(g_sinkLock);
    g_sink = sink;
    g_sinkUser = user;
}

}  // namespace Platform
}  // namespace VESK
