/*
 * Exercises the in-memory vector store and the SQLite store from a caller's side. The vector tests
 * fill a store through add_chunks, with texts embedded either by HashingEMInvoker or by a
 * ScriptedEMInvoker whose map fixes each text's vector. They then query with a top_k and optional
 * params, and compare the returned ids in order. The SQLite tests run statements through execute,
 * or through query driven by run_task, and check the returned frame's columns, value types, error
 * messages and read-only refusals. Every test builds its own store, so no state passes between
 * tests.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"
#include "kolv_datastore/sql_data_store.hpp"
#include "kolv_datastore/vector_data_store.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_core::schema::make_chunk;
using namespace kolv_datastore;

// Adds the chunks before it queries: two are tagged "pets" and one "money". The chunks stay in the
// store, so later queries in the calling test see all three.
kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> fill_and_query(
    vector_data_store::InMemoryVectorDataStore& store, std::string query, std::int64_t top_k, kolv_core::DictPtr params) {
    std::vector<kolv_core::schema::ChunkPtr> chunks{
        make_chunk("cats", "cats purr and sleep", std::make_shared<Dict>(Dict{{"topic", "pets"}})),
        make_chunk("dogs", "dogs bark at cats", std::make_shared<Dict>(Dict{{"topic", "pets"}})),
        make_chunk("tax", "tax returns are due in april", std::make_shared<Dict>(Dict{{"topic", "money"}})),
    };
    co_await store.add_chunks(std::move(chunks));
    co_return co_await store.query(std::move(query), top_k, std::move(params));
}

TEST(InMemoryVectorDataStore, RanksByCosineAndFiltersOnMetadata) {
    vector_data_store::InMemoryVectorDataStore store(std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    // With null params no filter applies, so all three chunks compete and a top_k of 2 drops one
    // of them.
    const auto best = kolv_test::run_task(fill_and_query(store, "when are tax returns due", 2, nullptr));
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0]->id, "tax");

    // The params dict {"topic": "pets"} keeps only chunks whose metadata topic equals "pets". Even
    // for a query about tax, only the two pet chunks come back, though top_k allows 10.
    const auto pets = kolv_test::run_task(store.query("tax returns", 10, std::make_shared<Dict>(Dict{{"topic", "pets"}})));
    ASSERT_EQ(pets.size(), 2u);
    EXPECT_EQ(pets[0]->metadata->at("topic"), Value("pets"));
    // A top_k of zero or below yields an empty result rather than an error.
    EXPECT_TRUE(kolv_test::run_task(store.query("x", 0, nullptr)).empty());
    EXPECT_TRUE(kolv_test::run_task(store.query("x", -3, nullptr)).empty());

    // Returned chunks are copies: changing them leaves the store as it was.
    pets[0]->metadata->set("topic", "changed");
    // The same filtered query still finds two "pets" chunks after the change, so the store kept
    // its own metadata.
    EXPECT_EQ(kolv_test::run_task(store.query("cats", 3, std::make_shared<Dict>(Dict{{"topic", "pets"}}))).size(), 2u);
}

// The store reads the default retrieval-parameter shape: "filters" conditions, "sort" orders.
TEST(InMemoryVectorDataStore, AppliesFilterConditionsAndSortOrders) {
    vector_data_store::InMemoryVectorDataStore store(std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    // Builds the metadata fields that the filters and sort orders below select on: a name text, an
    // integer year and a tags list.
    const auto meta = [](const char* name, std::int64_t year, Value tags) {
        return std::make_shared<Dict>(Dict{{"name", name}, {"year", year}, {"tags", std::move(tags)}});
    };
    std::vector<kolv_core::schema::ChunkPtr> chunks{
        make_chunk("a", "report", meta("annual report", 2021, Value::list({"finance"}))),
        make_chunk("b", "report", meta("audit report", 2023, Value::list({"finance", "audit"}))),
        make_chunk("c", "report", meta("holiday plan", 2024, Value::list())),
    };
    kolv_test::run_task(store.add_chunks(std::move(chunks)));
    // Concatenates the returned ids in rank order, so "cba" means c ranked first and a last.
    const auto ids_for = [&](Value filters, Value sort = Value::list()) {
        auto params = std::make_shared<Dict>(Dict{{"query", "ignored"}, {"filters", std::move(filters)}, {"sort", std::move(sort)}});
        std::string ids;
        for (const auto& chunk : kolv_test::run_task(store.query("report", 10, params))) ids += chunk->id;
        return ids;
    };
    // Builds a filters list holding one condition of the shape {field, operator, value}.
    const auto where = [](const char* field, const char* op, Value value) {
        return Value::list({Value::dict({{"field", field}, {"operator", op}, {"value", std::move(value)}})});
    };
    const auto by_year = [](const char* order) { return Value::list({Value::dict({{"field", "year"}, {"order", order}})}); };
    EXPECT_EQ(ids_for(Value::list(), by_year("asc")), "abc");
    EXPECT_EQ(ids_for(Value::list(), by_year("desc")), "cba");
    EXPECT_EQ(ids_for(where("year", "eq", 2023)), "b");
    EXPECT_EQ(ids_for(where("year", "neq", 2023), by_year("asc")), "ac");
    EXPECT_EQ(ids_for(where("year", "gt", 2021), by_year("asc")), "bc");
    EXPECT_EQ(ids_for(where("year", "gte", 2023), by_year("asc")), "bc");
    EXPECT_EQ(ids_for(where("year", "lt", 2023)), "a");
    EXPECT_EQ(ids_for(where("year", "lte", 2023), by_year("asc")), "ab");
    // The stored years are integers and the compared value is text, so the condition matches
    // nothing.
    EXPECT_EQ(ids_for(where("year", "gt", "2021")), "");  // a text never compares with a number
    EXPECT_EQ(ids_for(where("year", "in", Value::list({2021, 2024})), by_year("asc")), "ac");
    EXPECT_EQ(ids_for(where("year", "nin", Value::list({2021, 2024}))), "b");
    // "in" with a text value matches a field contained in that text: "annual report" occurs in
    // "the annual report of 2021", while "audit report" and "holiday plan" do not.
    EXPECT_EQ(ids_for(where("name", "in", "the annual report of 2021")), "a");
    EXPECT_EQ(ids_for(where("name", "like", "%report"), by_year("desc")), "ba");
    // "like" takes SQL wildcards, % for any run and _ for one character. "a_dit%" fits "audit
    // report" only.
    EXPECT_EQ(ids_for(where("name", "like", "a_dit%")), "b");
    // A field no chunk has never equals 1, so "neq" keeps all three chunks.
    EXPECT_EQ(ids_for(where("missing", "neq", 1), by_year("asc")), "abc");
    // Both an unknown operator and a filters entry that is not a dict are refused with
    // InvalidArgumentError.
    EXPECT_THROW(ids_for(where("year", "between", 1)), kolv_core::InvalidArgumentError);
    EXPECT_THROW(ids_for(Value::list({1})), kolv_core::InvalidArgumentError);
}

// Embeddings scripted per text.
class ScriptedEMInvoker : public kolv_inference::em_invoker::BaseEMInvoker {
public:
    // Maps each text to its embedding. invoke looks it up with at, so a text missing from the map
    // throws inside the task.
    std::map<std::string, kolv_inference::em_invoker::Vector> vectors;
    kolv_core::Task<kolv_inference::em_invoker::Vector> invoke(std::string text) override {
        co_return vectors.at(text);
    }
};

std::vector<std::string> ids_of(const std::vector<kolv_core::schema::ChunkPtr>& chunks) {
    std::vector<std::string> ids;
    for (const auto& c : chunks) ids.push_back(c->id);
    return ids;
}

TEST(InMemoryVectorDataStore, TiesKeepTheirOrderAndZeroNormsRankLast) {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    // Worked ranking for query (1, 0): best (1, 0.1) scores about 0.995. same1 (2, 2) and same2
    // (1, 1) both score about 0.707, a tie kept in adding order. far (-1, 0) scores -1, and zero
    // has no norm, so it ranks after even far.
    invoker->vectors = {{"q", {1, 0}},     {"zero", {0, 0}}, {"same1", {2, 2}}, {"best", {1, 0.1}},
                        {"same2", {1, 1}}, {"far", {-1, 0}}};
    vector_data_store::InMemoryVectorDataStore store(invoker);
    std::vector<kolv_core::schema::ChunkPtr> chunks;
    for (const char* text : {"zero", "same1", "best", "same2", "far"}) chunks.push_back(make_chunk(text, text));
    kolv_test::run_task(store.add_chunks(chunks));
    EXPECT_EQ(ids_of(kolv_test::run_task(store.query("q", 10, nullptr))),
              (std::vector<std::string>{"best", "same1", "same2", "far", "zero"}));
    // A top_k of 2 cuts the list after same1. An empty params dict below behaves like null params.
    EXPECT_EQ(ids_of(kolv_test::run_task(store.query("q", 2, nullptr))), (std::vector<std::string>{"best", "same1"}));
    EXPECT_EQ(ids_of(kolv_test::run_task(store.query("q", 3, std::make_shared<Dict>()))),
              (std::vector<std::string>{"best", "same1", "same2"}));
    // A zero-norm query scores every chunk not-a-number: all rank equal, in order of adding.
    invoker->vectors["q0"] = {0, 0};
    EXPECT_EQ(ids_of(kolv_test::run_task(store.query("q0", 2, nullptr))), (std::vector<std::string>{"zero", "same1"}));
}

TEST(InMemoryVectorDataStore, TopKAgreesWithAFullStableSort) {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    // A fixed seed makes the 300 vectors the same on every run.
    std::mt19937 random(7);
    std::vector<kolv_core::schema::ChunkPtr> chunks;
    // Few distinct directions, so many scores tie; some zero vectors.
    for (int i = 0; i < 300; ++i) {
        const std::string text = "c" + std::to_string(i);
        // One kind in twelve gives a zero vector. The other eleven kinds give at most eleven
        // distinct directions, so scores tie often.
        const int kind = static_cast<int>(random() % 12);
        invoker->vectors[text] = kind == 0 ? std::vector<double>(5, 0.0)
                                           : std::vector<double>{double(kind % 3), double(kind % 4), 1, -1, double(kind)};
        chunks.push_back(make_chunk(text, text));
    }
    invoker->vectors["q"] = {0.5, -2, 1, 3, 0.25};
    vector_data_store::InMemoryVectorDataStore store(invoker);
    kolv_test::run_task(store.add_chunks(chunks));

    // The reference ranking scores every chunk with cosine_similarity, then stable_sorts by
    // ranks_before, so tied chunks keep their adding order. The store must match it exactly.
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& c : chunks) {
        scored.emplace_back(kolv_core::utils::cosine_similarity(invoker->vectors["q"], invoker->vectors[c->id]), c->id);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return kolv_core::utils::ranks_before(a.first, b.first); });
    // The values 299 and 300 reach the last chunks, and 1000 exceeds the chunk count. For 1000 the
    // expected list is capped at all 300.
    for (const std::int64_t top_k : {1, 7, 50, 299, 300, 1000}) {
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < std::min<std::size_t>(static_cast<std::size_t>(top_k), scored.size()); ++i)
            expected.push_back(scored[i].second);
        EXPECT_EQ(ids_of(kolv_test::run_task(store.query("q", top_k, nullptr))), expected) << top_k;
    }
}

TEST(InMemoryVectorDataStore, EmbeddingsOfAnotherLengthAreAnError) {
    auto invoker = std::make_shared<ScriptedEMInvoker>();
    invoker->vectors = {{"a", {1, 2, 3}}, {"q", {1, 2}}};
    vector_data_store::InMemoryVectorDataStore store(invoker);
    kolv_test::run_task(store.add_chunks({make_chunk("a", "a")}));
    // The stored chunk has three dimensions and the query two, and the mismatch surfaces at query
    // time as InvalidArgumentError.
    EXPECT_THROW(kolv_test::run_task(store.query("q", 1, nullptr)), kolv_core::InvalidArgumentError);
}

TEST(SQLiteDataStore, ReturnsEveryTypeIntact) {
    sql_data_store::SQLiteDataStore store;
    // The values probe the edges: the largest 64-bit integer, a two-byte UTF-8 character, a blob
    // holding a zero byte and a quote byte, and a column with no declared type holding NULL.
    store.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n); "
                  "INSERT INTO t VALUES (9223372036854775807, 0.25, 'caf\xc3\xa9', x'00ff27', NULL);");
    // i * 0 checks that a computed column keeps its alias and its integer type.
    const auto frame = kolv_test::run_task(store.query("SELECT i, r, s, b, n, i * 0 AS zero FROM t"));
    EXPECT_EQ(frame->columns(), (std::vector<std::string>{"i", "r", "s", "b", "n", "zero"}));
    ASSERT_EQ(frame->size(), 1u);
    EXPECT_EQ(frame->at(0, "i"), Value(INT64_MAX));
    EXPECT_TRUE(frame->at(0, "i").is_int());
    EXPECT_TRUE(frame->at(0, "r").is_float());
    EXPECT_EQ(frame->at(0, "r"), Value(0.25));
    EXPECT_EQ(frame->at(0, "s"), Value("caf\xc3\xa9"));
    // The blob's repr is in Python bytes style, with the quote byte escaped as \'.
    EXPECT_EQ(frame->at(0, "b").repr(), "b'\\x00\\xff\\''");
    EXPECT_TRUE(frame->at(0, "n").is_none());
    EXPECT_THROW(frame->at(0, "missing"), kolv_core::KeyError);
}

TEST(SQLiteDataStore, WideResultsAndEmptyResults) {
    sql_data_store::SQLiteDataStore store;
    std::string select = "SELECT ";
    // Builds "SELECT 0 AS c0, 1 AS c1, …, 199 AS c199", one row of 200 columns.
    for (int i = 0; i < 200; ++i) select += (i ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
    const auto wide = store.execute(select);
    ASSERT_EQ(wide->columns().size(), 200u);
    EXPECT_EQ(wide->at(0, "c199"), Value(199));

    store.execute("CREATE TABLE e (a TEXT)");
    const auto empty = kolv_test::run_task(store.query("SELECT a FROM e"));
    EXPECT_EQ(empty->columns(), std::vector<std::string>{"a"});
    EXPECT_TRUE(empty->empty());
    // A frame with columns but no rows is still empty, and converts to a false Value.
    EXPECT_FALSE(Value(empty).truth());
}

TEST(SQLiteDataStore, FailingStatementsCarrySQLitesMessage) {
    sql_data_store::SQLiteDataStore store;
    const struct {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELECT * FROM missing", "no such table: missing"},
        {"SELEC 1", "near \"SELEC\": syntax error"},
        {"SELECT 1; SELECT nope", "no such column: nope"},
    };
    // Each case must throw. Reaching ADD_FAILURE means the statement ran without an error.
    for (const auto& c : cases) {
        try {
            kolv_test::run_task(store.query(c.sql));
            ADD_FAILURE() << c.sql;
        } catch (const kolv_core::RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The constructor throws when the file's directory does not exist, rather than failing later.
    EXPECT_THROW(sql_data_store::SQLiteDataStore("/nonexistent-dir/x/y.db"), kolv_core::RuntimeError);
}

// No statement can turn a read-only store writable: it runs only statements that read.
TEST(SQLiteDataStore, ReadOnlyStoreRefusesEveryChange) {
    // The process id in the folder name keeps test processes running at once apart.
    const auto folder = std::filesystem::temp_directory_path() / ("kolv_sqlite_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "data.db").string();
    {
        // The writer's scope ends before the reader opens, so its connection is closed first.
        sql_data_store::SQLiteDataStore writer(path);
        writer.execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
        EXPECT_FALSE(writer.read_only());
    }
    sql_data_store::SQLiteDataStore reader(path, true);
    constexpr char kRefused[] = "not authorized: the store is read-only and runs only statements that read";
    EXPECT_TRUE(reader.read_only());
    const struct {
        std::string sql;
        const char* message;
    } changes[] = {
        {"UPDATE t SET v = 2", kRefused},
        {"INSERT INTO t VALUES (3)", kRefused},
        {"DELETE FROM t", kRefused},
        {"CREATE TABLE u (a)", kRefused},
        {"PRAGMA query_only = 0; UPDATE t SET v = 2", kRefused},
        {"ATTACH '" + path + "' AS again; UPDATE again.t SET v = 2", kRefused},
    };
    for (const auto& change : changes) {
        try {
            kolv_test::run_task(reader.query(change.sql));
            ADD_FAILURE() << change.sql;
        } catch (const kolv_core::RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), change.message) << change.sql;
        }
    }
    // After every refusal the original row is unchanged.
    EXPECT_EQ(kolv_test::run_task(reader.query("SELECT v FROM t"))->at(0, "v"), Value(1));
    // Opened read-only, a missing file is an error rather than being created.
    EXPECT_THROW(sql_data_store::SQLiteDataStore((folder / "missing.db").string(), true), kolv_core::RuntimeError);
    std::filesystem::remove_all(folder);
}

}  // namespace
