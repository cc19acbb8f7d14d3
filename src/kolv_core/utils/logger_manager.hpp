// Named loggers over spdlog.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace kolv_core::utils {

// Hands out the process-wide logger of a name; two managers give the same logger for one name.
// Loggers pass every level to their sinks; the default sink (stderr) shows info and above.
class LoggerManager {
public:
    std::shared_ptr<spdlog::logger> get_logger(const std::string& name) const;
};

}  // namespace kolv_core::utils
