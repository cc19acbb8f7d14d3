/*
 * Parses a read-only subset of Cypher into a Query: zero or more MATCH clauses, each with an
 * optional WHERE, then one RETURN with optional DISTINCT, ORDER BY, SKIP and LIMIT. parse checks
 * the text length, then Parser tokenizes the whole text up front and walks the token vector with
 * one cursor through recursive-descent methods, from clauses down to atoms. Each node and relation
 * pattern gets a slot in query_.slots, and named ones are entered in variables_, so later
 * expressions resolve names to slot numbers. RETURN items register columns by name and by source
 * text, and ORDER BY resolves its keys back to those columns. The first problem found throws a
 * CypherSyntaxError with line and column, and limits on query length, pattern elements, hops and
 * nesting depth bound the work.
 */
#include "kolv_graph/cypher/parser.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <cstdlib>
#include <optional>
#include <span>
#include <unordered_map>

#include "kolv_graph/cypher/errors.hpp"

namespace kolv_graph::cypher {

namespace {

using kolv_core::Value;

// Clause words that write or load data. They are rejected with a message saying queries may only
// read, both where a clause is expected and as bare words inside expressions.
constexpr std::array<std::string_view, 8> kWritingClauses = {"CREATE", "MERGE",  "SET",  "DELETE",
                                                              "DETACH", "REMOVE", "LOAD", "FOREACH"};
// Clause words this parser does not handle. They are named in an error rather than parsed, and
// they cannot be used as bare variable names in expressions.
constexpr std::array<std::string_view, 9> kUnsupportedClauses = {"CALL",  "WITH",  "UNWIND", "OPTIONAL", "UNION",
                                                                 "USE",   "START", "DROP",   "SHOW"};
// Words that cannot stand as a bare variable in an expression. A word followed by '(' is tried as
// a function call before this list is checked, so EXISTS(...) fails as an unknown function rather
// than here.
constexpr std::array<std::string_view, 12> kReservedInExpressions = {
    "MATCH", "RETURN", "WHERE", "ORDER", "SKIP", "LIMIT", "CASE", "EXISTS", "ANY", "ALL", "NONE", "SINGLE"};

// A callable function's name and its exact argument count. Names are compared after the call's
// name has been lowered, so the lookup ignores case.
struct FunctionSpec {
    std::string_view name;
    std::size_t arity;
};
// Every listed function takes one argument. count is handled separately by parse_count and does
// not appear in this table.
constexpr std::array<FunctionSpec, 5> kFunctions = {
    {{"id", 1}, {"labels", 1}, {"type", 1}, {"tolower", 1}, {"toupper", 1}}};

// Returns a lowered copy. Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns an uppercased copy, with the same unsigned char cast as lower.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// True when the token is any of the listed keywords, as Token::is_keyword judges it.
bool is_word_in(const Token& token, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return token.is_keyword(w); });
}

// Renders a token for error messages. Strings are quoted through kolv_core::quote, parameters get
// their '$' back, quoted identifiers get backticks, and everything else gets single quotes.
std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::End: return "end of query";
        case TokenKind::String: return "string " + kolv_core::quote(token.text);
        case TokenKind::Parameter: return "'$" + token.text + "'";
        case TokenKind::QuotedIdentifier: return "`" + token.text + "`";
        default: return "'" + token.text + "'";
    }
}

// Creates a node with only its kind and start position set; end, depth and constant are filled in
// later by finish.
ExprPtr make_expr(ExprKind kind, const Position& position) {
    auto expr = std::make_unique<Expr>();
    expr->kind = kind;
    expr->position = position;
    return expr;
}

// Holds the tokens, the cursor and the Query under construction. run moves query_ out, so each
// Parser serves a single parse.
class Parser {
public:
    // Tokenizes everything in the constructor. text_ is only a view, so the caller's text must
    // outlive the parser; RETURN and ORDER BY cut their item texts from it.
    explicit Parser(std::string_view text) : text_(text), tokens_(tokenize(text)) {}

    // A query with no MATCH is accepted, e.g. "RETURN 1". A trailing ';' is allowed, but nothing
    // may follow it.
    Query run() {
        while (at_keyword("MATCH")) parse_match();
        // reject_clause always throws, so the advance below consumes RETURN.
        if (!at_keyword("RETURN")) reject_clause();
        advance();
        parse_return();
        if (peek().is_symbol(";")) advance();
        // A trailing clause such as CREATE gets its clause-specific message; any other leftover
        // token is reported as unexpected after RETURN.
        if (peek().kind != TokenKind::End) {
            if (is_word_in(peek(), kWritingClauses) || is_word_in(peek(), kUnsupportedClauses)) reject_clause();
            fail_here("unexpected " + describe(peek()) + " after RETURN");
        }
        return std::move(query_);
    }

private:
    // --- tokens ---

