#include "kolv_datastore/sql_data_store/postgresql_read_only.hpp"

#include <pg_query.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/stack_thread.hpp"

namespace kolv_datastore::sql_data_store {

namespace {

using kolv_core::RuntimeError;

constexpr char kNotAQueryMessage[] =
    "a read-only store runs one query per text: SELECT, VALUES, TABLE or EXPLAIN of one, without INTO, "
    "FOR UPDATE/SHARE or a data-modifying WITH";
// The parse tree of a longer text would take more time and memory than a query's check should.
constexpr std::size_t kMaxReadOnlyTokens = 10000;
// libpg_query writes a parse tree out recursively, with up to about 130 bytes of stack per token
// (NOT chains, nested subqueries): 1.3 MB at the token limit, several times that under a
// sanitizer. A longer text than kCallerStackTokens (at most about 130 KB, well within the 1 MiB a
// host thread has) parses on a thread of its own with kParserStack, whatever the caller's stack.
constexpr std::size_t kCallerStackTokens = 1000;
constexpr std::size_t kParserStack = std::size_t{16} << 20;

struct ScanResult {
    PgQueryScanResult result;
    ~ScanResult() { pg_query_free_scan_result(result); }
};

struct ParseResult {
    PgQueryParseResult result;
    ~ParseResult() { pg_query_free_parse_result(result); }
};

// Reads one base-128 number of a protobuf message; false when the message ends inside it.
bool read_varint(std::string_view& bytes, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// The tokens of the text, counted in the scanner's message (field 2 of ScanResult holds one
// token each). The scanner builds no tree, so it is safe on any text.
std::size_t token_count(const std::string& sql) {
    const ScanResult scan{pg_query_scan(sql.c_str())};
    if (scan.result.error) throw RuntimeError(scan.result.error->message, nullptr);
    std::string_view bytes(scan.result.pbuf.data, scan.result.pbuf.len);
    std::size_t tokens = 0;
    while (!bytes.empty()) {
        // A field is a key (number and wire type), then a number (type 0) or a length and bytes (type 2).
        std::uint64_t key = 0;
        std::uint64_t number = 0;
        const bool read = read_varint(bytes, key) && read_varint(bytes, number);
        const auto wire_type = key & 7;
        if (!read || (wire_type != 0 && wire_type != 2) || (wire_type == 2 && number > bytes.size())) {
            throw RuntimeError("libpg_query's scan result cannot be read", nullptr);
        }
        if (wire_type == 0) continue;
        bytes.remove_prefix(number);
        if ((key >> 3) == 2) ++tokens;
    }
    return tokens;
}

// Whether the tree holds, at any depth, what makes a SELECT more than a read: INTO (a new table),
// a row lock, or a data-modifying WITH query. Walked with a stack of its own: a tree is as deep as
// its text is long.
bool writes_locks_or_creates(const nlohmann::json& select) {
    static constexpr std::array<std::string_view, 6> kKeys{"intoClause", "lockingClause", "InsertStmt",
                                                           "UpdateStmt", "DeleteStmt",    "MergeStmt"};
    std::vector<const nlohmann::json*> pending{&select};
    while (!pending.empty()) {
        const nlohmann::json& node = *pending.back();
        pending.pop_back();
        if (node.is_object()) {
            for (const auto& [key, value] : node.items()) {
                if (std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end()) return true;
                pending.push_back(&value);
            }
        } else if (node.is_array()) {
            for (const auto& value : node) pending.push_back(&value);
        }
    }
    return false;
}

// One statement whose tree is a SELECT (VALUES and TABLE are SELECTs too), or EXPLAIN of one.
bool is_plain_query(const nlohmann::json& tree) {
    const auto statements = tree.find("stmts");
    if (statements == tree.end() || !statements->is_array() || statements->size() != 1) return false;
    const nlohmann::json& statement = statements->front();
    const auto found = statement.find("stmt");
    if (found == statement.end()) return false;
    const nlohmann::json* node = &*found;
    if (const auto explain = node->find("ExplainStmt"); explain != node->end()) {
        const auto query = explain->find("query");
        if (query == explain->end()) return false;
        node = &*query;
    }
    const auto select = node->find("SelectStmt");
    return select != node->end() && !writes_locks_or_creates(*select);
}

void require_plain_tree(const std::string& sql) {
    const ParseResult parse{pg_query_parse(sql.c_str())};
    if (parse.result.error) throw RuntimeError(parse.result.error->message, nullptr);
    const auto tree = nlohmann::json::parse(parse.result.parse_tree, nullptr, false);
    if (tree.is_discarded() || !is_plain_query(tree)) throw RuntimeError(kNotAQueryMessage, nullptr);
}

}  // namespace

// Refuses, before it reaches the server, a text that a READ ONLY transaction would let act
// outside the data: COPY to files or programs, DO, CALL, LISTEN, SET and every other statement
// that is not a plain query.
void require_plain_query(const std::string& sql) {
    const std::size_t tokens = token_count(sql);
    if (tokens > kMaxReadOnlyTokens) {
        throw RuntimeError("a read-only store reads SQL texts of at most " + std::to_string(kMaxReadOnlyTokens) +
                               " tokens",
                           nullptr);
    }
    if (tokens <= kCallerStackTokens) {
        require_plain_tree(sql);
    } else {
        kolv_core::utils::run_with_stack(kParserStack, [&sql] { require_plain_tree(sql); });
    }
}

}  // namespace kolv_datastore::sql_data_store
