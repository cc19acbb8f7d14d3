/*
 * Builds the syntax error's message from the detail and its 1-based position, keeping line and
 * column for callers to read back.
 */
#include "kolv_graph/cypher/errors.hpp"

namespace kolv_graph::cypher {

CypherSyntaxError::CypherSyntaxError(const std::string& detail, std::size_t line, std::size_t column)
    : kolv_core::InvalidArgumentError(
          "Cypher syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + detail,
          nullptr),
      line_(line),
      column_(column) {}

}  // namespace kolv_graph::cypher
