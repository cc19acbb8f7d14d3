/*
 * Keeps an opened property-graph store with its models and extractors, and writes chunks into it.
 * insert_chunks turns each chunk into a "chunk" node and stores those through upsert_nodes, which
 * may embed them first. It then stores each extractor's relations in turn. from_existing is the
 * only way to build an index and rejects a null store, so the methods can use the store directly.
 */
#include "kolv_graph/indices/property_graph/property_graph_index.hpp"

#include <string>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_graph/indices/kwargs.hpp"

namespace kolv_graph::indices::property_graph {

namespace {

constexpr char kChunkLabel[] = "chunk";

std::string text_to_embed(const graph_store::EntityNode& node) {
    const kolv_core::Value* text = node.properties ? node.properties->find("text") : nullptr;
    // Falls back to the name when properties are null, have no "text" entry, or hold a non-text
    // value there.
    return text && text->is_str() ? text->as_str() : node.name;
}

graph_store::EntityNode chunk_node(const kolv_core::schema::Chunk& chunk) {
    graph_store::EntityNode node;
    node.id = chunk.id;
    node.label = kChunkLabel;
    node.name = chunk.id;
    // The node gets its own copy of the metadata, so the "text" set below leaves the chunk's map
    // untouched; a metadata "text" entry is replaced by the content.
    node.properties = std::make_shared<kolv_core::Dict>(*chunk.metadata);
    node.properties->set("text", chunk.content);
    return node;
}

}  // namespace

std::shared_ptr<PropertyGraphIndex> PropertyGraphIndex::from_existing(ExistingIndexArgs args, kolv_core::Dict kwargs) {
    // Only repeats are rejected; unknown keys are kept as they are in kwargs_.
    check_no_repeated_names(
        "from_existing", kwargs,
        {"property_graph_store", "llm", "embed_model", "vector_store", "kg_extractors", "embed_kg_nodes"});
    if (!args.property_graph_store) {
        throw kolv_core::InvalidArgumentError("from_existing() needs a property_graph_store.", nullptr);
    }
    // Uses new directly because the constructor is private and make_shared cannot reach it.
    return std::shared_ptr<PropertyGraphIndex>(new PropertyGraphIndex(std::move(args), std::move(kwargs)));
}

PropertyGraphIndex::PropertyGraphIndex(ExistingIndexArgs args, kolv_core::Dict kwargs)
    : args_(std::move(args)), kwargs_(std::move(kwargs)) {}

const std::shared_ptr<graph_store::PropertyGraphStore>& PropertyGraphIndex::property_graph_store() const noexcept {
    return args_.property_graph_store;
}

kolv_core::Task<void> PropertyGraphIndex::upsert_nodes(std::vector<graph_store::EntityNode> nodes) {
    // Without a model, nothing is embedded even when embed_kg_nodes is set.
    if (args_.embed_kg_nodes && args_.embed_model) {
        for (auto& node : nodes) {
            // A node that already has an embedding is neither embedded again nor sent to the
            // vector store.
            if (node.embedding) continue;
            std::string text = text_to_embed(node);
            // Nodes are embedded one awaited call at a time, in list order.
            graph_store::Embedding embedding = co_await args_.embed_model->embed(std::move(text));
            if (args_.vector_store) {
                // With a vector store, the embedding is stored under the node's effective id and
                // not kept on the node.
                std::string id = node.effective_id();
                co_await args_.vector_store->add(std::move(id), std::move(embedding));
            } else {
                node.embedding = std::move(embedding);
            }
        }
    }
    co_await args_.property_graph_store->upsert_nodes(std::move(nodes));
}

kolv_core::Task<void> PropertyGraphIndex::insert_chunks(std::vector<kolv_core::schema::ChunkPtr> chunks) {
    std::vector<graph_store::EntityNode> nodes;
    nodes.reserve(chunks.size());
    for (const auto& chunk : chunks) nodes.push_back(chunk_node(*chunk));
    // Chunk nodes are stored before any extractor runs, so the relations written next name ids
    // that were already upserted.
    co_await upsert_nodes(std::move(nodes));
    for (const auto& extractor : args_.kg_extractors) {
        // Each extractor's relations go to the store in their own call, in extractor order. If one
        // extractor fails, relations from the earlier ones are already stored.
        std::vector<graph_store::Relation> relations = extractor->extract(chunks);
        co_await args_.property_graph_store->upsert_relations(std::move(relations));
    }
}

}  // namespace kolv_graph::indices::property_graph
