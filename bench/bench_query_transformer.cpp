// One-to-many transformation over 1, 10 and 100 inputs against a processor that answers after a
// fixed delay: the requests run together, so a call lasts about one delay, not the sum.
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_retrieval/query_transformer.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

// With the requests running together, 100 inputs take about one 20 ms delay rather than 100 × 20 =
// 2,000 ms.
constexpr std::chrono::milliseconds kDelay{20};

// Answers every request with two rewritten queries after `kDelay`.
class DelayedProcessor : public kolv_inference::request_processor::LMRequestProcessor {
public:
    Task<Value> process(Dict prompt_kwargs) override {
        // The timer waits on the coroutine's executor, so the thread stays free for the other
        // requests during the delay.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kDelay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // at throws if the prompt has no query entry.
        const Value& query = prompt_kwargs.at("query");
        co_return Value::list({Value(query.str() + " (a)"), Value(query.str() + " (b)")});
    }
};

void BM_OneToManyFixedDelay(benchmark::State& state) {
    const auto inputs = static_cast<std::size_t>(state.range(0));
    List queries;
    for (std::size_t i = 0; i < inputs; ++i) queries.emplace_back("query " + std::to_string(i));
    const Value query(queries);
    kolv_retrieval::query_transformer::OneToManyQueryTransformer transformer(std::make_shared<DelayedProcessor>());

    // A fresh io_context per iteration, so no restart is needed between runs.
    for (auto _ : state) {
        boost::asio::io_context io;
        std::size_t produced = 0;
        boost::asio::co_spawn(io, transformer.transform(query), [&](std::exception_ptr error, Value result) {
            // An exception rethrown here leaves the handler and propagates out of io.run, ending
            // the benchmark.
            if (error) std::rethrow_exception(error);
            produced = result.as_list().size();
        });
        io.run();
        // Two rewrites per input: 10 inputs must give 20 results.
        if (produced != 2 * inputs) state.SkipWithError("wrong number of results");
    }
    state.counters["delay_ms"] = static_cast<double>(kDelay.count());
}

// Real time, because the call spends its time waiting on timers, not on the CPU.
BENCHMARK(BM_OneToManyFixedDelay)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
