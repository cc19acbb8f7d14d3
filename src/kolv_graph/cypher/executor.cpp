#include "kolv_graph/cypher/executor.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/evaluator.hpp"
#include "kolv_graph/cypher/planner.hpp"
#include "kolv_graph/cypher/values.hpp"

namespace kolv_graph::cypher {

namespace {

using kolv_core::Value;
using Row = std::vector<Value>;

// The rows of RETURN while the matcher runs: projected values, and the sort keys that are not
// columns. Grouping for count(...) happens as rows arrive. Rows, groups and the values seen by
// count(DISTINCT ...) are held against the budget, and so are the rows returned, measured before
// they are built.
class Projection {
public:
    Projection(const Query& query, const Evaluator& evaluator, std::size_t row_goal)
        : query_(query),
          evaluator_(evaluator),
          budget_(evaluator.budget()),
          row_goal_(row_goal),
          group_of_key_(0, KeyHash{&group_hashes_}, KeyEquivalent{&groups_, &budget_}) {}

    // Takes one binding; false once enough rows are in (no sorting, de-duplication or grouping).
    bool add(const Binding& binding) {
        if (query_.aggregates) {
            add_to_group(binding);
            return true;
        }
        Row values;
        values.reserve(query_.items.size());
        for (const auto& item : query_.items) values.push_back(evaluator_.evaluate(*item.expr, binding));
        push_row(binding, std::move(values));
        return rows_.size() < row_goal_;
    }

    std::vector<kolv_core::Dict> finish(std::size_t skip, std::size_t limit) {
        if (query_.aggregates) rows_from_groups();
        if (query_.distinct) remove_duplicates();
        sort_rows();
        std::vector<kolv_core::Dict> out;
        for (std::size_t i = skip; i < rows_.size() && out.size() < limit; ++i) out.push_back(output_row(rows_[i].values));
        return out;
    }

private:
    struct Entry {
        Row values;
        Row keys;
    };
    using SeenValues = std::unordered_set<Row, RowHash, RowEquivalent>;
    struct Group {
        Row values;                    // the grouping values
        std::vector<SeenValues> seen;  // per count(DISTINCT ...)
    };
    // Groups are found by their index, so a key is held once, in its group.
    struct KeyHash {
        const std::vector<std::size_t>* hashes;
        std::size_t operator()(std::size_t group) const noexcept { return (*hashes)[group]; }
    };
    struct KeyEquivalent {
        const std::vector<Group>* groups;
        Budget* budget;
        bool operator()(std::size_t a, std::size_t b) const {
            return RowEquivalent{budget}((*groups)[a].values, (*groups)[b].values);
        }
    };

    void hold(const Row& row) {
        budget_.hold_bytes(held_bytes(row, budget_));
    }

    // The sort keys that are not whole columns, from the binding and the row's own columns.
    Row sort_keys(const Binding& binding, const Row& values) const {
        Row keys;
        for (const auto& sort : query_.order_by) {
            budget_.charge_work(1);
            if (sort.expr->kind != ExprKind::Column) keys.push_back(evaluator_.evaluate(*sort.expr, binding, &values));
        }
        return keys;
    }

    void push_row(const Binding& binding, Row values) {
        budget_.check_rows(rows_.size());
        Row keys = sort_keys(binding, values);
        // The entry itself, with room for the vector of rows to grow.
        budget_.hold_bytes(2 * sizeof(Entry));
        hold(values);
        hold(keys);
        rows_.push_back({std::move(values), std::move(keys)});
    }

