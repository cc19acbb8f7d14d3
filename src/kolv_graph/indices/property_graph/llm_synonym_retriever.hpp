// LLMSynonymRetriever: a language model names synonyms of the query's keywords; the nodes so named
// and their neighbourhood are the result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph/base_pg_retriever.hpp"
#include "kolv_graph/llms/llm.hpp"

namespace kolv_graph::indices::property_graph {

// The default prompt; `{max_keywords}` and `{query_str}` are filled in.
extern const char* const DEFAULT_SYNONYM_TEMPLATE;

// The keywords of a model's answer: the text after its last "KEYWORDS:" (any case), split at '^',
// ',' and line breaks, stripped, blanks and repeats (ignoring ASCII case) dropped, at most
// `max_keywords` of them.
std::vector<std::string> parse_keywords(const std::string& answer, std::int64_t max_keywords);

class LLMSynonymRetriever : public BasePGRetriever {
public:
    // Options in `kwargs`: `synonym_prompt`, `max_keywords` (default 10), `path_depth` (default 1)
    // and `limit` (triplets, default 30). A repeated or unknown option is a TypeError; a null graph
    // store or model an InvalidArgumentError.
    LLMSynonymRetriever(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                        std::shared_ptr<llms::LLM> llm, kolv_core::Dict kwargs = {});

    // Asks the model for keywords, finds the nodes of those names (ignoring ASCII case) and returns
    // their neighbourhood as "subject -> relation -> object" nodes.
    kolv_core::Task<Nodes> aretrieve(std::string query) override;

private:
    std::shared_ptr<graph_store::PropertyGraphStore> graph_store_;
    std::shared_ptr<llms::LLM> llm_;
    std::string synonym_prompt_;
    std::int64_t max_keywords_;
    std::int64_t path_depth_;
    std::int64_t limit_;
};

}  // namespace kolv_graph::indices::property_graph