    const Token& peek(std::size_t ahead = 0) const {
        // Clamps lookahead to the last token, so peeking past the end keeps yielding that token.
        // tokens_ must not be empty, or size() - 1 wraps around.
        return tokens_[std::min(index_ + ahead, tokens_.size() - 1)];
    }
    // Never moves past the last token, so repeated calls at the end keep returning it.
    // previous_end_ records where the consumed token ends, for finish to use.
    const Token& advance() {
        const Token& token = tokens_[index_];
        if (index_ + 1 < tokens_.size()) ++index_;
        previous_end_ = token.end;
        return token;
    }
    bool at_keyword(std::string_view keyword) const { return peek().is_keyword(keyword); }
    bool at_symbol(std::string_view symbol) const { return peek().is_symbol(symbol); }
    // Static so that static helpers such as require_constant and reject_count can report errors
    // too.
    [[noreturn]] static void fail_at(const std::string& detail, const Position& at) {
        throw CypherSyntaxError(detail, at.line, at.column);
    }
    [[noreturn]] void fail_here(const std::string& detail) const { fail_at(detail, peek().position); }
    // Consumes the symbol or throws. context completes the message, e.g. "expected ')' to close
    // count(, found 'x'".
    void expect_symbol(std::string_view symbol, const std::string& context) {
        if (!at_symbol(symbol)) fail_here("expected '" + std::string(symbol) + "' " + context + ", found " + describe(peek()));
        advance();
    }
    void expect_keyword(std::string_view keyword) {
        if (!at_keyword(keyword)) fail_here("expected " + std::string(keyword) + ", found " + describe(peek()));
        advance();
    }
    // Accepts a plain or a backtick-quoted identifier and returns its text.
    std::string expect_name(const std::string& what) {
        if (peek().kind != TokenKind::Identifier && peek().kind != TokenKind::QuotedIdentifier) {
            fail_here("expected " + what + ", found " + describe(peek()));
        }
        return advance().text;
    }

    // Always throws, choosing the most specific message. DETACH DELETE and LOAD CSV are named as
    // two words, OPTIONAL MATCH gets its own message, other unsupported clauses are named, and
    // anything else reports that MATCH or RETURN was expected.
    [[noreturn]] void reject_clause() const {
        const Token& token = peek();
        if (is_word_in(token, kWritingClauses)) {
            std::string clause = upper(token.text);
            if (token.is_keyword("DETACH") && peek(1).is_keyword("DELETE")) clause = "DETACH DELETE";
            if (token.is_keyword("LOAD") && peek(1).is_keyword("CSV")) clause = "LOAD CSV";
            fail_at(clause + " is not allowed: queries may only read (MATCH ... RETURN)", token.position);
        }
        if (token.is_keyword("OPTIONAL") && peek(1).is_keyword("MATCH")) {
            fail_at("OPTIONAL MATCH is not supported", token.position);
        }
        if (is_word_in(token, kUnsupportedClauses)) fail_at(upper(token.text) + " is not supported", token.position);
        fail_at("expected MATCH or RETURN, found " + describe(token), token.position);
    }

    // --- variables ---

    // Every element counts towards the bound, a variable met again as much as a new one: matching
    // recurses once per element.
    int bind(const std::string& name, SlotKind kind, const Position& at) {
        // Counts every call, anonymous and repeated elements included. For example, (a)-->(a)
        // counts 3 elements.
        if (++elements_ > MAX_PATTERN_ELEMENTS) {
            fail_at("too many nodes and relations in the patterns (at most " + std::to_string(MAX_PATTERN_ELEMENTS) +
                        ")",
                    at);
        }
        // Anonymous elements never share a slot; each one gets a fresh slot.
        if (!name.empty()) {
            const auto found = variables_.find(name);
            if (found != variables_.end()) {
                const Slot& slot = query_.slots[static_cast<std::size_t>(found->second)];
                // A node variable met again reuses its slot, so MATCH (a)-->(b), (b)-->(c) joins
                // the two paths on b.
                if (kind == SlotKind::Node && slot.kind == SlotKind::Node) return found->second;
                // Every other repeat throws: a name used for both a node and a relation, or a
                // relation or relation-list name used twice.
                if (slot.kind == SlotKind::Node || kind == SlotKind::Node) {
                    fail_at("variable `" + name + "` is bound both to a node and to a relation", at);
                }
                fail_at("relation variable `" + name + "` is bound twice", at);
            }
        }
        // The returned number is the index into query_.slots, and variables_ maps the name to it
        // for lookups in later expressions.
        query_.slots.push_back({name, kind});
        const int slot = static_cast<int>(query_.slots.size() - 1);
        if (!name.empty()) variables_.emplace(name, slot);
        return slot;
    }

    // --- MATCH ---

    void parse_match() {
        // Consumes MATCH. Comma-separated paths share one clause. WHERE is parsed after all of the
        // clause's patterns, so it can refer to any variable bound so far, and count is refused
        // anywhere inside it.
        advance();
        MatchClause clause;
        clause.patterns.push_back(parse_path());
        while (at_symbol(",")) {
            advance();
            clause.patterns.push_back(parse_path());
        }
        if (at_keyword("WHERE")) {
            advance();
            clause.where = parse_expression();
            reject_count(*clause.where);
        }
        query_.matches.push_back(std::move(clause));
    }

    PathPattern parse_path() {
        // Two-token lookahead: a name followed by '=' starts a named path such as p = (...), which
        // is refused before any node is parsed.
        if ((peek().kind == TokenKind::Identifier || peek().kind == TokenKind::QuotedIdentifier) && peek(1).is_symbol("=")) {
            fail_here("named paths are not supported");
        }
        PathPattern path;
        path.nodes.push_back(parse_node());
        // A relation starts with '-' or '<', and each relation is followed by one more node, so
        // nodes.size() is always relations.size() + 1.
        while (at_symbol("-") || at_symbol("<")) {
            path.relations.push_back(parse_relation());
            path.nodes.push_back(parse_node());
        }
        return path;
    }

