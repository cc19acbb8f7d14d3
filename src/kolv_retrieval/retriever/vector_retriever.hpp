// Vector retrievers: top-k retrieval of chunks from a vector data store.
#pragma once

#include "kolv_retrieval/retriever/vector_retriever/basic_vector_retriever.hpp"
