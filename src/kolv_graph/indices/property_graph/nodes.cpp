/*
 * Builds the text nodes the retrievers return and gives checked access to a scored item's node.
 * Node ids come from digest, a 64-bit FNV-1a hash of the text written as 16 hex digits. Identical
 * texts therefore get the same id, and a merge by id keeps only one of them.
 */
#include "kolv_graph/indices/property_graph/nodes.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "kolv_core/errors.hpp"

namespace kolv_graph::indices::property_graph {

namespace {

// FNV-1a: stable across runs and platforms, unlike std::hash.
std::string digest(std::string_view text) {
    // The 64-bit FNV-1a offset basis; the loop XORs each byte, then multiplies by the FNV prime.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(16, '0');
    // Writes one nibble per digit from the last digit backwards, giving big-endian hex zero-padded
    // to exactly 16 characters.
    for (int i = 15; i >= 0; --i, hash >>= 4) hex[static_cast<std::size_t>(i)] = kHex[hash & 0xf];
    return hex;
}

const TextNode& node_of(const NodeWithScore& item) {
    // An item without a node raises a RuntimeError instead of dereferencing null.
    if (!item.node) throw kolv_core::RuntimeError("The retrieved item has no node.", nullptr);
    return *item.node;
}

}  // namespace

const std::string& NodeWithScore::id_() const { return node_of(*this).id_; }

const std::string& NodeWithScore::text() const { return node_of(*this).text; }

std::shared_ptr<TextNode> make_text_node(std::string text, kolv_core::DictPtr metadata) {
    auto node = std::make_shared<TextNode>();
    node->id_ = digest(text);
    node->text = std::move(text);
    // A null metadata keeps the empty map that TextNode starts with, so a node's metadata is never
    // null.
    if (metadata) node->metadata = std::move(metadata);
    return node;
}

NodeWithScore triplet_node(const graph_store::Triplet& triplet, std::optional<double> score) {
    // Ends are recorded by effective_id, the same key best_score looks up.
    auto metadata = std::make_shared<kolv_core::Dict>(kolv_core::Dict{
        {"subject_id", triplet.subject.effective_id()},
        {"relation", triplet.relation.label},
        {"object_id", triplet.object.effective_id()},
    });
    return {make_text_node(triplet.text(), std::move(metadata)), score};
}

}  // namespace kolv_graph::indices::property_graph
