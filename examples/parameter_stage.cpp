/*
 * An LM-based extractor turns a question into retrieval parameters, and those parameters then
 * drive a vector retrieval over the caller's store. The extractor is built from a prompt builder,
 * a scripted model, a JSON parser and the default retrieval schema. The model ignores its prompt
 * and always returns the same fenced JSON: a query plus a filter on source equal to "tea.md". The
 * extracted dict is handed whole to the retriever as `retrieval_params`, and its "query" entry
 * also becomes the retriever's query.
 */
#include "parameter_stage.hpp"

#include <iostream>
#include <string>
#include <utility>

#include "kolv_inference/lm_invoker/lm_invoker.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"

namespace examples {

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

// A scripted stand-in for a language model: it answers every prompt with the same fenced JSON
// object, the parameters a real model would draw from the question and the source it names.
class ScriptedParameterLM : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    // The prompt parameter is left unnamed because the answer never depends on it; the JSON comes
    // wrapped in a code fence.
    Task<std::string> invoke(kolv_inference::prompt_builder::Prompt) override {
        co_return "```json\n"
                  R"({"query": "how long to steep green tea", )"
                  R"("filters": [{"field": "source", "operator": "eq", "value": "tea.md"}]})"
                  "\n```";
    }
};

}  // namespace

Task<void> parameter_stage(std::shared_ptr<kolv_datastore::vector_data_store::BaseVectorDataStore> store,
                           std::shared_ptr<kolv_core::event::EventEmitter> emitter) {
    using kolv_retrieval::retrieval_parameter_extractor::LMBasedRetrievalParameterExtractor;
    std::cout << "\nParameter extraction (the language model is a scripted stand-in that always gives the same "
                 "answer):\n\n";
    // The template argument names the class that `from_lm_components` builds.
    const auto extractor = LMBasedRetrievalParameterExtractor::from_lm_components<LMBasedRetrievalParameterExtractor>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>(
            "Answer with the retrieval parameters of the question as JSON: query, filters, sort.",
            "Question: {query}\nSources: {sources}"),
        std::make_shared<ScriptedParameterLM>(), std::make_shared<kolv_inference::output_parser::JSONOutputParser>(),
        kolv_retrieval::retrieval_parameter_extractor::validator::DEFAULT_RETRIEVAL_SCHEMA);
    // The user template refers to {query} and {sources}; the source list travels inside
    // `retrieval_params`, next to the question.
    Dict question{{"query", "How long should I steep green tea, according to tea.md?"},
                  {"retrieval_params", Value::dict({{"sources", "cats.md, rust.md, tea.md"}})},
                  {"event_emitter", Value(emitter)}};
    const Value params = co_await extractor->run(std::move(question));

    // `store` is a by-value copy of the caller's pointer, so moving it here leaves the caller's
    // own pointer intact.
    kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(std::move(store));
    Dict retrieval{{"query", params.as_dict().at("query")},
                   {"top_k", 2},
                   {"retrieval_params", params},
                   {"event_emitter", Value(emitter)}};
    // The result is discarded; this stage shows its output only through the events sent to
    // `emitter`.
    co_await retriever.run(std::move(retrieval));
}

}  // namespace examples
