// Cost of running SQLite statements off the event loop: a query through SQLiteDataStore (handed to
// the store's thread, rows built there and handed back on the caller's executor) against the direct
// call on the caller's thread that the store made before (prepare, step, a DataFrame of the rows).
// Each iteration times one of each; the counters report both per query and their ratio, for
// `SELECT 1` and for a result of 10,000 rows of three columns (each row counted against the
// store's result bound as it is stepped). A last benchmark times how soon a text that waits for a
// lock under `PRAGMA busy_timeout = 60000` gives way to the next one once it is cancelled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include "bench_support.hpp"
#include "kolv_datastore/sql_data_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kolv_datastore::sql_data_store::DataFrame;
using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::SQLiteDataStore;

constexpr char kRows[] =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 10000) "
    "SELECT n, n * 0.5 AS half, 'row ' || n AS label FROM c";

struct Totals {
    Clock::duration store{};
    Clock::duration direct{};
};

kolv_core::Value cell(sqlite3_stmt* statement, int i) {
    switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(statement, i));
        case SQLITE_FLOAT: return sqlite3_column_double(statement, i);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
        default: return {};
    }
}

// The direct call: the statement prepared, its rows read into a DataFrame, finalised.
DataFramePtr direct_query(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    const int width = sqlite3_column_count(statement);
    std::vector<std::string> columns;
    for (int i = 0; i < width; ++i) columns.emplace_back(sqlite3_column_name(statement, i));
    auto frame = std::make_shared<DataFrame>(std::move(columns), std::vector<DataFrame::Row>{});
    while (sqlite3_step(statement) == SQLITE_ROW) {
        DataFrame::Row row;
        row.reserve(static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i) row.push_back(cell(statement, i));
        frame->add_row(std::move(row));
    }
    sqlite3_finalize(statement);
    return frame;
}

// Coroutine parameters are taken by value; the objects they point to outlive the io_context's run.
kolv_core::Task<void> run_all(benchmark::State* state, SQLiteDataStore* store, sqlite3* db, const char* sql,
                              Totals* totals) {
    for (auto _ : *state) {
        const auto start = Clock::now();
        DataFramePtr through_store = co_await store->query(sql);
        const auto middle = Clock::now();
        DataFramePtr direct = direct_query(db, sql);
        const auto end = Clock::now();
        if (through_store->size() != direct->size()) state->SkipWithError("different results");
        benchmark::DoNotOptimize(through_store);
        benchmark::DoNotOptimize(direct);
        totals->store += middle - start;
        totals->direct += end - middle;
    }
}

void run_benchmark(benchmark::State& state, const char* sql) {
    SQLiteDataStore store;
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        state.SkipWithError("cannot open SQLite");
        sqlite3_close(db);
        return;
    }
    Totals totals;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_all(&state, &store, db, sql, &totals), boost::asio::detached);
    io.run();
    sqlite3_close(db);

    const double figure = kolv_bench::microseconds_each(totals.store, state.iterations());
    const double limit = kolv_bench::microseconds_each(totals.direct, state.iterations());
    state.counters["figure_store_us"] = figure;
    state.counters["limit_direct_us"] = limit;
    state.counters["ratio"] = figure / limit;
}

void BM_SQLiteStoreSelectOne(benchmark::State& state) { run_benchmark(state, "SELECT 1"); }
BENCHMARK(BM_SQLiteStoreSelectOne);

void BM_SQLiteStoreTenThousandRows(benchmark::State& state) { run_benchmark(state, kRows); }
BENCHMARK(BM_SQLiteStoreTenThousandRows);

// A text waits for a lock another connection holds; once it has waited 2 ms it is cancelled, and the
// time from the cancellation to the answer of the next text is the figure.
void BM_SQLiteStoreCancelledLockWait(benchmark::State& state) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "kolv_bench_sqlite_lock.db";
    std::filesystem::remove(path);
    {
        SQLiteDataStore store(path.string());
        store.execute("CREATE TABLE t(a); PRAGMA busy_timeout = 60000");
        sqlite3* holder = nullptr;
        sqlite3_open(path.c_str(), &holder);
        sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        Clock::duration total{};
        for (auto _ : state) {
            boost::asio::io_context io;
            boost::asio::cancellation_signal signal;
            auto waiting = boost::asio::co_spawn(io, store.query("SELECT count(*) FROM t"),
                                                 boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
            auto next = boost::asio::co_spawn(io, store.query("SELECT 1"), boost::asio::use_future);
            io.run_for(std::chrono::milliseconds(2));
            const auto start = Clock::now();
            signal.emit(boost::asio::cancellation_type::terminal);
            while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
            total += Clock::now() - start;
            io.run();
        }
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        state.counters["figure_cancel_to_next_answer_us"] = kolv_bench::microseconds_each(total, state.iterations());
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_SQLiteStoreCancelledLockWait)->Iterations(50);

}  // namespace
