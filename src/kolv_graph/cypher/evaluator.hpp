// Evaluation of expressions against one binding of the pattern variables.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/ast.hpp"
#include "kolv_graph/cypher/budget.hpp"
#include "kolv_graph/cypher/graph.hpp"

namespace kolv_graph::cypher {

inline constexpr std::uint32_t UNBOUND = std::numeric_limits<std::uint32_t>::max();

// What the slots of a query hold while it runs: a node or relation index per slot (UNBOUND when
// not yet bound), and the relations of each variable-length slot.
struct Binding {
    std::vector<std::uint32_t> entities;
    std::vector<std::vector<RelationIndex>> paths;
};

// Charges its work to the budget. A constant expression (one that uses no variable or column) is
// evaluated once per query, when first needed, and its value kept.
class Evaluator {
public:
    // `params` may be null when the query has no parameters.
    Evaluator(const Query& query, const Graph& graph, const kolv_core::Dict* params, Budget& budget);

    // InvalidArgumentError naming the first parameter of the query that `params` lacks.
    void check_parameters() const;

    // The expression's value; `columns` holds the RETURN values for ORDER BY keys using columns.
    // TypeError for an operand of the wrong kind where openCypher raises one (AND on a text...).
    kolv_core::Value evaluate(const Expr& expr, const Binding& binding,
                              const std::vector<kolv_core::Value>* columns = nullptr) const;
    // A condition: true, false or null (unknown); TypeError when the value is no truth value.
    std::optional<bool> condition(const Expr& expr, const Binding& binding) const;
    // A literal or parameter of a pattern property map.
    kolv_core::Value constant(const Expr& expr) const;

    const Graph& graph() const noexcept { return graph_; }
    Budget& budget() const noexcept { return budget_; }

private:
    kolv_core::Value evaluate_node(const Expr& expr, const Binding& binding,
                                   const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value comparison(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value parameter(const Expr& expr) const;
    kolv_core::Value variable(const Expr& expr, const Binding& binding) const;
    kolv_core::Value property(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value logical(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value membership(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value text_test(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value has_labels(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;
    kolv_core::Value function(const Expr& expr, const Binding& binding, const std::vector<kolv_core::Value>* columns) const;

    const Query& query_;
    const Graph& graph_;
    const kolv_core::Dict* params_;
    Budget& budget_;
    mutable std::unordered_map<const Expr*, kolv_core::Value> constants_;
};

}  // namespace kolv_graph::cypher
