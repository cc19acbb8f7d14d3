// Runs a parsed query over a graph: matches the patterns clause by clause, filters by WHERE, and
// projects, groups, de-duplicates, sorts and pages the RETURN rows.
#pragma once

#include <cstddef>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/ast.hpp"
#include "kolv_graph/cypher/graph.hpp"

namespace kolv_graph::cypher {

// Guards against queries that would run away: rows (or groups) gathered before sorting and
// paging, and nodes and relations visited while matching. Past either, RuntimeError.
struct ExecutionLimits {
    std::size_t max_rows = 100'000;
    std::size_t max_steps = 10'000'000;
};

// One Dict per row, keyed by the RETURN columns in order. `params` may be null.
// InvalidArgumentError for a missing parameter or a bad SKIP/LIMIT, TypeError where openCypher
// raises one, RuntimeError past a guard.
std::vector<kolv_core::Dict> execute(const Query& query, const Graph& graph, const kolv_core::Dict* params,
                                     const ExecutionLimits& limits = {});

}  // namespace kolv_graph::cypher
