/*
 * Chooses, for each MATCH clause, the order in which its patterns run and the node each one starts
 * from, using the sizes of the label and property index lists the graph reports. Planner walks the
 * clauses in query order and keeps `bound_`, one flag per query slot, across all of them. A
 * variable bound by an earlier pattern or clause therefore makes later nodes with that slot free
 * to start from. Within a clause, every node's candidate list is looked up once, from its labels,
 * its property map and the equalities found in the WHERE. Each round then takes the cheapest
 * unplaced start, builds its expansions and marks the pattern's slots bound.
 */
#include "kolv_graph/cypher/planner.hpp"

#include <limits>
#include <optional>

namespace kolv_graph::cypher {

namespace {

// The best start found for one node. It begins with no index and the highest possible cost, so any
// index list beats it, even an empty one. candidates_of lowers the cost to the node count when no
// index applies.
struct Candidates {
    AnchorSource source = AnchorSource::AllNodes;
    std::span<const NodeIndex> nodes;
    std::size_t cost = std::numeric_limits<std::size_t>::max();
};

// `slot.key = constant` (either way round) among the top-level AND terms of a WHERE, as
// (property, constant) pairs per slot.
void collect_equalities(const Expr& expr, std::vector<std::vector<std::pair<const Expr*, const Expr*>>>& out) {
    // Only conjunctions are descended. An equality under OR or NOT is never collected, so only
    // equalities that every matching row must satisfy narrow the start.
    if (expr.kind == ExprKind::And) {
        collect_equalities(*expr.args[0], out);
        collect_equalities(*expr.args[1], out);
        return;
    }
    // Only a comparison with exactly one operator, and that operator `=`, is taken; a comparison
    // carrying more operators is skipped whole.
    if (expr.kind != ExprKind::Compare || expr.ops.size() != 1 || expr.ops[0] != CompareOp::Equal) return;
    const auto is_constant = [](const Expr& e) { return e.kind == ExprKind::Literal || e.kind == ExprKind::Parameter; };
    const auto is_node_property = [](const Expr& e) {
        // Only a property read directly off a variable, such as `n.name`, qualifies; that
        // variable's slot chooses the list in `out`.
        return e.kind == ExprKind::Property && e.args[0]->kind == ExprKind::Variable;
    };
    const Expr& left = *expr.args[0];
    const Expr& right = *expr.args[1];
    const auto add = [&](const Expr& property, const Expr& constant) {
        // `out` must hold one list per query slot, since the slot resolved by the parser indexes
        // it directly.
        out[static_cast<std::size_t>(property.args[0]->slot)].emplace_back(&property, &constant);
    };
    // Both orders are tried, so `n.x = 3` and `3 = n.x` give the same (property, constant) pair. A
    // constant is never a property, so at most one of these two lines adds.
    if (is_node_property(left) && is_constant(right)) add(left, right);
    if (is_node_property(right) && is_constant(left)) add(right, left);
}

class Planner {
public:
    // `bound_` starts all false and lives for the whole query, so slots bound in one MATCH stay
    // bound for the next.
    Planner(const Query& query, const Graph& graph, const Evaluator& evaluator)
        : query_(query), graph_(graph), evaluator_(evaluator), bound_(query.slots.size(), false) {}

