// The property-graph index framework: an index over a property-graph store and the retrievers that
// read it (vector context, text to Cypher, language-model synonyms, and the one that combines them).
#pragma once

#include "kolv_graph/indices/property_graph/implicit_path_extractor.hpp"
#include "kolv_graph/indices/property_graph/llm_synonym_retriever.hpp"
#include "kolv_graph/indices/property_graph/pg_retriever.hpp"
#include "kolv_graph/indices/property_graph/property_graph_index.hpp"
#include "kolv_graph/indices/property_graph/text_to_cypher_retriever.hpp"
#include "kolv_graph/indices/property_graph/vector_context_retriever.hpp"
