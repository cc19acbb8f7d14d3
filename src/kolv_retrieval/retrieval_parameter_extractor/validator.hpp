// Default validation rules of retrieval parameters. This package header loads nothing: the rules
// are included by their own paths, validator/default_json_rules.hpp and
// validator/default_pydantic_rules.hpp.
#pragma once

namespace kolv_retrieval::retrieval_parameter_extractor::validator {

inline constexpr char description[] = "Default validation rules for retrieval parameters.";

}  // namespace kolv_retrieval::retrieval_parameter_extractor::validator
