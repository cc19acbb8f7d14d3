// What a read-only PostgreSQL store lets reach the server, read by PostgreSQL's own parser
// (libpg_query). Part of the store's library, kolv_datastore_postgresql.
#pragma once

#include <string>

namespace kolv_datastore::sql_data_store {

// Raises a RuntimeError unless the text (without NUL) holds exactly one plain query: a SELECT
// (VALUES and TABLE included) or EXPLAIN of one, without INTO, FOR UPDATE/SHARE or a data-modifying
// WITH, in at most 10,000 tokens. A text the parser cannot read fails with the parser's message,
// which is the server's. A text of more than 1,000 tokens parses on a short-lived thread with
// 16 MiB of stack, so the caller's stack needs room for a short text's parse tree only.
void require_plain_query(const std::string& sql);

}  // namespace kolv_datastore::sql_data_store