    // The group of the binding's key, added when new.
    std::size_t group_of(const Binding& binding) {
        Row key;
        for (const auto& item : query_.items) {
            budget_.charge_work(1);
            if (item.expr->kind != ExprKind::Count) key.push_back(evaluator_.evaluate(*item.expr, binding));
        }
        group_hashes_.push_back(RowHash{&budget_}(key));
        groups_.push_back({std::move(key), {}});
        const auto [found, added] = group_of_key_.insert(groups_.size() - 1);
        if (!added) {
            groups_.pop_back();
            group_hashes_.pop_back();
            return *found;
        }
        budget_.check_rows(groups_.size() - 1);
        hold(groups_.back().values);
        budget_.hold_bytes(sizeof(Group) + sizeof(std::size_t) + INDEX_ENTRY_BYTES +
                           query_.items.size() * (sizeof(std::int64_t) + sizeof(SeenValues)));
        groups_.back().seen.assign(query_.items.size(), SeenValues(0, RowHash{&budget_}, RowEquivalent{&budget_}));
        counts_.resize(groups_.size() * query_.items.size(), 0);
        return groups_.size() - 1;
    }

    void add_to_group(const Binding& binding) {
        const std::size_t group = group_of(binding);
        for (std::size_t c = 0; c < query_.items.size(); ++c) {
            const Expr& expr = *query_.items[c].expr;
            if (expr.kind != ExprKind::Count) continue;
            if (!expr.args.empty()) {
                Value value = evaluator_.evaluate(*expr.args[0], binding);
                if (value.is_none()) continue;
                // Measured only once known to be new.
                if (expr.distinct && !add_seen(groups_[group].seen[c], std::move(value))) continue;
            }
            ++counts_[group * query_.items.size() + c];
        }
    }

    bool add_seen(SeenValues& seen, Value value) {
        const auto [found, added] = seen.insert(Row{std::move(value)});
        if (!added) return false;
        hold(*found);
        budget_.hold_bytes(INDEX_ENTRY_BYTES);
        return true;
    }

    // A count over no rows at all, with nothing to group by, is one row of zeros. Sort keys here
    // use no variable, so they come from the columns alone.
    void rows_from_groups() {
        static const Binding no_binding;
        const bool only_counts = std::all_of(query_.items.begin(), query_.items.end(),
                                             [](const ReturnItem& item) { return item.expr->kind == ExprKind::Count; });
        if (groups_.empty() && only_counts) {
            groups_.push_back({{}, {}});
            counts_.assign(query_.items.size(), 0);
        }
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            Row values;
            std::size_t next_key = 0;
            for (std::size_t c = 0; c < query_.items.size(); ++c) {
                budget_.charge_work(1);
                if (query_.items[c].expr->kind == ExprKind::Count) {
                    values.emplace_back(counts_[g * query_.items.size() + c]);
                } else {
                    values.push_back(groups_[g].values[next_key++]);
                }
            }
            Row keys = sort_keys(no_binding, values);
            budget_.hold_bytes(2 * sizeof(Entry));
            hold(values);
            hold(keys);
            rows_.push_back({std::move(values), std::move(keys)});
        }
    }

    // Rows are found by their index, so no row is copied to be looked up.
    void remove_duplicates() {
        std::vector<std::size_t> hashes;
        hashes.reserve(rows_.size());
        budget_.hold_bytes(rows_.size() * (sizeof(std::size_t) + INDEX_ENTRY_BYTES));
        for (const auto& entry : rows_) hashes.push_back(RowHash{&budget_}(entry.values));
        const auto equal = [&](std::size_t a, std::size_t b) {
            return RowEquivalent{&budget_}(rows_[a].values, rows_[b].values);
        };
        const auto hash = [&](std::size_t row) { return hashes[row]; };
        std::unordered_set<std::size_t, decltype(hash), decltype(equal)> seen(rows_.size(), hash, equal);
        std::vector<std::size_t> firsts;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (seen.insert(i).second) firsts.push_back(i);
        }
        std::vector<Entry> kept;
        kept.reserve(firsts.size());
        for (const std::size_t i : firsts) kept.push_back(std::move(rows_[i]));
        rows_ = std::move(kept);
    }

