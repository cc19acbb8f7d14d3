// Prompt builders: turn prompt variables into the messages sent to a language model.
#pragma once

#include <string>

#include "kolv_core/value.hpp"

namespace kolv_inference::prompt_builder {

struct Prompt {
    std::string system;
    std::string user;
};

class BasePromptBuilder {
public:
    virtual ~BasePromptBuilder() = default;
    virtual Prompt format_prompt(const kolv_core::Dict& prompt_kwargs) const = 0;
};

// Fills the `{name}` placeholders of a system and a user template with the printable form of the
// prompt variable of that name; `{{` and `}}` stand for literal braces. A placeholder without a
// variable is a KeyError, an unbalanced brace an InvalidArgumentError, both naming the text.
class PromptBuilder : public BasePromptBuilder {
public:
    PromptBuilder(std::string system_template, std::string user_template);
    Prompt format_prompt(const kolv_core::Dict& prompt_kwargs) const override;

private:
    std::string system_template_;
    std::string user_template_;
};

// Fills one template.
std::string fill_template(const std::string& tmpl, const kolv_core::Dict& variables);

}  // namespace kolv_inference::prompt_builder