    NodePattern parse_node() {
        if (!at_symbol("(")) fail_here("expected '(' to start a node pattern, found " + describe(peek()));
        NodePattern node;
        // The '(' position is kept for the unclosed-pattern message and for errors raised in bind.
        node.position = advance().position;
        if (peek().kind == TokenKind::Identifier || peek().kind == TokenKind::QuotedIdentifier) {
            node.variable = advance().text;
        }
        // Labels accumulate, so (n:A:B) gives two labels. A '|' alternative after them is refused.
        while (at_symbol(":")) {
            advance();
            node.labels.push_back(expect_name("a label"));
        }
        if (at_symbol("|")) fail_here("label alternatives are not supported");
        if (at_symbol("{")) node.properties = parse_property_map();
        if (!at_symbol(")")) {
            fail_here("expected ')' to close the node pattern opened at line " + std::to_string(node.position.line) +
                      ", column " + std::to_string(node.position.column) + ", found " + describe(peek()));
        }
        advance();
        // The node is bound only after ')' has been consumed, and this is where it counts towards
        // MAX_PATTERN_ELEMENTS.
        node.slot = bind(node.variable, SlotKind::Node, node.position);
        return node;
    }

    RelationPattern parse_relation() {
        RelationPattern relation;
        // The position is the relation's first token, either '<' or '-'.
        relation.position = peek().position;
        bool points_left = false;
        if (at_symbol("<")) {
            advance();
            points_left = true;
        }
        expect_symbol("-", "in a relation pattern");
        if (at_symbol("[")) parse_relation_detail(relation);
        expect_symbol("-", "to close the relation pattern");
        bool points_right = false;
        if (at_symbol(">")) {
            advance();
            points_right = true;
        }
        // The arrows map to directions: <-- is Incoming, --> is Outgoing, -- is Both, and <-->
        // throws.
        if (points_left && points_right) fail_at("a relation pattern cannot point both ways", relation.position);
        relation.direction = points_right ? Direction::Outgoing : points_left ? Direction::Incoming : Direction::Both;
        // A variable-length relation binds a RelationList slot. bind rejects any repeated relation
        // name, so such a name cannot be reused anywhere.
        relation.slot = bind(relation.variable,
                             relation.variable_length ? SlotKind::RelationList : SlotKind::Relation, relation.position);
        return relation;
    }

    // The parts must come in a fixed order: variable, types, hops, property map, then ']'. For
    // example, [r:A|:B*1..3 {k: 1}] gives the types A and B.
    void parse_relation_detail(RelationPattern& relation) {
        const Position open = advance().position;
        if (peek().kind == TokenKind::Identifier || peek().kind == TokenKind::QuotedIdentifier) {
            relation.variable = advance().text;
        }
        if (at_symbol(":")) {
            advance();
            relation.types.push_back(expect_name("a relation type"));
            while (at_symbol("|")) {
                advance();
                // Accepts both :A|B and :A|:B.
                if (at_symbol(":")) advance();
                relation.types.push_back(expect_name("a relation type"));
            }
        }
        if (at_symbol("*")) parse_hops(relation);
        if (at_symbol("{")) relation.properties = parse_property_map();
        if (!at_symbol("]")) {
            fail_here("expected ']' to close the relation pattern opened at line " + std::to_string(open.line) +
                      ", column " + std::to_string(open.column) + ", found " + describe(peek()));
        }
        advance();
    }

    // A sign is a separate symbol, so *-1 fails here as "expected a number of hops". A from_chars
    // failure, such as a value too large for int, and any value above MAX_VARIABLE_LENGTH_HOPS
    // both give the same limit message.
    int parse_hop_count() {
        if (peek().kind != TokenKind::Integer) fail_here("expected a number of hops, found " + describe(peek()));
        const Token& token = advance();
        int value = 0;
        const auto [end, error] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
        if (error != std::errc() || value > MAX_VARIABLE_LENGTH_HOPS) {
            fail_at("variable-length relations allow at most " + std::to_string(MAX_VARIABLE_LENGTH_HOPS) + " hops",
                    token.position);
        }
        return value;
    }

    // Accepted forms are *n (exactly n hops), *n..m, and *..m, where min_hops keeps the value
    // RelationPattern starts with. A bare * or *n.. throws, so every variable-length relation has
    // an explicit upper bound. For example, *2 gives min 2 and max 2, while *3..1 fails the final
    // check.
    void parse_hops(RelationPattern& relation) {
        const Position star = advance().position;
        relation.variable_length = true;
        const bool has_min = peek().kind == TokenKind::Integer;
        if (has_min) relation.min_hops = parse_hop_count();
        if (at_symbol("..")) {
            advance();
            if (peek().kind != TokenKind::Integer) {
                fail_here("a variable-length relation needs an upper bound of at most " +
                          std::to_string(MAX_VARIABLE_LENGTH_HOPS) + " hops, as in *1..3");
            }
            relation.max_hops = parse_hop_count();
        } else if (has_min) {
            relation.max_hops = relation.min_hops;
        } else {
            fail_at("a variable-length relation needs an upper bound of at most " +
                        std::to_string(MAX_VARIABLE_LENGTH_HOPS) + " hops, as in *1..3",
                    star);
        }
        if (relation.min_hops > relation.max_hops) fail_at("the lower bound of hops exceeds the upper bound", star);
    }

