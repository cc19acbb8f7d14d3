/*
 * Chains a prompt builder, a language-model invoker and an output parser. The public constructor
 * requires all three. process formats the prompt, awaits the model's answer and parses it.
 */
#include "kolv_inference/request_processor/lm_request_processor.hpp"

#include "kolv_core/errors.hpp"

namespace kolv_inference::request_processor {

LMRequestProcessor::LMRequestProcessor(std::shared_ptr<prompt_builder::BasePromptBuilder> prompt_builder,
                                       std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                                       std::shared_ptr<output_parser::BaseOutputParser> output_parser)
    : prompt_builder_(std::move(prompt_builder)),
      lm_invoker_(std::move(lm_invoker)),
      output_parser_(std::move(output_parser)) {
    // A null part would otherwise fail only later, inside process.
    if (!prompt_builder_ || !lm_invoker_ || !output_parser_) {
        throw kolv_core::InvalidArgumentError(
            "LMRequestProcessor needs a prompt builder, a language-model invoker and an output parser", nullptr);
    }
}

kolv_core::Task<kolv_core::Value> LMRequestProcessor::process(kolv_core::Dict prompt_kwargs) {
    // Only the protected default constructor leaves the invoker null. A subclass that keeps this
    // process gets NotImplementedError.
    if (!lm_invoker_) {
        throw kolv_core::NotImplementedError("This request processor has no language model", nullptr);
    }
    // prompt_kwargs is taken by value, so it lives in the coroutine frame across the await.
    prompt_builder::Prompt prompt = prompt_builder_->format_prompt(prompt_kwargs);
    const std::string answer = co_await lm_invoker_->invoke(std::move(prompt));
    // Parser errors, such as InvalidArgumentError for bad JSON, propagate out of the task.
    co_return output_parser_->parse(answer);
}

}  // namespace kolv_inference::request_processor
