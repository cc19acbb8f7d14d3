/*
 * Gives the in-memory property graph store its own module-qualified type name for the type form.
 */
#include "kolv_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

namespace kolv_datastore::graph_data_store {

std::string LlamaIndexGraphRAGDataStore::type_name() const {
    return "kolv_datastore.graph_data_store.llama_index_graph_rag_data_store.LlamaIndexGraphRAGDataStore";
}

}  // namespace kolv_datastore::graph_data_store
