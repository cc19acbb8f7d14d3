/*
 * Fills the system and user templates with the same variables through fill_template. This is a
 * single left-to-right pass that copies plain characters and turns doubled braces into one. Each
 * `{name}` is replaced with the str() form of that variable. A missing variable raises KeyError,
 * and an unclosed '{' or a lone '}' raises InvalidArgumentError.
 */
#include "kolv_inference/prompt_builder/prompt_builder.hpp"

#include "kolv_core/errors.hpp"

namespace kolv_inference::prompt_builder {

PromptBuilder::PromptBuilder(std::string system_template, std::string user_template)
    : system_template_(std::move(system_template)), user_template_(std::move(user_template)) {}

Prompt PromptBuilder::format_prompt(const kolv_core::Dict& prompt_kwargs) const {
    return {fill_template(system_template_, prompt_kwargs), fill_template(user_template_, prompt_kwargs)};
}

std::string fill_template(const std::string& tmpl, const kolv_core::Dict& variables) {
    std::string out;
    out.reserve(tmpl.size());
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        // Doubled braces are checked first, so "{{x}}" yields the literal "{x}" and no lookup
        // happens.
        if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
            out += c;
            ++i;
        } else if (c == '{') {
            // The name runs to the first '}', so "{a{b}" looks up the variable "a{b".
            const auto close = tmpl.find('}', i + 1);
            if (close == std::string::npos) {
                throw kolv_core::InvalidArgumentError("Unclosed '{' in prompt template: " + kolv_core::quote(tmpl));
            }
            const std::string name = tmpl.substr(i + 1, close - i - 1);
            const kolv_core::Value* value = variables.find(name);
            if (!value) {
                throw kolv_core::KeyError("Missing prompt variable " + kolv_core::quote(name) +
                                          " for template: " + kolv_core::quote(tmpl));
            }
            out += value->str();
            // The loop's ++i then steps past the closing brace.
            i = close;
        } else if (c == '}') {
            // A '}' reaches here only when it is not part of "}}".
            throw kolv_core::InvalidArgumentError("Single '}' in prompt template: " + kolv_core::quote(tmpl));
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kolv_inference::prompt_builder