    Plan run() {
        Plan plan;
        // Query order matters here, because each clause marks its slots bound before the next
        // clause is planned.
        for (const auto& clause : query_.matches) plan.clauses.push_back(plan_clause(clause));
        return plan;
    }

private:
    // Each node's candidates are looked up once; the rounds then only compare costs, as binding
    // a pattern makes its nodes free.
    ClausePlan plan_clause(const MatchClause& clause) {
        // One list per slot, filled only from this clause's WHERE.
        std::vector<std::vector<std::pair<const Expr*, const Expr*>>> equalities(query_.slots.size());
        if (clause.where) collect_equalities(*clause.where, equalities);
        std::vector<std::vector<Candidates>> candidates;
        for (const auto& pattern : clause.patterns) {
            auto& of_pattern = candidates.emplace_back();
            // Index lookups happen only here, once per node; the rounds below only read these
            // results.
            for (const auto& node : pattern.nodes) of_pattern.push_back(candidates_of(node, equalities));
        }
        ClausePlan plan;
        std::vector<bool> done(clause.patterns.size(), false);
        // One round per pattern, so every pattern of the clause is placed exactly once.
        for (std::size_t round = 0; round < clause.patterns.size(); ++round) {
            std::optional<PatternPlan> best;
            std::size_t best_cost = std::numeric_limits<std::size_t>::max();
            for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
                if (done[p]) continue;
                const PathPattern& pattern = clause.patterns[p];
                for (std::size_t n = 0; n < pattern.nodes.size(); ++n) {
                    // Boundness is checked every round rather than stored in `candidates`, because
                    // it changes as patterns are placed.
                    const bool bound = bound_[static_cast<std::size_t>(pattern.nodes[n].slot)];
                    const Candidates found = bound ? Candidates{AnchorSource::Bound, {}, 0} : candidates[p][n];
                    // `!best` makes sure something is chosen even when every cost is the maximum.
                    // The strict `<` keeps the first of equal costs, scanning patterns and then
                    // nodes in order. For example, with cost 3 at (pattern 0, node 1) and cost 3
                    // at (pattern 1, node 0), pattern 0 starting at node 1 wins.
                    if (!best || found.cost < best_cost) {
                        best_cost = found.cost;
                        best = PatternPlan{p, n, found.source, found.nodes, {}};
                    }
                }
            }
            done[best->pattern] = true;
            // Expansions depend on which node became the start, so they are built only once it is
            // chosen.
            best->expansions = expansions_of(clause.patterns[best->pattern], best->anchor);
            // Relation slots are marked as well as node slots. Later rounds and clauses then see
            // every variable this pattern binds as free.
            mark_bound(clause.patterns[best->pattern]);
            plan.patterns.push_back(std::move(*best));
        }
        return plan;
    }

    // The smallest index candidate list of a node not yet bound; `equalities` are the constants
    // its slot's properties equal, per slot.
    Candidates candidates_of(const NodePattern& node,
                             const std::vector<std::vector<std::pair<const Expr*, const Expr*>>>& equalities) const {
        Candidates best;
        const auto consider = [&](std::span<const NodeIndex> nodes) {
            // The strict `<` keeps the first list found among equal sizes. An empty list costs 0
            // and is taken at once.
            if (nodes.size() < best.cost) best = {AnchorSource::Index, nodes, nodes.size()};
        };
        for (const auto& label : node.labels) consider(graph_.nodes_with_label(label));
        for (const auto& [key, expr] : node.properties) {
            // When the graph returns no optional for a value, that property offers no list at all
            // and the node may fall back to other sources.
            if (auto nodes = graph_.nodes_with_property(key, evaluator_.constant(*expr))) consider(*nodes);
        }
        for (const auto& [property, constant] : equalities[static_cast<std::size_t>(node.slot)]) {
            if (auto nodes = graph_.nodes_with_property(property->name, evaluator_.constant(*constant))) consider(*nodes);
        }
        // With no index, the cost becomes a scan of every node. In a 1000-node graph, a node with
        // an index list of 40 therefore starts before an unindexed one.
        if (best.source == AnchorSource::AllNodes) best.cost = graph_.node_count();
        return best;
    }

    // Relation i joins nodes i and i + 1. Steps go right from the start node to the last node,
    // then left back to the first. For example, 4 nodes with the start at 2 give {2,2,3,false},
    // then {1,2,1,true} and {0,1,0,true}.
    static std::vector<Expansion> expansions_of(const PathPattern& pattern, std::size_t anchor) {
        std::vector<Expansion> steps;
        for (std::size_t n = anchor; n + 1 < pattern.nodes.size(); ++n) steps.push_back({n, n, n + 1, false});
        for (std::size_t n = anchor; n > 0; --n) steps.push_back({n - 1, n, n - 1, true});
        return steps;
    }

    void mark_bound(const PathPattern& pattern) {
        for (const auto& node : pattern.nodes) bound_[static_cast<std::size_t>(node.slot)] = true;
        for (const auto& relation : pattern.relations) bound_[static_cast<std::size_t>(relation.slot)] = true;
    }

    const Query& query_;
    const Graph& graph_;
    const Evaluator& evaluator_;
    std::vector<bool> bound_;
};

}  // namespace

// A fresh Planner per call, so bound slots never carry over between queries.
Plan plan_query(const Query& query, const Graph& graph, const Evaluator& evaluator) {
    return Planner(query, graph, evaluator).run();
}

}  // namespace kolv_graph::cypher
