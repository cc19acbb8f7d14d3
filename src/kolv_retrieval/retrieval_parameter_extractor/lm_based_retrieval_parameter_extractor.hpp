// LMBasedRetrievalParameterExtractor: asks a language model for the retrieval parameters of a
// query. The query and the caller's extra named values are the prompt variables; the processor's
// parsed answer, when it is a map, is the parameter map.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "kolv_inference/request_processor/uses_lm_mixin.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor {

using LMRequestProcessorPtr = std::shared_ptr<kolv_inference::request_processor::LMRequestProcessor>;

class LMBasedRetrievalParameterExtractor : public BaseRetrievalParameterExtractor,
                                           public kolv_inference::request_processor::UsesLM {
public:
    // The validator is checked first (the base's TypeError leaves the processor unstored); the
    // processor is kept as given, unchecked, and shared.
    explicit LMBasedRetrievalParameterExtractor(LMRequestProcessorPtr lm_request_processor,
                                                kolv_core::Value validator = {});

    // Read afresh at every extraction.
    LMRequestProcessorPtr lm_request_processor;

    // One request with the prompt variables "query" (unchanged) and then the extra named values in
    // their order. A map answer is returned as the very object; any other answer, a failed request
    // or a missing processor gives a new empty map. A cancellation passes unchanged. `kwargs`
    // holding "query" is a TypeError, and no request is made.
    kolv_core::Task<kolv_core::Value> _extract_parameters(std::string query, kolv_core::Dict kwargs) override;

private:
    kolv_core::Task<kolv_core::Value> request(kolv_core::Dict prompt_kwargs) const;
};

}  // namespace kolv_retrieval::retrieval_parameter_extractor
