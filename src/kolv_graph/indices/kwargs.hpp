// Extra keyword arguments of the framework's calls: an ordered Dict beside the named arguments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kolv_core/value.hpp"

namespace kolv_graph::indices {

// TypeError "<callee>() got multiple values for keyword argument '<name>'" for the first extra
// argument that repeats one of the call's named arguments.
void check_no_repeated_names(std::string_view callee, const kolv_core::Dict& kwargs,
                             std::initializer_list<std::string_view> named);

// TypeError "<callee>() got an unexpected keyword argument '<name>'" for the first extra argument
// that the call does not know.
void check_known_names(std::string_view callee, const kolv_core::Dict& kwargs,
                       std::initializer_list<std::string_view> known);

// The integer option `name`, or `fallback` when absent: TypeError when it is not an int,
// InvalidArgumentError when it is below `minimum`.
std::int64_t int_option(std::string_view callee, const kolv_core::Dict& kwargs, std::string_view name,
                        std::int64_t fallback, std::int64_t minimum);

// The text option `name`, or `fallback` when absent: TypeError when it is not a text.
std::string str_option(std::string_view callee, const kolv_core::Dict& kwargs, std::string_view name,
                       std::string fallback);

}  // namespace kolv_graph::indices