    // Parses {key: value, ...} and keeps the entries in written order. {} is allowed and yields an
    // empty map.
    PropertyMap parse_property_map() {
        const Position open = advance().position;
        PropertyMap properties;
        if (!at_symbol("}")) {
            for (;;) {
                std::string key = expect_name("a property key");
                expect_symbol(":", "after a property key");
                ExprPtr value = parse_expression();
                // The check runs after full expression parsing, so an unbound name in a value
                // reports "not defined" before this check can fire.
                require_constant(*value);
                properties.emplace_back(std::move(key), std::move(value));
                if (!at_symbol(",")) break;
                advance();
            }
        }
        if (!at_symbol("}")) {
            fail_here("expected '}' to close the property map opened at line " + std::to_string(open.line) +
                      ", column " + std::to_string(open.column) + ", found " + describe(peek()));
        }
        advance();
        return properties;
    }

    // Pattern property maps take literals and parameters, which keeps them usable as index keys.
    static void require_constant(const Expr& expr) {
        // A list passes when every item does, and nested lists recurse. A signed number parses as
        // a Literal, so {k: -1} and {k: [1, $p]} are both accepted.
        if (expr.kind == ExprKind::Literal || expr.kind == ExprKind::Parameter) return;
        if (expr.kind == ExprKind::List) {
            for (const auto& item : expr.args) require_constant(*item);
            return;
        }
        fail_at("property maps in patterns take only literals and parameters", expr.position);
    }

    // --- RETURN ---

    void parse_return() {
        // DISTINCT sets a flag for the whole result rather than for a single item.
        if (at_keyword("DISTINCT")) {
            advance();
            query_.distinct = true;
        }
        // RETURN * expands to every named variable; it cannot be mixed with other items.
        if (at_symbol("*")) {
            advance();
            return_all_variables();
        } else {
            parse_return_item();
            while (at_symbol(",")) {
                advance();
                parse_return_item();
            }
        }
        // The tails must come in the fixed order ORDER BY, SKIP, LIMIT. If LIMIT is written before
        // SKIP, SKIP is left over for run to reject.
        if (at_keyword("ORDER")) parse_order_by();
        if (at_keyword("SKIP")) {
            advance();
            query_.skip = parse_paging_value("SKIP");
        }
        if (at_keyword("LIMIT")) {
            advance();
            query_.limit = parse_paging_value("LIMIT");
        }
    }

    // Columns follow slot order, which is the order in which variables were first bound; anonymous
    // slots are skipped. For example, MATCH (a)-[r]->() RETURN * gives the columns a and r, all
    // positioned at the token after '*'.
    void return_all_variables() {
        if (variables_.empty()) fail_here("RETURN * needs at least one named variable");
        for (std::size_t slot = 0; slot < query_.slots.size(); ++slot) {
            const Slot& info = query_.slots[slot];
            if (info.name.empty()) continue;
            auto expr = make_expr(ExprKind::Variable, peek().position);
            expr->name = info.name;
            expr->slot = static_cast<int>(slot);
            add_column(info.name, info.name, std::move(expr), peek().position);
        }
    }

    void parse_return_item() {
        const Position start = peek().position;
        ExprPtr expr = parse_expression();
        // The default column name is the exact source text from the item's first token to the end
        // of its last consumed token, spacing included, e.g. "n.name" or "count( * )". This relies
        // on Position.offset and Expr.end being offsets into text_.
        std::string text(text_.substr(start.offset, expr->end - start.offset));
        std::string column = text;
        // A count item marks the query as aggregating. count inside its argument is refused, as is
        // count anywhere inside a non-count item; for example, RETURN count(*) = 1 throws.
        if (expr->kind == ExprKind::Count) {
            query_.aggregates = true;
            for (const auto& arg : expr->args) reject_count(*arg);
        } else {
            reject_count(*expr);
        }
        // AS replaces only the column name; text stays the source text, so ORDER BY can still
        // match the item by how it was written.
        if (at_keyword("AS")) {
            advance();
            column = expect_name("a column name after AS");
        }
        add_column(std::move(column), std::move(text), std::move(expr), start);
    }

    // Column names must be unique, but texts need not be. emplace keeps the first index for a
    // repeated text, so RETURN n.x AS a, n.x AS b maps the text n.x to column 0, while RETURN n.x,
    // n.x throws as a duplicate name.
    void add_column(std::string column, std::string text, ExprPtr expr, const Position& at) {
        const int index = static_cast<int>(query_.items.size());
        if (!column_of_name_.emplace(column, index).second) fail_at("duplicate RETURN column '" + column + "'", at);
        column_of_text_.emplace(text, index);
        query_.items.push_back({std::move(expr), std::move(column), std::move(text)});
    }

