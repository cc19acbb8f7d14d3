#pragma once

#include "kolv_graph/cypher/errors.hpp"
#include "kolv_graph/cypher/executor.hpp"
#include "kolv_graph/cypher/graph.hpp"
#include "kolv_graph/cypher/parser.hpp"
