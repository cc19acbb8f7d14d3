// Parser of the read-only Cypher subset.
#pragma once

#include <cstddef>
#include <string_view>

#include "kolv_graph/cypher/ast.hpp"

namespace kolv_graph::cypher {

// Longest variable-length relation a pattern may ask for (`*1..5`).
inline constexpr int MAX_VARIABLE_LENGTH_HOPS = 5;

// Bounds that keep parsing, matching and evaluation within the stack: nesting of expressions
// (parentheses, lists, NOT, function arguments) and height of an expression tree; nodes and
// relations of all patterns together.
inline constexpr int MAX_EXPRESSION_DEPTH = 200;
inline constexpr std::size_t MAX_PATTERN_ELEMENTS = 200;

// Longest query text, in bytes: longer texts are refused before they are read.
inline constexpr std::size_t MAX_QUERY_LENGTH = 65'536;

// The query of the text: one or more MATCH clauses, each with comma-separated patterns and an
// optional WHERE, then RETURN [DISTINCT] with optional ORDER BY, SKIP and LIMIT. Every variable is
// resolved to its slot. CypherSyntaxError, naming the position, for anything outside the subset:
// every writing clause, procedures, WITH, UNWIND, OPTIONAL MATCH, UNION, arithmetic, pattern
// expressions and comprehensions, unknown functions, unbounded or long variable-length relations,
// undefined variables, texts longer than MAX_QUERY_LENGTH.
Query parse(std::string_view text);

}  // namespace kolv_graph::cypher
