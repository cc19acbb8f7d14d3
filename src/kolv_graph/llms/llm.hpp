// The language model the property-graph framework talks to: one prompt text in, one answer out.
#pragma once

#include <string>

#include "kolv_core/task.hpp"

namespace kolv_graph::llms {

class LLM {
public:
    virtual ~LLM() = default;
    // The model's answer to the prompt. Serves several requests at once.
    virtual kolv_core::Task<std::string> complete(std::string prompt) = 0;
};

}  // namespace kolv_graph::llms
