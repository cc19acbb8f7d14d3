// Cost of clean_cypher_query on a short answer and on texts up to 100 KB, including one where many
// key-value braces are never closed.
#include <string>

#include <benchmark/benchmark.h>

#include "kolv_retrieval/retriever/graph_retriever/util.hpp"

namespace {

using kolv_retrieval::retriever::graph_retriever::clean_cypher_query;

constexpr char SHORT_ANSWER[] =
    "```cypher\nmatch (p:`Person` { name :\"Ann\" })-[:KNOWS]->(f)\nreturn distinct f.name as friend\n```";

std::string repeated(const std::string& piece, std::size_t size) {
    std::string text;
    while (text.size() < size) text += piece;
    return text;
}

void BM_CleanShort(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(clean_cypher_query(SHORT_ANSWER));
}
BENCHMARK(BM_CleanShort);

void BM_CleanLong(benchmark::State& state) {
    const std::string query =
        repeated("match (p:`Person` { name :\"Ann  Lee\" })\n  return count(p) as n, p.matches\t", state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(clean_cypher_query(query));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CleanLong)->RangeMultiplier(10)->Range(1 << 10, 100 << 10)->Complexity(benchmark::oN);

// Quoted values that never close before a brace: matching from each opening brace could scan to
// the end of the text (quadratic) unless matching stops after the last brace a match can end at.
void BM_CleanLongUnclosed(benchmark::State& state) {
    const std::string query = repeated("{ name : \"Ann }, ", state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(clean_cypher_query(query));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CleanLongUnclosed)->RangeMultiplier(10)->Range(1 << 10, 100 << 10)->Complexity(benchmark::oN);

// The same, with one closing brace at the very end: a single match spans the whole text.
void BM_CleanLongClosedAtEnd(benchmark::State& state) {
    const std::string query = repeated("{ name : \"Ann }, ", state.range(0)) + "\" }";
    for (auto _ : state) benchmark::DoNotOptimize(clean_cypher_query(query));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CleanLongClosedAtEnd)->RangeMultiplier(10)->Range(1 << 10, 100 << 10)->Complexity(benchmark::oN);

}  // namespace
