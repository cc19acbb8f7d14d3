// Graph data stores.
#pragma once

#include "kolv_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"
