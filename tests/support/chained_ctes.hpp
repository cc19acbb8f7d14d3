// The SQL text whose prepare in SQLite takes the most stack per byte: common table expressions that
// each read the one before, which SQLite expands by recursion once per level.
#pragma once

#include <cstddef>
#include <string>

namespace kolv_test {

// "WITH c0 AS(SELECT 1),c1 AS(SELECT*FROM c0),... SELECT*FROM c<levels-1>": one row, 1.
inline std::string chained_ctes(std::size_t levels) {
    std::string sql = "WITH c0 AS(SELECT 1)";
    for (std::size_t i = 1; i < levels; ++i) {
        sql += ",c" + std::to_string(i) + " AS(SELECT*FROM c" + std::to_string(i - 1) + ")";
    }
    return sql + "SELECT*FROM c" + std::to_string(levels - 1);
}

}  // namespace kolv_test