    void parse_order_by() {
        // Consumes ORDER. The do loop's leading advance skips the comma before every key after the
        // first. ASC and ASCENDING only restate the default order.
        advance();
        expect_keyword("BY");
        // Makes parse_variable look up RETURN aliases first while the sort keys are being parsed.
        in_order_by_ = true;
        do {
            if (!query_.order_by.empty()) advance();
            const Position start = peek().position;
            SortItem item;
            item.expr = parse_expression();
            reject_count(*item.expr);
            // The key's text is cut from the source the same way as in parse_return_item, so it
            // matches a column only when written identically.
            resolve_sort_key(item, text_.substr(start.offset, item.expr->end - start.offset));
            if (at_keyword("DESC") || at_keyword("DESCENDING")) {
                advance();
                item.descending = true;
            } else if (at_keyword("ASC") || at_keyword("ASCENDING")) {
                advance();
            }
            query_.order_by.push_back(std::move(item));
        } while (at_symbol(","));
        in_order_by_ = false;
    }

    // A key written as a RETURN item sorts by that column; after DISTINCT or count only columns
    // and constants are left to sort by.
    void resolve_sort_key(SortItem& item, std::string_view text) {
        // The key is already a column, because parse_variable resolved an alias.
        if (item.expr->kind == ExprKind::Column) return;
        // For example, RETURN n.name ORDER BY n.name replaces the sort key with a reference to
        // column 0.
        if (const auto found = column_of_text_.find(text); found != column_of_text_.end()) {
            auto column = make_expr(ExprKind::Column, item.expr->position);
            column->end = item.expr->end;
            column->slot = found->second;
            item.expr = std::move(column);
            return;
        }
        // A key that is not a column is evaluated against the variables. After DISTINCT or count,
        // RETURN DISTINCT n.name ORDER BY n.age throws, while ORDER BY 1 still passes because it
        // uses no variable.
        if ((query_.distinct || query_.aggregates) && uses_variables(*item.expr)) {
            fail_at("after DISTINCT or count, ORDER BY may only use returned columns", item.expr->position);
        }
    }

    // Only Variable nodes count; Column nodes and parameters do not.
    static bool uses_variables(const Expr& expr) {
        if (expr.kind == ExprKind::Variable) return true;
        return std::any_of(expr.args.begin(), expr.args.end(), [](const ExprPtr& arg) { return uses_variables(*arg); });
    }

    // Only an integer token or a parameter is accepted, and parse_atom turns it into a Literal or
    // a Parameter. "-1" begins with a symbol, so it is refused.
    ExprPtr parse_paging_value(const std::string& clause) {
        const Token& token = peek();
        if (token.kind == TokenKind::Integer || token.kind == TokenKind::Parameter) return parse_atom();
        fail_here(clause + " expects a whole number or a parameter, found " + describe(token));
    }

    // Walks the whole tree and throws at the first Count found.
    static void reject_count(const Expr& expr) {
        if (expr.kind == ExprKind::Count) fail_at("count(...) is only supported as a whole RETURN item", expr.position);
        for (const auto& arg : expr.args) reject_count(*arg);
    }

    // --- expressions ---

    ExprPtr finish(ExprPtr expr) {
        // Must run right after a node's last token is consumed, because end is taken from
        // previous_end_. depth is one more than the deepest child; for example, a.b = 1 gives the
        // Property node depth 2 and the Compare node depth 3.
        expr->end = previous_end_;
        expr->depth = 1;
        for (const auto& arg : expr->args) expr->depth = std::max(expr->depth, arg->depth + 1);
        if (expr->depth > MAX_EXPRESSION_DEPTH) fail_at(too_deep(), expr->position);
        // Each child's flag already covers its own subtree, so a node is constant exactly when no
        // Variable, Column or Count occurs beneath it. Parameters count as constant.
        expr->constant = expr->kind != ExprKind::Variable && expr->kind != ExprKind::Column &&
                         expr->kind != ExprKind::Count &&
                         std::all_of(expr->args.begin(), expr->args.end(), [](const ExprPtr& arg) { return arg->constant; });
        return expr;
    }

    static std::string too_deep() {
        return "expression nested too deeply (at most " + std::to_string(MAX_EXPRESSION_DEPTH) + " levels)";
    }

    // Counts one level of parser recursion for as long as it lives.
    class Nesting {
    public:
        // Limits the parser's own recursion separately from the tree depth checked in finish.
        // Parentheses add no tree node, yet ((((1)))) still nests four parse_expression calls. The
        // destructor restores the counter, even when an error unwinds the stack.
        explicit Nesting(Parser& parser) : parser_(parser) {
            if (++parser_.nesting_ > MAX_EXPRESSION_DEPTH) parser_.fail_here(too_deep());
        }
        ~Nesting() { --parser_.nesting_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Parser& parser_;
    };

    // The node takes the left operand's position, and the operator loops fold to the left, so a OR
    // b OR c becomes Or(Or(a, b), c).
    ExprPtr binary(ExprKind kind, ExprPtr left, ExprPtr right) {
        auto expr = make_expr(kind, left->position);
        expr->args.push_back(std::move(left));
        expr->args.push_back(std::move(right));
        return finish(std::move(expr));
    }

    // Only this method and parse_not count a Nesting level. A flat chain such as a AND b AND c
    // adds tree depth instead: the depths go 1, then 2, then 3, and finish enforces the limit on
    // that depth.
    ExprPtr parse_expression() {
        const Nesting level(*this);
        return parse_or();
    }

    // Precedence runs from loosest to tightest: OR, XOR, AND, NOT, comparison, predicates (IN,
    // CONTAINS, STARTS/ENDS WITH, IS NULL, label tests), a sign on a number, property access, and
    // atoms.
    ExprPtr parse_or() {
        ExprPtr left = parse_xor();
        while (at_keyword("OR")) {
            advance();
            left = binary(ExprKind::Or, std::move(left), parse_xor());
        }
        return left;
    }

