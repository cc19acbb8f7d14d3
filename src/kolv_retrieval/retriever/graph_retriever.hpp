// Graph retrievers: a package for knowledge graph retrieval. Exports LlamaIndexGraphRAGRetriever
// only; BaseGraphRAGRetriever, the return types and clean_cypher_query are reached by their own
// module paths.
#pragma once

#include "kolv_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"
