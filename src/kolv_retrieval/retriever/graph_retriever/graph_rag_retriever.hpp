// BaseGraphRAGRetriever: what every graph retriever shares. The run hook's input checks, the
// abstract `retrieve`, and the finish event text for each shape a graph retrieval can return.
#pragma once

#include <string>

#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"

namespace kolv_retrieval::retriever::graph_retriever {

// Asks a graph retriever for a list of chunks.
inline constexpr char RETURN_TYPE_CHUNKS[] = "chunks";
// Asks a graph retriever for a list of texts.
inline constexpr char RETURN_TYPE_STRINGS[] = "strings";
// A return type: RETURN_TYPE_CHUNKS or RETURN_TYPE_STRINGS. Options that carry one arrive as
// Values, so any other value reaches the retriever and is refused there.
using ReturnType = std::string;

// A graph retrieval result (a Value) is a text, a list of texts, a list of chunks or a map.
class BaseGraphRAGRetriever : public kolv_core::schema::Component {
public:
    // Checks `query` (a non-blank text) and `retrieval_params` (a map when present, null
    // included), raising InvalidArgumentError for the first bad one, then returns what `retrieve`
    // returns for the query, the caller's own parameter map (or null) and the event emitter (or
    // null). No other key reaches `retrieve`, "return_type" included.
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The graph retrieval result for `query`. `kwargs` holds extra named options, `return_type`
    // ("chunks" or "strings") among them. The base's body raises NotImplementedError.
    virtual kolv_core::Task<kolv_core::Value> retrieve(std::string query, kolv_core::DictPtr retrieval_params = nullptr,
                                                       kolv_core::Value event_emitter = {},
                                                       kolv_core::Dict kwargs = {}) = 0;

    // "[Finished '<class>'] Successfully retrieved data from the graph." followed by the message of
    // each chunk of a list of chunks, "\n" and a text or a map's printable form, or the printable
    // forms of any other list's items; nothing follows for an empty output or any other value.
    std::string _format_output_event(const kolv_core::Value& output) const override;
};

}  // namespace kolv_retrieval::retriever::graph_retriever
