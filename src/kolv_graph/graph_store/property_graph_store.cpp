/*
 * Gives the abstract property-graph store its qualified type name; the in-memory store overrides
 * it.
 */
#include "kolv_graph/graph_store/property_graph_store.hpp"

namespace kolv_graph::graph_store {

std::string PropertyGraphStore::type_name() const {
    return "kolv_graph.graph_store.property_graph_store.PropertyGraphStore";
}

}  // namespace kolv_graph::graph_store
