/*
 * Ranks stored chunks by cosine similarity to the embedding of a query, after filtering them on
 * chunk metadata. add_chunks embeds each chunk through the invoker and appends a copy of it, its
 * embedding, an end offset and its norm, so index i names the same chunk in all four members.
 * query embeds the text, clamps top_k to the store size and lets best_entries scan every admitted
 * entry with a bounded heap. It then copies the winners and applies the optional "sort"
 * conditions. admitted, meets_condition and meets interpret the retrieval parameters for each
 * chunk's metadata.
 */
#include "kolv_datastore/vector_data_store/vector_data_store.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <string>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"

namespace kolv_datastore::vector_data_store {

namespace {

using kolv_core::schema::ChunkPtr;
using kolv_core::utils::ranks_before;
using kolv_inference::em_invoker::Vector;

using kolv_core::Value;

// Lies outside -1..1, so callers can tell an incomparable pair from an ordering.
constexpr int kIncomparable = 2;

// -1, 0 or 1 for texts with texts and numbers with numbers; kIncomparable for anything else.
int compare(const Value& a, const Value& b) {
    // Texts compare byte by byte, and the result is folded to its sign.
    if (a.is_str() && b.is_str()) {
        const int order = a.as_str().compare(b.as_str());
        return (order > 0) - (order < 0);
    }
    // Numbers compare as doubles, so 2 and 2.0 are equal. A NaN fails all three tests and falls
    // through to kIncomparable.
    if (a.is_number() && b.is_number()) {
        const double x = a.as_float(), y = b.as_float();
        if (x < y) return -1;
        if (x > y) return 1;
        if (x == y) return 0;
    }
    return kIncomparable;
}

// SQL LIKE: "%" any run of bytes, "_" one byte, everything else itself. Backtracks only to the
// last "%", so a match takes at most text length times pattern length steps.
bool like(std::string_view text, std::string_view pattern) {
    // star remembers the position of the last '%' in the pattern, and resume the text position
    // that '%' was last tried from.
    std::size_t t = 0, p = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '_' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '%') ++p;
    // Only trailing '%' may remain, so "ab%%" matches "ab".
    return p == pattern.size();
}

// A list holds the value as an item; a text holds a text as a part.
bool contains(const Value& container, const Value& value) {
    // Tuples are read through as_list too, and membership uses Value's ==.
    if (container.is_list() || container.is_tuple()) {
        const auto& items = container.as_list();
        return std::find(items.begin(), items.end(), value) != items.end();
    }
    if (container.is_str() && value.is_str()) return container.as_str().find(value.as_str()) != std::string::npos;
    return false;
}

// value is null when the metadata lacks the field: eq, in, like and every ordering then fail,
// while neq and nin succeed. An unknown operator throws even when the field is missing.
bool meets(const Value* value, const std::string& op, const Value& wanted) {
    if (op == "eq") return value && *value == wanted;
    if (op == "neq") return !value || !(*value == wanted);
    // For "in", the wanted value is the container: {"value": [1, 2]} admits a field that holds 2.
    if (op == "in") return value && contains(wanted, *value);
    if (op == "nin") return !value || !contains(wanted, *value);
    if (op == "like") return value && value->is_str() && wanted.is_str() && like(value->as_str(), wanted.as_str());
    // A missing field, or a text against a number, makes all four orderings false.
    const int order = value ? compare(*value, wanted) : kIncomparable;
    const bool comparable = order != kIncomparable;
    if (op == "gt") return comparable && order > 0;
    if (op == "gte") return comparable && order >= 0;
    if (op == "lt") return comparable && order < 0;
    if (op == "lte") return comparable && order <= 0;
    throw kolv_core::InvalidArgumentError("Unknown filter operator: " + kolv_core::quote(op), nullptr);
}

// One condition of "filters": a map of "field", "operator" and "value".
bool meets_condition(const kolv_core::Dict& metadata, const Value& condition) {
    if (!condition.is_dict()) throw kolv_core::InvalidArgumentError("A filter condition must be a map: " + condition.repr(), nullptr);
    const kolv_core::Dict& entries = condition.as_dict();
    const Value field = entries.get("field");
    const Value op = entries.get("operator");
    if (!field.is_str() || !op.is_str()) {
        throw kolv_core::InvalidArgumentError("A filter condition needs a text field and operator: " + condition.repr(), nullptr);
    }
    return meets(metadata.find(field.as_str()), op.as_str(), entries.get("value"));
}

// "filters" holds conditions that must all hold, "query" and "sort" are no filters, and every
// other entry asks for equality with the metadata value of its key.
bool admitted(const kolv_core::Dict& metadata, const kolv_core::Dict& params) {
    // Every entry must hold, and the first one that fails rejects the chunk.
    for (const auto& [key, wanted] : params) {
        if (key == "query" || key == "sort") continue;
        // A "filters" entry that is not a list or tuple falls through to plain equality with a
        // metadata key named "filters".
        if (key == "filters" && (wanted.is_list() || wanted.is_tuple())) {
            for (const auto& condition : wanted.as_list()) {
                if (!meets_condition(metadata, condition)) return false;
            }
            continue;
        }
        const kolv_core::Value* value = metadata.find(key);
        if (!value || !(*value == wanted)) return false;
    }
    return true;
}

// Orders the found chunks by the "sort" conditions ({"field", "order": "asc" | "desc"}), first
// condition first; chunks whose values do not compare keep their similarity order.
void sort_by_conditions(std::vector<ChunkPtr>& chunks, const kolv_core::Dict* params) {
    const Value sort = params ? params->get("sort") : Value();
    // Only a non-empty list sorts; without parameters, or with any other "sort", the similarity
    // order stays.
    if (!sort.is_list() || sort.as_list().empty()) return;
    const kolv_core::List conditions = sort.as_list();
    // stable_sort keeps similarity order among ties. Conditions that are not maps, or that lack a
    // text field, are skipped.
    std::stable_sort(chunks.begin(), chunks.end(), [&](const ChunkPtr& a, const ChunkPtr& b) {
        for (const auto& condition : conditions) {
            if (!condition.is_dict()) continue;
            const Value field = condition.as_dict().get("field");
            if (!field.is_str()) continue;
            const Value missing;
            const Value* x = a->metadata->find(field.as_str());
            const Value* y = b->metadata->find(field.as_str());
            // A missing value is neither text nor number, so a chunk lacking the field is
            // incomparable and the next condition decides.
            const int order = compare(x ? *x : missing, y ? *y : missing);
            if (order == kIncomparable || order == 0) continue;
            // Any order other than "desc" sorts ascending: with "desc", a value of 5 goes before a
            // value of 3.
            const bool descending = condition.as_dict().get("order") == Value("desc");
            return descending ? order > 0 : order < 0;
        }
        return false;
    });
}

// A new chunk with its own copy of the metadata map, so changes by the caller never reach the
// store.
ChunkPtr copy_of(const kolv_core::schema::Chunk& chunk) {
    return kolv_core::schema::make_chunk(chunk.id, chunk.content, std::make_shared<kolv_core::Dict>(*chunk.metadata));
}

void require_same_length(std::size_t query_size, std::size_t stored_size) {
    if (query_size == stored_size) return;
    throw kolv_core::InvalidArgumentError("cannot compare vectors of lengths " + std::to_string(query_size) +
                                              " and " + std::to_string(stored_size),
                                          nullptr);
}

}  // namespace

