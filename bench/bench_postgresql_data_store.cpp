// The PostgreSQL store on a real server (KOLV_TEST_POSTGRES_URL; `make bench` starts one through
// scripts/with-postgres): its asynchronous round trip against a blocking PQexec on a connection of
// its own to the same server, measured alternately in one loop (goal: within 1.2 times), and 100
// concurrent queries over one store, which take their turns on its one connection.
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

namespace {

using kolv_datastore::sql_data_store::DataFramePtr;
using kolv_datastore::sql_data_store::PostgreSQLDataStore;
using Clock = std::chrono::steady_clock;

constexpr char kNoServer[] = "KOLV_TEST_POSTGRES_URL is not set: run under scripts/with-postgres (make bench)";
constexpr char kQuery[] = "SELECT 1";
constexpr double kGoalRatio = 1.2;
constexpr int kConcurrentRuns = 100;

const char* server_url() {
    const char* url = std::getenv("KOLV_TEST_POSTGRES_URL");
    return url && *url ? url : nullptr;
}

struct ConnectionDeleter {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};

struct Totals {
    Clock::duration store{};
    Clock::duration blocking{};
    bool failed = false;
};

bool blocking_round_trip(PGconn* conn) {
    PGresult* result = PQexec(conn, kQuery);
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    return ok;
}

// Both objects outlive the io_context's run.
kolv_core::Task<void> compare(benchmark::State* state, PostgreSQLDataStore* store, PGconn* conn, Totals* totals) {
    const std::string sql = kQuery;
    co_await store->query(sql);  // connects
    for (auto _ : *state) {
        const auto start = Clock::now();
        DataFramePtr frame = co_await store->query(sql);
        const auto middle = Clock::now();
        const bool ok = blocking_round_trip(conn);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(frame);
        totals->failed = totals->failed || !ok || frame->size() != 1;
        totals->store += middle - start;
        totals->blocking += end - middle;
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
    boost::asio::co_spawn(io, compare(&state, &store, conn.get(), &totals), boost::asio::detached);
    io.run();
    if (totals.failed) state.SkipWithError("a query failed");
    const double store_us = kolv_bench::microseconds_each(totals.store, state.iterations());
    const double blocking_us = kolv_bench::microseconds_each(totals.blocking, state.iterations());
    state.counters["store_us"] = store_us;
    state.counters["pqexec_us"] = blocking_us;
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
        for (int i = 0; i < kConcurrentRuns; ++i) boost::asio::co_spawn(io, store.query(kQuery), count_failure);
        io.restart();
        io.run();
    }
    if (failures) state.SkipWithError("a query failed");
    state.SetItemsProcessed(state.iterations() * kConcurrentRuns);
    state.counters["runs"] = kConcurrentRuns;
}
BENCHMARK(BM_ConcurrentRunsOnOneStore)->Unit(benchmark::kMillisecond);

}  // namespace
