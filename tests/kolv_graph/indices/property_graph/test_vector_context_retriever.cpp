/*
 * Tests the vector-context retriever: it embeds the question, finds the graph nodes nearest to it,
 * and returns the relations around them as "subject -> relation -> object" text nodes. The fixture
 * gives each of five nodes its own axis in a 5-dimensional space, and the scripted model maps a
 * question onto Alice's or Bob's axis, so the nearest node is fixed in advance. Cases cover
 * neighbourhood depth, lookup through a separate vector store when nodes hold no embeddings, the
 * absence of an embedding model, and constructor argument checks and defaults.
 */
#include "kolv_graph/indices/property_graph/vector_context_retriever.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/graph_fakes.hpp"
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "kolv_graph/vector_stores/simple_vector_store.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_test::entity;
using kolv_test::relation;
using kolv_test::run_task;
using kolv_test::ScriptedEmbeddingModel;
using kolv_test::StubGraphStore;
namespace graph = kolv_graph::graph_store;
namespace pg = kolv_graph::indices::property_graph;

// A chain Alice -> Acme -> Oslo and Bob alone with Globex, each node on its own axis.
std::shared_ptr<graph::InMemoryPropertyGraphStore> chain_store(bool embed_nodes = true) {
    auto store = std::make_shared<graph::InMemoryPropertyGraphStore>();
    // axis(i) is the unit vector on axis i, e.g. axis(2) = (0, 0, 1, 0, 0) for Oslo; with
    // embed_nodes false every node gets no embedding.
    const auto axis = [&](int i) -> std::optional<graph::Embedding> {
        if (!embed_nodes) return std::nullopt;
        graph::Embedding e(5, 0.0);
        e[static_cast<std::size_t>(i)] = 1.0;
        return e;
    };
    run_task(store->upsert_nodes({entity("Person", "Alice", {}, axis(0)), entity("Company", "Acme", {}, axis(1)),
                                  entity("City", "Oslo", {}, axis(2)), entity("Person", "Bob", {}, axis(3)),
                                  entity("Company", "Globex", {}, axis(4))}));
    run_task(store->upsert_relations({relation("Alice", "WORKS_AT", "Acme"), relation("Acme", "LOCATED_IN", "Oslo"),
                                      relation("Bob", "WORKS_AT", "Globex")}));
    return store;
}

// Embeds "alice" near Alice's axis, anything else near Bob's.
std::shared_ptr<ScriptedEmbeddingModel> axis_model() {
    return std::make_shared<ScriptedEmbeddingModel>([](const std::string& text) {
        graph::Embedding e(5, 0.0);
        // "alice" embeds to (1, 0.1, 0, 0, 0) and anything else to (0, 0.1, 0, 1, 0); the 0.1
        // gives Acme a small similarity, yet the top node must still be Alice or Bob. The cosine
        // with Alice's axis is 1/sqrt(1.01), about 0.995.
        e[text == "alice" ? 0 : 3] = 1.0;
        e[1] = 0.1;
        return e;
    });
}

std::vector<std::string> texts(const pg::Nodes& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node.text());
    return out;
}

TEST(VectorContextRetriever, ReturnsTheNearestNodesNeighbourhood) {
    const auto model = axis_model();
    // top_k 1 with the default depth of 1: only Alice's one-hop relation comes back, not Acme ->
    // Oslo.
    pg::VectorContextRetriever retriever(chain_store(), nullptr, model, {{"similarity_top_k", 1}});
    const pg::Nodes nodes = run_task(retriever.aretrieve("alice"));
    EXPECT_EQ(texts(nodes), std::vector<std::string>{"Alice -> WORKS_AT -> Acme"});
    // The model is asked once, with the question text unchanged.
    EXPECT_EQ(model->texts, std::vector<std::string>{"alice"});
    // A triplet node's metadata holds exactly the subject id, the relation and the object id.
    EXPECT_EQ(*nodes[0].node->metadata,
              (Dict{{"subject_id", "Alice"}, {"relation", "WORKS_AT"}, {"object_id", "Acme"}}));
    ASSERT_TRUE(nodes[0].score.has_value());
    EXPECT_GT(*nodes[0].score, 0.9);
}

