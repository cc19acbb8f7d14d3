// LlamaIndexGraphRAGDataStore: the graph data store a host hands to the graph retriever, kept in
// memory with the read-only Cypher subset and vector queries.
#pragma once

#include <string>

#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"

namespace kolv_datastore::graph_data_store {

class LlamaIndexGraphRAGDataStore : public kolv_graph::graph_store::InMemoryPropertyGraphStore {
public:
    std::string type_name() const override;
};

}  // namespace kolv_datastore::graph_data_store
