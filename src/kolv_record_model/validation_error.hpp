// The validation error of record models: every failing field of one construction, not the first.
#pragma once

#include <string>
#include <vector>

#include "kolv_core/errors.hpp"
#include "kolv_core/value.hpp"

namespace kolv_record_model {

// One failing field. `location` runs from the model's field down to the failing value, list
// positions as digits ("filters", "0", "operator"); `input` is what was given there (for a
// missing field, the map it is missing from).
struct Failure {
    std::vector<std::string> location;
    std::string expected;
    kolv_core::Value input;
    bool missing = false;
};

// "filters.0.operator"
std::string format_location(const std::vector<std::string>& location);

// Raised by constructing a record from invalid named values. The message names the model and
// lists every failure on a line of its own:
//     2 validation errors for DefaultRetrievalSchema
//       query: field required, expected a text; input: {'filters': []}
//       filters.0.operator: expected one of 'eq', 'neq', ...; input: 'EQ'
// An input nested deeper than kolv_core::MAX_VALUE_DEPTH shows as "<a value nested deeper than
// 1000 levels>".
class ValidationError : public kolv_core::InvalidArgumentError {
public:
    ValidationError(std::string model_name, std::vector<Failure> failures);
    const std::string& model_name() const noexcept { return model_name_; }
    const std::vector<Failure>& failures() const noexcept { return failures_; }

private:
    std::string model_name_;
    std::vector<Failure> failures_;
};

}  // namespace kolv_record_model
