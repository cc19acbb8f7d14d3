/*
 * Returns spdlog's registered logger of a name, creating one on the shared stderr sink and
 * registering it when none exists. A static mutex makes lookup and registration one step across
 * threads.
 */
#include "kolv_core/utils/logger_manager.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kolv_core::utils {

namespace {

spdlog::sink_ptr default_sink() {
    static const spdlog::sink_ptr sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        s->set_level(spdlog::level::info);
        s->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
        return s;
    }();
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> LoggerManager::get_logger(const std::string& name) const {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, default_sink());
    // Trace lets every message reach the sink, whose info level does the filtering.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kolv_core::utils
