// Retrieval parameter extractors: a query text becomes a validated map of retrieval parameters.
// The package exports the LM-based extractor; the base is included by its own path.
#pragma once

#include "kolv_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"