std::string BaseVectorDataStore::type_name() const {
    return "kolv_datastore.vector_data_store.vector_data_store.BaseVectorDataStore";
}

InMemoryVectorDataStore::InMemoryVectorDataStore(std::shared_ptr<kolv_inference::em_invoker::BaseEMInvoker> em_invoker)
    : em_invoker_(std::move(em_invoker)) {
    if (!em_invoker_) throw kolv_core::InvalidArgumentError("InMemoryVectorDataStore needs an embedding invoker", nullptr);
}

std::string InMemoryVectorDataStore::type_name() const {
    return "kolv_datastore.vector_data_store.vector_data_store.InMemoryVectorDataStore";
}

// Each chunk is checked and embedded before anything of it is stored, so a null chunk or a failing
// invoke leaves the earlier chunks of the batch stored and nothing of the failing one.
kolv_core::Task<void> InMemoryVectorDataStore::add_chunks(std::vector<ChunkPtr> chunks) {
    for (auto& chunk : chunks) {
        if (!chunk) throw kolv_core::InvalidArgumentError("cannot store a null chunk", nullptr);
        const Vector embedding = co_await em_invoker_->invoke(chunk->content);
        chunks_.push_back(copy_of(*chunk));
        embeddings_.insert(embeddings_.end(), embedding.begin(), embedding.end());
        // offsets_ starts as {0}, so after two 3-dimensional chunks it holds {0, 3, 6}.
        offsets_.push_back(embeddings_.size());
        norms_.push_back(kolv_core::utils::norm(embedding));
    }
}

