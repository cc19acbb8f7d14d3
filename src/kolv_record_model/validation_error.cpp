/*
 * Builds the message of a ValidationError before the base is constructed. message_of counts the
 * failures, picks the singular or plural heading, and adds one line_of per failure. Each line
 * gives the dotted location, the expected text and the shown input. The base is initialized before
 * the members, so message_of reads model_name and failures before they are moved into the members.
 */
#include "kolv_record_model/validation_error.hpp"

#include <utility>

namespace kolv_record_model {

namespace {

// The input's quoted form, or a note in its place when it nests too deeply to be printed: the
// validation error is still the error raised.
std::string shown(const kolv_core::Value& input) {
    try {
        return input.repr();
    } catch (const kolv_core::RecursionError&) {
        return "<a value nested deeper than " + std::to_string(kolv_core::MAX_VALUE_DEPTH) + " levels>";
    }
}

std::string line_of(const Failure& failure) {
    std::string line = format_location(failure.location) + ": ";
    // A missing field adds this note but keeps "expected" and the input, which is the map it is
    // missing from.
    if (failure.missing) line += "field required, ";
    return line + "expected " + failure.expected + "; input: " + shown(failure.input);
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
        // The dot goes only between steps; an empty location yields empty text, so that line
        // starts with ": ".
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
