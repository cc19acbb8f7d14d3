// An end-to-end pipeline on embedded defaults: chunks go into an in-memory vector store, a
// one-to-many query transformer (over a rule-based stand-in for a language model) rewrites the
// user's question into narrower queries, a BasicVectorRetriever answers each of them, and the
// pooled chunks are reranked (by embedding similarity, then by a stand-in cross-encoder), freed of
// duplicates and merged along their neighbour links. Then a question becomes retrieval parameters
// that drive a vector retrieval, a question is turned into SQL and answered from an SQLite table,
// and a knowledge graph answers through the graph retriever. Every component runs through the
// framework's run entry with its start and finish events printed.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kolv_core/constants.hpp"
#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_datastore/vector_data_store.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_inference/lm_invoker/lm_invoker.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_retrieval/chunk_processor.hpp"
#include "kolv_retrieval/query_transformer.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"
#include "parameter_stage.hpp"
#include "sql_stage.hpp"
#include "graph_stage.hpp"
#include "rerank_stage.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using kolv_core::schema::make_chunk;

// Prints each event the moment a component emits it.
class PrintingEventEmitter : public kolv_core::event::EventEmitter {
public:
    void emit(const std::string& text) override { std::cout << text << "\n\n"; }
};

// A stand-in language model: splits the question into two narrower queries, answered as JSON.
class RuleBasedLM : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    Task<std::string> invoke(kolv_inference::prompt_builder::Prompt prompt) override {
        const std::string& question = prompt.user;
        co_return kolv_inference::output_parser::to_json(
            Value::dict({{"queries", Value::list({question + " (causes)", question + " (mechanism)"})}}));
    }
};

std::unique_ptr<kolv_retrieval::query_transformer::OneToManyQueryTransformer> make_query_expander() {
    using kolv_retrieval::query_transformer::OneToManyQueryTransformer;
    return OneToManyQueryTransformer::from_lm_components<OneToManyQueryTransformer>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>("Rewrite the query into narrower queries.",
                                                                       "{query}"),
        std::make_shared<RuleBasedLM>(), std::make_shared<kolv_inference::output_parser::JSONOutputParser>(),
        OneToManyQueryTransformer::json_extractor("queries"));
}

// Chunks name their neighbours in the source document, so merging can join them back up.
std::vector<ChunkPtr> knowledge_base() {
    using Keys = kolv_core::DefaultChunkMetadata;
    return {
        make_chunk("cats-1", "Cats purr when they are content, and sometimes when they are stressed. ",
                   std::make_shared<Dict>(Dict{{Keys::NEXT_CHUNK_ID, "cats-2"}, {"source", "cats.md"}})),
        make_chunk("cats-2", "A purr is made by the muscles of the larynx vibrating 25 to 150 times a second.",
                   std::make_shared<Dict>(Dict{{Keys::PREV_CHUNK_ID, "cats-1"}, {"source", "cats.md"}})),
        make_chunk("rust-1", "Rust's ownership rules prevent data races at compile time.",
                   std::make_shared<Dict>(Dict{{"source", "rust.md"}})),
        make_chunk("tea-1", "Green tea is steeped at 70 to 80 degrees Celsius for two to three minutes.",
                   std::make_shared<Dict>(Dict{{"source", "tea.md"}})),
    };
}

// Drops the chunks retrieved twice, then merges neighbours into one passage per chain.
Task<Value> clean_up(std::vector<ChunkPtr> retrieved, std::shared_ptr<kolv_core::event::EventEmitter> emitter) {
    kolv_retrieval::chunk_processor::DedupeChunkProcessor dedupe;
    kolv_retrieval::chunk_processor::MergingChunkProcessor merging;
    Dict dedupe_input{{"chunks", kolv_core::schema::to_value(retrieved)}, {"event_emitter", Value(emitter)}};
    Value unique = co_await dedupe.run(std::move(dedupe_input));
    Dict merging_input{{"chunks", std::move(unique)}, {"event_emitter", Value(emitter)}};
    co_return co_await merging.run(std::move(merging_input));
}

Task<void> pipeline() {
    std::cout << "This example runs on scripted stand-ins, not models: a rule-based answerer plays the language\n"
                 "model and word hashing plays the embedding model.\n\n";
    auto emitter = std::make_shared<PrintingEventEmitter>();
    auto store = std::make_shared<kolv_datastore::vector_data_store::InMemoryVectorDataStore>(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    co_await store->add_chunks(knowledge_base());

    const auto expander = make_query_expander();
    Dict question{{"query", "Why do cats purr?"}, {"event_emitter", Value(emitter)}};
    const Value queries = co_await expander->run(std::move(question));

    // One retriever run per rewritten query; the results are pooled.
    kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(store);
    std::vector<ChunkPtr> retrieved;
    for (const Value& query : queries.as_list()) {
        Dict kwargs{{"query", query}, {"top_k", 2}, {"timeout", 5.0}, {"event_emitter", Value(emitter)}};
        const Value chunks = co_await retriever.run(std::move(kwargs));
        for (auto& chunk : kolv_core::schema::chunks_from_value(chunks)) retrieved.push_back(std::move(chunk));
    }
    std::cout << "Retrieved " << retrieved.size() << " chunks in all.\n\n";

    const Value reranked = co_await examples::rerank_stage(kolv_core::schema::to_value(retrieved), "Why do cats purr?", emitter);
    const Value passages = co_await clean_up(kolv_core::schema::chunks_from_value(reranked), emitter);
    for (const auto& passage : kolv_core::schema::chunks_from_value(passages)) {
        std::cout << "Passage " << kolv_core::quote(passage->id) << ": " << passage->content << "\n";
    }
    co_await examples::parameter_stage(store, emitter);
    co_await examples::sql_stage(emitter);
    std::cout << "\n";
    co_await examples::graph_stage(emitter);
}

}  // namespace

int main() {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, pipeline(), boost::asio::use_future);
    io.run();
    try {
        done.get();
    } catch (const std::exception& e) {
        std::cerr << "pipeline failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