    ExprPtr parse_xor() {
        ExprPtr left = parse_and();
        while (at_keyword("XOR")) {
            advance();
            left = binary(ExprKind::Xor, std::move(left), parse_and());
        }
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_not();
        while (at_keyword("AND")) {
            advance();
            left = binary(ExprKind::And, std::move(left), parse_not());
        }
        return left;
    }

    // NOT recurses on itself, so NOT NOT x nests two nodes and each NOT counts a Nesting level.
    ExprPtr parse_not() {
        if (!at_keyword("NOT")) return parse_comparison();
        const Nesting level(*this);
        auto expr = make_expr(ExprKind::Not, advance().position);
        expr->args.push_back(parse_not());
        return finish(std::move(expr));
    }

    // Fills op and returns true when the current token is one of the six comparison symbols. The
    // token is not consumed.
    bool comparison_ahead(CompareOp& op) const {
        static const std::pair<std::string_view, CompareOp> ops[] = {
            {"=", CompareOp::Equal},      {"<>", CompareOp::NotEqual},     {"<", CompareOp::Less},
            {"<=", CompareOp::LessEqual}, {">", CompareOp::Greater},       {">=", CompareOp::GreaterEqual}};
        for (const auto& [symbol, value] : ops) {
            if (at_symbol(symbol)) {
                op = value;
                return true;
            }
        }
        return false;
    }

    // a < b <= c means a < b AND b <= c; one node holds the chain, so b is built and evaluated once.
    ExprPtr parse_comparison() {
        // A lone operand is returned unwrapped. With n operators, args holds n + 1 operands and
        // ops holds n; for example, 1 < x <= 3 gives args [1, x, 3] and ops [Less, LessEqual].
        // '!=' gets a hint both before and after a chain.
        ExprPtr first = parse_predicate();
        CompareOp op;
        if (!comparison_ahead(op)) {
            if (at_symbol("!=")) fail_here("'!=' is not Cypher; use '<>'");
            return first;
        }
        auto chain = make_expr(ExprKind::Compare, first->position);
        chain->args.push_back(std::move(first));
        while (comparison_ahead(op)) {
            advance();
            chain->ops.push_back(op);
            chain->args.push_back(parse_predicate());
        }
        if (at_symbol("!=")) fail_here("'!=' is not Cypher; use '<>'");
        return finish(std::move(chain));
    }

    // The loop folds predicates to the left, so x IN l IS NULL becomes IsNull(In(x, l)).
    // Arithmetic operators after an operand are refused here with a specific message.
    ExprPtr parse_predicate() {
        ExprPtr left = parse_unary();
        for (;;) {
            if (at_keyword("IN")) {
                advance();
                left = binary(ExprKind::In, std::move(left), parse_unary());
            } else if (at_keyword("CONTAINS")) {
                advance();
                left = binary(ExprKind::Contains, std::move(left), parse_unary());
            } else if (at_keyword("STARTS") || at_keyword("ENDS")) {
                // STARTS and ENDS must be followed by the keyword WITH, which here is not the
                // clause of that name.
                const ExprKind kind = at_keyword("STARTS") ? ExprKind::StartsWith : ExprKind::EndsWith;
                advance();
                expect_keyword("WITH");
                left = binary(kind, std::move(left), parse_unary());
            } else if (at_keyword("IS")) {
                left = parse_null_test(std::move(left));
            } else if (at_symbol(":")) {
                left = parse_label_test(std::move(left));
            } else if (at_symbol("+") || at_symbol("-") || at_symbol("*") || at_symbol("/") || at_symbol("%") ||
                       at_symbol("^")) {
                fail_here("arithmetic is not supported");
            } else {
                return left;
            }
        }
    }

    // Consumes IS, then accepts only IS NULL or IS NOT NULL.
    ExprPtr parse_null_test(ExprPtr operand) {
        advance();
        ExprKind kind = ExprKind::IsNull;
        if (at_keyword("NOT")) {
            advance();
            kind = ExprKind::IsNotNull;
        }
        expect_keyword("NULL");
        auto expr = make_expr(kind, operand->position);
        expr->args.push_back(std::move(operand));
        return finish(std::move(expr));
    }

    ExprPtr parse_label_test(ExprPtr operand) {
        // Only a bare variable or column can be tested. n:Person:Admin gives one HasLabels node
        // with both labels, while n.x:Label throws.
        if (operand->kind != ExprKind::Variable && operand->kind != ExprKind::Column) {
            fail_here("a label test needs a variable before ':'");
        }
        auto expr = make_expr(ExprKind::HasLabels, operand->position);
        while (at_symbol(":")) {
            advance();
            expr->labels.push_back(expect_name("a label"));
        }
        expr->args.push_back(std::move(operand));
        return finish(std::move(expr));
    }

    ExprPtr parse_unary() {
        // A sign is accepted only directly before a number and is folded into the literal. For
        // example, -5 becomes Literal -5 positioned at '-', +5 becomes 5, and -x is refused as
        // arithmetic.
        if (at_symbol("-") || at_symbol("+")) {
            const Token& sign = advance();
            if (peek().kind != TokenKind::Integer && peek().kind != TokenKind::Float) {
                fail_at("arithmetic is not supported", sign.position);
            }
            auto literal = parse_number(sign.text == "-");
            literal->position = sign.position;
            return literal;
        }
        return parse_postfix();
    }

