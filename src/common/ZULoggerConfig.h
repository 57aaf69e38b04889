// Configuration and output of the process-wide logger: mode, level, log file
// and logger name from "/sdcard/VESK/log.properties", and the writing of one
// line under the configuration's lock so that lines never interleave.
#pragma once

#include <cstdio>
#include <pthread.h>

#include "common/ZULogger.h"

namespace VESK {
namespace Common {

class ZULoggerConfig {
public:
    static constexpr const char* kPropertyFile = "/sdcard/VESK/log.properties";
    static constexpr const char* kDefaultLogFile = "/sdcard/VESK/zu.log";
    static constexpr const char* kDefaultLoggerName = "ZULogger";
    static constexpr int kTextSize = 100;

    // Clears the fields, announces itself on the Android log, reads the
    // property file and opens (empties) the log file in file modes; a log
    // file that cannot be opened turns the mode to 1 (Android log only).
    ZULoggerConfig();
    ~ZULoggerConfig();
    ZULoggerConfig(const ZULoggerConfig&) = delete;
    ZULoggerConfig& operator=(const ZULoggerConfig&) = delete;

    // Reads the property file into the fields; 1 when read, 0 when the file
    // could not be opened (the fields keep their values).
    int readPropertyFile();

    // Writes one line when the mode is not 0 and the level is not above the
    // configured one. file may be NULL for a line without source position.
    // Any thread.
    void zULog(ZULoggerLevel level, const char* message, const char* file, int line,
               const char* function);

    // Whether a line of this level would be written at all.
    bool wants(int level) const { return m_nMode != 0 && level <= m_nLevel; }

    int mode() const { return m_nMode; }
    int level() const { return m_nLevel; }
    const char* logFilePath() const { return m_strLogFile; }
    const char* loggerName() const { return m_strLoggerName; }

    // The one configuration, or NULL; created and released by ZULogger under
    // its lifecycle lock.
    static ZULoggerConfig* m_instance;

private:
    char m_strLogFile[kTextSize];     // path of the log file
    char m_strLoggerName[kTextSize];  // written into every line
    int m_nMode;                      // 0 off, 1 Android log, 2 file, 3 both
    int m_nLevel;                     // highest level written, 0..3
    FILE* m_pLogFile;                 // open log file or NULL
    pthread_mutex_t m_mutexWrite;     // serialises the writing of lines
};

}  // namespace Common
}  // namespace VESK
