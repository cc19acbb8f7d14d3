/*
 * Checks that the graph RAG data store works through the property graph store interface: it
 * reports vector query support and holds a node upserted there, and its wrapped value reports its
 * class.
 */
#include "kolv_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "kolv_core/value.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_datastore::graph_data_store::LlamaIndexGraphRAGDataStore;

TEST(LlamaIndexGraphRAGDataStore, IsAnInMemoryPropertyGraphStore) {
    const auto store = std::make_shared<LlamaIndexGraphRAGDataStore>();
    std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> as_store = store;
    EXPECT_TRUE(as_store->supports_vector_queries());
    kolv_graph::graph_store::EntityNode node;
    node.name = "Alice";
    // run_task finishes the upsert before the count is read.
    kolv_test::run_task(as_store->upsert_nodes({node}));
    EXPECT_EQ(store->node_count(), 1u);
    // The wrapped store's type form must match its module-qualified class string.
    EXPECT_EQ(kolv_core::Value(store).type_form(),
              "<class 'kolv_datastore.graph_data_store.llama_index_graph_rag_data_store.LlamaIndexGraphRAGDataStore'>");
}

}  // namespace
