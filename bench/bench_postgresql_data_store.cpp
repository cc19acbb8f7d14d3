// The PostgreSQL store on a real server (KOLV_TEST_POSTGRES_URL; `make bench` starts one through
// scripts/with-postgres): its asynchronous round trip against a blocking PQexec on a connection of
// its own to the same server, measured alternately in one loop (goal: within 1.2 times), 100
// concurrent queries over one store, which take their turns on its one connection, a table of
// 100,000 rows read one row at a time (as the store counts them against its limits), and the
// read-only check of a query, whose parse runs on a thread of its own.
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_support.hpp"
#include "kolv_datastore/sql_data_store/postgresql_data_store.hpp"
#include "kolv_datastore/sql_data_store/postgresql_read_only.hpp"

namespace {

using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::PostgreSQLDataStore;
using Clock = std::chrono::steady_clock;

constexpr char kNoServer[] = "KOLV_TEST_POSTGRES_URL is not set: run under scripts/with-postgres (make bench)";
constexpr char kQuery[] = "SELECT 1";
// Reported beside ratio as a counter only; nothing in this file fails the run when ratio exceeds
// it.
constexpr double kGoalRatio = 1.2;
// Queries spawned per iteration, all drained by one run of the io_context, so items processed is
// iterations times 100.
constexpr int kConcurrentRuns = 100;

// An empty value counts as unset, so each benchmark that needs a server skips in both cases.
const char* server_url() {
    const char* url = std::getenv("KOLV_TEST_POSTGRES_URL");
    return url && *url ? url : nullptr;
}

// Lets the unique_ptr finish the connection on every path, including the skip when PQconnectdb
// returned a connection that is not OK.
struct ConnectionDeleter {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};

// Filled by compare across all iterations and read only after io.run returns; failed stays true
// once any iteration fails.
struct Totals {
    Clock::duration store{};
    Clock::duration blocking{};
    bool failed = false;
};

// PQexec blocks the io_context's own thread; only PGRES_TUPLES_OK counts as success, and the
// result is cleared either way.
bool blocking_round_trip(PGconn* conn) {
    PGresult* result = PQexec(conn, kQuery);
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    return ok;
}

// Both objects outlive the io_context's run.
kolv_core::Task<void> compare(benchmark::State* state, PostgreSQLDataStore* store, PGconn* conn, Totals* totals) {
    const std::string sql = kQuery;
    // Untimed first query, so the connection's setup is not charged to the first iteration.
    co_await store->query(sql);  // connects
    for (auto _ : *state) {
        // The store call and the blocking call alternate within one iteration, so a change in
        // server load touches both sides alike.
        const auto start = Clock::now();
        DataFramePtr frame = co_await store->query(sql);
        const auto middle = Clock::now();
        const bool ok = blocking_round_trip(conn);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(frame);
        // SELECT 1 must give exactly one row; the flag is sticky across iterations.
        totals->failed = totals->failed || !ok || frame->size() != 1;
        totals->store += middle - start;
        totals->blocking += end - middle;
        // Only the store's half is reported as iteration time (UseManualTime below); the blocking
        // half goes to the totals alone.
        state->SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
}

void BM_RoundTripAgainstBlockingPQexec(benchmark::State& state) {
    const char* url = server_url();
    if (!url) {
        state.SkipWithError(kNoServer);
        return;
    }
    const std::unique_ptr<PGconn, ConnectionDeleter> conn(PQconnectdb(url));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn.get()));
        return;
    }
    PostgreSQLDataStore store(url);
    Totals totals;
    boost::asio::io_context io;
    // compare is the only work on io, so run returns once the benchmark loop inside it has ended.
    boost::asio::co_spawn(io, compare(&state, &store, conn.get(), &totals), boost::asio::detached);
    io.run();
    if (totals.failed) state.SkipWithError("a query failed");
    const double store_us = kolv_bench::microseconds_each(totals.store, state.iterations());
    const double blocking_us = kolv_bench::microseconds_each(totals.blocking, state.iterations());
    state.counters["store_us"] = store_us;
    state.counters["pqexec_us"] = blocking_us;
    // For example, 60 us for the store against 50 us for PQexec gives 1.2, exactly the goal.
    state.counters["ratio"] = store_us / blocking_us;
    state.counters["goal_ratio"] = kGoalRatio;
}
BENCHMARK(BM_RoundTripAgainstBlockingPQexec)->UseManualTime();

void BM_ConcurrentRunsOnOneStore(benchmark::State& state) {
    const char* url = server_url();
    if (!url) {
        state.SkipWithError(kNoServer);
        return;
    }
    PostgreSQLDataStore store(url);
    boost::asio::io_context io;
    int failures = 0;
    auto count_failure = [&failures](std::exception_ptr error, const DataFramePtr&) { failures += error ? 1 : 0; };
    for (auto _ : state) {
        // All 100 are spawned before run, so they are pending together on the one store.
        for (int i = 0; i < kConcurrentRuns; ++i) boost::asio::co_spawn(io, store.query(kQuery), count_failure);
        // run leaves the context stopped once its work is done; without restart every later run
        // would return at once and the spawned queries would not execute.
        io.restart();
        io.run();
    }
    if (failures) state.SkipWithError("a query failed");
    state.SetItemsProcessed(state.iterations() * kConcurrentRuns);
    state.counters["runs"] = kConcurrentRuns;
}
BENCHMARK(BM_ConcurrentRunsOnOneStore)->Unit(benchmark::kMillisecond);

void BM_LargeResult(benchmark::State& state) {
    const char* url = server_url();
    if (!url) {
        state.SkipWithError(kNoServer);
        return;
    }
    constexpr int kRows = 100000;
    const std::string sql =
        "SELECT i, repeat('y', 100) AS s FROM generate_series(1, " + std::to_string(kRows) + ") AS i";
    PostgreSQLDataStore store(url);
    boost::asio::io_context io;
    bool failed = false;
    for (auto _ : state) {
        boost::asio::co_spawn(io, store.query(sql), [&failed](std::exception_ptr error, const DataFramePtr& frame) {
            // The short-circuit keeps frame from being read when error is set; a frame of any size
            // other than kRows also counts as a failure.
            failed = failed || error || frame->size() != kRows;
        });
        io.restart();
        io.run();
    }
    if (failed) state.SkipWithError("a query failed");
    // Counting rows makes the reported rate rows per second.
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_LargeResult)->Unit(benchmark::kMillisecond);

void BM_ReadOnlyCheck(benchmark::State& state) {
    const std::string sql =
        "SELECT c.name, count(*) AS n FROM customers AS c JOIN orders AS o ON o.customer_id = c.id "
        "WHERE o.placed_at > now() - interval '30 days' GROUP BY c.name ORDER BY n DESC LIMIT 10";
    // Needs no URL check, so unlike the others this benchmark runs with no server configured.
    for (auto _ : state) kolv_datastore::sql_data_store::require_plain_query(sql);
}
BENCHMARK(BM_ReadOnlyCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
