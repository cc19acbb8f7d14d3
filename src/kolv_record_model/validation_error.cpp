#include "kolv_record_model/validation_error.hpp"

#include <utility>

namespace kolv_record_model {

namespace {

std::string line_of(const Failure& failure) {
    std::string line = format_location(failure.location) + ": ";
    if (failure.missing) line += "field required, ";
    return line + "expected " + failure.expected + "; input: " + failure.input.repr();
}

std::string message_of(const std::string& model_name, const std::vector<Failure>& failures) {
    std::string message = std::to_string(failures.size()) +
                          (failures.size() == 1 ? " validation error for " : " validation errors for ") + model_name;
    for (const auto& failure : failures) message += "\n  " + line_of(failure);
    return message;
}

}  // namespace

std::string format_location(const std::vector<std::string>& location) {
    std::string text;
    for (const auto& step : location) {
        if (!text.empty()) text += '.';
        text += step;
    }
    return text;
}

ValidationError::ValidationError(std::string model_name, std::vector<Failure> failures)
    : InvalidArgumentError(message_of(model_name, failures), nullptr),
      model_name_(std::move(model_name)),
      failures_(std::move(failures)) {}

}  // namespace kolv_record_model
