/*
 * Evaluates Cypher expressions against one binding of slot indices, turning bound nodes and
 * relations into GraphEntity object values and reading their properties, labels and ids from the
 * Graph. evaluate() wraps evaluate_node(): it keeps the value of each non-literal constant
 * expression for the life of the Evaluator and charges the text each result copies to the Budget.
 * evaluate_node() then dispatches by ExprKind to the private helpers. Nulls follow three-valued
 * logic: comparisons, IN and AND/OR/XOR/NOT give a null Value when the outcome is unknown.
 * check_parameters() is meant to run before matching so that a missing parameter is reported up
 * front; parameter() raises the same error if it is reached.
 */
#include "kolv_graph/cypher/evaluator.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/values.hpp"

namespace kolv_graph::cypher {

namespace {

using kolv_core::Value;
using Columns = const std::vector<Value>*;

// Only object values can carry a graph entity; maps, lists, texts and null give a null pointer
// here.
const GraphEntity* entity_of(const Value& v) {
    return v.is_object() ? dynamic_cast<const GraphEntity*>(v.object_ptr().get()) : nullptr;
}

// A fresh shared object on each call, holding just the kind and the graph index.
Value entity(GraphEntity::Kind kind, std::uint32_t index) {
    return Value(std::make_shared<GraphEntity>(kind, index));
}

// Three-valued truth of an operand of AND, OR, XOR, NOT.
std::optional<bool> truth_of(const Value& v, const char* op) {
    // Null is the unknown of three-valued logic, not an error.
    if (v.is_none()) return std::nullopt;
    if (!v.is_bool()) throw kolv_core::TypeError(std::string(op) + " expects truth values, got " + v.type_name(), nullptr);
    return v.as_bool();
}

// Recurses through every argument, so a parameter nested at any depth (inside a list or a
// comparison) is found; with a null params map the first parameter met fails.
void walk_parameters(const Expr& expr, const kolv_core::Dict* params) {
    if (expr.kind == ExprKind::Parameter && !(params && params->contains(expr.name))) {
        throw kolv_core::InvalidArgumentError("Cypher parameter $" + expr.name + " is not given", nullptr);
    }
    for (const auto& arg : expr.args) walk_parameters(*arg, params);
}

// Bytes a node handing on its value copies: a text's (lists and maps are shared).
std::size_t copied_bytes(const Value& v) {
    return v.is_str() ? v.as_str().size() : 0;
}

// Reached only for the ordering operators, because compare handles Equal and NotEqual first; the
// default case therefore stands for GreaterEqual alone.
bool holds(int order, CompareOp op) {
    switch (op) {
        case CompareOp::Less: return order < 0;
        case CompareOp::LessEqual: return order <= 0;
        case CompareOp::Greater: return order > 0;
        default: return order >= 0;
    }
}

// One link of a comparison chain: true, false or null.
std::optional<bool> compare(const Value& left, CompareOp op, const Value& right, Budget& budget) {
    if (op == CompareOp::Equal) return cypher_equals(left, right, budget);
    if (op == CompareOp::NotEqual) {
        const auto same = cypher_equals(left, right, budget);
        // Inequality is the negation of equality, and stays null when equality is unknown.
        return same ? std::optional<bool>(!*same) : std::nullopt;
    }
    const auto order = cypher_compare(left, right, budget);
    // No order (a null or incomparable operand) makes this link null.
    if (!order) return std::nullopt;
    return holds(*order, op);
}

// Each byte is mapped on its own through std::toupper or std::tolower under the current C locale.
std::string with_case(const std::string& text, bool to_upper) {
    std::string out = text;
    for (char& c : out) {
        c = static_cast<char>(to_upper ? std::toupper(static_cast<unsigned char>(c))
                                       : std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

// Holds references only: the query, graph, params and budget must outlive the evaluator.
Evaluator::Evaluator(const Query& query, const Graph& graph, const kolv_core::Dict* params, Budget& budget)
    : query_(query), graph_(graph), params_(params), budget_(budget) {}

// Walks the pattern property maps, WHERE conditions, RETURN items, ORDER BY keys, SKIP and LIMIT
// in that order, so the first missing parameter in that order is the one named.
void Evaluator::check_parameters() const {
    for (const auto& clause : query_.matches) {
        for (const auto& pattern : clause.patterns) {
            for (const auto& node : pattern.nodes) {
                for (const auto& [key, value] : node.properties) walk_parameters(*value, params_);
            }
            for (const auto& relation : pattern.relations) {
                for (const auto& [key, value] : relation.properties) walk_parameters(*value, params_);
            }
        }
        if (clause.where) walk_parameters(*clause.where, params_);
    }
    for (const auto& item : query_.items) walk_parameters(*item.expr, params_);
    for (const auto& item : query_.order_by) walk_parameters(*item.expr, params_);
    if (query_.skip) walk_parameters(*query_.skip, params_);
    if (query_.limit) walk_parameters(*query_.limit, params_);
}

Value Evaluator::constant(const Expr& expr) const {
    // An empty binding is enough because constant expressions read no slot.
    static const Binding no_binding;
    return evaluate(expr, no_binding);
}

std::optional<bool> Evaluator::condition(const Expr& expr, const Binding& binding) const {
    const Value value = evaluate(expr, binding);
    // Null is passed on as unknown; the matcher keeps a binding only when the result is true.
    if (value.is_none()) return std::nullopt;
    if (!value.is_bool()) throw kolv_core::TypeError("WHERE expects a truth value, got " + value.type_name(), nullptr);
    return value.as_bool();
}

Value Evaluator::evaluate(const Expr& expr, const Binding& binding, Columns columns) const {
    // Literals already hold their value; other constants are cached by node address, so the first
    // evaluation serves every later binding of the query.
    if (expr.constant && expr.kind != ExprKind::Literal) {
        auto found = constants_.find(&expr);
        if (found == constants_.end()) found = constants_.emplace(&expr, evaluate_node(expr, binding, columns)).first;
        // Charged on every use, cached or not, because each return copies the text again.
        budget_.charge_text(copied_bytes(found->second));
        return found->second;
    }
    Value value = evaluate_node(expr, binding, columns);
    budget_.charge_text(copied_bytes(value));
    return value;
}

Value Evaluator::evaluate_node(const Expr& expr, const Binding& binding, Columns columns) const {
    switch (expr.kind) {
        case ExprKind::Literal: return expr.value;
        case ExprKind::Parameter: return parameter(expr);
        case ExprKind::Variable: return variable(expr, binding);
        // Valid only when `columns` is given, as for ORDER BY keys evaluated with the row's
        // values; slot indexes the RETURN items.
        case ExprKind::Column: return (*columns)[static_cast<std::size_t>(expr.slot)];
        case ExprKind::Property: return property(expr, binding, columns);
        case ExprKind::List: {
            kolv_core::List items;
            items.reserve(expr.args.size());
            for (const auto& arg : expr.args) items.push_back(evaluate(*arg, binding, columns));
            return Value(std::move(items));
        }
        case ExprKind::Not:
        case ExprKind::And:
        case ExprKind::Or:
        case ExprKind::Xor: return logical(expr, binding, columns);
        case ExprKind::Compare: return comparison(expr, binding, columns);
        case ExprKind::In: return membership(expr, binding, columns);
        case ExprKind::StartsWith:
        case ExprKind::EndsWith:
        case ExprKind::Contains: return text_test(expr, binding, columns);
        case ExprKind::IsNull: return evaluate(*expr.args[0], binding, columns).is_none();
        case ExprKind::IsNotNull: return !evaluate(*expr.args[0], binding, columns).is_none();
        case ExprKind::HasLabels: return has_labels(expr, binding, columns);
        case ExprKind::Function: return function(expr, binding, columns);
        // count is accumulated by the projection, never per row, so this kind falls through to the
        // throw after the switch.
        case ExprKind::Count: break;
    }
    throw kolv_core::RuntimeError("count(...) cannot be evaluated for a single row", nullptr);
}

// The links joined by AND: false at the first false link (later operands are not evaluated), else
// null when a link is null, else true.
Value Evaluator::comparison(const Expr& expr, const Binding& binding, Columns columns) const {
    // Example: for 1 < 2 < x with x null, the first link is true and the second null, so the
    // result is null; for 3 < 2 < x, false comes back before x is evaluated.
    Value left = evaluate(*expr.args[0], binding, columns);
    bool unknown = false;
    for (std::size_t i = 0; i < expr.ops.size(); ++i) {
        Value right = evaluate(*expr.args[i + 1], binding, columns);
        const auto link = compare(left, expr.ops[i], right, budget_);
        if (link == false) return false;
        if (!link) unknown = true;
        // The right operand becomes the next link's left, so each middle operand is evaluated
        // once.
        left = std::move(right);
    }
    return unknown ? Value() : Value(true);
}

Value Evaluator::parameter(const Expr& expr) const {
    const Value* value = params_ ? params_->find(expr.name) : nullptr;
    if (!value) throw kolv_core::InvalidArgumentError("Cypher parameter $" + expr.name + " is not given", nullptr);
    return *value;
}

Value Evaluator::variable(const Expr& expr, const Binding& binding) const {
    // The slot indexes query_.slots and both arrays of the binding alike.
    const auto slot = static_cast<std::size_t>(expr.slot);
    switch (query_.slots[slot].kind) {
        case SlotKind::Node:
            // A slot not bound in this binding reads as null.
            if (binding.entities[slot] == UNBOUND) return Value();
            return entity(GraphEntity::Kind::Node, binding.entities[slot]);
        case SlotKind::Relation:
            if (binding.entities[slot] == UNBOUND) return Value();
            return entity(GraphEntity::Kind::Relation, binding.entities[slot]);
        case SlotKind::RelationList: {
            kolv_core::List relations;
            // The relations of a variable-length path, in their stored order; a zero-hop path
            // gives an empty list.
            for (const RelationIndex r : binding.paths[slot]) relations.push_back(entity(GraphEntity::Kind::Relation, r));
            return Value(std::move(relations));
        }
    }
    return Value();
}

Value Evaluator::property(const Expr& expr, const Binding& binding, Columns columns) const {
    // Finding the key hashes its text.
    budget_.charge_work(expr.name.size() / TEXT_BYTES_PER_UNIT);
    const Expr& target = *expr.args[0];
    // The common case reads the property straight from the bound node, with no value in between.
    if (target.kind == ExprKind::Variable && query_.slots[static_cast<std::size_t>(target.slot)].kind == SlotKind::Node) {
        const std::uint32_t node = binding.entities[static_cast<std::size_t>(target.slot)];
        return node == UNBOUND ? Value() : graph_.node_property(node, expr.name);
    }
    const Value value = evaluate(target, binding, columns);
    if (value.is_none()) return Value();
    // Map values, such as parameters or literal maps, are read by key with Dict::get.
    if (value.is_dict()) return value.as_dict().get(expr.name);
    if (const GraphEntity* found = entity_of(value)) {
        return found->kind == GraphEntity::Kind::Node ? graph_.node_property(found->index, expr.name)
                                                      : graph_.relation_property(found->index, expr.name);
    }
    throw kolv_core::TypeError("cannot read property '" + expr.name + "' of a " + value.type_name(), nullptr);
}

Value Evaluator::logical(const Expr& expr, const Binding& binding, Columns columns) const {
    if (expr.kind == ExprKind::Not) {
        const auto t = truth_of(evaluate(*expr.args[0], binding, columns), "NOT");
        return t ? Value(!*t) : Value();
    }
    const char* op = expr.kind == ExprKind::And ? "AND" : expr.kind == ExprKind::Or ? "OR" : "XOR";
    const auto left = truth_of(evaluate(*expr.args[0], binding, columns), op);
    // AND with false and OR with true are settled by the left side alone.
    if (expr.kind == ExprKind::And && left == false) return false;
    if (expr.kind == ExprKind::Or && left == true) return true;
    const auto right = truth_of(evaluate(*expr.args[1], binding, columns), op);
    if (expr.kind == ExprKind::And) {
        if (right == false) return false;
        // Both engaged here means both true, since a false on either side has already returned;
        // otherwise one side is null.
        return (left && right) ? Value(true) : Value();
    }
    if (expr.kind == ExprKind::Or) {
        if (right == true) return true;
        // Both engaged here means both false; with no true and a null on either side, OR is null.
        return (left && right) ? Value(false) : Value();
    }
    // XOR has no shortcut: any null operand gives null.
    if (!left || !right) return Value();
    return *left != *right;
}

Value Evaluator::membership(const Expr& expr, const Binding& binding, Columns columns) const {
    const Value item = evaluate(*expr.args[0], binding, columns);
    const Value list = evaluate(*expr.args[1], binding, columns);
    // A null list gives null before the type is checked.
    if (list.is_none()) return Value();
    if (!list.is_list() && !list.is_tuple()) throw kolv_core::TypeError("IN expects a list, got " + list.type_name(), nullptr);
    // An empty list is false even for a null item: null IN [] is false, while null IN [1] is null.
    if (list.as_list().empty()) return false;
    if (item.is_none()) return Value();
    bool unknown = false;
    for (const auto& candidate : list.as_list()) {
        const auto same = cypher_equals(item, candidate, budget_);
        if (same == true) return true;
        // A null comparison is remembered: a later match still returns true, and otherwise the
        // result is null rather than false.
        if (!same) unknown = true;
    }
    return unknown ? Value() : Value(false);
}

Value Evaluator::text_test(const Expr& expr, const Binding& binding, Columns columns) const {
    const Value text = evaluate(*expr.args[0], binding, columns);
    const Value part = evaluate(*expr.args[1], binding, columns);
    // Operands that are not texts give null, not a TypeError.
    if (!text.is_str() || !part.is_str()) return Value();
    const std::string& t = text.as_str();
    const std::string& p = part.as_str();
    // Each test reads each text at most a bounded number of times: the search is glibc's
    // two-way memmem, linear in both lengths.
    budget_.charge_text(t.size() + p.size());
    // Also keeps the ENDS WITH offset below from underflowing.
    if (p.size() > t.size()) return false;
    switch (expr.kind) {
        case ExprKind::StartsWith: return t.compare(0, p.size(), p) == 0;
        case ExprKind::EndsWith: return t.compare(t.size() - p.size(), p.size(), p) == 0;
        // The empty part is found in any text, so memmem is not called for it.
        default: return p.empty() || memmem(t.data(), t.size(), p.data(), p.size()) != nullptr;
    }
}

Value Evaluator::has_labels(const Expr& expr, const Binding& binding, Columns columns) const {
    const Value value = evaluate(*expr.args[0], binding, columns);
    if (value.is_none()) return Value();
    const GraphEntity* found = entity_of(value);
    if (!found) throw kolv_core::TypeError("a label test expects a node, got " + value.type_name(), nullptr);
    // Each node or relation has one label in the graph, so two different wanted labels can never
    // both hold; relations are tested against their type.
    const std::string& label = found->kind == GraphEntity::Kind::Node ? graph_.node_label(found->index)
                                                                       : graph_.relation_label(found->index);
    for (const auto& wanted : expr.labels) {
        budget_.charge_text(wanted.size());
        if (wanted != label) return false;
    }
    return true;
}

Value Evaluator::function(const Expr& expr, const Binding& binding, Columns columns) const {
    const Value argument = evaluate(*expr.args[0], binding, columns);
    if (argument.is_none()) return Value();
    const GraphEntity* found = entity_of(argument);
    // id() and labels() accept nodes only, type() relations only; a wrong kind is a TypeError.
    if (expr.name == "id" || expr.name == "labels") {
        if (!found || found->kind != GraphEntity::Kind::Node) {
            throw kolv_core::TypeError(expr.name + "() expects a node, got " + argument.type_name(), nullptr);
        }
        // The id is the graph's own id for the node, not its index.
        if (expr.name == "id") return graph_.node_id(found->index);
        // The list is not a text, so its label's copy is charged here.
        budget_.charge_text(graph_.node_label(found->index).size());
        return Value::list({Value(graph_.node_label(found->index))});
    }
    if (expr.name == "type") {
        if (!found || found->kind != GraphEntity::Kind::Relation) {
            throw kolv_core::TypeError("type() expects a relation, got " + argument.type_name(), nullptr);
        }
        return graph_.relation_label(found->index);
    }
    // Any other function name is a case conversion: "toupper" maps to upper case and every other
    // name to lower case.
    if (!argument.is_str()) throw kolv_core::TypeError(expr.name + "() expects a text, got " + argument.type_name(), nullptr);
    return with_case(argument.as_str(), expr.name == "toupper");
}

}  // namespace kolv_graph::cypher
