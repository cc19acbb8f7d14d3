// Errors of the Cypher subset.
#pragma once

#include <cstddef>
#include <string>

#include "kolv_core/errors.hpp"

namespace kolv_graph::cypher {

// Text outside the supported read-only subset, with its position (1-based line and column).
// The message reads "Cypher syntax error at line L, column C: ...".
class CypherSyntaxError : public kolv_core::InvalidArgumentError {
public:
    CypherSyntaxError(const std::string& detail, std::size_t line, std::size_t column);
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }

private:
    std::size_t line_;
    std::size_t column_;
};

}  // namespace kolv_graph::cypher
