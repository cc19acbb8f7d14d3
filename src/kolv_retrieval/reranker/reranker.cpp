/*
 * Turns a component run's keyword map into a typed rerank call, and formats the run's start and
 * finish log events. `_run` first lets a subclass reject the map through `_validate_input`. It
 * then checks "chunks" and, while `_require_query` holds, "query". Only after both pass does it
 * turn the list into chunk pointers and the value into an optional text, then await the subclass's
 * `rerank`. The reordered chunks go back as a list value, and both event formatters append the
 * chunk messages built by `chunk_messages`.
 */
#include "kolv_retrieval/reranker/reranker.hpp"

#include <cstdint>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_retrieval::reranker {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Value;
using kolv_core::schema::Chunk;
using kolv_core::schema::ChunkPtr;

namespace {

constexpr char INVALID_CHUNKS_MESSAGE[] =
    "The input kwargs for reranker must include a `chunks` key with a `list` of chunks.";
constexpr char INVALID_QUERY_MESSAGE[] =
    "The input kwargs for reranker must include a non-empty `query` key of type `str`.";

// A missing entry, a non-text value and a text that `is_blank` reports all fail alike.
bool is_valid_query(const Value* query) {
    return query != nullptr && query->is_str() && !kolv_core::utils::is_blank(query->as_str());
}

// The query handed to `rerank`: absent for a missing entry or None. The typed parameter holds
// texts only, so another kind (possible only while `_require_query` is off) is a TypeError.
std::optional<std::string> query_argument(const Value* query) {
    if (query == nullptr || query->is_none()) return std::nullopt;
    if (!query->is_str()) {
        throw kolv_core::TypeError("A reranker's query must be a text or absent, not " + query->type_form() + ".",
                                   nullptr);
    }
    return query->as_str();
}

// The chunks of a list whose every element has passed the element check.
std::vector<ChunkPtr> chunk_argument(const List& items) {
    // Every element has already passed `_contains_invalid_element` in `_run`, so each `as<Chunk>`
    // below yields a chunk.
    std::vector<ChunkPtr> chunks;
    chunks.reserve(items.size());
    for (const Value& item : items) chunks.push_back(item.as<Chunk>());
    return chunks;
}

// The messages of the chunks of a list value, by position from 1; other elements are skipped.
std::string chunk_messages(const Value& chunks) {
    std::string text;
    // A value that is neither a list nor a tuple adds no messages, so formatting an event does not
    // fail over a malformed input.
    if (!(chunks.is_list() || chunks.is_tuple())) return text;
    std::int64_t rank = 0;
    for (const Value& item : chunks.as_list()) {
        // The rank counts every element, skipped ones included, so in [chunk, 5, chunk] the two
        // chunks are numbered 1 and 3.
        ++rank;
        if (const auto chunk = item.as<Chunk>()) text += kolv_core::utils::format_chunk_message(*chunk, rank);
    }
    return text;
}

}  // namespace

kolv_core::Task<Value> BaseReranker::_run(Dict kwargs) {
    _validate_input(kwargs);

    const Value* chunks = kwargs.find("chunks");
    if (chunks == nullptr || !chunks->is_list() || _contains_invalid_element(chunks->as_list())) {
        throw kolv_core::InvalidArgumentError(INVALID_CHUNKS_MESSAGE, nullptr);
    }
    // The query is checked only after the chunks, so a run that is bad in both reports the chunks
    // message.
    if (_require_query && !is_valid_query(kwargs.find("query"))) {
        throw kolv_core::InvalidArgumentError(INVALID_QUERY_MESSAGE, nullptr);
    }

    std::vector<ChunkPtr> chunk_list = chunk_argument(chunks->as_list());
    // With `_require_query` off, a missing or None query reaches `rerank` as absent; a present
    // text is passed untrimmed.
    std::optional<std::string> query = query_argument(kwargs.find("query"));
    std::vector<ChunkPtr> reranked = co_await rerank(std::move(chunk_list), std::move(query));
    co_return kolv_core::schema::to_value(reranked);
}

kolv_core::Task<std::vector<ChunkPtr>> BaseReranker::rerank(std::vector<ChunkPtr> /*chunks*/,
                                                            std::optional<std::string> /*query*/) {
    throw kolv_core::NotImplementedError("", nullptr);
    co_return std::vector<ChunkPtr>{};
}

void BaseReranker::_validate_input(Dict& /*kwargs*/) {}

std::string BaseReranker::_format_input_event(const Dict& input_dict) const {
    const Value query = input_dict.get("query");
    std::string text = "[Start " + kolv_core::quote(class_name()) + "] Reranking chunks using query: " + query.repr();
    return text + chunk_messages(input_dict.get("chunks"));
}

std::string BaseReranker::_format_output_event(const Value& output) const {
    // The count is the length of the returned list, so it matches the number of messages that
    // follow.
    const std::size_t count = output.len();
    std::string text = "[Finished " + kolv_core::quote(class_name()) + "] Successfully reranked " +
                       std::to_string(count) + " chunks.";
    return text + chunk_messages(output);
}

bool BaseReranker::_contains_invalid_element(const List& chunks) const {
    // Stops at the first element that is not a chunk; an empty list has none and passes.
    for (const Value& item : chunks) {
        if (!item.as<Chunk>()) return true;
    }
    return false;
}

}  // namespace kolv_retrieval::reranker
