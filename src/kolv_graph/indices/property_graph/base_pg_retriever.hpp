// BasePGRetriever: a sub-retriever of the property-graph framework, and the steps they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph/nodes.hpp"

namespace kolv_graph::indices::property_graph {

class BasePGRetriever {
public:
    virtual ~BasePGRetriever() = default;
    // The nodes this sub-retriever finds for the query. Errors reach the caller.
    virtual kolv_core::Task<Nodes> aretrieve(std::string query) = 0;
};

// The triplets within `depth` hops of `nodes` as triplet nodes, nearest first. A triplet scores
// the best score that `scores` gives either of its ends (none when neither has one).
kolv_core::Task<Nodes> neighbourhood_nodes(std::shared_ptr<graph_store::PropertyGraphStore> graph_store,
                                           std::vector<graph_store::EntityNode> nodes, std::int64_t depth,
                                           std::int64_t limit,
                                           std::unordered_map<std::string, double> scores);

// Fills the `{name}` placeholders of a prompt template; any other brace stays as written, so
// templates may show Cypher maps.
std::string fill_prompt(std::string_view prompt_template,
                        const std::vector<std::pair<std::string, std::string>>& variables);

// InvalidArgumentError "<owner> needs <what>." when the pointer is null.
template <class T>
const std::shared_ptr<T>& required(const std::shared_ptr<T>& value, std::string_view owner, std::string_view what) {
    if (!value) {
        throw kolv_core::InvalidArgumentError(std::string(owner) + " needs " + std::string(what) + ".", nullptr);
    }
    return value;
}

}  // namespace kolv_graph::indices::property_graph
