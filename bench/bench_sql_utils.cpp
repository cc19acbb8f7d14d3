// Cost of format_sql_query and validate_query on short statements and on statements up to 100 KB.
#include <string>

#include <benchmark/benchmark.h>

#include "kolv_retrieval/utils.hpp"

namespace {

using kolv_retrieval::utils::format_sql_query;
using kolv_retrieval::utils::validate_query;

constexpr char SHORT_QUERY[] = "SELECT name, age FROM users WHERE age > 30 ORDER BY name LIMIT 10";

// A valid statement of about `size` bytes: a long IN list.
std::string long_query(std::size_t size) {
    std::string query = "SELECT name FROM users WHERE id IN (0";
    for (int i = 1; query.size() < size; ++i) query += ", " + std::to_string(i);
    return query + ")";
}

void BM_FormatShort(benchmark::State& state) {
    const std::string fenced = std::string("```sql\n") + SHORT_QUERY + "\n```\n";
    for (auto _ : state) benchmark::DoNotOptimize(format_sql_query(fenced));
}
BENCHMARK(BM_FormatShort);

void BM_FormatLong(benchmark::State& state) {
    const std::string fenced = " \n```sql\n" + long_query(state.range(0)) + "\n```\n ";
    for (auto _ : state) benchmark::DoNotOptimize(format_sql_query(fenced));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FormatLong)->RangeMultiplier(10)->Range(1 << 10, 100 << 10)->Complexity(benchmark::oN);

void BM_ValidateShort(benchmark::State& state, const char* dialect) {
    for (auto _ : state) validate_query(SHORT_QUERY, dialect);
}
BENCHMARK_CAPTURE(BM_ValidateShort, postgres, "postgres");
BENCHMARK_CAPTURE(BM_ValidateShort, sqlite, "sqlite");

void BM_ValidateLong(benchmark::State& state, const char* dialect) {
    const std::string query = long_query(state.range(0));
    for (auto _ : state) validate_query(query, dialect);
    state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_ValidateLong, postgres, "postgres")
    ->RangeMultiplier(10)->Range(1 << 10, 100 << 10)->Complexity(benchmark::oN);
// SQLite's connections take SQL texts of at most 100,000 bytes.
BENCHMARK_CAPTURE(BM_ValidateLong, sqlite, "sqlite")
    ->RangeMultiplier(10)->Range(1 << 10, 96 << 10)->Complexity(benchmark::oN);

// A syntax error at the very end: the whole text is parsed before the error is raised.
void BM_ValidateLongInvalid(benchmark::State& state, const char* dialect) {
    const std::string query = long_query(state.range(0)) + " WHERE";
    for (auto _ : state) {
        try {
            validate_query(query, dialect);
        } catch (const std::exception& error) {
            benchmark::DoNotOptimize(error.what());
        }
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_ValidateLongInvalid, postgres, "postgres")
    ->RangeMultiplier(10)->Range(1 << 10, 100 << 10)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_ValidateLongInvalid, sqlite, "sqlite")
    ->RangeMultiplier(10)->Range(1 << 10, 96 << 10)->Complexity(benchmark::oN);

// A statement SQLite first stops inside (an unknown database) whose string holds `n` semicolons:
// the check reads it again after attaching the database, and stays linear in its length.
void BM_ValidateSemicolonsAfterEarlyStop(benchmark::State& state) {
    const std::string query =
        "CREATE TABLE aux.t(a, b DEFAULT '" + std::string(static_cast<std::size_t>(state.range(0)), ';') + "')";
    for (auto _ : state) validate_query(query, "sqlite");
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ValidateSemicolonsAfterEarlyStop)->RangeMultiplier(2)->Range(12000, 96000)->Complexity(benchmark::oN);

}  // namespace