TEST(VectorContextRetriever, PathDepthReachesFurther) {
    pg::VectorContextRetriever retriever(chain_store(), nullptr, axis_model(),
                                         {{"similarity_top_k", 1}, {"path_depth", 2}});
    EXPECT_EQ(texts(run_task(retriever.aretrieve("alice"))),
              (std::vector<std::string>{"Alice -> WORKS_AT -> Acme", "Acme -> LOCATED_IN -> Oslo"}));
}

TEST(VectorContextRetriever, LooksTheNearestNodesUpInTheVectorStoreWhenGiven) {
    auto vectors = std::make_shared<kolv_graph::vector_stores::SimpleVectorStore>();
    // "Bob" and "Gone" both lie on Bob's axis and "Alice" on hers. The question "bob" embeds to
    // (0, 0.1, 0, 1, 0), with cosine about 0.995 to Bob and Gone and 0 to Alice, so top_k 2
    // returns Bob and Gone.
    run_task(vectors->add("Bob", graph::Embedding{0, 0, 0, 1, 0}));
    run_task(vectors->add("Alice", graph::Embedding{1, 0, 0, 0, 0}));
    run_task(vectors->add("Gone", graph::Embedding{0, 0, 0, 1, 0}));
    // The nodes carry no embeddings, so hits can come only from the vector store.
    pg::VectorContextRetriever retriever(chain_store(false), vectors, axis_model(), {{"similarity_top_k", 2}});
    // "Gone" is not in the graph: skipped.
    EXPECT_EQ(texts(run_task(retriever.aretrieve("bob"))), std::vector<std::string>{"Bob -> WORKS_AT -> Globex"});
}

TEST(VectorContextRetriever, WithoutAnEmbeddingModelNothingIsNear) {
    pg::VectorContextRetriever retriever(std::make_shared<StubGraphStore>(true), nullptr, nullptr);
    // No model means no query embedding, so the result is empty rather than an error.
    EXPECT_TRUE(run_task(retriever.aretrieve("alice")).empty());
}

TEST(VectorContextRetriever, ChecksItsArguments) {
    struct Case {
        const char* name;
        Dict kwargs;
        std::string message;
    };
    // The messages copy Python's call errors: an unknown keyword, a keyword that repeats a
    // positional argument, a string for an int, and a bool refused even though it would convert to
    // an int.
    const std::vector<Case> type_errors = {
        {"unknown", {{"top_k", 1}}, "VectorContextRetriever() got an unexpected keyword argument 'top_k'"},
        {"repeated", {{"embed_model", 1}},
         "VectorContextRetriever() got multiple values for keyword argument 'embed_model'"},
        {"text", {{"similarity_top_k", "2"}}, "VectorContextRetriever() argument 'similarity_top_k' must be int, not str"},
        {"bool", {{"path_depth", true}}, "VectorContextRetriever() argument 'path_depth' must be int, not bool"},
    };
    for (const auto& c : type_errors) {
        SCOPED_TRACE(c.name);
        try {
            pg::VectorContextRetriever retriever(std::make_shared<StubGraphStore>(), nullptr, nullptr, c.kwargs);
            ADD_FAILURE() << "no error raised";
        } catch (const kolv_core::TypeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Unlike the unknown top_k, "limit" with 0 fails as a bad value, an InvalidArgumentError.
    EXPECT_THROW(pg::VectorContextRetriever(std::make_shared<StubGraphStore>(), nullptr, nullptr, {{"limit", 0}}),
                 kolv_core::InvalidArgumentError);
    EXPECT_THROW(pg::VectorContextRetriever(nullptr, nullptr, nullptr), kolv_core::InvalidArgumentError);
    // Defaults when no keywords are given: four nearest nodes and one hop.
    pg::VectorContextRetriever defaults(std::make_shared<StubGraphStore>(), nullptr, nullptr);
    EXPECT_EQ(defaults.similarity_top_k(), 4);
    EXPECT_EQ(defaults.path_depth(), 1);
}

}  // namespace