    ExprPtr parse_postfix() {
        // Property access chains to the left, so n.a.b becomes Property b over Property a over n.
        ExprPtr expr = parse_atom();
        for (;;) {
            if (at_symbol(".")) {
                advance();
                auto property = make_expr(ExprKind::Property, expr->position);
                property->name = expect_name("a property key after '.'");
                property->args.push_back(std::move(expr));
                expr = finish(std::move(property));
            } else if (at_symbol("[")) {
                fail_here("list indexing and slicing are not supported");
            } else {
                return expr;
            }
        }
    }

    ExprPtr parse_number(bool negative) {
        const Token& token = advance();
        auto expr = make_expr(ExprKind::Literal, token.position);
        // The sign is prepended before conversion, so the full int64 range parses;
        // -9223372036854775808 fits even though its digits alone would not. A value that does not
        // fit is reported as too large, whatever its sign.
        const std::string digits = (negative ? "-" : "") + token.text;
        if (token.kind == TokenKind::Integer) {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (error != std::errc() || end != digits.data() + digits.size()) {
                fail_at("integer " + digits + " is too large", token.position);
            }
            expr->value = value;
        } else {
            expr->value = std::strtod(digits.c_str(), nullptr);
        }
        return finish(std::move(expr));
    }

    ExprPtr parse_atom() {
        const Token& token = peek();
        // Dispatches on the token kind. A '(' that begins something shaped like a node pattern
        // followed by a relation is refused as a pattern expression before being read as
        // parentheses. Map literals are refused too.
        switch (token.kind) {
            case TokenKind::Integer:
            case TokenKind::Float: return parse_number(false);
            case TokenKind::String: {
                auto expr = make_expr(ExprKind::Literal, token.position);
                expr->value = advance().text;
                return finish(std::move(expr));
            }
            case TokenKind::Parameter: {
                auto expr = make_expr(ExprKind::Parameter, token.position);
                expr->name = advance().text;
                return finish(std::move(expr));
            }
            case TokenKind::QuotedIdentifier: return parse_variable();
            case TokenKind::Identifier: return parse_word();
            case TokenKind::Symbol:
                if (token.is_symbol("[")) return parse_list();
                if (token.is_symbol("(")) {
                    if (pattern_ahead(0)) fail_here("pattern expressions are not supported");
                    return parse_parenthesised();
                }
                if (token.is_symbol("{")) fail_here("map literals are not supported");
                [[fallthrough]];
            case TokenKind::End: break;
        }
        fail_here("expected an expression, found " + describe(token));
    }

    ExprPtr parse_word() {
        const Token& token = peek();
        // true, false and null are matched as keywords. For null, value keeps its
        // default-constructed state.
        for (std::string_view literal : {"true", "false", "null"}) {
            if (!token.is_keyword(literal)) continue;
            auto expr = make_expr(ExprKind::Literal, advance().position);
            if (literal != "null") expr->value = literal == "true";
            return finish(std::move(expr));
        }
        // A name followed by '(' is parsed as a call before reserved words are checked, which is
        // why count(...) works.
        if (peek(1).is_symbol("(")) return parse_function();
        // Clause words cannot be variables; for example, WHERE n.x = LIMIT fails here.
        if (is_word_in(token, kReservedInExpressions) || is_word_in(token, kWritingClauses) ||
            is_word_in(token, kUnsupportedClauses)) {
            fail_here("expected an expression, found " + describe(token));
        }
        return parse_variable();
    }

    // Within ORDER BY a RETURN alias names its column, before any variable of the same name.
    ExprPtr parse_variable() {
        // Quoted identifiers come here directly from parse_atom, skipping the true, false, null
        // and reserved-word checks, so a backtick-quoted `match` can name a variable. An unquoted
        // variable must have been bound by a pattern.
        const Token& token = advance();
        if (in_order_by_) {
            if (const auto column = column_named(token.text)) {
                auto expr = make_expr(ExprKind::Column, token.position);
                expr->name = token.text;
                expr->slot = *column;
                return finish(std::move(expr));
            }
        }
        auto expr = make_expr(ExprKind::Variable, token.position);
        expr->name = token.text;
        const auto found = variables_.find(token.text);
        if (found == variables_.end()) fail_at("variable `" + token.text + "` is not defined", token.position);
        expr->slot = found->second;
        return finish(std::move(expr));
    }

    // Returns the index of the RETURN column with that name, if there is one.
    std::optional<int> column_named(const std::string& name) const {
        const auto found = column_of_name_.find(name);
        if (found == column_of_name_.end()) return std::nullopt;
        return found->second;
    }

