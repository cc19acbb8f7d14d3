// De-duplication and merging of retrieved chunks of about 1 KB: chunks per second, and bytes of
// content per second (for de-duplication, the bytes hashed).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kolv_core/constants.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_retrieval/chunk_processor.hpp"

namespace {

using kolv_core::DefaultChunkMetadata;
using kolv_core::Dict;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;
using kolv_retrieval::chunk_processor::BaseChunkProcessor;
using kolv_retrieval::chunk_processor::DedupeChunkProcessor;
using kolv_retrieval::chunk_processor::MergingChunkProcessor;

constexpr std::size_t STRIDE = 1000;  // where consecutive chunks start in the source text
constexpr std::size_t LENGTH = 1050;  // so neighbours overlap by 50 bytes
constexpr std::size_t CHAIN = 10;     // chunks per document in the usual corpus

std::string numbered(char prefix, std::size_t number) {
    std::string id(1, prefix);
    id += std::to_string(number);
    return id;
}

std::string random_text(std::size_t size, std::mt19937& random) {
    std::string text(size, ' ');
    std::size_t word = 0;
    for (char& c : text) {
        if (word == 0) {
            word = 2 + random() % 9;
            continue;  // a space between words
        }
        c = static_cast<char>('a' + random() % 26);
        --word;
    }
    return text;
}

// `count` chunks cut from one text, linked in chains of `chain` neighbours, in shuffled order;
// with `duplicates`, a tenth of them are unlinked copies of the content of another chunk.
struct Corpus {
    std::vector<ChunkPtr> chunks;
    std::int64_t content_bytes = 0;
};

Corpus make_corpus(std::size_t count, std::size_t chain, bool duplicates) {
    std::mt19937 random(42);
    const std::size_t copies = duplicates ? count / 10 : 0;
    const std::size_t originals = count - copies;
    const std::string text = random_text(originals * STRIDE + LENGTH, random);
    Corpus corpus;
    for (std::size_t g = 0; g < originals; ++g) {
        auto metadata = std::make_shared<Dict>();
        if (g % chain != 0) metadata->set(DefaultChunkMetadata::PREV_CHUNK_ID, numbered('c', g - 1));
        if (g % chain != chain - 1 && g + 1 < originals) {
            metadata->set(DefaultChunkMetadata::NEXT_CHUNK_ID, numbered('c', g + 1));
        }
        corpus.chunks.push_back(make_chunk(numbered('c', g), text.substr(g * STRIDE, LENGTH), metadata));
    }
    for (std::size_t k = 0; k < copies; ++k) {
        const ChunkPtr& source = corpus.chunks[random() % originals];
        corpus.chunks.push_back(make_chunk(numbered('d', k), source->content, std::make_shared<Dict>()));
    }
    std::shuffle(corpus.chunks.begin(), corpus.chunks.end(), random);
    for (const ChunkPtr& c : corpus.chunks)
        corpus.content_bytes += static_cast<std::int64_t>(c->content.size());
    return corpus;
}

// Corpora are built once per shape and reused by every run of a benchmark.
const Corpus& corpus(std::size_t count, std::size_t chain, bool duplicates) {
    static std::map<std::tuple<std::size_t, std::size_t, bool>, Corpus> cache;
    auto [entry, added] = cache.try_emplace({count, chain, duplicates});
    if (added) entry->second = make_corpus(count, chain, duplicates);
    return entry->second;
}

std::vector<ChunkPtr> run(boost::asio::io_context& io, BaseChunkProcessor& processor,
                          std::vector<ChunkPtr> chunks) {
    auto future =
        boost::asio::co_spawn(io, processor.process_chunks(std::move(chunks)), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

void report(benchmark::State& state, const Corpus& input) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.chunks.size()));
    state.SetBytesProcessed(state.iterations() * input.content_bytes);
}

void BM_Dedupe(benchmark::State& state) {
    const Corpus& input = corpus(static_cast<std::size_t>(state.range(0)), CHAIN, true);
    boost::asio::io_context io;
    DedupeChunkProcessor processor;
    for (auto _ : state) benchmark::DoNotOptimize(run(io, processor, input.chunks));
    report(state, input);  // every chunk has a new id here, so every content is hashed
}

void BM_Merge(benchmark::State& state) {
    const Corpus& input = corpus(static_cast<std::size_t>(state.range(0)), CHAIN, false);
    boost::asio::io_context io;
    MergingChunkProcessor processor;
    for (auto _ : state) benchmark::DoNotOptimize(run(io, processor, input.chunks));
    report(state, input);
}

// One chain through every chunk: ordering and gathering of a single very large group.
void BM_MergeOneChain(benchmark::State& state) {
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const Corpus& input = corpus(count, count, false);
    boost::asio::io_context io;
    MergingChunkProcessor processor;
    for (auto _ : state) benchmark::DoNotOptimize(run(io, processor, input.chunks));
    report(state, input);
}

// De-duplication then merging: the records that carry "dupes" are new each run, so the input is
// the same for every iteration.
void BM_DedupeThenMerge(benchmark::State& state) {
    const Corpus& input = corpus(static_cast<std::size_t>(state.range(0)), CHAIN, true);
    boost::asio::io_context io;
    DedupeChunkProcessor dedupe;
    MergingChunkProcessor merging;
    for (auto _ : state) benchmark::DoNotOptimize(run(io, merging, run(io, dedupe, input.chunks)));
    report(state, input);
}

BENCHMARK(BM_Dedupe)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOneChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DedupeThenMerge)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
