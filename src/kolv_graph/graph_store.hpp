#pragma once

#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/graph_store/types.hpp"
