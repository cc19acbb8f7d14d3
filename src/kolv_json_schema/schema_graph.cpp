/*
 * Gathers what validation needs to know about a schema valijson has read. A search without
 * recursion visits each subschema reachable from the root once and records two kinds of edge:
 * subschemas applied to the value itself and subschemas applied to its items, properties or
 * property names. On the way it compiles each distinct pattern into the facts' table and refuses a
 * "multipleOf" that is not above zero. A cycle of same-value edges is then refused. Last, every
 * subschema reached along more than one edge, with the root counted as reached once, is marked as
 * shared.
 */
#include "kolv_json_schema/schema_graph.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/constraints/constraint_visitor.hpp>
#include <valijson/subschema.hpp>

#include "kolv_json_schema/validator.hpp"

namespace kolv_json_schema {

namespace {

using valijson::Subschema;
namespace constraints = valijson::constraints;

// The subschemas one subschema leads to: those applied to the value itself, and those applied to
// its items, properties or property names.
struct Edges {
    // Only these edges can form an endless cycle, since none of them moves to a smaller value.
    std::vector<const Subschema*> same_value;
    std::vector<const Subschema*> inner_values;
};

// Reads the edges of one subschema, compiling its patterns and checking its divisors on the way.
class EdgeReader : public constraints::ConstraintVisitor {
public:
    EdgeReader(Edges& edges, PatternTable& patterns) : edges_(edges), patterns_(patterns) {}

    bool visit(const AllOfConstraint& constraint) override { return same_for_each(constraint); }
    bool visit(const AnyOfConstraint& constraint) override { return same_for_each(constraint); }
    bool visit(const OneOfConstraint& constraint) override { return same_for_each(constraint); }
    bool visit(const NotConstraint& constraint) override { return same(constraint.getSubschema()); }
    // All three branches are recorded; a branch that is absent is null and is dropped by same().
    bool visit(const ConditionalConstraint& constraint) override {
        same(constraint.getIfSubschema());
        same(constraint.getThenSubschema());
        return same(constraint.getElseSubschema());
    }
    bool visit(const DependenciesConstraint& constraint) override {
        constraint.applyToSchemaDependencies([&](const auto&, const Subschema* schema) { return same(schema); });
        return true;
    }
    // Types given as schemas apply that schema to the value itself.
    bool visit(const TypeConstraint& constraint) override {
        constraint.applyToSchemaTypes([&](auto, const Subschema* schema) { return same(schema); });
        return true;
    }

    bool visit(const ContainsConstraint& constraint) override { return inner(constraint.getSubschema()); }
    bool visit(const PropertyNamesConstraint& constraint) override { return inner(constraint.getSubschema()); }
    bool visit(const SingularItemsConstraint& constraint) override { return inner(constraint.getItemsSubschema()); }
    bool visit(const LinearItemsConstraint& constraint) override {
        constraint.applyToItemSubschemas([&](auto, const Subschema* schema) { return inner(schema); });
        return inner(constraint.getAdditionalItemsSubschema());
    }
    bool visit(const PropertiesConstraint& constraint) override {
        constraint.applyToProperties([&](const auto&, const Subschema* schema) { return inner(schema); });
        // A key of "patternProperties" is compiled here too, so a bad one raises SchemaError while
        // the schema is examined rather than during a validation.
        constraint.applyToPatternProperties([&](const auto& pattern, const Subschema* schema) {
            compile(std::string(pattern.data(), pattern.size()));
            return inner(schema);
        });
        return inner(constraint.getAdditionalPropertiesSubschema());
    }

    bool visit(const PatternConstraint& constraint) override {
        compile(constraint.getPattern<std::allocator<char>>());
        return true;
    }
    bool visit(const MultipleOfIntConstraint& constraint) override {
        if (constraint.getDivisor() <= 0) refuse_divisor();
        return true;
    }
    bool visit(const MultipleOfDoubleConstraint& constraint) override {
        // Written as !(d > 0) so that a NaN divisor, for which every comparison is false, is
        // refused as well.
        if (!(constraint.getDivisor() > 0)) refuse_divisor();
        return true;
    }