    // Each comparison charges a unit per key it compares, and the walks of the keys their own.
    void sort_rows() {
        if (query_.order_by.empty()) return;
        std::stable_sort(rows_.begin(), rows_.end(), [&](const Entry& a, const Entry& b) {
            std::size_t next_key = 0;
            for (const auto& sort : query_.order_by) {
                budget_.charge_work(1);
                const bool column = sort.expr->kind == ExprKind::Column;
                const Value& x = column ? a.values[static_cast<std::size_t>(sort.expr->slot)] : a.keys[next_key];
                const Value& y = column ? b.values[static_cast<std::size_t>(sort.expr->slot)] : b.keys[next_key];
                if (!column) ++next_key;
                const int c = order_compare(x, y, budget_);
                if (c != 0) return sort.descending ? c > 0 : c < 0;
            }
            return false;
        });
    }

    // A returned row is a new map of the columns, their names copied into it: its bytes are held
    // before it is built.
    kolv_core::Dict output_row(const Row& values) {
        std::size_t bytes = map_bytes() + shown_bytes(values, evaluator_.graph(), budget_);
        for (const auto& item : query_.items) bytes += map_entry_bytes(item.column);
        budget_.hold_bytes(bytes);
        kolv_core::Dict row;
        for (std::size_t c = 0; c < query_.items.size(); ++c) {
            set_entry(row, query_.items[c].column, to_output(values[c], evaluator_.graph(), budget_), budget_);
        }
        return row;
    }

    // A node of a hash set or map: the link, the cached hash, the value, the bucket and what the
    // allocator adds.
    static constexpr std::size_t INDEX_ENTRY_BYTES = 64;

    const Query& query_;
    const Evaluator& evaluator_;
    Budget& budget_;
    std::size_t row_goal_;
    std::vector<Entry> rows_;
    std::vector<Group> groups_;
    std::vector<std::size_t> group_hashes_;
    std::vector<std::int64_t> counts_;
    std::unordered_set<std::size_t, KeyHash, KeyEquivalent> group_of_key_;
};

// Depth-first matching of the planned patterns, clause after clause.
class Matcher {
public:
    Matcher(const Query& query, const Graph& graph, const Evaluator& evaluator, const Plan& plan, Projection& projection)
        : query_(query),
          graph_(graph),
          evaluator_(evaluator),
          budget_(evaluator.budget()),
          plan_(plan),
          projection_(projection) {
        binding_.entities.assign(query.slots.size(), UNBOUND);
        binding_.paths.resize(query.slots.size());
    }

    void run() { match_clause(0); }

private:
    void count_step() { budget_.count_step(); }

    void match_clause(std::size_t clause) {
        if (clause == query_.matches.size()) {
            if (!projection_.add(binding_)) stopped_ = true;
            return;
        }
        // Relations are unique within one MATCH only.
        const std::size_t outer_base = clause_base_;
        clause_base_ = used_.size();
        match_pattern(clause, 0);
        clause_base_ = outer_base;
    }

    void match_pattern(std::size_t clause, std::size_t index) {
        const ClausePlan& plan = plan_.clauses[clause];
        if (index == plan.patterns.size()) {
            const auto& where = query_.matches[clause].where;
            if (!where || evaluator_.condition(*where, binding_) == true) match_clause(clause + 1);
            return;
        }
        const PatternPlan& pattern_plan = plan.patterns[index];
        const PathPattern& pattern = query_.matches[clause].patterns[pattern_plan.pattern];
        const NodePattern& anchor = pattern.nodes[pattern_plan.anchor];
        const auto on_anchor = [&](NodeIndex node) { expand(clause, index, 0, node); };
        switch (pattern_plan.source) {
            case AnchorSource::Bound: {
                count_step();
                const NodeIndex node = binding_.entities[static_cast<std::size_t>(anchor.slot)];
                if (node_fits(anchor, node)) on_anchor(node);
                return;
            }
            case AnchorSource::Index:
                for (const NodeIndex node : pattern_plan.candidates) {
                    if (stopped_) return;
                    visit_node(anchor, node, on_anchor);
                }
                return;
            case AnchorSource::AllNodes:
                for (NodeIndex node = 0; node < graph_.node_count(); ++node) {
                    if (stopped_) return;
                    visit_node(anchor, node, on_anchor);
                }
                return;
        }
    }

