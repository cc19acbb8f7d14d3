/*
 * Implements what all graph retrievers share: the run hook, its input checks and the finish-event
 * text. _run checks the query and the parameter map with file-local helpers, then hands the query,
 * the parameter map and the event emitter to the virtual retrieve, whose base body throws.
 * _format_output_event picks a layout from the result's shape and uses numbered chunk messages
 * only when every item of a list is a Chunk.
 */
#include "kolv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_retrieval::retriever::graph_retriever {

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::InvalidArgumentError;
using kolv_core::Task;
using kolv_core::Value;
using kolv_core::schema::Chunk;

constexpr char kQueryMessage[] = "The input kwargs for retriever must include a non-empty `query` key of type `str`.";
constexpr char kRetrievalParamsMessage[] = "The `retrieval_params` must be of type `dict`.";

void check_query(const Dict& kwargs) {
    const Value* query = kwargs.find("query");
    // A missing key, a non-text value and a blank text such as "   " all raise the same error.
    if (!query || !query->is_str() || kolv_core::utils::is_blank(query->as_str())) {
        throw InvalidArgumentError(kQueryMessage);
    }
}

void check_retrieval_params(const Dict& kwargs) {
    const Value* params = kwargs.find("retrieval_params");
    // An absent key passes; a present value of any other kind than a map raises.
    if (params && !params->is_dict()) throw InvalidArgumentError(kRetrievalParamsMessage);
}

bool all_chunks(const kolv_core::List& items) {
    // True for an empty list, since all_of over no items holds, so an empty list takes the chunk
    // path and adds nothing.
    return std::all_of(items.begin(), items.end(), [](const Value& item) { return item.as<Chunk>() != nullptr; });
}

std::string chunk_messages(const kolv_core::List& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Messages are numbered from 1, so the third chunk gets 3; this dereferences as<Chunk>,
        // which all_chunks has already checked.
        text += kolv_core::utils::format_chunk_message(*items[i].as<Chunk>(), static_cast<std::int64_t>(i) + 1);
    }
    return text;
}

std::string printable_items(const kolv_core::List& items) {
    std::string text;
    for (const Value& item : items) text += item.str();
    return text;
}

}  // namespace

Task<Value> BaseGraphRAGRetriever::_run(Dict kwargs) {
    check_query(kwargs);
    check_retrieval_params(kwargs);
    std::string query = kwargs.at("query").as_str();
    const Value* params = kwargs.find("retrieval_params");
    // Null when the key is absent, so retrieve can tell "no parameters" apart from an empty map.
    DictPtr retrieval_params = params ? params->dict_ptr() : nullptr;
    Value event_emitter = kwargs.get("event_emitter");
    Dict no_options;
    co_return co_await retrieve(std::move(query), std::move(retrieval_params), std::move(event_emitter),
                                std::move(no_options));
}

Task<Value> BaseGraphRAGRetriever::retrieve(std::string, DictPtr, Value, Dict) {
    // The co_return, never reached, is what makes this body a coroutine, so it matches the Task
    // return type.
    throw kolv_core::NotImplementedError("");
    co_return Value{};
}

std::string BaseGraphRAGRetriever::_format_output_event(const Value& output) const {
    const std::string header =
        "[Finished " + kolv_core::quote(class_name()) + "] Successfully retrieved data from the graph.";
    if (output.empty()) return header;
    if (output.is_str()) return header + "\n" + output.as_str();
    if (output.is_list()) {
        const kolv_core::List& items = output.as_list();
        // Unlike the text and map cases, no "\n" is put between the header and the items; any
        // separation comes from the item texts themselves.
        return header + (all_chunks(items) ? chunk_messages(items) : printable_items(items));
    }
    if (output.is_dict()) return header + "\n" + output.str();
    return header;
}

}  // namespace kolv_retrieval::retriever::graph_retriever
