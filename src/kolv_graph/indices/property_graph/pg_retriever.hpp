// PGRetriever: runs its sub-retrievers together and merges what they find.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/indices/property_graph/base_pg_retriever.hpp"
#include "kolv_graph/indices/property_graph/nodes.hpp"

namespace kolv_graph::indices::property_graph {

class PGRetriever {
public:
    using SubRetrievers = std::vector<std::shared_ptr<BasePGRetriever>>;

    // Takes no options: any entry of `kwargs` is a TypeError; a null sub-retriever an
    // InvalidArgumentError.
    explicit PGRetriever(SubRetrievers sub_retrievers, kolv_core::Dict kwargs = {});
    virtual ~PGRetriever() = default;
    PGRetriever(const PGRetriever&) = delete;
    PGRetriever& operator=(const PGRetriever&) = delete;

    // Runs every sub-retriever on the query, awaited together on the caller's executor, and merges
    // their nodes in sub-retriever order, each id once (the first found wins). Takes no named
    // options: an entry of `kwargs` is a TypeError. When a sub-retriever fails, its error (the
    // first in sub-retriever order) reaches the caller once all have ended; nothing is returned
    // in part. A cancellation reaches every sub-retriever.
    virtual kolv_core::Task<Nodes> aretrieve(std::string query, kolv_core::Dict kwargs = {});

    const SubRetrievers& sub_retrievers() const noexcept { return sub_retrievers_; }

private:
    SubRetrievers sub_retrievers_;
};

}  // namespace kolv_graph::indices::property_graph