kolv_core::Task<std::vector<ChunkPtr>> InMemoryVectorDataStore::query(std::string query, std::int64_t top_k,
                                                                       kolv_core::DictPtr retrieval_params) {
    const Vector query_embedding = co_await em_invoker_->invoke(query);
    // A negative top_k gives 0, and one larger than the store gives its size: top_k 10 on 4 chunks
    // gives count 4.
    const auto count = static_cast<std::size_t>(
        std::clamp<std::int64_t>(top_k, 0, static_cast<std::int64_t>(chunks_.size())));
    // An empty map counts as no parameters, which also skips the sort.
    const kolv_core::Dict* filters = retrieval_params && !retrieval_params->empty() ? retrieval_params.get() : nullptr;
    std::vector<ChunkPtr> result;
    result.reserve(count);
    for (const Scored& scored : best_entries(query_embedding, count, filters)) {
        result.push_back(copy_of(*chunks_[scored.entry]));
    }
    // The sort reorders only the top-k already chosen by similarity.
    sort_by_conditions(result, filters);
    co_return result;
}

// The `count` best admitted entries, best first, kept in a heap whose top is the worst of them.
// An entry replaces the top only when it ranks strictly before it, so among equal scores the
// earlier entry stays.
std::vector<InMemoryVectorDataStore::Scored> InMemoryVectorDataStore::best_entries(
    const Vector& query_embedding, std::size_t count, const kolv_core::Dict* filters) const {
    // Ranks a higher score first by ranks_before, then the lower index. As the heap's comparator,
    // it keeps the worst kept entry at the front.
    const auto better = [](const Scored& a, const Scored& b) {
        return ranks_before(a.score, b.score) || (!ranks_before(b.score, a.score) && a.entry < b.entry);
    };
    std::vector<Scored> best;
    // A count of 0 returns before any scan, so no length is checked.
    if (count == 0) return best;
    best.reserve(count);
    const std::span<const double> query_span(query_embedding);
    const double query_norm = kolv_core::utils::norm(query_embedding);
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        // Entries that the filters reject are never length-checked.
        if (filters && !admitted(*chunks_[i]->metadata, *filters)) continue;
        const std::span<const double> embedding(embeddings_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
        // A stored embedding of another length throws even if it would not have ranked.
        require_same_length(query_embedding.size(), embedding.size());
        const double score =
            kolv_core::utils::cosine_from_parts(kolv_core::utils::dot(query_span, embedding), query_norm, norms_[i]);
        if (best.size() < count) {
            best.push_back({score, i});
            std::push_heap(best.begin(), best.end(), better);
        } else if (ranks_before(score, best.front().score)) {
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = {score, i};
            std::push_heap(best.begin(), best.end(), better);
        }
    }
    // sort_heap orders ascending under `better`, which puts the best entry first.
    std::sort_heap(best.begin(), best.end(), better);
    return best;
}

}  // namespace kolv_datastore::vector_data_store
