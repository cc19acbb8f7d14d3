// De-duplication and merging of retrieved chunks of about 1 KB: chunks per second, and bytes of
// content per second (for de-duplication, the bytes hashed).
//
// BM_Dedupe and BM_Merge also time, in the same rounds, what their goals compare with, and report
// medians per chunk: figure (the processor), limit and ratio.
// Times are this thread's CPU time, medians of the rounds.
// - De-duplication: limit = raw SHA-256 of the same contents; ratio = limit / figure, the share of
//   raw hashing speed that de-duplication keeps (goal: at least 0.9).
// - Merging: limit = the cost per chunk of merging one list of 1,000 chunks of the same shape,
//   over and over; ratio = figure / limit (goal: at most 1.1, a flat cost per chunk). That list
//   stays in the cache while a large input is read from memory, so cold_limit and cold_ratio do the
//   same over distinct lists of 1,000, together as large as the input. BM_MergeMemoryFloor reports
//   the same for a plain loop that reads and copies the same bytes: the growth memory alone brings.
#include <algorithm>
#include <array>
#include <ctime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>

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

Corpus make_corpus(std::size_t count, std::size_t chain, bool duplicates, unsigned part) {
    std::mt19937 random(42 + part);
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

// Corpora are built once per shape and reused by every run of a benchmark; `part` tells apart
// corpora of one shape cut from different texts.
const Corpus& corpus(std::size_t count, std::size_t chain, bool duplicates, unsigned part = 0) {
    static std::map<std::tuple<std::size_t, std::size_t, bool, unsigned>, Corpus> cache;
    auto [entry, added] = cache.try_emplace({count, chain, duplicates, part});
    if (added) entry->second = make_corpus(count, chain, duplicates, part);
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

// CPU time of this thread in nanoseconds: on a shared machine, time spent descheduled would blur
// the comparison.
double thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return 1e9 * static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec);
}

// Nanoseconds per chunk of one call over `chunks` chunks.
template <typename Call>
double per_chunk(std::size_t chunks, Call&& call) {
    const double start = thread_cpu_ns();
    call();
    return (thread_cpu_ns() - start) / static_cast<double>(chunks);
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// SHA-256 of every content with one reused context, the digests discarded: the least any
// content de-duplication has to do.
class RawSha256 {
public:
    RawSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}
    ~RawSha256() {
        EVP_MD_CTX_free(context_);
        EVP_MD_free(md_);
    }
    RawSha256(const RawSha256&) = delete;
    RawSha256& operator=(const RawSha256&) = delete;

    void hash_all(const std::vector<ChunkPtr>& chunks) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        for (const ChunkPtr& chunk : chunks) {
            EVP_DigestInit_ex(context_, md_, nullptr);
            EVP_DigestUpdate(context_, chunk->content.data(), chunk->content.size());
            EVP_DigestFinal_ex(context_, digest.data(), &size);
            benchmark::DoNotOptimize(digest);
        }
    }

private:
    EVP_MD* md_;
    EVP_MD_CTX* context_;
};

void set_counters(benchmark::State& state, const std::vector<double>& figure, const std::vector<double>& limit,
                  bool higher_is_better) {
    state.counters["figure_ns_per_chunk"] = median(figure);
    state.counters["limit_ns_per_chunk"] = median(limit);
    state.counters["ratio"] = higher_is_better ? median(limit) / median(figure) : median(figure) / median(limit);
}

void BM_Dedupe(benchmark::State& state) {
    const Corpus& input = corpus(static_cast<std::size_t>(state.range(0)), CHAIN, true);
    const std::size_t count = input.chunks.size();
    boost::asio::io_context io;
    DedupeChunkProcessor processor;
    RawSha256 raw;
    std::vector<double> figure, limit;
    bool dedupe_first = true;  // the two take turns going first
    std::vector<ChunkPtr> output;  // freed outside the timed call
    for (auto _ : state) {
        output.clear();
        const auto dedupe = [&] { output = run(io, processor, input.chunks); };
        const auto hash = [&] { raw.hash_all(input.chunks); };
        if (dedupe_first) figure.push_back(per_chunk(count, dedupe));
        limit.push_back(per_chunk(count, hash));
        if (!dedupe_first) figure.push_back(per_chunk(count, dedupe));
        dedupe_first = !dedupe_first;
    }
    report(state, input);  // every chunk has a new id here, so every content is hashed
    set_counters(state, figure, limit, true);
}

