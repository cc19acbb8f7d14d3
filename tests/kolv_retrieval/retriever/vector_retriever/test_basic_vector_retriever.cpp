/*
 * Tests the basic vector retriever against scripted stores and then end to end. The recording
 * store shows how `retrieval_params` reaches the store: a fresh empty map when none is given, and
 * the caller's own map when one is. The same store's data pointer shows that the store's list
 * comes back uncopied. A missing store is logged and yields an empty list. The end-to-end fixture
 * fills the in-memory store through a hashing embedder and checks, through `run`, the emitted
 * events and that a metadata filter reaches the store.
 */
#include "kolv_retrieval/retriever/vector_retriever/basic_vector_retriever.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "kolv_datastore/vector_data_store/vector_data_store.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_retrieval/constants.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"
#include "kolv_retrieval/retriever/vector_retriever/fake_vector_data_stores.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_core::schema::make_chunk;
using kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever;
using kolv_test::Chunks;
using kolv_test::LogCapture;
using kolv_test::RecordingVectorDataStore;
using kolv_test::run_task;

// The map is left out of `retrieve`, left out of `_run`, and passed as null. The store writes into
// each map it gets, yet each call finds an empty, distinct map, so the write never carries over or
// reaches the shared defaults.
TEST(BasicVectorRetriever, AbsentParametersBecomeAFreshEmptyMapEachCall) {
    auto store = std::make_shared<RecordingVectorDataStore>(Chunks{}, /*mutate_params=*/true);
    BasicVectorRetriever retriever(store);
    run_task(retriever.retrieve("q"));
    run_task(retriever._run(Dict{{"query", "q"}}));
    run_task(retriever.retrieve("q", 2, nullptr, Value(), 5.0));

    ASSERT_EQ(store->calls.size(), 3u);
    for (const auto& call : store->calls) {
        ASSERT_TRUE(call.retrieval_params);
        EXPECT_EQ(call.params_size_on_entry, 0u);
    }
    EXPECT_NE(store->calls[0].retrieval_params, store->calls[1].retrieval_params);
    EXPECT_NE(store->calls[1].retrieval_params, store->calls[2].retrieval_params);
    EXPECT_TRUE(kolv_retrieval::DEFAULT_RETRIEVAL_PARAMS.empty());
}

// An empty map counts as given just like a filled one: the store gets the caller's pointer itself
// rather than a replacement.
TEST(BasicVectorRetriever, GivenParametersAreTheCallersOwnMap) {
    for (const bool with_entries : {false, true}) {
        SCOPED_TRACE(with_entries ? "filled map" : "empty map");
        auto store = std::make_shared<RecordingVectorDataStore>(Chunks{}, /*mutate_params=*/true);
        BasicVectorRetriever retriever(store);
        auto params = std::make_shared<Dict>();
        if (with_entries) params->set("source", "wiki");
        Dict kwargs{{"query", "q"}, {"retrieval_params", Value(params)}};

        run_task(retriever._run(std::move(kwargs)));

        ASSERT_EQ(store->calls.size(), 1u);
        EXPECT_EQ(store->calls[0].retrieval_params, params);
        // The store's change shows in the caller's map.
        EXPECT_TRUE(params->contains("added_by_store"));
    }
}

// The same buffer pointer, with and without a time limit, shows the store's list is returned
// without a copy.
TEST(BasicVectorRetriever, ReturnsTheStoresVeryList) {
    const Chunks answer = {make_chunk("a", "alpha"), make_chunk("b", "beta")};
    for (const std::optional<double> timeout : {std::optional<double>(), std::optional<double>(30.0)}) {
        SCOPED_TRACE(timeout ? "with limit" : "without limit");
        auto store = std::make_shared<RecordingVectorDataStore>(answer);
        BasicVectorRetriever retriever(store);
        const Chunks result = run_task(retriever.retrieve("q", 2, nullptr, Value(), timeout));
        EXPECT_EQ(result, answer);
        EXPECT_EQ(result.data(), store->last_answer_data);
    }
}

// A null store does not throw. The retrieval logs at error level and returns no chunks.
TEST(BasicVectorRetriever, MissingStoreIsALoggedFailure) {
    BasicVectorRetriever retriever(nullptr);
    LogCapture log("BasicVectorRetriever");
    EXPECT_TRUE(run_task(retriever.retrieve("q")).empty());
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"Error when performing retrieval: The `data_store` must be a vector data "
                                       "store, got <class 'NoneType'>."});
}

// Retrieval from the in-memory store through the framework's run entry, events included.
class BasicVectorRetrieverEndToEnd : public ::testing::Test {
protected:
    // The three chunks carry a topic in their metadata for the filter test.
    void SetUp() override {
        store_ = std::make_shared<kolv_datastore::vector_data_store::InMemoryVectorDataStore>(
            std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
        const Chunks chunks = {
            make_chunk("cats", "cats purr and chase mice", std::make_shared<Dict>(Dict{{"topic", "pets"}})),
            make_chunk("rust", "rust prevents data races", std::make_shared<Dict>(Dict{{"topic", "code"}})),
            make_chunk("dogs", "dogs chase cats and balls", std::make_shared<Dict>(Dict{{"topic", "pets"}})),
        };
        run_task(store_->add_chunks(chunks));
    }

    std::shared_ptr<kolv_datastore::vector_data_store::InMemoryVectorDataStore> store_;
};

// With `top_k` 2, "cats" ranks first for the query "cats purr". The finish event appends each
// returned chunk's formatted message, numbered from 1.
TEST_F(BasicVectorRetrieverEndToEnd, RunEmitsStartAndFinishEvents) {
    BasicVectorRetriever retriever(store_);
    auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    Dict kwargs{{"query", "cats purr"}, {"top_k", 2}, {"event_emitter", Value(emitter)}};

    const Value output = run_task(retriever.run(std::move(kwargs)));

    const Chunks chunks = kolv_core::schema::chunks_from_value(output);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]->id, "cats");
    ASSERT_EQ(emitter->events().size(), 2u);
    // `rfind` from position 0 checks only the prefix, leaving the rest of the start event
    // unchecked.
    EXPECT_EQ(emitter->events()[0].rfind("[Start 'BasicVectorRetriever']", 0), 0u);
    EXPECT_EQ(emitter->events()[1], "[Finished 'BasicVectorRetriever'] Successfully retrieved 2 chunks." +
                                        kolv_core::utils::format_chunk_message(*chunks[0], 1) +
                                        kolv_core::utils::format_chunk_message(*chunks[1], 2));
}

// The topic filter leaves only "rust", although the query's words match the pet chunks. An integer
// timeout is accepted.
TEST_F(BasicVectorRetrieverEndToEnd, ParametersAndTimeLimitReachTheStore) {
    BasicVectorRetriever retriever(store_);
    auto params = std::make_shared<Dict>(Dict{{"topic", "code"}});
    Dict kwargs{{"query", "cats chase"}, {"retrieval_params", Value(params)}, {"timeout", 5}};

    const Chunks chunks = kolv_core::schema::chunks_from_value(run_task(retriever.run(std::move(kwargs))));

    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]->id, "rust");
}

}  // namespace
