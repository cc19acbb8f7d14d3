// PropertyGraphIndex: a property-graph store opened with the models and extractors that serve it.
#pragma once

#include <memory>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/embeddings/embedding_model.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph/implicit_path_extractor.hpp"
#include "kolv_graph/llms/llm.hpp"
#include "kolv_graph/vector_stores/vector_store.hpp"

namespace kolv_graph::indices::property_graph {

class PropertyGraphIndex {
public:
    // The named arguments of `from_existing`.
    struct ExistingIndexArgs {
        std::shared_ptr<graph_store::PropertyGraphStore> property_graph_store = nullptr;
        std::shared_ptr<llms::LLM> llm = nullptr;
        std::shared_ptr<embeddings::EmbeddingModel> embed_model = nullptr;
        // Where node embeddings go; null keeps them on the nodes in the graph store.
        std::shared_ptr<vector_stores::VectorStore> vector_store = nullptr;
        std::vector<std::shared_ptr<KGExtractor>> kg_extractors = {};
        // Whether inserted nodes are embedded (needs `embed_model`).
        bool embed_kg_nodes = true;
    };

    // Opens an index over a store that already holds its graph. Extra keyword arguments are
    // accepted and kept; one that repeats a named argument is a TypeError
    // "from_existing() got multiple values for keyword argument '<name>'". A null store is an
    // InvalidArgumentError.
    static std::shared_ptr<PropertyGraphIndex> from_existing(ExistingIndexArgs args, kolv_core::Dict kwargs = {});

    const std::shared_ptr<graph_store::PropertyGraphStore>& property_graph_store() const noexcept;
    const std::shared_ptr<llms::LLM>& llm() const noexcept { return args_.llm; }
    const std::shared_ptr<embeddings::EmbeddingModel>& embed_model() const noexcept { return args_.embed_model; }
    // The vector store of the index, or null when it has none.
    const std::shared_ptr<vector_stores::VectorStore>& vector_store() const noexcept { return args_.vector_store; }
    const std::vector<std::shared_ptr<KGExtractor>>& kg_extractors() const noexcept { return args_.kg_extractors; }
    bool embed_kg_nodes() const noexcept { return args_.embed_kg_nodes; }
    const kolv_core::Dict& kwargs() const noexcept { return kwargs_; }

    // Stores the nodes. With `embed_kg_nodes` and an embedding model, a node without an embedding
    // is embedded from its "text" property when that is a text, else from its name; the embedding
    // goes to the vector store when the index has one, else onto the node.
    kolv_core::Task<void> upsert_nodes(std::vector<graph_store::EntityNode> nodes);

    // Stores one node per chunk (label "chunk", id and name the chunk id, properties a copy of the
    // chunk metadata with the content under "text"), then the relations every extractor finds.
    kolv_core::Task<void> insert_chunks(std::vector<kolv_core::schema::ChunkPtr> chunks);

private:
    PropertyGraphIndex(ExistingIndexArgs args, kolv_core::Dict kwargs);

    ExistingIndexArgs args_;
    kolv_core::Dict kwargs_;
};

}  // namespace kolv_graph::indices::property_graph
