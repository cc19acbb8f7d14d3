// Rerankers: FlagEmbeddingReranker (a cross-encoder) and SimilarityBasedReranker (embeddings).
// The family base, BaseReranker, is included from its own module by hosts that write a reranker.
// Including this header needs neither the cross-encoder runtime nor its libraries.
#pragma once

#include "kolv_retrieval/reranker/flag_embedding_reranker.hpp"
#include "kolv_retrieval/reranker/similarity_based_reranker.hpp"
