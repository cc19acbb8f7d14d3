// The host's language-model invoker as the property-graph framework's language model, so one
// model serves the whole pipeline.
#pragma once

#include <memory>
#include <string>

#include "kolv_graph/llms/llm.hpp"
#include "kolv_inference/lm_invoker/lm_invoker.hpp"

namespace kolv_graph::adapters {

class LMInvokerLLM : public llms::LLM {
public:
    // The framework's prompt goes to the invoker as the user message, under this system message.
    // A null invoker is an InvalidArgumentError.
    explicit LMInvokerLLM(std::shared_ptr<kolv_inference::lm_invoker::BaseLMInvoker> lm_invoker,
                          std::string system_prompt = "");

    kolv_core::Task<std::string> complete(std::string prompt) override;

private:
    std::shared_ptr<kolv_inference::lm_invoker::BaseLMInvoker> lm_invoker_;
    std::string system_prompt_;
};

}  // namespace kolv_graph::adapters
