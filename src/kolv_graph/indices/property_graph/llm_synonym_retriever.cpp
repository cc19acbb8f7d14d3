/*
 * Asks a language model for keywords and synonyms of a query, parses its answer, and returns the
 * graph neighbourhood of the nodes whose names match. The constructor checks the keyword options
 * once, through checked, before reading any of them. aretrieve fills the prompt and awaits the
 * model. It parses the answer with parse_keywords, looks the names up in the store, and passes the
 * nodes to neighbourhood_nodes without scores.
 */
#include "kolv_graph/indices/property_graph/llm_synonym_retriever.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kolv_core/utils/text.hpp"
#include "kolv_graph/indices/kwargs.hpp"

namespace kolv_graph::indices::property_graph {

const char* const DEFAULT_SYNONYM_TEMPLATE =
    "List up to {max_keywords} keywords of the query and their synonyms, in the spellings a knowledge "
    "graph may use for its entity names (capitalised, plural, abbreviated...).\n"
    "Answer on one line, the keywords separated by '^': keyword1^keyword2^...\n"
    "QUERY: {query_str}\n"
    "KEYWORDS: ";

namespace {

constexpr char kName[] = "LLMSynonymRetriever";
constexpr char kMarker[] = "keywords:";

// Runs both name checks and returns its argument, so the checks can sit inside the first
// initialiser that reads kwargs.
const kolv_core::Dict& checked(const kolv_core::Dict& kwargs) {
    check_no_repeated_names(kName, kwargs, {"graph_store", "llm"});
    check_known_names(kName, kwargs, {"synonym_prompt", "max_keywords", "path_depth", "limit"});
    return kwargs;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view after_marker(std::string_view answer) {
    // The search runs on a lowercased copy; ASCII lowercasing keeps byte positions, so the offset
    // applies to the original answer. rfind makes the last marker win when the answer repeats it.
    const std::size_t found = ascii_lower(answer).rfind(kMarker);
    if (found == std::string::npos) return answer;
    // sizeof counts the terminating null, hence the -1: the keywords begin right after the 9
    // characters of "keywords:".
    return answer.substr(found + sizeof(kMarker) - 1);
}

}  // namespace

std::vector<std::string> parse_keywords(const std::string& answer, std::int64_t max_keywords) {
    std::vector<std::string> keywords;
    std::unordered_set<std::string> seen;
    const std::string_view text = after_marker(answer);
    std::size_t start = 0;
    // start may equal text.size(), so a trailing empty piece is visited and dropped as blank;
    // "a^b^" yields a and b. Blank pieces do not count toward max_keywords.
    while (start <= text.size() && static_cast<std::int64_t>(keywords.size()) < max_keywords) {
        // find_first_of gives npos when no separator is left; min clamps it to the end, so the
        // last piece is still taken.
        const std::size_t end = std::min(text.find_first_of("^,\n", start), text.size());
        const std::string_view keyword = kolv_core::utils::strip(text.substr(start, end - start));
        // Repeats are detected on the lowercased form, but the first spelling is kept: "NYC^nyc"
        // yields only "NYC".
        if (!keyword.empty() && seen.insert(ascii_lower(keyword)).second) keywords.emplace_back(keyword);
        start = end + 1;
    }
    return keywords;
}

// Initialisers run in declaration order, so both null checks come before checked, which runs in
// the first initialiser that reads kwargs.
LLMSynonymRetriever::LLMSynonymRetriever(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                                         std::shared_ptr<llms::LLM> llm, kolv_core::Dict kwargs)
    : graph_store_(required(graph_store, kName, "a graph store")),
      llm_(required(llm, kName, "a language model")),
      synonym_prompt_(str_option(kName, checked(kwargs), "synonym_prompt", DEFAULT_SYNONYM_TEMPLATE)),
      max_keywords_(int_option(kName, kwargs, "max_keywords", 10, 1)),
      path_depth_(int_option(kName, kwargs, "path_depth", 1, 1)),
      limit_(int_option(kName, kwargs, "limit", 30, 1)) {}

kolv_core::Task<Nodes> LLMSynonymRetriever::aretrieve(std::string query) {
    const std::vector<std::pair<std::string, std::string>> variables = {
        {"max_keywords", std::to_string(max_keywords_)}, {"query_str", std::move(query)}};
    std::string prompt = fill_prompt(synonym_prompt_, variables);
    const std::string answer = co_await llm_->complete(std::move(prompt));
    std::vector<std::string> keywords = parse_keywords(answer, max_keywords_);
    // With no keywords, returns empty without calling the store.
    if (keywords.empty()) co_return Nodes{};
    std::vector<graph_store::EntityNode> nodes = co_await graph_store_->get_by_names(std::move(keywords), true);
    // Name matches carry no similarity, so every triplet comes back without a score.
    std::unordered_map<std::string, double> no_scores;
    co_return co_await neighbourhood_nodes(graph_store_, std::move(nodes), path_depth_, limit_, std::move(no_scores));
}

}  // namespace kolv_graph::indices::property_graph