    bool visit(const ConstConstraint&) override { return true; }
    bool visit(const EnumConstraint&) override { return true; }
    bool visit(const FormatConstraint&) override { return true; }
    bool visit(const MaximumConstraint&) override { return true; }
    bool visit(const MaxItemsConstraint&) override { return true; }
    bool visit(const MaxLengthConstraint&) override { return true; }
    bool visit(const MaxPropertiesConstraint&) override { return true; }
    bool visit(const MinimumConstraint&) override { return true; }
    bool visit(const MinItemsConstraint&) override { return true; }
    bool visit(const MinLengthConstraint&) override { return true; }
    bool visit(const MinPropertiesConstraint&) override { return true; }
    bool visit(const PolyConstraint&) override { return true; }
    bool visit(const RequiredConstraint&) override { return true; }
    bool visit(const UniqueItemsConstraint&) override { return true; }

private:
    template <class Constraint>
    bool same_for_each(const Constraint& constraint) {
        constraint.applyToSubschemas([&](auto, const Subschema* schema) { return same(schema); });
        return true;
    }
    // Null subschemas are skipped, so the graph never holds a null node or edge.
    bool same(const Subschema* schema) {
        if (schema) edges_.same_value.push_back(schema);
        return true;
    }
    bool inner(const Subschema* schema) {
        if (schema) edges_.inner_values.push_back(schema);
        return true;
    }
    // The Pattern constructor throws before emplace on a pattern that cannot compile, so the table
    // holds only compiled patterns.
    void compile(std::string source) {
        if (patterns_.contains(source)) return;
        Pattern pattern(source);
        patterns_.emplace(std::move(source), std::move(pattern));
    }
    [[noreturn]] static void refuse_divisor() {
        throw SchemaError("Invalid JSON Schema: \"multipleOf\" must be a number above zero", nullptr);
    }

    Edges& edges_;
    PatternTable& patterns_;
};

using Graph = std::unordered_map<const Subschema*, Edges>;

// Uses an explicit stack, so a deeply nested schema costs heap rather than call stack. Edges keep
// duplicates: "allOf": [B, B] records B twice. The "contains" check means each subschema is read
// only once.
Graph read_graph(const Subschema& root, PatternTable& patterns) {
    Graph graph;
    std::vector<const Subschema*> pending{&root};
    while (!pending.empty()) {
        const Subschema* schema = pending.back();
        pending.pop_back();
        if (graph.contains(schema)) continue;
        // The reader fills this entry before the graph gains another. A reference to an element of
        // an unordered_map also survives a rehash.
        Edges& edges = graph[schema];
        EdgeReader reader(edges, patterns);
        Subschema::ApplyFunction read = [&](const constraints::Constraint& constraint) {
            return constraint.accept(reader);
        };
        schema->apply(read);
        pending.insert(pending.end(), edges.same_value.begin(), edges.same_value.end());
        pending.insert(pending.end(), edges.inner_values.begin(), edges.inner_values.end());
    }
    return graph;
}

// A cycle of subschemas each applied to the value itself never reaches a smaller value: a
// depth-first search over those edges alone, without recursion, finds it.
void refuse_endless_application(const Graph& graph) {
    // A node is Open while it is on the current path and Done once all its edges have been
    // explored.
    enum class Mark { Open, Done };
    std::unordered_map<const Subschema*, Mark> marks;
    for (const auto& entry : graph) {
        if (marks.contains(entry.first)) continue;
        // Each path entry pairs a subschema with the index of the next same-value edge to try.
        std::vector<std::pair<const Subschema*, std::size_t>> path{{entry.first, 0}};
        marks.emplace(entry.first, Mark::Open);
        while (!path.empty()) {
            const auto& edges = graph.at(path.back().first).same_value;
            if (path.back().second == edges.size()) {
                marks[path.back().first] = Mark::Done;
                path.pop_back();
                continue;
            }
            // The cursor is advanced before a push, so the parent resumes at the following edge.
            // `edges` refers into the graph, not the path, so it stays valid after emplace_back.
            const Subschema* next = edges[path.back().second++];
            const auto found = marks.find(next);
            if (found == marks.end()) {
                marks.emplace(next, Mark::Open);
                path.emplace_back(next, 0);
            } else if (found->second == Mark::Open) {
                throw SchemaError(
                    "Invalid JSON Schema: a subschema applies itself to the same value without end (through "
                    "\"$ref\", \"allOf\", \"anyOf\", \"oneOf\", \"not\", \"if\", \"then\", \"else\" or \"dependencies\")",
                    nullptr);
            }
        }
    }
}

}  // namespace

SchemaFacts examine_schema(const Subschema& root) {
    SchemaFacts facts;
    const Graph graph = read_graph(root, facts.patterns);
    refuse_endless_application(graph);
    // Edges are counted, not distinct parents. The root starts at 1, so one reference back to "#"
    // raises it to 2 and marks it shared. "allOf": [B, B] likewise gives B a count of 2.
    std::unordered_map<const Subschema*, std::size_t> reached{{&root, 1}};
    for (const auto& [schema, edges] : graph) {
        // Edges of both kinds count, because a subschema reached through an item edge and through
        // a same-value edge is still reached from two places.
        for (const auto* list : {&edges.same_value, &edges.inner_values}) {
            for (const Subschema* next : *list) {
                if (++reached[next] == 2) facts.shared.insert(next);
            }
        }
    }
    return facts;
}

}  // namespace kolv_json_schema
