// Captures what a named logger writes while the capture lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "kolv_core/utils/logger_manager.hpp"

namespace kolv_test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // The texts logged at one level, in order.
    std::vector<std::string> texts(spdlog::level::level_enum level) const;

private:
    class Sink;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kolv_test