    // Binds the pattern node to `node` when it fits (or checks the node it is bound to already).
    template <class Next>
    void visit_node(const NodePattern& pattern, NodeIndex node, const Next& next) {
        count_step();
        const auto slot = static_cast<std::size_t>(pattern.slot);
        if (binding_.entities[slot] != UNBOUND) {
            // Each occurrence of a variable brings its own labels and properties to check.
            if (binding_.entities[slot] == node && node_fits(pattern, node)) next(node);
            return;
        }
        if (!node_fits(pattern, node)) return;
        binding_.entities[slot] = node;
        next(node);
        binding_.entities[slot] = UNBOUND;
    }

    // Each label, type, property and relation already used that a check reads costs a unit.
    bool node_fits(const NodePattern& pattern, NodeIndex node) const {
        for (const auto& label : pattern.labels) {
            budget_.charge_text(label.size());
            if (graph_.node_label(node) != label) return false;
        }
        for (const auto& [key, expr] : pattern.properties) {
            if (!has_property(graph_.node_property(node, key), key, *expr)) return false;
        }
        return true;
    }

    bool relation_fits(const RelationPattern& pattern, RelationIndex relation) const {
        budget_.charge_work(1 + used_.size() - clause_base_);
        for (std::size_t i = clause_base_; i < used_.size(); ++i) {
            if (used_[i] == relation) return false;
        }
        if (!pattern.types.empty() && !has_type(pattern, graph_.relation_label(relation))) return false;
        for (const auto& [key, expr] : pattern.properties) {
            if (!has_property(graph_.relation_property(relation, key), key, *expr)) return false;
        }
        return true;
    }

    // Reading the property found its key and copied its value's text.
    bool has_property(const Value& actual, const std::string& key, const Expr& wanted) const {
        budget_.charge_text(key.size() + (actual.is_str() ? actual.as_str().size() : 0));
        return cypher_equals(actual, evaluator_.constant(wanted), budget_) == true;
    }

    bool has_type(const RelationPattern& pattern, const std::string& type) const {
        for (const auto& wanted : pattern.types) {
            budget_.charge_text(wanted.size());
            if (wanted == type) return true;
        }
        return false;
    }

    // Calls `next(relation, neighbour)` for each relation leaving `node` the way the pattern points.
    template <class Next>
    void for_each_neighbour(NodeIndex node, Direction direction, const Next& next) {
        if (direction != Direction::Incoming) {
            for (const RelationIndex r : graph_.outgoing(node)) {
                if (stopped_) return;
                next(r, graph_.relation_target(r));
            }
        }
        if (direction != Direction::Outgoing) {
            for (const RelationIndex r : graph_.incoming(node)) {
                if (stopped_) return;
                // An undirected pattern meets a self-loop once, not once per direction.
                if (direction == Direction::Both && graph_.relation_source(r) == graph_.relation_target(r)) continue;
                next(r, graph_.relation_source(r));
            }
        }
    }

    static Direction walked(Direction direction, bool reversed) {
        if (!reversed || direction == Direction::Both) return direction;
        return direction == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
    }

    void expand(std::size_t clause, std::size_t index, std::size_t step, NodeIndex) {
        const PatternPlan& pattern_plan = plan_.clauses[clause].patterns[index];
        if (step == pattern_plan.expansions.size()) {
            match_pattern(clause, index + 1);
            return;
        }
        const Expansion& expansion = pattern_plan.expansions[step];
        const PathPattern& pattern = query_.matches[clause].patterns[pattern_plan.pattern];
        const RelationPattern& relation = pattern.relations[expansion.relation];
        const NodePattern& target = pattern.nodes[expansion.to];
        const NodeIndex from = binding_.entities[static_cast<std::size_t>(pattern.nodes[expansion.from].slot)];
        const auto next = [&](NodeIndex node) { expand(clause, index, step + 1, node); };
        if (relation.variable_length) {
            expand_path(relation, target, walked(relation.direction, expansion.reversed), expansion.reversed, from, 0, next);
            return;
        }
        const auto slot = static_cast<std::size_t>(relation.slot);
        for_each_neighbour(from, walked(relation.direction, expansion.reversed), [&](RelationIndex r, NodeIndex neighbour) {
            count_step();
            if (!relation_fits(relation, r)) return;
            used_.push_back(r);
            binding_.entities[slot] = r;
            visit_node(target, neighbour, next);
            binding_.entities[slot] = UNBOUND;
            used_.pop_back();
        });
    }

