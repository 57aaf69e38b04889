// The process-wide logger. Every module logs through ZULogger::printf with its
// level and source position; where the lines go (Android log, file, both or
// nowhere) is read from "/sdcard/VESK/log.properties" by ZULoggerConfig.
// Logging is off by default. The fatal level logs as an error and then ends
// the process with status 1, also when logging is off.
//
// The logging macros ask mayWrite first, one atomic load, and evaluate the
// message's arguments only when the line may be written: a debug line costs
// next to nothing while the level is off.
#pragma once

#include <atomic>
#include <cstdarg>

namespace VESK {
namespace Common {

enum ZULoggerLevel {
    ZU_LOG_ERROR = 0,
    ZU_LOG_WARNING = 1,
    ZU_LOG_INFO = 2,
    ZU_LOG_DEBUG = 3,
    ZU_LOG_FATAL = 9,
};

// Letter of a level in log lines ("E", "W", "I", "D"); "E" for anything else.
const char* getLevelMsg(int level);

class ZULogger {
public:
    // The one logger, created on first use. Any thread.
    static ZULogger* getDefaultLogger();

    // Releases the logger and its configuration. A line logged afterwards
    // creates a new configuration (the property file is read again and a
    // file-mode log file is emptied again). Any thread; waits for a line
    // being written by another thread.
    static void destroyDefaultLogger();

    // Formats the message into 240 bytes (longer messages are cut to 239
    // characters) and writes one line with the source position. Any thread.
    void printf(ZULoggerLevel level, const char* file, int line, const char* function,
                const char* format, ...) const __attribute__((format(printf, 6, 7)));

    // Unformatted lines without a source position.
    void printError(const char* message) const;
    void printWarning(const char* message) const;
    void printInfo(const char* message) const;
    void printDebug(const char* message) const;

    // Whether a line of this level may be written: false only when the
    // current configuration is known to drop it; true for the fatal level
    // and while no configuration exists (the first line creates it). One
    // relaxed atomic load, no lock. Any thread.
    static bool mayWrite(int level) {
        const int written = m_writtenLevel.load(std::memory_order_relaxed);
        return level == ZU_LOG_FATAL || written == kNoConfiguration || level <= written;
    }

private:
    ZULogger() = default;
    static void writeLine(int level, const char* file, int line, const char* function,
                          const char* format, va_list* args, const char* plainMessage);

    static ZULogger* m_instance;
    // Highest level the current configuration writes (-1 when logging is
    // off), or kNoConfiguration. Mode and level never change during a
    // configuration's life; set when it is created, reset when released.
    static constexpr int kNoConfiguration = -2;
    static std::atomic<int> m_writtenLevel;
};

}  // namespace Common
}  // namespace VESK

// Logging shorthands used across the system: ZULOG(ZU_LOG_INFO, "x=%d", x).
// The arguments are evaluated only when the line may be written.
#define ZULOG(level, ...)                                                              \
    do {                                                                               \
        if (::VESK::Common::ZULogger::mayWrite(::VESK::Common::level)) {               \
            ::VESK::Common::ZULogger::getDefaultLogger()->printf(                      \
                ::VESK::Common::level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__); \
        }                                                                              \
    } while (0)
#define ZULOGE(...) ZULOG(ZU_LOG_ERROR, __VA_ARGS__)
#define ZULOGW(...) ZULOG(ZU_LOG_WARNING, __VA_ARGS__)
#define ZULOGI(...) ZULOG(ZU_LOG_INFO, __VA_ARGS__)
#define ZULOGD(...) ZULOG(ZU_LOG_DEBUG, __VA_ARGS__)
#define ZULOGF(...) ZULOG(ZU_LOG_FATAL, __VA_ARGS__)
