// kolv_retrieval::retriever: retrievers that answer one query text with content from a vector data
// store, a SQL database or a property graph.
//
// This package header exposes nothing: each retriever family is included by its own path
// (kolv_retrieval/retriever/vector_retriever.hpp, ...), so one family never pulls in another.
#pragma once
