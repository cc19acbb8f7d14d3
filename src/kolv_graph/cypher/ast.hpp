// The syntax tree of a read-only Cypher query: MATCH clauses with their patterns and WHERE
// conditions, then one RETURN with its ordering and paging.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/cypher/lexer.hpp"

namespace kolv_graph::cypher {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind {
    Literal,     // value
    Parameter,   // name
    Variable,    // name, slot
    Column,      // a RETURN column named in ORDER BY (the whole key, or an alias within it): slot is its index
    Property,    // args[0].name
    List,        // args
    Not,         // args[0]
    And,         // args[0], args[1]
    Or,
    Xor,
    Compare,     // args[0] ops[0] args[1] ops[1] args[2]...: a chain, each operand evaluated once
    In,          // args[0] IN args[1]
    StartsWith,  // args[0], args[1]
    EndsWith,
    Contains,
    IsNull,      // args[0]
    IsNotNull,
    HasLabels,   // args[0] is a variable; labels
    Function,    // name (lower case), args
    Count,       // count(*) when args is empty, else count([DISTINCT] args[0])
};

enum class CompareOp { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

struct Expr {
    ExprKind kind;
    Position position;
    std::size_t end = 0;  // byte offset just past the expression's text
    kolv_core::Value value;
    std::string name;
    std::vector<ExprPtr> args;
    std::vector<std::string> labels;
    std::vector<CompareOp> ops;
    bool distinct = false;
    int slot = -1;
    int depth = 1;          // height of the tree below and including this node
    bool constant = false;  // uses no variable, column or count: one value for the whole query
};

enum class Direction { Outgoing, Incoming, Both };

using PropertyMap = std::vector<std::pair<std::string, ExprPtr>>;

struct NodePattern {
    std::string variable;  // empty when anonymous
    std::vector<std::string> labels;
    PropertyMap properties;
    Position position;
    int slot = -1;  // every node, named or not, has a slot
};

struct RelationPattern {
    std::string variable;
    std::vector<std::string> types;  // any of them; empty: every type
    PropertyMap properties;
    Direction direction = Direction::Both;
    bool variable_length = false;
    int min_hops = 1;
    int max_hops = 1;
    Position position;
    int slot = -1;
};

// (n0)-[r0]-(n1)-[r1]-(n2)...: rels[i] joins nodes[i] and nodes[i + 1].
struct PathPattern {
    std::vector<NodePattern> nodes;
    std::vector<RelationPattern> relations;
};

struct MatchClause {
    std::vector<PathPattern> patterns;
    ExprPtr where;  // null when absent
};

struct ReturnItem {
    ExprPtr expr;
    std::string column;  // the alias, or the expression's text
    std::string text;    // the expression's text as written
};

struct SortItem {
    ExprPtr expr;
    bool descending = false;
};

enum class SlotKind { Node, Relation, RelationList };

struct Slot {
    std::string name;  // empty for an anonymous node or relation
    SlotKind kind;
};

struct Query {
    std::vector<MatchClause> matches;
    bool distinct = false;
    std::vector<ReturnItem> items;
    std::vector<SortItem> order_by;
    ExprPtr skip;   // null when absent
    ExprPtr limit;  // null when absent
    std::vector<Slot> slots;
    bool aggregates = false;  // some RETURN item is a count
};

}  // namespace kolv_graph::cypher
