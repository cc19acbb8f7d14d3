// Language-model invokers: the host's access to its model.
#pragma once

#include <string>

#include "kolv_core/task.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"

namespace kolv_inference::lm_invoker {

class BaseLMInvoker {
public:
    virtual ~BaseLMInvoker() = default;
    // The model's answer text to the prompt.
    virtual kolv_core::Task<std::string> invoke(prompt_builder::Prompt prompt) = 0;
};

}  // namespace kolv_inference::lm_invoker