    // Walks 0..max hops from `node`; at each length within the bounds, binds the path (in the
    // pattern's left-to-right order) and the end node.
    template <class Next>
    void expand_path(const RelationPattern& relation, const NodePattern& target, Direction direction, bool reversed,
                     NodeIndex node, int hops, const Next& next) {
        const auto slot = static_cast<std::size_t>(relation.slot);
        std::vector<RelationIndex>& path = binding_.paths[slot];
        if (hops >= relation.min_hops) {
            if (reversed) std::reverse(path.begin(), path.end());
            visit_node(target, node, next);
            if (reversed) std::reverse(path.begin(), path.end());
        }
        if (hops == relation.max_hops || stopped_) return;
        for_each_neighbour(node, direction, [&](RelationIndex r, NodeIndex neighbour) {
            count_step();
            if (!relation_fits(relation, r)) return;
            used_.push_back(r);
            path.push_back(r);
            expand_path(relation, target, direction, reversed, neighbour, hops + 1, next);
            path.pop_back();
            used_.pop_back();
        });
    }

    const Query& query_;
    const Graph& graph_;
    const Evaluator& evaluator_;
    Budget& budget_;
    const Plan& plan_;
    Projection& projection_;
    Binding binding_;
    std::vector<RelationIndex> used_;
    std::size_t clause_base_ = 0;
    bool stopped_ = false;
};

std::size_t paging_value(const Expr* expr, const Evaluator& evaluator, const char* clause, std::size_t fallback) {
    if (!expr) return fallback;
    const Value value = evaluator.constant(*expr);
    if (!value.is_int() || value.as_int() < 0) {
        // A container or long text is named by its type alone: a parameter's quoted form may be
        // of any length.
        const bool long_form = value.is_list() || value.is_tuple() || value.is_dict() || value.is_object() ||
                               (value.is_str() && value.as_str().size() > 64);
        throw kolv_core::InvalidArgumentError(std::string(clause) + " expects a whole number of at least 0, got " +
                                                  (long_form ? "a " + value.type_name() : value.repr()),
                                              nullptr);
    }
    return static_cast<std::size_t>(value.as_int());
}

}  // namespace

std::vector<kolv_core::Dict> execute(const Query& query, const Graph& graph, const kolv_core::Dict* params,
                                     const ExecutionLimits& limits) {
    Budget budget(limits);
    return execute(query, graph, params, budget);
}

std::vector<kolv_core::Dict> execute(const Query& query, const Graph& graph, const kolv_core::Dict* params,
                                     Budget& budget) {
    const Evaluator evaluator(query, graph, params, budget);
    evaluator.check_parameters();
    const std::size_t skip = paging_value(query.skip.get(), evaluator, "SKIP", 0);
    const std::size_t limit = paging_value(query.limit.get(), evaluator, "LIMIT", static_cast<std::size_t>(-1));
    const Plan plan = plan_query(query, graph, evaluator);
    // Without sorting, de-duplication or grouping, matching stops once SKIP + LIMIT rows are in.
    const bool streams = query.order_by.empty() && !query.distinct && !query.aggregates;
    const std::size_t goal = streams && limit != static_cast<std::size_t>(-1) ? skip + limit : static_cast<std::size_t>(-1);
    Projection projection(query, evaluator, goal);
    if (goal > 0) Matcher(query, graph, evaluator, plan, projection).run();
    return projection.finish(skip, limit);
}

}  // namespace kolv_graph::cypher
