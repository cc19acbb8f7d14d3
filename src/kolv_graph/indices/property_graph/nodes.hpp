// What the property-graph retrievers yield: text nodes, each with the score its retriever gave.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::indices::property_graph {

// One piece of retrieved graph content. The metadata map is the node's own: whoever is handed it
// (a chunk built from the node) shares it.
struct TextNode {
    std::string id_;
    std::string text;
    kolv_core::DictPtr metadata = std::make_shared<kolv_core::Dict>();
};

struct NodeWithScore {
    std::shared_ptr<TextNode> node;
    std::optional<double> score;

    // The node's id and text; RuntimeError for an item without a node.
    const std::string& id_() const;
    const std::string& text() const;
};

using Nodes = std::vector<NodeWithScore>;

// A node whose id is a digest of its text, so the same content found twice has one id.
std::shared_ptr<TextNode> make_text_node(std::string text, kolv_core::DictPtr metadata = nullptr);

// The node of one triplet: "subject -> relation -> object", with the ids of both ends and the
// relation label as metadata.
NodeWithScore triplet_node(const graph_store::Triplet& triplet, std::optional<double> score = std::nullopt);

}  // namespace kolv_graph::indices::property_graph
