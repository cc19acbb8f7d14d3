// Cost of Value's walks (quoted form, equality), of freeing, and of reading JSON answers, on values
// nested as deep as they may be against flat values of as many containers: a deep value should
// cost about the same per container.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "kolv_core/value.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"

namespace {

using kolv_core::List;
using kolv_core::Value;

// `containers` lists, each holding the next; the innermost holds 0.
Value nested(std::size_t containers) {
    Value value = 0;
    for (std::size_t level = 0; level < containers; ++level) {
        List items;
        items.push_back(std::move(value));
        value = Value(std::move(items));
    }
    return value;
}

// `containers` lists too: one holding all the others, each of those holding 0.
Value flat(std::size_t containers) {
    List items;
    for (std::size_t i = 1; i < containers; ++i) items.push_back(Value::list({0}));
    return Value(std::move(items));
}

template <Value (*Make)(std::size_t)>
void BM_Repr(benchmark::State& state) {
    const Value value = Make(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(value.repr());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Repr<nested>)->Arg(16)->Arg(100)->Arg(1000);
BENCHMARK(BM_Repr<flat>)->Arg(16)->Arg(100)->Arg(1000);

template <Value (*Make)(std::size_t)>
void BM_Equal(benchmark::State& state) {
    const Value a = Make(static_cast<std::size_t>(state.range(0)));
    const Value b = Make(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Equal<nested>)->Arg(16)->Arg(100)->Arg(1000);
BENCHMARK(BM_Equal<flat>)->Arg(16)->Arg(100)->Arg(1000);

template <Value (*Make)(std::size_t)>
void BM_Free(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Value value = Make(static_cast<std::size_t>(state.range(0)));
        state.ResumeTiming();
        value = Value();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Free<nested>)->Arg(1000)->Arg(100'000);
BENCHMARK(BM_Free<flat>)->Arg(1000)->Arg(100'000);

// A model's answer of the usual kind: a map of a few texts, numbers and short lists.
void BM_ParseAnswer(benchmark::State& state) {
    const std::string answer =
        R"({"filters": [{"field": "year", "operator": ">=", "value": 2020}, {"field": "topic", "operator": "in", )"
        R"("value": ["retrieval", "ranking", "search"]}], "sort": [{"field": "year", "order": "desc"}], )"
        R"("query": "papers on dense retrieval", "top_k": 10, "strict": true, "note": null})";
    const kolv_inference::output_parser::JSONOutputParser parser;
    for (auto _ : state) benchmark::DoNotOptimize(parser.parse(answer));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ParseAnswer);

template <Value (*Make)(std::size_t)>
void BM_ParseJson(benchmark::State& state) {
    const std::string text = kolv_inference::output_parser::to_json(Make(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(kolv_inference::output_parser::parse_json(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseJson<nested>)->Arg(1000);
BENCHMARK(BM_ParseJson<flat>)->Arg(1000);

}  // namespace
