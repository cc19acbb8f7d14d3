// LMRequestProcessor: prompt builder -> language model -> output parser.
#pragma once

#include <memory>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_inference/lm_invoker/lm_invoker.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"

namespace kolv_inference::request_processor {

class LMRequestProcessor {
public:
    LMRequestProcessor(std::shared_ptr<prompt_builder::BasePromptBuilder> prompt_builder,
                       std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                       std::shared_ptr<output_parser::BaseOutputParser> output_parser);
    virtual ~LMRequestProcessor() = default;

    // Fills the prompt from the variables, invokes the model and parses its answer. Serves many
    // requests at once.
    virtual kolv_core::Task<kolv_core::Value> process(kolv_core::Dict prompt_kwargs);

protected:
    // For subclasses that answer on their own (hosts' and tests' processors).
    LMRequestProcessor() = default;

private:
    std::shared_ptr<prompt_builder::BasePromptBuilder> prompt_builder_;
    std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker_;
    std::shared_ptr<output_parser::BaseOutputParser> output_parser_;
};

}  // namespace kolv_inference::request_processor
