// Vector scan of the in-memory store against a tuned dot-product loop over the same embeddings.
// Each round times one top-10 query of the store and one pass of the loop; the counters are the
// medians per stored chunk: figure (the store), limit (the loop) and ratio = figure / limit
// (goal: at most 1.2).
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_datastore/vector_data_store.hpp"

namespace {

using kolv_core::schema::ChunkPtr;
using kolv_datastore::vector_data_store::InMemoryVectorDataStore;
using kolv_inference::em_invoker::Vector;

constexpr std::int64_t TOP_K = 10;

// The embedding of "<n>" is drawn from a generator seeded with n, so nothing is kept here.
Vector embedding_of(std::size_t seed, std::size_t dimensions) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Vector vector(dimensions);
    for (double& v : vector) v = value(random);
    return vector;
}

class SeededEMInvoker : public kolv_inference::em_invoker::BaseEMInvoker {
public:
    explicit SeededEMInvoker(std::size_t dimensions) : dimensions_(dimensions) {}
    kolv_core::Task<Vector> invoke(std::string text) override {
        co_return embedding_of(std::stoull(text), dimensions_);
    }

private:
    std::size_t dimensions_;
};

// Four partial sums, written as lanes: the form the compiler vectorises best.
[[gnu::noinline]] double tuned_dot(const double* q, const double* r, std::size_t n) {
    double s[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t l = 0; l < 4; ++l) s[l] += q[i + l] * r[i + l];
    }
    for (; i < n; ++i) s[0] += q[i] * r[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Dot products of the query with every row into `scores`.
[[gnu::noinline]] void tuned_scan(const std::vector<double>& rows, const Vector& query, std::vector<double>& scores) {
    const std::size_t n = query.size();
    for (std::size_t row = 0; row < scores.size(); ++row) {
        scores[row] = tuned_dot(query.data(), rows.data() + row * n, n);
    }
}

template <typename T>
T run(boost::asio::io_context& io, kolv_core::Task<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return 1e9 * static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_VectorScan(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto dimensions = static_cast<std::size_t>(state.range(1));
    boost::asio::io_context io;
    InMemoryVectorDataStore store(std::make_shared<SeededEMInvoker>(dimensions));
    std::vector<double> rows;
    rows.reserve(count * dimensions);
    std::vector<ChunkPtr> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        chunks.push_back(kolv_core::schema::make_chunk("id-" + std::to_string(i), std::to_string(i)));
        const Vector embedding = embedding_of(i, dimensions);
        rows.insert(rows.end(), embedding.begin(), embedding.end());
    }
    run(io, store.add_chunks(std::move(chunks)));
    const std::string query_text = std::to_string(count + 1);
    const Vector query = embedding_of(count + 1, dimensions);
    std::vector<double> scores(count);

    // Nanoseconds of this thread's CPU time per stored chunk of one call: on a shared machine,
    // time spent descheduled would blur the comparison.
    const auto per_chunk = [count](auto&& call) {
        const double start = thread_cpu_ns();
        call();
        return (thread_cpu_ns() - start) / static_cast<double>(count);
    };
    const auto store_scan = [&] { benchmark::DoNotOptimize(run(io, store.query(query_text, TOP_K, nullptr))); };
    const auto loop_scan = [&] {
        tuned_scan(rows, query, scores);
        benchmark::ClobberMemory();
    };
    std::vector<double> figure, limit;
    bool store_first = true;  // the two take turns going first
    for (auto _ : state) {
        if (store_first) figure.push_back(per_chunk(store_scan));
        limit.push_back(per_chunk(loop_scan));
        if (!store_first) figure.push_back(per_chunk(store_scan));
        store_first = !store_first;
    }
    state.counters["figure_ns_per_chunk"] = median(figure);
    state.counters["limit_ns_per_chunk"] = median(limit);
    state.counters["ratio"] = median(figure) / median(limit);
}
BENCHMARK(BM_VectorScan)
    ->ArgsProduct({{10000, 100000}, {128, 768, 1536}})
    ->ArgNames({"chunks", "dims"})
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
