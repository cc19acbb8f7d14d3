// Runs a parsed query over a graph: matches the patterns clause by clause, filters by WHERE, and
// projects, groups, de-duplicates, sorts and pages the RETURN rows.
#pragma once

#include <cstddef>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/ast.hpp"
#include "kolv_graph/cypher/budget.hpp"
#include "kolv_graph/cypher/graph.hpp"

namespace kolv_graph::cypher {

// One Dict per row, keyed by the RETURN columns in order. `params` may be null.
// InvalidArgumentError for a missing parameter or a bad SKIP/LIMIT, TypeError where openCypher
// raises one, RuntimeError past a limit.
std::vector<kolv_core::Dict> execute(const Query& query, const Graph& graph, const kolv_core::Dict* params,
                                     const ExecutionLimits& limits = {});
// The same, charging `budget`, which then tells what the query spent (also when it stopped).
std::vector<kolv_core::Dict> execute(const Query& query, const Graph& graph, const kolv_core::Dict* params,
                                     Budget& budget);

}  // namespace kolv_graph::cypher
