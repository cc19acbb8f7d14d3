#include "kolv_graph/cypher/planner.hpp"

#include <limits>
#include <optional>

namespace kolv_graph::cypher {

namespace {

struct Candidates {
    AnchorSource source = AnchorSource::AllNodes;
    std::span<const NodeIndex> nodes;
    std::size_t cost = std::numeric_limits<std::size_t>::max();
};

// `slot.key = constant` (either way round) among the top-level AND terms of a WHERE.
void collect_equalities(const Expr& expr, std::vector<std::pair<const Expr*, const Expr*>>& out) {
    if (expr.kind == ExprKind::And) {
        collect_equalities(*expr.args[0], out);
        collect_equalities(*expr.args[1], out);
        return;
    }
    if (expr.kind != ExprKind::Compare || expr.ops.size() != 1 || expr.ops[0] != CompareOp::Equal) return;
    const auto is_constant = [](const Expr& e) { return e.kind == ExprKind::Literal || e.kind == ExprKind::Parameter; };
    const auto is_node_property = [](const Expr& e) {
        return e.kind == ExprKind::Property && e.args[0]->kind == ExprKind::Variable;
    };
    const Expr& left = *expr.args[0];
    const Expr& right = *expr.args[1];
    if (is_node_property(left) && is_constant(right)) out.emplace_back(&left, &right);
    if (is_node_property(right) && is_constant(left)) out.emplace_back(&right, &left);
}

class Planner {
public:
    Planner(const Query& query, const Graph& graph, const Evaluator& evaluator)
        : query_(query), graph_(graph), evaluator_(evaluator), bound_(query.slots.size(), false) {}

    Plan run() {
        Plan plan;
        for (const auto& clause : query_.matches) plan.clauses.push_back(plan_clause(clause));
        return plan;
    }

private:
    ClausePlan plan_clause(const MatchClause& clause) {
        std::vector<std::pair<const Expr*, const Expr*>> equalities;
        if (clause.where) collect_equalities(*clause.where, equalities);
        ClausePlan plan;
        std::vector<bool> done(clause.patterns.size(), false);
        for (std::size_t round = 0; round < clause.patterns.size(); ++round) {
            std::optional<PatternPlan> best;
            std::size_t best_cost = std::numeric_limits<std::size_t>::max();
            for (std::size_t p = 0; p < clause.patterns.size(); ++p) {
                if (done[p]) continue;
                const PathPattern& pattern = clause.patterns[p];
                for (std::size_t n = 0; n < pattern.nodes.size(); ++n) {
                    const Candidates candidates = candidates_of(pattern.nodes[n], equalities);
                    if (!best || candidates.cost < best_cost) {
                        best_cost = candidates.cost;
                        best = PatternPlan{p, n, candidates.source, candidates.nodes, {}};
                    }
                }
            }
            done[best->pattern] = true;
            best->expansions = expansions_of(clause.patterns[best->pattern], best->anchor);
            mark_bound(clause.patterns[best->pattern]);
            plan.patterns.push_back(std::move(*best));
        }
        return plan;
    }

    Candidates candidates_of(const NodePattern& node,
                             const std::vector<std::pair<const Expr*, const Expr*>>& equalities) const {
        Candidates best;
        if (bound_[static_cast<std::size_t>(node.slot)]) return {AnchorSource::Bound, {}, 0};
        const auto consider = [&](std::span<const NodeIndex> nodes) {
            if (nodes.size() < best.cost) best = {AnchorSource::Index, nodes, nodes.size()};
        };
        for (const auto& label : node.labels) consider(graph_.nodes_with_label(label));
        for (const auto& [key, expr] : node.properties) {
            if (auto nodes = graph_.nodes_with_property(key, evaluator_.constant(*expr))) consider(*nodes);
        }
        for (const auto& [property, constant] : equalities) {
            if (property->args[0]->slot != node.slot) continue;
            if (auto nodes = graph_.nodes_with_property(property->name, evaluator_.constant(*constant))) consider(*nodes);
        }
        if (best.source == AnchorSource::AllNodes) best.cost = graph_.node_count();
        return best;
    }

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

Plan plan_query(const Query& query, const Graph& graph, const Evaluator& evaluator) {
    return Planner(query, graph, evaluator).run();
}

}  // namespace kolv_graph::cypher
