// BaseQueryTransformer: base of the components that turn one query, several queries or a map of
// prompt values into a list of query texts before retrieval, as a rule through a language model.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "kolv_inference/request_processor/uses_lm_mixin.hpp"

namespace kolv_retrieval::query_transformer {

using LMRequestProcessorPtr = std::shared_ptr<kolv_inference::request_processor::LMRequestProcessor>;

// Turns one language-model output (a text, a list of texts or a map) into a text or a list of
// texts. Called with the output alone.
using ExtractFunc = std::function<kolv_core::Value(const kolv_core::Value&)>;

class BaseQueryTransformer : public kolv_core::schema::Component,
                             public kolv_inference::request_processor::UsesLM {
public:
    // The processor every request goes through; null for a transformer that needs none.
    const LMRequestProcessorPtr& lm_request_processor() const noexcept { return lm_request_processor_; }
    // The extractor in force: the caller's, or the default of the instance's class.
    const ExtractFunc& extract_func() const;

    // Requires the key "query" (whatever its value) and awaits `transform` with that value.
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The transformed queries, a list of texts. The base's body raises NotImplementedError.
    virtual kolv_core::Task<kolv_core::Value> transform(kolv_core::Value query) = 0;

    // "[Start 'Class'] Processing query: " + the quoted query (None when absent).
    std::string _format_input_event(const kolv_core::Dict& input_dict) const override;
    // "[Finished 'Class'] Successfully produced N result(s):" and one "\n    - " line per item.
    std::string _format_output_event(const kolv_core::Value& output) const override;

    // An extractor returning the value under `key` of a map output; KeyError when it is missing.
    static ExtractFunc json_extractor(std::string key);
    // A text or list unchanged (the same object); a map flattened to its text values; otherwise
    // InvalidArgumentError.
    static kolv_core::Value _default_extract_func(const kolv_core::Value& result);
    // Accepts a text or a list of texts; otherwise InvalidArgumentError "Expected string or list but
    // got ..." or "Expected list of strings, but found non-string items in: ...".
    static void _check_texts(const kolv_core::Value& extracted);

protected:
    // An empty `extract_func` falls back to the default of the instance's class.
    explicit BaseQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func = {});

    // The default extractor of the instance's class. A constructor cannot reach the class it
    // builds, so an empty extractor is resolved through this at first use: a subclass with a
    // default of its own (a host's too, keeping the public constructors) returns it here.
    virtual ExtractFunc _class_default_extract_func() const;

    // The inputs of a request-per-input transformation: a text or a map is one input, any other
    // sequence is walked; TypeError for a value that cannot be walked.
    static kolv_core::List _inputs_of(const kolv_core::Value& query);

    // The request step of the transformers that send one request per input: a text or a map is
    // one input, any other sequence is walked. All requests start before any is awaited; the
    // outputs come back in input order. The first failure ends the call at once; the requests
    // still running go on and their outputs are dropped. No inputs, no request.
    kolv_core::Task<kolv_core::List> _process_each(kolv_core::Value query) const;

    // The processor requests go through; InvalidArgumentError when there is none.
    const LMRequestProcessorPtr& _require_processor() const;

private:
    LMRequestProcessorPtr lm_request_processor_;
    mutable ExtractFunc extract_func_;
};

}  // namespace kolv_retrieval::query_transformer
