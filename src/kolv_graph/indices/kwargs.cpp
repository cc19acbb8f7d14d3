/*
 * Checks the keyword-argument Dicts passed to a named callee and reads typed options from them.
 * Each check throws on the first offending key, with a message that names the callee, e.g.
 * "build() argument 'depth'". Name checks throw TypeError. Option readers return the caller's
 * fallback when the key is absent.
 */
#include "kolv_graph/indices/kwargs.hpp"

#include <algorithm>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_graph::indices {

namespace {

// Linear search with exact byte-wise comparison, so letter case matters.
bool listed(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string option_label(std::string_view callee, std::string_view name) {
    return std::string(callee) + "() argument '" + std::string(name) + "'";
}

}  // namespace

// Rejects any kwargs key that is also among `named`; an empty kwargs Dict always passes.
void check_no_repeated_names(std::string_view callee, const kolv_core::Dict& kwargs,
                             std::initializer_list<std::string_view> named) {
    for (const auto& [key, value] : kwargs) {
        if (listed(named, key)) {
            throw kolv_core::TypeError(std::string(callee) + "() got multiple values for keyword argument '" + key +
                                       "'");
        }
    }
}

// With an empty `known` list, any non-empty kwargs Dict fails.
void check_known_names(std::string_view callee, const kolv_core::Dict& kwargs,
                       std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : kwargs) {
        if (!listed(known, key)) {
            throw kolv_core::TypeError(std::string(callee) + "() got an unexpected keyword argument '" + key + "'");
        }
    }
}

std::int64_t int_option(std::string_view callee, const kolv_core::Dict& kwargs, std::string_view name,
                        std::int64_t fallback, std::int64_t minimum) {
    const kolv_core::Value* value = kwargs.find(name);
    // An absent key returns `fallback` as is, even when it is below `minimum`.
    if (!value) return fallback;
    if (!value->is_int()) {
        throw kolv_core::TypeError(option_label(callee, name) + " must be int, not " + value->type_name());
    }
    // The bound is inclusive: with minimum 1, a value of 1 passes and 0 throws.
    if (value->as_int() < minimum) {
        throw kolv_core::InvalidArgumentError(option_label(callee, name) + " must be at least " +
                                              std::to_string(minimum) + ", got " + value->repr());
    }
    return value->as_int();
}

std::string str_option(std::string_view callee, const kolv_core::Dict& kwargs, std::string_view name,
                       std::string fallback) {
    const kolv_core::Value* value = kwargs.find(name);
    // There is no conversion: a non-str value such as an int throws instead of being stringified.
    if (!value) return fallback;
    if (!value->is_str()) {
        throw kolv_core::TypeError(option_label(callee, name) + " must be str, not " + value->type_name());
    }
    return value->as_str();
}

}  // namespace kolv_graph::indices
