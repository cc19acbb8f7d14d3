/*
 * Keeps a property graph in memory and serves it both to the store's asynchronous API and, through
 * InMemoryGraph's cypher::Graph overrides, to the Cypher parser and executor. Nodes and relations
 * live in dense vectors addressed by index. Every lookup table (by id, name, case-folded name,
 * label, property value, and by relation ends and label) maps to those indexes, so each write must
 * keep all of them in step. A node's index never changes once given, so relation records and
 * adjacency lists stay valid across node upserts. Relations can be stored only between nodes
 * already present. None of the coroutines awaits anything; each finishes its work before its
 * co_return.
 */
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/cosine.hpp"
#include "kolv_core/utils/hash.hpp"
#include "kolv_graph/cypher/executor.hpp"
#include "kolv_graph/cypher/graph.hpp"
#include "kolv_graph/cypher/parser.hpp"
#include "kolv_graph/cypher/values.hpp"

namespace kolv_graph::graph_store {

namespace {

using cypher::NodeIndex;
using cypher::RelationIndex;
using kolv_core::Value;

std::string fold_case(std::string_view text) {
    std::string out(text);
    // Each byte is lowered on its own through std::tolower. The cast to unsigned char keeps
    // negative char values out of its domain.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A property value as an index key: numbers by exact value (so 1 and 1.0 meet, and no two
// integers share a key), truth values and texts apart. Lists, maps, null and objects are not indexed.
struct IndexKey {
    enum class Kind : std::uint8_t { Integer, Float, Bool, Text } kind;
    std::uint64_t bits = 0;  // the integer, the float's bits, or the truth value
    std::string text;

    // For example, 3.0 becomes the Integer key 3, the same key as 3, while 3.5 keeps its bits
    // under Float. Truth values get a kind of their own, so true never meets the integer 1. NaN
    // gets no key.
    static std::optional<IndexKey> of(const Value& value) {
        if (value.is_int()) return IndexKey{Kind::Integer, static_cast<std::uint64_t>(value.as_int()), {}};
        if (value.is_float()) {
            const double d = value.as_float();
            if (std::isnan(d)) return std::nullopt;
            if (const auto whole = kolv_core::whole_number(d)) return IndexKey{Kind::Integer, static_cast<std::uint64_t>(*whole), {}};
            return IndexKey{Kind::Float, std::bit_cast<std::uint64_t>(d), {}};
        }
        if (value.is_bool()) return IndexKey{Kind::Bool, value.as_bool() ? 1u : 0u, {}};
        if (value.is_str()) return IndexKey{Kind::Text, 0, value.as_str()};
        return std::nullopt;
    }
    // The defaulted equality compares kind, bits and text, so the unused fields must stay at their
    // defaults.
    bool operator==(const IndexKey& other) const = default;
};

struct IndexKeyHash {
    std::size_t operator()(const IndexKey& key) const noexcept {
        // Text keys hash by their text alone. The other kinds mix their kind with the bits, so
        // Bool 1 and Integer 1 hash apart.
        return key.kind == IndexKey::Kind::Text
                   ? kolv_core::utils::hash_text(key.text)
                   : kolv_core::utils::hash_combine(static_cast<std::size_t>(key.kind), kolv_core::utils::hash_word(key.bits));
    }
};

// Outside texts (ids, names, labels, keys) hash under the process's key.
struct TextHash {
    using is_transparent = void;
    // `is_transparent`, together with std::equal_to<>, lets lookups such as
    // nodes_of_label.find(label) take a string_view without building a std::string.
    std::size_t operator()(std::string_view text) const noexcept { return kolv_core::utils::hash_text(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// At most one relation exists per source, target and label. A second upsert with the same triple
// only replaces the properties.
struct RelationKey {
    NodeIndex source;
    NodeIndex target;
    std::uint32_t label;
    bool operator==(const RelationKey&) const = default;
};

struct RelationKeyHash {
    std::size_t operator()(const RelationKey& key) const noexcept {
        // The two ends are packed into one 64-bit word, and the label is combined in afterwards.
        const std::uint64_t ends = (static_cast<std::uint64_t>(key.source) << 32) | key.target;
        return kolv_core::utils::hash_combine(kolv_core::utils::hash_word(ends), key.label);
    }
};

// Removes the first occurrence only and keeps the order of the rest. An absent node leaves the
// list unchanged.
void erase_one(std::vector<NodeIndex>& list, NodeIndex node) {
    const auto found = std::find(list.begin(), list.end(), node);
    if (found != list.end()) list.erase(found);
}

const char* type_of(const Value& value) {
    if (value.is_bool()) return "BOOLEAN";
    if (value.is_int()) return "INTEGER";
    if (value.is_float()) return "FLOAT";
    if (value.is_str()) return "STRING";
    if (value.is_list() || value.is_tuple()) return "LIST";
    if (value.is_dict()) return "MAP";
    // Null and any object end up here.
    return "ANY";
}

// Property keys with their type names, in the order first seen, per label (sorted).
using SchemaKeys = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

void note_key(SchemaKeys::mapped_type& keys, const std::string& key, const Value& value) {
    // The first type seen for a key is kept; later values of another type do not change it.
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (!known) keys.emplace_back(key, type_of(value));
}

// "Label {key: TYPE, ...}" lines; labels without keys are left out.
std::string describe_keys(const SchemaKeys& labels) {
    std::string text;
    for (const auto& [label, keys] : labels) {
        // Labels that got no keys still have an entry (node_keys creates one per label) and are
        // skipped here.
        if (keys.empty()) continue;
        std::string fields;
        for (const auto& [key, type] : keys) fields += (fields.empty() ? "" : ", ") + key + ": " + type;
        text += label + " {" + fields + "}\n";
    }
    return text;
}

}  // namespace

// The stored graph: dense node and relation records with their indexes; what Cypher reads.
class InMemoryGraph : public cypher::Graph {
public:
    // `properties` is never null, as upsert always allocates it. `norm` is the embedding's norm,
    // computed at upsert so cosine_scores need not recompute it.
    struct NodeRecord {
        std::string id;
        std::string label;
        std::string name;
        kolv_core::DictPtr properties;
        std::optional<Embedding> embedding;
        double norm = 0;
        std::vector<RelationIndex> outgoing;
        std::vector<RelationIndex> incoming;
    };
    struct RelationRecord {
        std::uint32_t label;
        NodeIndex source;
        NodeIndex target;
        kolv_core::DictPtr properties;  // null when empty: most relations have none

        // Returns a copy, so callers cannot change the stored map.
        kolv_core::Dict properties_or_empty() const { return properties ? *properties : kolv_core::Dict(); }
    };

    std::vector<NodeRecord> nodes;
    std::vector<RelationRecord> relations;
    // Interned relation labels: `relation_labels[i]` is the text of id i, and `relation_label_ids`
    // maps the text back to its id.
    std::vector<std::string> relation_labels;
    TextMap<std::uint32_t> relation_label_ids;
    TextMap<NodeIndex> node_of_id;
    TextMap<std::vector<NodeIndex>> nodes_of_name;
    TextMap<std::vector<NodeIndex>> nodes_of_folded_name;
    TextMap<std::vector<NodeIndex>> nodes_of_label;
    // Property key, then IndexKey, then the nodes holding that value, in the order they were
    // indexed.
    TextMap<std::unordered_map<IndexKey, std::vector<NodeIndex>, IndexKeyHash>> property_index;
    std::unordered_map<RelationKey, RelationIndex, RelationKeyHash> relation_of_key;

    // --- writes ---

    void upsert(EntityNode node) {
        std::string id = node.effective_id();
        // An empty id is refused before anything changes.
        if (id.empty()) throw kolv_core::InvalidArgumentError("a node needs an id or a name", nullptr);
        // The caller's properties are copied into a new map. A missing map becomes an empty one,
        // keeping `properties` non-null.
        NodeRecord record{id, std::move(node.label), std::move(node.name),
                          std::make_shared<kolv_core::Dict>(node.properties ? *node.properties : kolv_core::Dict()),
                          std::move(node.embedding), 0, {}, {}};
        if (record.embedding) record.norm = kolv_core::utils::norm(*record.embedding);
        const auto found = node_of_id.find(id);
        if (found == node_of_id.end()) {
            // A new node takes the next free position, which becomes its lasting index.
            const auto index = static_cast<NodeIndex>(nodes.size());
            nodes.push_back(std::move(record));
            node_of_id.emplace(std::move(id), index);
            add_to_indexes(index);
            return;
        }
        const NodeIndex index = found->second;
        // Removal must run before the record is replaced, because it reads the old label, name and
        // properties to find the old index entries.
        remove_from_indexes(index);
        // The adjacency lists move over to the new record, so the node's relations survive the
        // update.
        record.outgoing = std::move(nodes[index].outgoing);
        record.incoming = std::move(nodes[index].incoming);
        nodes[index] = std::move(record);
        add_to_indexes(index);
    }

    NodeIndex node_of(const std::string& id, const Relation& relation) const {
        const auto found = node_of_id.find(id);
        if (found == node_of_id.end()) {
            throw kolv_core::InvalidArgumentError("relation " + relation.label + " refers to unknown node " +
                                                      kolv_core::quote(id),
                                                  nullptr);
        }
        return found->second;
    }

    void upsert(const Relation& relation, NodeIndex source, NodeIndex target) {
        kolv_core::DictPtr properties;
        // An empty map is stored as null, like a missing one.
        if (relation.properties && !relation.properties->empty()) {
            properties = std::make_shared<kolv_core::Dict>(*relation.properties);
        }
        const RelationKey key{source, target, intern(relation.label)};
        const auto found = relation_of_key.find(key);
        if (found != relation_of_key.end()) {
            // An existing relation only has its properties replaced; an update without properties
            // clears them.
            relations[found->second].properties = std::move(properties);
            return;
        }
        const auto index = static_cast<RelationIndex>(relations.size());
        relations.push_back({key.label, source, target, std::move(properties)});
        relation_of_key.emplace(key, index);
        // The relation is entered on both ends, so walks can follow it in either direction.
        nodes[source].outgoing.push_back(index);
        nodes[target].incoming.push_back(index);
    }

    // --- reads for the store ---

    EntityNode entity(NodeIndex index, bool with_embedding) const {
        const NodeRecord& record = nodes[index];
        // Properties are copied out; the embedding is attached only when asked for.
        EntityNode node{record.id, record.label, record.name, std::make_shared<kolv_core::Dict>(*record.properties),
                        std::nullopt};
        if (with_embedding) node.embedding = record.embedding;
        return node;
    }

    Relation relation(RelationIndex index) const {
        const RelationRecord& record = relations[index];
        return {relation_labels[record.label], nodes[record.source].id, nodes[record.target].id,
                std::make_shared<kolv_core::Dict>(record.properties_or_empty())};
    }

    // --- cypher::Graph ---

    std::size_t node_count() const override { return nodes.size(); }

    std::span<const NodeIndex> nodes_with_label(std::string_view label) const override {
        const auto found = nodes_of_label.find(label);
        // An unknown label gives an empty span. A span from a found label stays valid only until
        // that label's list is next written.
        if (found == nodes_of_label.end()) return {};
        return found->second;
    }

    std::optional<std::span<const NodeIndex>> nodes_with_property(std::string_view key, const Value& value) const override {
        const auto index_key = IndexKey::of(value);
        // nullopt means the value's kind has no index key, and the planner then ignores this
        // source. An empty span means the kind is indexed but no node holds that value.
        if (!index_key) return std::nullopt;
        const auto by_key = property_index.find(key);
        if (by_key == property_index.end()) return std::span<const NodeIndex>();
        const auto found = by_key->second.find(*index_key);
        if (found == by_key->second.end()) return std::span<const NodeIndex>();
        return std::span<const NodeIndex>(found->second);
    }

    const std::string& node_id(NodeIndex node) const override { return nodes[node].id; }
    const std::string& node_label(NodeIndex node) const override { return nodes[node].label; }

    Value node_property(NodeIndex node, std::string_view key) const override {
        const NodeRecord& record = nodes[node];
        // Stored properties come first, then the name and id fallbacks. This is the same
        // precedence that for_each_visible_property indexes with.
        if (const Value* value = record.properties->find(key)) return *value;
        if (key == "name") return record.name;
        if (key == "id") return record.id;
        return Value();
    }

    kolv_core::Dict node_properties(NodeIndex node) const override {
        const NodeRecord& record = nodes[node];
        kolv_core::Dict out;
        // The name is set first, so a stored property called `name` replaces it; the id is added
        // only when no stored property has taken that key.
        out.set("name", record.name);
        for (const auto& [key, value] : *record.properties) out.set(key, value);
        if (!out.contains("id")) out.set("id", record.id);
        return out;
    }

    std::span<const RelationIndex> outgoing(NodeIndex node) const override { return nodes[node].outgoing; }
    std::span<const RelationIndex> incoming(NodeIndex node) const override { return nodes[node].incoming; }
    const std::string& relation_label(RelationIndex relation) const override {
        return relation_labels[relations[relation].label];
    }
    NodeIndex relation_source(RelationIndex relation) const override { return relations[relation].source; }
    NodeIndex relation_target(RelationIndex relation) const override { return relations[relation].target; }
    Value relation_property(RelationIndex relation, std::string_view key) const override {
        const auto& properties = relations[relation].properties;
        // Relations without properties hold null, which reads as a null value.
        return properties ? properties->get(key) : Value();
    }
    kolv_core::Dict relation_properties(RelationIndex relation) const override {
        return relations[relation].properties_or_empty();
    }

    // The cosine of each embedded node with the query, from the kept norms.
    std::vector<std::pair<double, NodeIndex>> cosine_scores(const Embedding& query) const {
        // The query's norm is computed once for all nodes.
        const double query_norm = kolv_core::utils::norm(query);
        std::vector<std::pair<double, NodeIndex>> scored;
        for (NodeIndex i = 0; i < nodes.size(); ++i) {
            const auto& record = nodes[i];
            // Nodes without an embedding are skipped. A node with a different dimension count
            // throws instead, which fails the whole query.
            if (!record.embedding) continue;
            if (record.embedding->size() != query.size()) {
                throw kolv_core::InvalidArgumentError("the embedding of node " + kolv_core::quote(record.id) + " has " +
                                                          std::to_string(record.embedding->size()) +
                                                          " dimensions, the query's " + std::to_string(query.size()),
                                                      nullptr);
            }
            const double dot = kolv_core::utils::dot(*record.embedding, query);
            scored.emplace_back(kolv_core::utils::cosine_from_parts(dot, record.norm, query_norm), i);
        }
        return scored;
    }

    // --- schema ---

    SchemaKeys node_keys() const {
        SchemaKeys keys;
        for (NodeIndex i = 0; i < nodes.size(); ++i) {
            // Every node's label gets an entry, even one whose nodes have no keys.
            auto& of_label = keys[nodes[i].label];
            // node_properties always includes name and id, so every node label lists both.
            for (const auto& [key, value] : node_properties(i)) note_key(of_label, key, value);
        }
        return keys;
    }

    SchemaKeys relation_keys() const {
        SchemaKeys keys;
        for (const auto& relation : relations) {
            auto& of_label = keys[relation_labels[relation.label]];
            for (const auto& [key, value] : relation.properties_or_empty()) note_key(of_label, key, value);
        }
        return keys;
    }

    // "(:Source)-[:TYPE]->(:Target)" lines, sorted, each once.
    std::string relation_patterns() const {
        // The set removes repeated triples and sorts them by source label, relation label, then
        // target label.
        std::set<std::tuple<std::string, std::string, std::string>> patterns;
        for (const auto& relation : relations) {
            patterns.emplace(nodes[relation.source].label, relation_labels[relation.label], nodes[relation.target].label);
        }
        std::string text;
        for (const auto& [source, label, target] : patterns) text += "(:" + source + ")-[:" + label + "]->(:" + target + ")\n";
        return text;
    }

    void reserve_nodes(std::size_t more) {
        // Reserving may exceed what is needed, since upserts of existing nodes add nothing.
        nodes.reserve(nodes.size() + more);
        node_of_id.reserve(nodes.size() + more);
    }

    void reserve_relations(std::size_t more) {
        relations.reserve(relations.size() + more);
        relation_of_key.reserve(relations.size() + more);
    }

private:
    std::uint32_t intern(const std::string& label) {
        // emplace inserts only when the label is new. The id offered is the current count, which
        // becomes the label's position once it is pushed below.
        const auto [found, added] = relation_label_ids.emplace(label, static_cast<std::uint32_t>(relation_labels.size()));
        if (added) relation_labels.push_back(label);
        return found->second;
    }

    // Calls `visit(key, value)` for each property Cypher sees on the node.
    template <class Visit>
    void for_each_visible_property(const NodeRecord& record, const Visit& visit) const {
        // The same keys and precedence as node_property and node_properties. Adding to and
        // removing from the indexes both use this, so the two always see the same entries.
        for (const auto& [key, value] : *record.properties) visit(key, value);
        if (!record.properties->contains("name")) visit("name", Value(record.name));
        if (!record.properties->contains("id")) visit("id", Value(record.id));
    }

    void add_to_indexes(NodeIndex index) {
        const NodeRecord& record = nodes[index];
        // Appending keeps each index list in insertion order. This reads `nodes[index]`, so the
        // record must already be in place.
        nodes_of_label[record.label].push_back(index);
        nodes_of_name[record.name].push_back(index);
        nodes_of_folded_name[fold_case(record.name)].push_back(index);
        for_each_visible_property(record, [&](const std::string& key, const Value& value) {
            if (auto index_key = IndexKey::of(value)) property_index[key][std::move(*index_key)].push_back(index);
        });
    }

    void remove_from_indexes(NodeIndex index) {
        const NodeRecord& record = nodes[index];
        // Removal looks up the same keys that add_to_indexes used, which needs the old record
        // still stored.
        erase_one(nodes_of_label[record.label], index);
        erase_one(nodes_of_name[record.name], index);
        erase_one(nodes_of_folded_name[fold_case(record.name)], index);
        for_each_visible_property(record, [&](const std::string& key, const Value& value) {
            if (auto index_key = IndexKey::of(value)) erase_one(property_index[key][*index_key], index);
        });
    }
};

InMemoryPropertyGraphStore::InMemoryPropertyGraphStore(cypher::ExecutionLimits limits)
    : graph_(std::make_unique<InMemoryGraph>()), limits_(limits) {}

InMemoryPropertyGraphStore::~InMemoryPropertyGraphStore() = default;

std::string InMemoryPropertyGraphStore::type_name() const {
    return "kolv_graph.graph_store.in_memory_property_graph_store.InMemoryPropertyGraphStore";
}

std::size_t InMemoryPropertyGraphStore::node_count() const noexcept {
    return graph_->nodes.size();
}

std::size_t InMemoryPropertyGraphStore::relation_count() const noexcept {
    return graph_->relations.size();
}

const cypher::Graph& InMemoryPropertyGraphStore::cypher_graph() const noexcept {
    return *graph_;
}

kolv_core::Task<void> InMemoryPropertyGraphStore::upsert_nodes(std::vector<EntityNode> nodes) {
    graph_->reserve_nodes(nodes.size());
    // Nodes are stored one at a time, so nodes before a failing one stay stored. A repeated id
    // later in the batch replaces the earlier one.
    for (auto& node : nodes) graph_->upsert(std::move(node));
    co_return;
}

kolv_core::Task<void> InMemoryPropertyGraphStore::upsert_relations(std::vector<Relation> relations) {
    // Every end is checked before anything is stored, so a bad batch leaves the graph as it was.
    std::vector<std::pair<NodeIndex, NodeIndex>> ends;
    ends.reserve(relations.size());
    for (const auto& relation : relations) {
        // An empty label is refused, and node_of throws for an unknown end, both before anything
        // is stored.
        if (relation.label.empty()) throw kolv_core::InvalidArgumentError("a relation needs a label", nullptr);
        ends.emplace_back(graph_->node_of(relation.source_id, relation), graph_->node_of(relation.target_id, relation));
    }
    graph_->reserve_relations(relations.size());
    // A repeated source, target and label later in the batch replaces the properties of the
    // earlier one.
    for (std::size_t i = 0; i < relations.size(); ++i) graph_->upsert(relations[i], ends[i].first, ends[i].second);
    co_return;
}

kolv_core::Task<std::vector<EntityNode>> InMemoryPropertyGraphStore::get(std::vector<std::string> ids) {
    std::vector<EntityNode> found;
    for (const auto& id : ids) {
        const auto index = graph_->node_of_id.find(id);
        // Unknown ids are skipped. Repeated ids give repeated nodes, in the order asked.
        if (index != graph_->node_of_id.end()) found.push_back(graph_->entity(index->second, true));
    }
    co_return found;
}

kolv_core::Task<std::vector<EntityNode>> InMemoryPropertyGraphStore::get_by_names(std::vector<std::string> names,
                                                                                 bool ignore_case) {
    // Case-insensitive lookup folds both the stored names and the asked names the same way.
    const auto& index = ignore_case ? graph_->nodes_of_folded_name : graph_->nodes_of_name;
    std::unordered_set<NodeIndex> seen;
    std::vector<EntityNode> found;
    for (const auto& name : names) {
        const auto matches = index.find(ignore_case ? fold_case(name) : name);
        if (matches == index.end()) continue;
        for (const NodeIndex node : matches->second) {
            // `seen` makes each node appear once, even when several names match it.
            if (seen.insert(node).second) found.push_back(graph_->entity(node, true));
        }
    }
    co_return found;
}

kolv_core::Task<std::vector<Triplet>> InMemoryPropertyGraphStore::get_rel_map(std::vector<EntityNode> nodes,
                                                                             std::int64_t depth, std::int64_t limit) {
    if (depth < 0 || limit < 0) {
        throw kolv_core::InvalidArgumentError("get_rel_map needs a depth and a limit of at least 0", nullptr);
    }
    // Breadth first, so nearer relations come first and the limit cuts the farthest.
    std::vector<NodeIndex> frontier;
    std::unordered_set<NodeIndex> visited;
    for (const auto& node : nodes) {
        const auto found = graph_->node_of_id.find(node.effective_id());
        // Unknown start nodes are skipped, and repeated ones are counted once. Depth 0 or limit 0
        // yields no triplets.
        if (found != graph_->node_of_id.end() && visited.insert(found->second).second) frontier.push_back(found->second);
    }
    std::unordered_set<RelationIndex> taken;
    std::vector<Triplet> triplets;
    const auto limit_size = static_cast<std::size_t>(limit);
    for (std::int64_t hop = 0; hop < depth && !frontier.empty() && triplets.size() < limit_size; ++hop) {
        std::vector<NodeIndex> next;
        for (const NodeIndex node : frontier) {
            // Both directions are walked. `taken` keeps a relation reached from both of its ends
            // to a single triplet.
            for (const auto* relations : {&graph_->nodes[node].outgoing, &graph_->nodes[node].incoming}) {
                for (const RelationIndex r : *relations) {
                    // The limit is checked before each relation, so the result holds at most
                    // `limit` triplets.
                    if (triplets.size() >= limit_size) break;
                    if (!taken.insert(r).second) continue;
                    const auto& record = graph_->relations[r];
                    triplets.push_back({graph_->entity(record.source, false), graph_->relation(r),
                                        graph_->entity(record.target, false)});
                    // For example, from A with A->B and B->C, depth 1 gives only A->B, and depth 2
                    // adds B->C.
                    const NodeIndex other = record.source == node ? record.target : record.source;
                    if (visited.insert(other).second) next.push_back(other);
                }
            }
        }
        frontier = std::move(next);
    }
    co_return triplets;
}

kolv_core::Task<std::vector<ScoredNode>> InMemoryPropertyGraphStore::vector_query(Embedding embedding,
                                                                                 std::int64_t top_k) {
    std::vector<ScoredNode> result;
    // Returns before scoring, so no dimension check runs.
    if (top_k <= 0) co_return result;
    auto scored = graph_->cosine_scores(embedding);
    const std::size_t count = std::min(scored.size(), static_cast<std::size_t>(top_k));
    // Ties (every not-a-number among them) keep the order of insertion.
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count), scored.end(),
                      [](const auto& a, const auto& b) {
                          if (kolv_core::utils::ranks_before(a.first, b.first)) return true;
                          if (kolv_core::utils::ranks_before(b.first, a.first)) return false;
                          // Ties fall back to node index, which is insertion order.
                          return a.second < b.second;
                      });
    result.reserve(count);
    // The nodes are returned with their embeddings, next to their scores.
    for (std::size_t i = 0; i < count; ++i) result.push_back({graph_->entity(scored[i].second, true), scored[i].first});
    co_return result;
}

kolv_core::Task<std::vector<kolv_core::Dict>> InMemoryPropertyGraphStore::structured_query(std::string cypher,
                                                                                          kolv_core::DictPtr params) {
    // Parsing throws CypherSyntaxError before any execution. A null `params` is passed on as a
    // null pointer.
    const cypher::Query query = cypher::parse(cypher);
    co_return cypher::execute(query, *graph_, params.get(), limits_);
}

kolv_core::Task<std::string> InMemoryPropertyGraphStore::get_schema_str() {
    // Three sections in a fixed order: node keys, relation keys, then the distinct relation
    // patterns.
    co_return "Node properties:\n" + describe_keys(graph_->node_keys()) + "Relationship properties:\n" +
        describe_keys(graph_->relation_keys()) + "The relationships:\n" + graph_->relation_patterns();
}

}  // namespace kolv_graph::graph_store
