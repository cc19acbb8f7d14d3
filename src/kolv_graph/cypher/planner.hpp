// Planning of the MATCH clauses: which pattern runs first and from which node it starts, chosen
// by the sizes the label and property indexes report.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kolv_graph/cypher/ast.hpp"
#include "kolv_graph/cypher/evaluator.hpp"
#include "kolv_graph/cypher/graph.hpp"

namespace kolv_graph::cypher {

// Where the first node of a pattern comes from.
enum class AnchorSource {
    Bound,     // a variable bound by an earlier pattern or clause
    Index,     // the candidates of the label or property index in `candidates`
    AllNodes,  // every node of the graph
};

// One step from a bound node of the pattern to its neighbour over relation pattern `relation`.
struct Expansion {
    std::size_t relation;
    std::size_t from;
    std::size_t to;
    bool reversed;  // walking the pattern right to left, so its direction flips
};

struct PatternPlan {
    std::size_t pattern;
    std::size_t anchor;  // node position in the pattern
    AnchorSource source;
    std::span<const NodeIndex> candidates;
    std::vector<Expansion> expansions;  // rightwards from the anchor, then leftwards
};

struct ClausePlan {
    std::vector<PatternPlan> patterns;  // in the order they run
};

struct Plan {
    std::vector<ClausePlan> clauses;
};

// Greedy: each time, the pattern whose cheapest node is cheapest runs next, starting there. A
// node costs nothing when bound already, else the size of its smallest index candidate list (a
// property equality from the pattern's map or from a top-level AND of the clause's WHERE, or a
// label), else the number of nodes. Candidate lists are views into the graph's indexes.
Plan plan_query(const Query& query, const Graph& graph, const Evaluator& evaluator);

}  // namespace kolv_graph::cypher
