// Clean-up and syntax check of SQL text that a language model produced.
#pragma once

#include <string>
#include <string_view>

namespace kolv_retrieval::utils {

// The text without outer whitespace and without one "```sql" opening and one "```" closing fence.
std::string format_sql_query(std::string_view query);

// Checks that `query` is one SQL statement of `dialect` ("postgres" or "sqlite"); names of tables,
// columns and functions are not resolved. A text that does not parse raises InvalidArgumentError
// "Invalid SQL query generated: <query>. Error: <parser message>" with the parse error as cause;
// an unknown dialect raises InvalidArgumentError. For "sqlite", a statement that SQLite stops
// reading at a rule it enforces (a repeated column name) does not parse, and no PRAGMA acts.
// Stateless and thread-safe; the check changes nothing outside itself.
void validate_query(std::string_view query, std::string_view dialect = "postgres");

}  // namespace kolv_retrieval::utils
