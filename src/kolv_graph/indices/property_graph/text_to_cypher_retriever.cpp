/*
 * Turns a question into a Cypher query with a language model and returns the rows the store gives
 * back as text nodes. aretrieve fetches the store schema, fills it and the question into the
 * template, and asks the model. The answer passes through the optional validator and the result is
 * run. Each row becomes one unscored node tagged with the query that produced it.
 */
#include "kolv_graph/indices/property_graph/text_to_cypher_retriever.hpp"

#include <utility>
#include <vector>

#include "kolv_graph/indices/kwargs.hpp"

namespace kolv_graph::indices::property_graph {

const char* const DEFAULT_TEXT_TO_CYPHER_TEMPLATE =
    "Write one read-only Cypher query that answers the question from a property graph.\n"
    "Use only the node labels, relation labels and properties of this schema:\n"
    "{schema}\n"
    "Answer with the query alone, without explanations.\n"
    "Question: {question}\n";

namespace {

constexpr char kName[] = "TextToCypherRetriever";

// Runs both name checks and returns its argument, so they happen inside the initialiser that reads
// the template option.
const kolv_core::Dict& checked(const kolv_core::Dict& kwargs) {
    check_no_repeated_names(kName, kwargs, {"graph_store", "llm", "cypher_validator"});
    check_known_names(kName, kwargs, {"text_to_cypher_template"});
    return kwargs;
}

std::string row_text(const kolv_core::Dict& row) {
    std::string text;
    for (const auto& [column, value] : row) {
        if (!text.empty()) text += ", ";
        // Columns are joined in the Dict's iteration order as "column: value" pairs separated by
        // ", ", each value rendered through its str().
        text += column + ": " + value.str();
    }
    return text;
}

}  // namespace

// The template initialiser runs last, after both null checks; cypher_validator may be empty.
TextToCypherRetriever::TextToCypherRetriever(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                                             std::shared_ptr<llms::LLM> llm, CypherValidator cypher_validator,
                                             kolv_core::Dict kwargs)
    : graph_store_(required(graph_store, kName, "a graph store")),
      llm_(required(llm, kName, "a language model")),
      cypher_validator_(std::move(cypher_validator)),
      text_to_cypher_template_(
          str_option(kName, checked(kwargs), "text_to_cypher_template", DEFAULT_TEXT_TO_CYPHER_TEMPLATE)) {}

kolv_core::Task<Nodes> TextToCypherRetriever::aretrieve(std::string query) {
    std::string schema = co_await graph_store_->get_schema_str();
    const std::vector<std::pair<std::string, std::string>> variables = {{"schema", std::move(schema)},
                                                                        {"question", std::move(query)}};
    std::string prompt = fill_prompt(text_to_cypher_template_, variables);
    const std::string answer = co_await llm_->complete(std::move(prompt));
    // Without a validator, the model's answer is run exactly as written.
    std::string cypher = cypher_validator_ ? cypher_validator_(answer) : answer;
    // A copy is kept because cypher is moved into the store call, yet every row's metadata still
    // needs the query text.
    const std::string ran = cypher;
    const std::vector<kolv_core::Dict> rows = co_await graph_store_->structured_query(std::move(cypher));
    Nodes nodes;
    nodes.reserve(rows.size());
    for (const auto& row : rows) {
        auto metadata = std::make_shared<kolv_core::Dict>(kolv_core::Dict{{"cypher_query", ran}});
        // Each row gets its own metadata map; rows with identical text get the same node id.
        nodes.push_back({make_text_node(row_text(row), std::move(metadata)), std::nullopt});
    }
    co_return nodes;
}

}  // namespace kolv_graph::indices::property_graph
