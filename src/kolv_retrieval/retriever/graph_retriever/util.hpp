// Clean-up of Cypher queries that a language model generated.
#pragma once

#include <string>
#include <string_view>

namespace kolv_retrieval::retriever::graph_retriever {

// Removes backticks and a leading "cypher" (any case), turns every whitespace run into one blank,
// upper-cases the words MATCH, RETURN, COUNT, DISTINCT and AS, writes `{key: "value"}` maps with
// canonical spacing and trims the ends. Whitespace, words and case follow Unicode.
// A failure of the regular-expression engine (InvalidArgumentError for text that is not UTF-8,
// RuntimeError otherwise) is logged on the "kolv_retrieval.retriever.graph_retriever.util" logger
// and raised again.
std::string clean_cypher_query(std::string_view query);

}  // namespace kolv_retrieval::retriever::graph_retriever