    ExprPtr parse_function() {
        const Token& name = advance();
        // Lookup ignores case: COUNT and Count both reach parse_count, and other names are stored
        // lowered. Unknown names fail before their arguments are parsed. Arity is checked after
        // all arguments are parsed, so both id() and id(a, b) fail with "takes 1 argument".
        const std::string function = lower(name.text);
        // The '(' was already seen by parse_word's lookahead.
        advance();  // (
        if (function == "count") return parse_count(name.position);
        const auto spec = std::find_if(kFunctions.begin(), kFunctions.end(),
                                       [&](const FunctionSpec& f) { return f.name == function; });
        if (spec == kFunctions.end()) fail_at("unknown function '" + name.text + "'", name.position);
        auto expr = make_expr(ExprKind::Function, name.position);
        expr->name = function;
        if (!at_symbol(")")) {
            expr->args.push_back(parse_expression());
            while (at_symbol(",")) {
                advance();
                expr->args.push_back(parse_expression());
            }
        }
        expect_symbol(")", "to close the arguments of " + name.text + "()");
        if (expr->args.size() != spec->arity) {
            fail_at(name.text + "() takes " + std::to_string(spec->arity) + " argument", name.position);
        }
        return finish(std::move(expr));
    }

    ExprPtr parse_count(const Position& at) {
        // count(*) has no args, and count(DISTINCT x) sets distinct. finish never marks a Count
        // node as constant.
        auto expr = make_expr(ExprKind::Count, at);
        if (at_symbol("*")) {
            advance();
        } else {
            if (at_keyword("DISTINCT")) {
                advance();
                expr->distinct = true;
            }
            expr->args.push_back(parse_expression());
        }
        expect_symbol(")", "to close count(");
        return finish(std::move(expr));
    }

    // A node pattern, `(`, optional name, labels and property map, `)`, followed by a relation
    // pattern's `--`, `-[`, `<--` or `<-[`.
    bool pattern_ahead(std::size_t at) const {
        // Pure lookahead from the offset `at`; nothing is consumed. A property map is skipped by
        // counting braces up to the matching '}', and reaching End gives false. For example,
        // (a:Person {k: 1})-- gives true, while (a) gives false.
        if (!peek(at).is_symbol("(")) return false;
        ++at;
        const auto is_name = [&](std::size_t i) {
            return peek(i).kind == TokenKind::Identifier || peek(i).kind == TokenKind::QuotedIdentifier;
        };
        if (is_name(at)) ++at;
        while (peek(at).is_symbol(":") && is_name(at + 1)) at += 2;
        if (peek(at).is_symbol("{")) {
            for (int braces = 0;; ++at) {
                if (peek(at).kind == TokenKind::End) return false;
                if (peek(at).is_symbol("{")) ++braces;
                if (peek(at).is_symbol("}") && --braces == 0) break;
            }
            ++at;
        }
        if (!peek(at).is_symbol(")")) return false;
        ++at;
        if (peek(at).is_symbol("<")) ++at;
        return peek(at).is_symbol("-") && (peek(at + 1).is_symbol("-") || peek(at + 1).is_symbol("["));
    }

    ExprPtr parse_list() {
        // [x = (a)--() ...] and [(a)--() ...] are pattern comprehensions and are refused. Any
        // other list holds comma-separated expressions, and [] is allowed.
        const bool named_pattern = (peek(1).kind == TokenKind::Identifier || peek(1).kind == TokenKind::QuotedIdentifier) &&
                                   peek(2).is_symbol("=") && pattern_ahead(3);
        if (named_pattern || pattern_ahead(1)) fail_here("pattern comprehensions are not supported");
        auto expr = make_expr(ExprKind::List, advance().position);
        if (!at_symbol("]")) {
            expr->args.push_back(parse_expression());
            while (at_symbol(",")) {
                advance();
                expr->args.push_back(parse_expression());
            }
        }
        expect_symbol("]", "to close the list");
        return finish(std::move(expr));
    }

    ExprPtr parse_parenthesised() {
        // Parentheses produce no node of their own. The inner expression takes the '(' position,
        // and finish runs again so its end covers ')'; this keeps the text cut for RETURN (x)
        // whole.
        const Position open = advance().position;
        ExprPtr inner = parse_expression();
        if (!at_symbol(")")) {
            fail_here("expected ')' to close the parenthesis opened at line " + std::to_string(open.line) + ", column " +
                      std::to_string(open.column) + ", found " + describe(peek()));
        }
        advance();
        inner->position = open;
        return finish(std::move(inner));
    }

    // The source text that RETURN and ORDER BY item texts are cut from.
    std::string_view text_;
    std::vector<Token> tokens_;
    // Index of the current token; it never passes the last token.
    std::size_t index_ = 0;
    // End offset of the most recently consumed token, read by finish.
    std::size_t previous_end_ = 0;
    Query query_;
    // Maps variable names to their slot indices in query_.slots.
    std::map<std::string, int, std::less<>> variables_;  // ordered: no hash an outside text could flood
    std::size_t elements_ = 0;  // nodes and relations of the patterns so far
    // RETURN columns by name and by the text of their expression (the first such column), ordered
    // as variables are.
    std::map<std::string, int, std::less<>> column_of_name_;
    std::map<std::string, int, std::less<>> column_of_text_;
    // True only while ORDER BY keys are being parsed.
    bool in_order_by_ = false;
    // Current recursion depth, maintained by Nesting.
    int nesting_ = 0;
};

}  // namespace

Query parse(std::string_view text) {
    if (text.size() > MAX_QUERY_LENGTH) {
        throw CypherSyntaxError("the query text is longer than " + std::to_string(MAX_QUERY_LENGTH) + " bytes", 1, 1);
    }
    return Parser(text).run();
}

}  // namespace kolv_graph::cypher
