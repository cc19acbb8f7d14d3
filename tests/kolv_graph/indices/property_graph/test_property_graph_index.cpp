/*
 * Tests building a property graph index from existing parts with `from_existing`. The parts come
 * as a named-argument struct and extra options come as a `Dict`. Options that repeat a named part
 * are type errors, and other extras are kept. Upserting nodes embeds them onto the node in the
 * graph store or into a separate vector store, or not at all when node embedding is off. Inserting
 * chunks stores them as "chunk" nodes along with the relations the extractors produce.
 */
#include "kolv_graph/indices/property_graph/property_graph_index.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/constants.hpp"
#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_graph/graph_fakes.hpp"
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "kolv_graph/vector_stores/simple_vector_store.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_test::entity;
using kolv_test::run_task;
using kolv_test::ScriptedEmbeddingModel;
using kolv_test::StubGraphStore;
namespace graph = kolv_graph::graph_store;
namespace pg = kolv_graph::indices::property_graph;
using Index = pg::PropertyGraphIndex;

// A text embeds as (length, 1). For example, "Al" gives (2, 1) and "a longer text" gives (13, 1).
std::shared_ptr<ScriptedEmbeddingModel> length_model() {
    return std::make_shared<ScriptedEmbeddingModel>(
        [](const std::string& text) { return graph::Embedding{static_cast<double>(text.size()), 1.0}; });
}

TEST(PropertyGraphIndex, ExtraArgumentRepeatingANamedOneIsATypeError) {
    // These names are the named fields; repeating any of them among the extra options must fail
    // with the message below.
    for (const char* name :
         {"property_graph_store", "llm", "embed_model", "vector_store", "kg_extractors", "embed_kg_nodes"}) {
        SCOPED_TRACE(name);
        Dict kwargs{{"default_return_type", "chunks"}, {name, nullptr}};
        try {
            Index::from_existing({.property_graph_store = std::make_shared<StubGraphStore>()}, kwargs);
            ADD_FAILURE() << "no error raised";
        } catch (const kolv_core::TypeError& e) {
            EXPECT_EQ(e.what(), "from_existing() got multiple values for keyword argument '" + std::string(name) + "'");
        }
    }
}

TEST(PropertyGraphIndex, KeepsItsArgumentsAndAcceptsExtraOnes) {
    const auto store = std::make_shared<StubGraphStore>();
    const auto vectors = std::make_shared<kolv_graph::vector_stores::SimpleVectorStore>();
    // Extras that are not named fields are kept exactly as given.
    const Dict extras{{"default_return_type", "strings"}, {"anything", Value::list({1})}};
    const auto index = Index::from_existing({.property_graph_store = store,
                                             .vector_store = vectors,
                                             .kg_extractors = {std::make_shared<pg::ImplicitPathExtractor>()},
                                             .embed_kg_nodes = false},
                                            extras);
    EXPECT_EQ(index->property_graph_store(), store);
    EXPECT_EQ(index->vector_store(), vectors);
    EXPECT_EQ(index->llm(), nullptr);
    EXPECT_EQ(index->kg_extractors().size(), 1u);
    EXPECT_FALSE(index->embed_kg_nodes());
    EXPECT_EQ(index->kwargs(), extras);
    EXPECT_EQ(Index::from_existing({.property_graph_store = store})->vector_store(), nullptr);
    // No graph store is an invalid argument; without a vector store, `vector_store()` is null.
    EXPECT_THROW(Index::from_existing({}), kolv_core::InvalidArgumentError);
}

TEST(PropertyGraphIndex, EmbedsNodesOntoThemselvesOrIntoTheVectorStore) {
    const auto model = length_model();
    const auto store = std::make_shared<graph::InMemoryPropertyGraphStore>();
    const auto index = Index::from_existing({.property_graph_store = store, .embed_model = model});
    // Cy already has (0, 5) and is not embedded again, so the model sees only two texts.
    run_task(index->upsert_nodes({entity("Person", "Al"), entity("Person", "Bea", {{"text", "a longer text"}}),
                                  entity("Person", "Cy", {}, graph::Embedding{0.0, 5.0})}));
    // Names, or the "text" property when there is one; a node with an embedding keeps it.
    EXPECT_EQ(model->texts, (std::vector<std::string>{"Al", "a longer text"}));
    // Against (0, 1), Al at (2, 1) scores 1/√5 ≈ 0.45, Bea at (13, 1) about 0.077 and Cy at (0, 5)
    // scores 1, so Cy is nearest.
    const auto nearest = run_task(store->vector_query(graph::Embedding{0.0, 1.0}, 1));
    ASSERT_EQ(nearest.size(), 1u);
    EXPECT_EQ(nearest[0].node.name, "Cy");

    const auto vectors = std::make_shared<kolv_graph::vector_stores::SimpleVectorStore>();
    // With a vector store given, the embedding goes into the vector store under the node's id.
    const auto apart = Index::from_existing(
        {.property_graph_store = std::make_shared<graph::InMemoryPropertyGraphStore>(), .embed_model = model,
         .vector_store = vectors});
    run_task(apart->upsert_nodes({entity("Person", "Dee")}));
    EXPECT_EQ(vectors->size(), 1u);
    // Dee embeds as (3, 1), so this query matches it exactly.
    const auto hits = run_task(vectors->query(graph::Embedding{3.0, 1.0}, 1));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node_id, "Dee");

    const auto plain = Index::from_existing(
        {.property_graph_store = store, .embed_model = model, .embed_kg_nodes = false});
    run_task(plain->upsert_nodes({entity("Person", "Eve")}));
    EXPECT_EQ(model->texts.size(), 3u);
}

TEST(PropertyGraphIndex, InsertsChunksWithTheRelationsOfItsExtractors) {
    using Keys = kolv_core::DefaultChunkMetadata;
    const auto store = std::make_shared<graph::InMemoryPropertyGraphStore>();
    const auto index = Index::from_existing(
        {.property_graph_store = store, .kg_extractors = {std::make_shared<pg::ImplicitPathExtractor>()}});
    const auto metadata = std::make_shared<Dict>(Dict{{Keys::NEXT_CHUNK_ID, "c2"}});
    // c1's metadata names c2 as its next chunk, which the extractor turns into one NEXT relation.
    run_task(index->insert_chunks({kolv_core::schema::make_chunk("c1", "first", metadata),
                                   kolv_core::schema::make_chunk("c2", "second")}));
    EXPECT_EQ(store->node_count(), 2u);
    EXPECT_EQ(store->relation_count(), 1u);
    const auto nodes = run_task(store->get({"c1"}));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].label, "chunk");
    EXPECT_EQ(nodes[0].properties->get("text"), Value("first"));
    // The chunk's metadata map still holds its single key, so the stored node's properties are a
    // separate map.
    EXPECT_EQ(metadata->size(), 1u);  // the chunk's own map is not changed
    // The NEXT relation joins the two chunk nodes, whose text properties are their chunk texts.
    const auto rows = run_task(store->structured_query("MATCH (a)-[:NEXT]->(b) RETURN a.text AS a, b.text AS b"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Dict{{"a", "first"}, {"b", "second"}}));
}

}  // namespace
