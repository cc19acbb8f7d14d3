#include "kolv_graph/graph_store/types.hpp"

namespace kolv_graph::graph_store {

std::string Triplet::text() const {
    return subject.name + " -> " + relation.label + " -> " + object.name;
}

}  // namespace kolv_graph::graph_store
