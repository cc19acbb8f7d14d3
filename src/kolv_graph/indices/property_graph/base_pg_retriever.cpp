/*
 * Implements the two steps the sub-retrievers share: expanding found nodes into their graph
 * neighbourhood as scored triplet nodes, and filling prompt templates. neighbourhood_nodes asks
 * the store for the relation map of the given nodes and scores each triplet through best_score.
 * fill_prompt substitutes only the names it is given, so any other braces pass through unchanged.
 */
#include "kolv_graph/indices/property_graph/base_pg_retriever.hpp"

#include <algorithm>
#include <optional>

namespace kolv_graph::indices::property_graph {

namespace {

// Looks up both ends by effective id and keeps the higher score. For example, subject 0.4 and
// object 0.7 give 0.7; only the subject at 0.4 gives 0.4; neither end found gives nullopt.
std::optional<double> best_score(const graph_store::Triplet& triplet,
                                 const std::unordered_map<std::string, double>& scores) {
    std::optional<double> best;
    for (const auto* end : {&triplet.subject, &triplet.object}) {
        const auto found = scores.find(end->effective_id());
        if (found != scores.end() && (!best || found->second > *best)) best = found->second;
    }
    return best;
}

}  // namespace

kolv_core::Task<Nodes> neighbourhood_nodes(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                                           std::vector<graph_store::EntityNode> nodes, std::int64_t depth,
                                           std::int64_t limit, std::unordered_map<std::string, double> scores) {
    // An empty node list returns at once, without a store call.
    if (nodes.empty()) co_return Nodes{};
    const std::vector<graph_store::Triplet> triplets =
        co_await graph_store->get_rel_map(std::move(nodes), depth, limit);
    Nodes result;
    result.reserve(triplets.size());
    for (const auto& triplet : triplets) result.push_back(triplet_node(triplet, best_score(triplet, scores)));
    co_return result;
}

std::string fill_prompt(std::string_view prompt_template,
                        const std::vector<std::pair<std::string, std::string>>& variables) {
    std::string text;
    std::size_t pos = 0;
    while (pos < prompt_template.size()) {
        const std::size_t brace = prompt_template.find('{', pos);
        // When no brace remains, brace is npos and brace - pos wraps around, so substr copies the
        // whole rest before the loop breaks.
        text += prompt_template.substr(pos, brace - pos);
        if (brace == std::string_view::npos) break;
        const std::string_view rest = prompt_template.substr(brace + 1);
        const auto variable = std::find_if(variables.begin(), variables.end(), [rest](const auto& entry) {
            // A name matches only when '}' follows it directly, so a variable named "a" does not
            // take "{ab}" or "{a: 1}".
            return rest.starts_with(entry.first) && rest.substr(entry.first.size()).starts_with('}');
        });
        if (variable == variables.end()) {
            text += '{';
            // With no matching variable, the brace is copied and scanning resumes just after it. A
            // Cypher map such as "{a: 1}" is therefore copied one character at a time.
            pos = brace + 1;
        } else {
            text += variable->second;
            // Skips the brace, the name and the closing brace: "{query_str}" starting at 10 moves
            // pos to 10 + 9 + 2 = 21.
            pos = brace + variable->first.size() + 2;
        }
    }
    return text;
}

}  // namespace kolv_graph::indices::property_graph
