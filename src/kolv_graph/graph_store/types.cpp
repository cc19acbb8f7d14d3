/*
 * Renders a triplet as one line of text, showing a node's id wherever its name is empty.
 */
#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::graph_store {

namespace {

// Returns a reference into the node itself, so the result is valid only while that node lives.
const std::string& shown_name(const EntityNode& node) {
    return node.name.empty() ? node.id : node.name;
}

}  // namespace

std::string Triplet::text() const {
    return shown_name(subject) + " -> " + relation.label + " -> " + shown_name(object);
}

}  // namespace kolv_graph::graph_store
