/*
 * Attaches a recording sink to a named logger for the capture's lifetime and detaches it in the
 * destructor; `records` and `texts` read back each message's level and text in logging order.
 */
#include "support/log_capture.hpp"

#include <algorithm>

namespace kolv_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view into spdlog's message, so its bytes are copied into an owned
        // string.
        records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture(const std::string& logger_name)
    : logger_(kolv_core::utils::LoggerManager().get_logger(logger_name)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_->sinks();
    // Only this capture's sink is removed, matched by pointer, so the logger's other sinks stay in
    // place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records; }

std::vector<std::string> LogCapture::texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& record : sink_->records) {
        if (record.level == level) out.push_back(record.text);
    }
    return out;
}

}  // namespace kolv_test
