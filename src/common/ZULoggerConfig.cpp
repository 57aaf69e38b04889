// Reading "/sdcard/VESK/log.properties" and writing log lines in their two
// formats: the Android log form (10 tabs before the time stamp) and the file
// form (32 tabs).
#include "common/ZULoggerConfig.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/AndroidLog.h"

namespace VESK {
namespace Common {
namespace {

constexpr int kLineBufferSize = 240;  // one line of the property file
constexpr size_t kLineSize = 1024;    // one written log line, with its terminating 0

void setText(char (&field)[ZULoggerConfig::kTextSize], const char* value) {
    snprintf(field, sizeof field, "%s", value);
}

const char* baseName(const char* path) {
    const char* slash = strrchr(path, '\\');
    if (slash == nullptr) slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Reads a mode or level value: taken only when it is a number in 0..3.
void readSmallNumber(const char* value, int* field) {
    int number = 0;
    if (sscanf(value, "%d", &number) == 1 && number >= 0 && number <= 3) *field = number;
}

void readWord(const char* value, char (&field)[ZULoggerConfig::kTextSize], const char* fallback) {
    char word[ZULoggerConfig::kTextSize];
    if (sscanf(value, "%99s", word) == 1) {
        setText(field, word);
    } else {
        setText(field, fallback);
    }
}

}  // namespace

ZULoggerConfig* ZULoggerConfig::m_instance = nullptr;

ZULoggerConfig::ZULoggerConfig() : m_nMode(0), m_nLevel(0), m_pLogFile(nullptr) {
    Platform::androidLogWrite(Platform::ANDROID_LOG_DEBUG, "zU", "[SYSTEM]: Init for Logger.\n");
    setText(m_strLoggerName, kDefaultLoggerName);
    setText(m_strLogFile, kDefaultLogFile);
    readPropertyFile();
    if (m_nMode == 2 || m_nMode == 3) {
        m_pLogFile = fopen(m_strLogFile, "w");
        if (m_pLogFile == nullptr) {
            Platform::androidLogPrint(Platform::ANDROID_LOG_DEBUG, "zU",
                                      "[SYSTEM]: Cannot open file:%s for writting!\n", m_strLogFile);
            m_nMode = 1;
        }
    }
    pthread_mutex_init(&m_mutexWrite, nullptr);
}

ZULoggerConfig::~ZULoggerConfig() {
    pthread_mutex_destroy(&m_mutexWrite);
    if (m_pLogFile != nullptr) fclose(m_pLogFile);
    Platform::androidLogWrite(Platform::ANDROID_LOG_DEBUG, "zU", "ZULogger destroyed.\n");
}

int ZULoggerConfig::readPropertyFile() {
    FILE* file = fopen(kPropertyFile, "r");
    if (file == nullptr) return 0;
    char line[kLineBufferSize];
    while (fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '\0' || line[0] == '#' || line[0] == ' ' || line[0] == '\t') continue;
        const char* equals = strchr(line, '=');
        if (equals == nullptr) continue;
        const char* value = equals + 1;
        // The key is matched as a prefix: anything up to the '=' is ignored.
        if (strncmp(line, "loggerMode", 10) == 0) {
            readSmallNumber(value, &m_nMode);
        } else if (strncmp(line, "loggerFile", 10) == 0) {
            readWord(value, m_strLogFile, kDefaultLogFile);
        } else if (strncmp(line, "loggerName", 10) == 0) {
            readWord(value, m_strLoggerName, kDefaultLoggerName);
        } else if (strncmp(line, "loggerLevel", 11) == 0) {
            readSmallNumber(value, &m_nLevel);
        }
    }
    fclose(file);
    return 1;
}

void ZULoggerConfig::zULog(ZULoggerLevel level, const char* message, const char* file, int line,
                           const char* function) {
    if (m_nMode == 0 || static_cast<int>(level) > m_nLevel) return;
    if (message == nullptr) message = "";
    pthread_mutex_lock(&m_mutexWrite);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t seconds = now.tv_sec;
    const int millis = static_cast<int>(now.tv_nsec / 1000000);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        fputs("[SYSTEM]: localtime not supported.\n", stderr);
        pthread_mutex_unlock(&m_mutexWrite);
        return;
    }
    const char* letter = getLevelMsg(level);

    // Builds the line with the given number of tabs between its two halves.
    // The line holds at most kLineSize - 1 characters: a message too long for
    // it (only a plain message can be) is cut, and the line's end is kept.
    auto build = [&](int tabs) {
        char stamp[64];
        snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
        std::string head;
        std::string tail;
        if (file != nullptr) {
            char number[16];
            snprintf(number, sizeof number, "(%4d): ", line);
            head = std::string(letter) + "/" + (function ? function : "") + number;
            tail = " \n" + std::string(static_cast<size_t>(tabs), '\t') + "[" + m_strLoggerName +
                   "][" + stamp + "]<" + baseName(file) + ">\n";
        } else {
            head = std::string("[") + stamp + "][" + m_strLoggerName + "][" + letter + "][";
            tail = "]\n";
        }
        const size_t fixed = head.size() + tail.size();
        const size_t room = fixed < kLineSize - 1 ? kLineSize - 1 - fixed : 0;
        std::string text = head;
        text.append(message, strnlen(message, room));
        text += tail;
        return text;
    };

    if (m_nMode == 1 || m_nMode == 3) {
        Platform::androidLogWrite(Platform::ANDROID_LOG_DEBUG, "zU", build(10).c_str());
    }
    if ((m_nMode == 2 || m_nMode == 3) && m_pLogFile != nullptr) {
        const std::string text = build(32);
        fwrite(text.data(), 1, text.size(), m_pLogFile);
        fflush(m_pLogFile);
    }
    pthread_mutex_unlock(&m_mutexWrite);
}

}  // namespace Common
}  // namespace VESK
