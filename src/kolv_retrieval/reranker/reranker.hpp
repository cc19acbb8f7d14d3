// BaseReranker: base of the components that reorder retrieved chunks by their relevance to a query.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"

namespace kolv_retrieval::reranker {

class BaseReranker : public kolv_core::schema::Component {
public:
    // Whether a run must carry a non-blank text "query". Read at every run, so a subclass or an
    // instance that sets it takes the place of the base's default.
    bool _require_query = true;

    // Calls `_validate_input`, checks "chunks" (a list of chunks only) and, while `_require_query`
    // holds, "query" (a non-blank text), each failure an InvalidArgumentError with one shared
    // message; then returns what `rerank` makes of the chunks and the untrimmed query, as a list.
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The same chunk objects in the order of their relevance to `query`; changes no chunk. The base's
    // own body raises NotImplementedError with no message.
    virtual kolv_core::Task<std::vector<kolv_core::schema::ChunkPtr>> rerank(
        std::vector<kolv_core::schema::ChunkPtr> chunks, std::optional<std::string> query = std::nullopt) = 0;

    // First step of every run, on the run's own map; raise to reject an input. Does nothing here.
    virtual void _validate_input(kolv_core::Dict& kwargs);

    // "[Start '<class>'] Reranking chunks using query: <quoted query or None>" and each chunk's message.
    std::string _format_input_event(const kolv_core::Dict& input_dict) const override;
    // "[Finished '<class>'] Successfully reranked <n> chunks." and each chunk's message.
    std::string _format_output_event(const kolv_core::Value& output) const override;

    // True when some element is not a chunk (derived types count as chunks).
    virtual bool _contains_invalid_element(const kolv_core::List& chunks) const;
};

}  // namespace kolv_retrieval::reranker
