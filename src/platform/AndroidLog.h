// Our stand-in for the Android log: the one call the logger needs.
//
// On Android the entry goes to the system log. Here, on Linux, each entry is
// written to standard error in one piece as "<P>/<tag>: <text>", where <P> is
// the priority letter (D for debug). Tests install a sink to see what arrives.
#pragma once

namespace VESK {
namespace Platform {

enum AndroidLogPriority {
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
};

// Writes one entry. Any thread. Returns the number of text bytes written or
// a negative value on failure.
int androidLogWrite(int priority, const char* tag, const char* text);

// printf-style form of androidLogWrite; the text is cut at 4095 bytes.
int androidLogPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Test hook: while a sink is set, entries go to it instead of standard error.
// The sink is called under the layer's lock, so calls never overlap.
using AndroidLogSink = void (*)(int priority, const char* tag, const char* text, void* user);
void setAndroidLogSink(AndroidLogSink sink, void* user);

}  // namespace Platform
}  // namespace VESK
