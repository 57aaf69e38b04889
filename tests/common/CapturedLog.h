// Test helper: turns the logger on at debug level for the lifetime of the
// object and collects every line it writes, so tests can look for the texts
// that the code under test logs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/ZULogger.h"
#include "platform/AndroidLog.h"

namespace vesk_test {

class CapturedLog {
public:
    CapturedLog() {
        mkdir("/sdcard/VESK", 0777);
        FILE* file = fopen(kProperties, "w");
        if (file != nullptr) {
            fputs("loggerMode=1\nloggerLevel=3\n", file);
            fclose(file);
        }
        VESK::Platform::setAndroidLogSink(&CapturedLog::sink, this);
        VESK::Common::ZULogger::destroyDefaultLogger();
    }
    ~CapturedLog() {
        unlink(kProperties);
        VESK::Common::ZULogger::destroyDefaultLogger();
        VESK::Platform::setAndroidLogSink(nullptr, nullptr);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Number of lines that contain text.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    bool contains(const std::string& text) { return count(text) > 0; }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    static constexpr const char* kProperties = "/sdcard/VESK/log.properties";

    static void sink(int, const char*, const char* text, void* user) {
        CapturedLog* self = static_cast<CapturedLog*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_lines.emplace_back(text);
    }

    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace vesk_test
