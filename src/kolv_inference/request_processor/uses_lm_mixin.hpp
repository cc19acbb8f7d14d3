// UsesLM: the mixin of components driven by a language-model request processor.
#pragma once

#include <memory>
#include <utility>

#include "kolv_inference/request_processor/lm_request_processor.hpp"

namespace kolv_inference::request_processor {

class UsesLM {
public:
    // Builds a processor from the three parts and constructs `Self` with it as its first
    // argument (`lm_request_processor`), followed by the remaining arguments:
    //     auto t = OneToOneQueryTransformer::from_lm_components<OneToOneQueryTransformer>(
    //         prompt_builder, lm_invoker, output_parser, extract_func);
    // `Self` is always named: a static function cannot see the class it is called through, so a
    // default would have a subclass's call build its base; a call that names none does not compile.
    template <class Self, class... Args>
    static std::unique_ptr<Self> from_lm_components(
        std::shared_ptr<prompt_builder::BasePromptBuilder> prompt_builder,
        std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
        std::shared_ptr<output_parser::BaseOutputParser> output_parser, Args&&... args) {
        auto processor = std::make_shared<LMRequestProcessor>(
            std::move(prompt_builder), std::move(lm_invoker), std::move(output_parser));
        return std::make_unique<Self>(std::move(processor), std::forward<Args>(args)...);
    }

protected:
    ~UsesLM() = default;
};

}  // namespace kolv_inference::request_processor
