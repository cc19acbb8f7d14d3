// An end-to-end pipeline on embedded defaults: chunks go into an in-memory vector store, a
// BasicVectorRetriever answers a query through the framework's run entry, and every component's
// start and finish events are printed as they come.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_datastore/vector_data_store.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"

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

std::vector<ChunkPtr> knowledge_base() {
    return {
        make_chunk("cats-1", "Cats purr when they are content, and sometimes when they are stressed."),
        make_chunk("cats-2", "A purr is made by the muscles of the larynx vibrating 25 to 150 times a second."),
        make_chunk("rust-1", "Rust's ownership rules prevent data races at compile time."),
        make_chunk("tea-1", "Green tea is steeped at 70 to 80 degrees Celsius for two to three minutes."),
    };
}

Task<void> pipeline() {
    auto emitter = std::make_shared<PrintingEventEmitter>();
    auto store = std::make_shared<kolv_datastore::vector_data_store::InMemoryVectorDataStore>(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    co_await store->add_chunks(knowledge_base());

    kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(store);
    Dict kwargs{{"query", "Why do cats purr?"}, {"top_k", 2}, {"timeout", 5.0}, {"event_emitter", Value(emitter)}};
    const Value chunks = co_await retriever.run(std::move(kwargs));
    std::cout << "Retrieved " << chunks.as_list().size() << " chunks.\n";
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
