// The logger object and the lifecycle of its configuration.
//
// One lifecycle lock guards both instance pointers and is held while a line
// is written, so a configuration is created exactly once and never released
// while another thread writes with it. Lock order: lifecycle lock, then the
// configuration's write lock.
#include "common/ZULogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/ZULoggerConfig.h"
#include "platform/AndroidLog.h"

namespace VESK {
namespace Common {
namespace {

std::mutex& lifecycleLock() {
    static std::mutex lock;
    return lock;
}

constexpr int kMessageSize = 240;

}  // namespace

std::atomic<int> ZULogger::m_writtenLevel{ZULogger::kNoConfiguration};

// Hands one line to the configuration, creating it first. Holds the
// lifecycle lock. A line above the written level is dropped without taking
// any lock.
void ZULogger::writeLine(int level, const char* file, int line, const char* function,
                         const char* format, va_list* args, const char* plainMessage) {
    if (!mayWrite(level)) return;
    std::lock_guard<std::mutex> guard(lifecycleLock());
    if (ZULoggerConfig::m_instance == nullptr) {
        ZULoggerConfig::m_instance = new ZULoggerConfig();
        m_writtenLevel.store(ZULoggerConfig::m_instance->mode() == 0
                                 ? -1
                                 : ZULoggerConfig::m_instance->level(),
                             std::memory_order_relaxed);
    }
    ZULoggerConfig* config = ZULoggerConfig::m_instance;
    if (!config->wants(level)) return;
    if (plainMessage != nullptr) {
        config->zULog(static_cast<ZULoggerLevel>(level), plainMessage, file, line, function);
        return;
    }
    char message[kMessageSize];
    vsnprintf(message, sizeof message, format, *args);
    config->zULog(static_cast<ZULoggerLevel>(level), message, file, line, function);
}

ZULogger* ZULogger::m_instance = nullptr;

const char* getLevelMsg(int level) {
    static const char* const kLetters[4] = {"E", "W", "I", "D"};
    return (level >= 0 && level < 4) ? kLetters[level] : kLetters[0];
}

ZULogger* ZULogger::getDefaultLogger() {
    std::lock_guard<std::mutex> guard(lifecycleLock());
    if (m_instance == nullptr) m_instance = new ZULogger();
    return m_instance;
}

void ZULogger::destroyDefaultLogger() {
    std::lock_guard<std::mutex> guard(lifecycleLock());
    if (m_instance != nullptr) {
        Platform::androidLogWrite(Platform::ANDROID_LOG_DEBUG, "zU", "[SYSTEM]: Destroy Logger.\n");
        delete m_instance;
        m_instance = nullptr;
    }
    if (ZULoggerConfig::m_instance != nullptr) {
        m_writtenLevel.store(kNoConfiguration, std::memory_order_relaxed);
        delete ZULoggerConfig::m_instance;  // its destructor says "ZULogger destroyed."
        ZULoggerConfig::m_instance = nullptr;
    }
}

void ZULogger::printf(ZULoggerLevel level, const char* file, int line, const char* function,
                      const char* format, ...) const {
    const int written = (level == ZU_LOG_FATAL) ? ZU_LOG_ERROR : level;
    va_list args;
    va_start(args, format);
    writeLine(written, file, line, function, format, &args, nullptr);
    va_end(args);
    if (level == ZU_LOG_FATAL) exit(1);
}

void ZULogger::printError(const char* message) const {
    writeLine(ZU_LOG_ERROR, nullptr, 0, nullptr, nullptr, nullptr, message ? message : "");
}
void ZULogger::printWarning(const char* message) const {
    writeLine(ZU_LOG_WARNING, nullptr, 0, nullptr, nullptr, nullptr, message ? message : "");
}
void ZULogger::printInfo(const char* message) const {
    writeLine(ZU_LOG_INFO, nullptr, 0, nullptr, nullptr, nullptr, message ? message : "");
}
void ZULogger::printDebug(const char* message) const {
    writeLine(ZU_LOG_DEBUG, nullptr, 0, nullptr, nullptr, nullptr, message ? message : "");
}

}  // namespace Common
}  // namespace VESK
