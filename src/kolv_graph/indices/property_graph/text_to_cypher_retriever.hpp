// TextToCypherRetriever: a language model writes a Cypher query for the question, the store runs it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kolv_core/value.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph/base_pg_retriever.hpp"
#include "kolv_graph/llms/llm.hpp"

namespace kolv_graph::indices::property_graph {

// Turns the model's answer into the query that runs (strips fences, fixes case...).
using CypherValidator = std::function<std::string(const std::string&)>;

// The default prompt; `{schema}` and `{question}` are filled in.
extern const char* const DEFAULT_TEXT_TO_CYPHER_TEMPLATE;

class TextToCypherRetriever : public BasePGRetriever {
public:
    // An empty validator runs the answer as the model wrote it. Option in `kwargs`:
    // `text_to_cypher_template`. A repeated or unknown option is a TypeError; a null graph store or
    // model an InvalidArgumentError.
    TextToCypherRetriever(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                          std::shared_ptr<llms::LLM> llm, CypherValidator cypher_validator,
                          kolv_core::Dict kwargs = {});

    // Asks the model for a query from the question and the store's schema, passes it through the
    // validator and runs it with `structured_query`: one node per row, its text the row's columns
    // as "name: value" joined by ", ", the query under "cypher_query" in its metadata. Errors of
    // the model, the validator and the store (a query outside the read-only subset) reach the
    // caller.
    kolv_core::Task<Nodes> aretrieve(std::string query) override;

    const CypherValidator& cypher_validator() const noexcept { return cypher_validator_; }

private:
    std::shared_ptr<graph_store::PropertyGraphStore> graph_store_;
    std::shared_ptr<llms::LLM> llm_;
    CypherValidator cypher_validator_;
    std::string text_to_cypher_template_;
};

}  // namespace kolv_graph::indices::property_graph
