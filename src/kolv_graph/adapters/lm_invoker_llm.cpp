/*
 * Forwards each completion request of the graph framework to the shared language-model invoker,
 * sending the stored system prompt with the framework's prompt as the user message and awaiting
 * the invoker's reply.
 */
#include "kolv_graph/adapters/lm_invoker_llm.hpp"

#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_graph::adapters {

LMInvokerLLM::LMInvokerLLM(std::shared_ptr<kolv_inference::lm_invoker::BaseLMInvoker> lm_invoker,
                           std::string system_prompt)
    : lm_invoker_(std::move(lm_invoker)), system_prompt_(std::move(system_prompt)) {
    // Checked once here, so complete() can dereference the invoker with no check of its own.
    if (!lm_invoker_) throw kolv_core::InvalidArgumentError("LMInvokerLLM needs a language-model invoker.", nullptr);
}

kolv_core::Task<std::string> LMInvokerLLM::complete(std::string prompt) {
    kolv_inference::prompt_builder::Prompt messages;
    messages.system = system_prompt_;
    messages.user = std::move(prompt);
    co_return co_await lm_invoker_->invoke(std::move(messages));
}

}  // namespace kolv_graph::adapters
