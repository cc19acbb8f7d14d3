// Query transformers: rewrite queries before retrieval. Exports the many-to-one, no-op,
// one-to-many and one-to-one transformers; the base and the text-to-SQL transformer are included
// by their own module paths.
#pragma once

#include "kolv_retrieval/query_transformer/many_to_one_query_transformer.hpp"
#include "kolv_retrieval/query_transformer/no_op_query_transformer.hpp"
#include "kolv_retrieval/query_transformer/one_to_many_query_transformer.hpp"
#include "kolv_retrieval/query_transformer/one_to_one_query_transformer.hpp"