// The growth of a cost per chunk with the size of the input: `Work` timed on the input (figure)
// and, in the same rounds, on one list of 1,000 chunks of the same shape worked over repeatedly,
// which stays in the cache (limit), and on distinct lists of 1,000, as many as make up the input's
// size, which are read from as far out of the cache as the input (cold limit).
// `Work` has `prepare(slot, chunks)`, untimed, then `run(slot)`, timed.
template <typename Work>
void measure_growth(benchmark::State& state, Work& work) {
    constexpr std::size_t REFERENCE = 1000;
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const Corpus& input = corpus(count, CHAIN, false);
    std::vector<const Corpus*> parts;
    for (unsigned part = 0; part < std::max<std::size_t>(1, count / REFERENCE); ++part) {
        parts.push_back(&corpus(REFERENCE, CHAIN, false, part));
    }
    // The one list repeated so that its side takes about as long as the others.
    const std::size_t repeats = std::max<std::size_t>(1, std::min<std::size_t>(count / REFERENCE, 20));
    const std::size_t first_repeat = 1 + parts.size();
    std::vector<double> figure, limit, cold_limit;
    const auto time_slots = [&](std::size_t first, std::size_t end, std::size_t chunks) {
        return per_chunk(chunks, [&] {
            for (std::size_t slot = first; slot < end; ++slot) work.run(slot);
        });
    };
    std::array<std::function<void()>, 3> sides{
        [&] { figure.push_back(time_slots(0, 1, count)); },
        [&] { limit.push_back(time_slots(first_repeat, first_repeat + repeats, REFERENCE * repeats)); },
        [&] { cold_limit.push_back(time_slots(1, first_repeat, REFERENCE * parts.size())); },
    };
    for (auto _ : state) {
        work.prepare(0, input.chunks);
        for (std::size_t p = 0; p < parts.size(); ++p) work.prepare(1 + p, parts[p]->chunks);
        for (std::size_t r = 0; r < repeats; ++r) work.prepare(first_repeat + r, parts.front()->chunks);
        for (auto& side : sides) side();
        std::rotate(sides.begin(), sides.begin() + 1, sides.end());  // each side goes first in turn
    }
    report(state, input);
    set_counters(state, figure, limit, false);
    state.counters["cold_limit_ns_per_chunk"] = median(cold_limit);
    state.counters["cold_ratio"] = median(figure) / median(cold_limit);
}

// Work over numbered slots, for measure_growth: `prepare` hands a slot a copy of its list and
// frees the slot's last output, untimed; `run` does the work on the slot's list.
template <typename Do>
class SlotWork {
public:
    explicit SlotWork(Do work) : work_(std::move(work)) {}

    void prepare(std::size_t slot, const std::vector<ChunkPtr>& chunks) {
        if (slot >= inputs_.size()) {
            inputs_.resize(slot + 1);
            outputs_.resize(slot + 1);
        }
        outputs_[slot] = {};
        inputs_[slot] = chunks;
    }
    void run(std::size_t slot) { outputs_[slot] = work_(inputs_[slot]); }

private:
    Do work_;
    std::vector<std::vector<ChunkPtr>> inputs_;
    std::vector<std::invoke_result_t<Do&, std::vector<ChunkPtr>&>> outputs_;
};

void BM_Merge(benchmark::State& state) {
    boost::asio::io_context io;
    MergingChunkProcessor processor;
    // The processor takes the list over, as a caller hands it.
    SlotWork work([&](std::vector<ChunkPtr>& chunks) { return run(io, processor, std::move(chunks)); });
    measure_growth(state, work);
}

// What any merging of these chunks has to move, without the merging: each chunk's neighbour id
// looked up and its content copied into a new text per ten chunks (the size of a merged chunk).
// Same counters as BM_Merge: how much the cost per chunk grows from memory alone.
std::vector<std::string> copy_contents(const std::vector<ChunkPtr>& chunks) {
    std::vector<std::string> copies;
    copies.reserve(chunks.size() / CHAIN + 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i % CHAIN == 0) copies.emplace_back().reserve(CHAIN * LENGTH);
        benchmark::DoNotOptimize(chunks[i]->metadata->find(DefaultChunkMetadata::PREV_CHUNK_ID));
        copies.back() += chunks[i]->content;
    }
    return copies;
}

void BM_MergeMemoryFloor(benchmark::State& state) {
    SlotWork work([](std::vector<ChunkPtr>& chunks) { return copy_contents(chunks); });
    measure_growth(state, work);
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

// At least 5 rounds (medians of 5), more for the small sizes.
BENCHMARK(BM_Dedupe)->Arg(1000)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dedupe)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dedupe)->Arg(100000)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(10000)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMemoryFloor)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMemoryFloor)->Arg(10000)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMemoryFloor)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOneChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DedupeThenMerge)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
