// Overhead of a SQL retriever run through the framework entry over SQLite, against a direct
// sqlite3 call doing the same work. Each iteration times one run of `SELECT 1` (figure) and one
// prepare-step-finalize of it on a connection of its own (limit); the counters report both per
// run and their ratio.
#include <chrono>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sqlite3.h>

#include "bench_support.hpp"
#include "kolv_datastore/sql_data_store.hpp"
#include "kolv_retrieval/retriever/sql_retriever.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kolv_retrieval::retriever::sql_retriever::BasicSQLRetriever;

struct Totals {
    Clock::duration retriever{};
    Clock::duration direct{};
};

// The direct call: the statement prepared, stepped through its one row, read and finalised.
std::int64_t select_one(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1", -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
    std::int64_t value = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

// Coroutine parameters are taken by value; the objects they point to outlive the io_context's run.
kolv_core::Task<void> run_all(benchmark::State* state, BasicSQLRetriever* retriever, sqlite3* db, Totals* totals) {
    const kolv_core::Dict kwargs{{"query", "SELECT 1"}};
    for (auto _ : *state) {
        const auto start = Clock::now();
        kolv_core::Value output = co_await retriever->run(kwargs);
        const auto middle = Clock::now();
        std::int64_t value = select_one(db);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(output);
        benchmark::DoNotOptimize(value);
        totals->retriever += middle - start;
        totals->direct += end - middle;
    }
}

void BM_SQLRetrieverOverSQLite(benchmark::State& state) {
    BasicSQLRetriever retriever(std::make_shared<kolv_datastore::sql_data_store::SQLiteDataStore>());
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        state.SkipWithError("cannot open SQLite");
        sqlite3_close(db);
        return;
    }
    Totals totals;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_all(&state, &retriever, db, &totals), boost::asio::detached);
    io.run();
    sqlite3_close(db);

    const double figure = kolv_bench::microseconds_each(totals.retriever, state.iterations());
    const double limit = kolv_bench::microseconds_each(totals.direct, state.iterations());
    state.counters["figure_run_us"] = figure;
    state.counters["limit_sqlite3_us"] = limit;
    state.counters["ratio"] = figure / limit;
}
BENCHMARK(BM_SQLRetrieverOverSQLite);

}  // namespace
