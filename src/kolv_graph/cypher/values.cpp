/*
 * Gives kolv_core values Cypher's meaning: three-valued equality and comparison, the total order
 * used for sorting, the equivalence and hash used for duplicate rows, the conversion of nodes and
 * relations into output maps, and byte estimates of rows. compare_numbers and number_hash both
 * work on exact numeric value, so equivalent and equivalence_hash agree across int and float.
 * Every walk charges the Budget per element visited and per text byte, and opens a NestingGuard
 * for each container level it enters. Measure backs both held_bytes and shown_bytes. It reads the
 * budget's remaining bytes once, when constructed, and uses them as its stopping point.
 */
#include "kolv_graph/cypher/values.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include "kolv_core/utils/hash.hpp"

namespace kolv_graph::cypher {

namespace {

using kolv_core::Value;

template <class T>
int three_way(T x, T y) {
    // For doubles where one side is NaN, every test fails and this returns 0, so callers screen
    // out NaN first.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// An integer against a float that is no NaN: through doubles, unless the integer rounds onto the
// float, which is then a whole number and compares as one.
int compare_int_float(std::int64_t integer, double number) {
    const double rounded = static_cast<double>(integer);
    // A large integer may round when turned into a double. If the rounded value still differs from
    // the float, the double comparison already decides the order.
    if (rounded != number) return three_way(rounded, number);
    constexpr double INT64_END = 9223372036854775808.0;  // 2 to the 63rd, above every int64
    // A float of 2 to the 63rd or more lies above every int64, and casting it would leave the
    // range. For example, INT64_MAX rounds to exactly that float, so it lands here and returns -1.
    if (number >= INT64_END) return -1;
    // Here the float equals an in-range int64 exactly, so the cast is exact. For example, 2^53 + 1
    // rounds to 2^53, ties as doubles, and then compares here as 1.
    return three_way(integer, static_cast<std::int64_t>(number));
}

// Exact across int and float, as Value's equality is; null when either is NaN.
std::optional<int> compare_numbers(const Value& a, const Value& b) {
    // Two integers compare without going through doubles, so no precision is lost.
    if (a.is_int() && b.is_int()) return three_way(a.as_int(), b.as_int());
    if ((a.is_float() && std::isnan(a.as_float())) || (b.is_float() && std::isnan(b.as_float()))) return std::nullopt;
    if (a.is_float() && b.is_float()) return three_way(a.as_float(), b.as_float());
    if (a.is_int()) return compare_int_float(a.as_int(), b.as_float());
    // The remaining case is float against int: the arguments are swapped and the sign is flipped.
    return -compare_int_float(b.as_int(), a.as_float());
}

bool is_numeric(const Value& v) {
    return v.is_int() || v.is_float();
}

const GraphEntity* entity_of(const Value& v) {
    return v.is_object() ? dynamic_cast<const GraphEntity*>(v.object_ptr().get()) : nullptr;
}

// Rank of a kind in the order of ORDER BY.
int order_rank(const Value& v) {
    // Lower ranks sort first. Rank 0 takes maps and every object that is not a node or relation.
    if (v.is_none()) return 7;
    if (is_numeric(v)) return 6;
    if (v.is_bool()) return 5;
    if (v.is_str()) return 4;
    if (v.is_list() || v.is_tuple()) return 3;
    if (const GraphEntity* entity = entity_of(v)) return entity->kind == GraphEntity::Kind::Node ? 1 : 2;
    return 0;
}

// One element visited by a walk.
void charge_element(Budget& budget) {
    budget.charge_work(1);
}

std::optional<bool> lists_equal(const kolv_core::List& a, const kolv_core::List& b, Budget& budget) {
    // Differing sizes give false at once, even if elements are null. Otherwise a false element
    // anywhere outweighs an unknown one. For example, [null, 1] against [2, 2] is false, while
    // [null, 1] against [2, 1] is null.
    if (a.size() != b.size()) return false;
    const kolv_core::NestingGuard level("while comparing Cypher values");
    bool unknown = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto same = cypher_equals(a[i], b[i], budget);
        if (!same) {
            unknown = true;
        } else if (!*same) {
            return false;
        }
    }
    if (unknown) return std::nullopt;
    return true;
}

std::optional<bool> maps_equal(const kolv_core::Dict& a, const kolv_core::Dict& b, Budget& budget) {
    // With equal sizes, finding every key of `a` in `b` means the key sets match. A missing key
    // gives false, not null.
    if (a.size() != b.size()) return false;
    const kolv_core::NestingGuard level("while comparing Cypher values");
    bool unknown = false;
    for (const auto& [key, value] : a) {
        budget.charge_text(key.size());
        const Value* other = b.find(key);
        if (!other) return false;
        const auto same = cypher_equals(value, *other, budget);
        if (!same) {
            unknown = true;
        } else if (!*same) {
            return false;
        }
    }
    if (unknown) return std::nullopt;
    return true;
}

int compare_texts(const std::string& a, const std::string& b, Budget& budget) {
    // Only the shorter length is charged, as that bounds the bytes a mismatch can be found in. The
    // byte-wise result of std::string::compare is then reduced to -1, 0 or 1.
    budget.charge_text(std::min(a.size(), b.size()));
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numbers hash by exact value: an integer as itself, a whole float within the integers' range as
// the integer it equals, any other float by its bits under a tag of its own.
std::size_t number_hash(const Value& value) {
    using kolv_core::utils::hash_word;
    // An integer hashes its own bits.
    if (value.is_int()) return hash_word(static_cast<std::uint64_t>(value.as_int()));
    const double d = value.as_float();
    // Every NaN gets the same hash, matching equivalent, which treats NaN as NaN.
    if (std::isnan(d)) return 0x6e616eULL;
    // A whole float hashes exactly like the integer it equals, so 2.0 and 2 fall together as
    // equivalent requires.
    if (const auto whole = kolv_core::whole_number(d)) return hash_word(static_cast<std::uint64_t>(*whole));
    // Every other float is tagged, so its bits never collide by construction with an integer
    // holding the same bits.
    return kolv_core::utils::hash_combine(0x666c6f6174ULL, hash_word(std::bit_cast<std::uint64_t>(d)));
}

}  // namespace

std::string GraphEntity::type_name() const {
    return kind == Kind::Node ? "Node" : "Relationship";
}

bool GraphEntity::equals(const Object& other) const {
    const auto* entity = dynamic_cast<const GraphEntity*>(&other);
    // Both kind and index must match, so a node and a relation that share an index are not equal.
    return entity && entity->kind == kind && entity->index == index;
}

std::optional<bool> cypher_equals(const Value& a, const Value& b, Budget& budget) {
    charge_element(budget);
    // Any null makes the result unknown, including null against null.
    if (a.is_none() || b.is_none()) return std::nullopt;
    if (is_numeric(a) && is_numeric(b)) {
        const auto order = compare_numbers(a, b);
        // A NaN makes compare_numbers return null, and that becomes false here. So NaN = NaN is
        // false rather than unknown.
        return order && *order == 0;
    }
    if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
    if (a.is_str() && b.is_str()) {
        // Sizes are checked before charging, so texts of different lengths cost only the element
        // unit.
        if (a.as_str().size() != b.as_str().size()) return false;
        budget.charge_text(a.as_str().size());
        return a.as_str() == b.as_str();
    }
    // Lists and tuples compare with each other freely.
    if ((a.is_list() || a.is_tuple()) && (b.is_list() || b.is_tuple())) {
        return lists_equal(a.as_list(), b.as_list(), budget);
    }
    if (a.is_dict() && b.is_dict()) return maps_equal(a.as_dict(), b.as_dict(), budget);
    // Objects defer to their own equals; for GraphEntity, that means kind and index. Pairs of
    // different kinds fall through to false, not null.
    if (a.is_object() && b.is_object()) return a.object_ptr()->equals(*b.object_ptr());
    return false;
}

std::optional<int> cypher_compare(const Value& a, const Value& b, Budget& budget) {
    charge_element(budget);
    // No null check is needed, because null is neither a number, a text nor a truth value, so it
    // reaches nullopt. A NaN also yields nullopt, through compare_numbers.
    if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
    if (a.is_str() && b.is_str()) return compare_texts(a.as_str(), b.as_str(), budget);
    // Truth values order false before true.
    if (a.is_bool() && b.is_bool()) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    return std::nullopt;
}

int order_compare(const Value& a, const Value& b, Budget& budget) {
    charge_element(budget);
    const int rank_a = order_rank(a), rank_b = order_rank(b);
    // Different ranks decide on rank alone. For example, 1 against "a" gives ranks 6 and 4, so the
    // text sorts first.
    if (rank_a != rank_b) return rank_a < rank_b ? -1 : 1;
    switch (rank_a) {
        case 6: {
            // NaN sorts after every other number.
            const bool nan_a = a.is_float() && std::isnan(a.as_float());
            const bool nan_b = b.is_float() && std::isnan(b.as_float());
            if (nan_a || nan_b) return static_cast<int>(nan_a) - static_cast<int>(nan_b);
            // NaN has been ruled out here, so compare_numbers always has a value to dereference.
            return *compare_numbers(a, b);
        }
        case 5: return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
        case 4: return compare_texts(a.as_str(), b.as_str(), budget);
        // Lists sort lexicographically, and a proper prefix comes first: [1] sorts before [1, 2].
        case 3: {
            const kolv_core::NestingGuard level("while sorting Cypher values");
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
                if (const int c = order_compare(x[i], y[i], budget); c != 0) return c;
            }
            return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
        }
        case 1:
        case 2: {
            // Nodes, and separately relations, sort by their index in the graph.
            const auto i = entity_of(a)->index, j = entity_of(b)->index;
            return i < j ? -1 : (i > j ? 1 : 0);
        }
        // Rank 0 (maps and other objects) and rank 7 (null) tie within their rank, leaving their
        // relative order to the sort.
        default: return 0;
    }
}

bool equivalent(const Value& a, const Value& b, Budget& budget) {
    charge_element(budget);
    // Null is equivalent only to null.
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    // The NaN case must come before the fallback to cypher_equals, which would call NaN unequal to
    // itself.
    if (a.is_float() && b.is_float() && std::isnan(a.as_float()) && std::isnan(b.as_float())) return true;
    const kolv_core::NestingGuard level("while comparing Cypher values");
    // Containers recurse through equivalent rather than cypher_equals, so [null] is equivalent to
    // [null], while equality would call it unknown.
    if ((a.is_list() || a.is_tuple()) && (b.is_list() || b.is_tuple())) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equivalent(x[i], y[i], budget)) return false;
        }
        return true;
    }
    if (a.is_dict() && b.is_dict()) {
        const auto& x = a.as_dict();
        const auto& y = b.as_dict();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            budget.charge_text(key.size());
            const Value* other = y.find(key);
            if (!other || !equivalent(value, *other, budget)) return false;
        }
        return true;
    }
    // Scalars and objects fall back to equality; any remaining unknown counts as not equivalent.
    const auto same = cypher_equals(a, b, budget);
    return same && *same;
}

std::size_t equivalence_hash(const Value& value, Budget& budget) {
    charge_element(budget);
    if (value.is_none()) return 0x6e756c6cULL;
    if (is_numeric(value)) return number_hash(value);
    if (value.is_bool()) return value.as_bool() ? 0x74ULL : 0x66ULL;
    if (value.is_str()) {
        budget.charge_text(value.as_str().size());
        return kolv_core::utils::hash_text(value.as_str());
    }
    const kolv_core::NestingGuard level("while hashing Cypher values");
    if (value.is_list() || value.is_tuple()) {
        std::size_t seed = 0x6c697374ULL;
        // Items are combined in order, matching the positional comparison of equivalent.
        for (const auto& item : value.as_list()) seed = kolv_core::utils::hash_combine(seed, equivalence_hash(item, budget));
        return seed;
    }
    if (value.is_dict()) {
        // Order-independent, as map equality is.
        std::size_t sum = 0x6d6170ULL;
        for (const auto& [key, item] : value.as_dict()) {
            budget.charge_text(key.size());
            std::size_t seed = kolv_core::utils::hash_text(key);
            seed = kolv_core::utils::hash_combine(seed, equivalence_hash(item, budget));
            // Summing the per-entry seeds makes the total independent of entry order.
            sum += seed;
        }
        return kolv_core::utils::hash_word(sum);
    }
    if (const GraphEntity* entity = entity_of(value)) {
        // The kind goes in the high bits and the index in the low ones, so a node and a relation
        // with the same index hash apart.
        return kolv_core::utils::hash_word((static_cast<std::uint64_t>(entity->kind) << 32) | entity->index);
    }
    return kolv_core::utils::hash_word(reinterpret_cast<std::uintptr_t>(value.object_ptr().get()));
}

std::size_t RowHash::operator()(const std::vector<Value>& row) const {
    // Seeding with the length keeps rows of different lengths apart before any value is hashed.
    std::size_t seed = row.size();
    for (const auto& value : row) seed = kolv_core::utils::hash_combine(seed, equivalence_hash(value, *budget));
    return seed;
}

bool RowEquivalent::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equivalent(a[i], b[i], *budget)) return false;
    }
    return true;
}

void set_entry(kolv_core::Dict& map, const std::string& key, Value value, Budget& budget) {
    // The charge is MAP_ENTRY_UNITS plus one unit per whole TEXT_BYTES_PER_UNIT bytes of key.
    budget.charge_work(MAP_ENTRY_UNITS + key.size() / TEXT_BYTES_PER_UNIT);
    map.set(key, std::move(value));
}

namespace {

// Sets a property read from the graph, whose text the reading copied.
void set_property(kolv_core::Dict& out, const std::string& key, Value value, Budget& budget) {
    // The text charge covers the copy made while reading the property; set_entry then charges the
    // entry and its key.
    if (value.is_str()) budget.charge_text(value.as_str().size());
    set_entry(out, key, std::move(value), budget);
}

}  // namespace

Value to_output(const Value& value, const Graph& graph, Budget& budget) {
    charge_element(budget);
    const kolv_core::NestingGuard level("while converting Cypher values");
    // Only lists are rebuilt item by item. Tuples and maps have no entity cast, so they are
    // returned as they are.
    if (value.is_list()) {
        kolv_core::List items;
        items.reserve(value.as_list().size());
        for (const auto& item : value.as_list()) items.push_back(to_output(item, graph, budget));
        return Value(std::move(items));
    }
    const GraphEntity* entity = entity_of(value);
    if (!entity) {
        // A returned text is copied out, so its bytes are charged.
        if (value.is_str()) budget.charge_text(value.as_str().size());
        return value;
    }
    kolv_core::Dict out;
    if (entity->kind == GraphEntity::Kind::Node) {
        // The fixed keys are set first and the stored properties after them, so a property with
        // the same key is set last.
        set_property(out, "id", graph.node_id(entity->index), budget);
        set_property(out, "label", graph.node_label(entity->index), budget);
        for (auto& [key, item] : graph.node_properties(entity->index)) set_property(out, key, item, budget);
    } else {
        set_property(out, "label", graph.relation_label(entity->index), budget);
        set_property(out, "source_id", graph.node_id(graph.relation_source(entity->index)), budget);
        set_property(out, "target_id", graph.node_id(graph.relation_target(entity->index)), budget);
        for (auto& [key, item] : graph.relation_properties(entity->index)) set_property(out, key, item, budget);
    }
    return Value(std::move(out));
}

namespace {

constexpr std::size_t VALUE_BYTES = sizeof(Value);
// What a shared pointer's control block and the allocator add to a container held by one.
constexpr std::size_t SHARED_BYTES = 32;
// A key's node in the index of a larger map: the key, its position, the link and cached hash,
// what the allocator adds, and the bucket.
constexpr std::size_t INDEX_NODE_BYTES = sizeof(std::string) + 4 * sizeof(void*) + 16;

std::size_t text_bytes(const std::string& text) {
    return VALUE_BYTES + text.size();
}

// Walks the value as measured: adds its bytes to `total`, stopping once `total` passes the bytes
// the budget has left. With a graph, nodes and relations count as the maps they become.
class Measure {
public:
    // The limit is read only here. Charges made while measuring do not move it.
    Measure(const Graph* graph, Budget& budget) : graph_(graph), budget_(budget), limit_(budget.bytes_left()) {}

    void add_row(const std::vector<Value>& row) {
        for (const auto& value : row) {
            // Checked before each value, so the total may end somewhat above the limit, but no
            // more values are walked once it is passed.
            if (total > limit_) return;
            add(value);
        }
    }

    void add(const Value& value) {
        charge_element(budget_);
        const kolv_core::NestingGuard level("while measuring Cypher rows");
        if (value.is_str()) {
            budget_.charge_text(value.as_str().size());
            total += text_bytes(value.as_str());
        } else if (value.is_list() || value.is_tuple()) {
            // A list counts its Value, the List object and the shared block that holds it, then
            // each item.
            total += VALUE_BYTES + sizeof(kolv_core::List) + SHARED_BYTES;
            for (const auto& item : value.as_list()) {
                if (total > limit_) return;
                add(item);
            }
        } else if (value.is_dict()) {
            total += VALUE_BYTES;
            add_map(value.as_dict());
        } else if (const GraphEntity* entity = entity_of(value); entity && graph_) {
            add_entity(*entity);
        } else if (entity) {
            total += VALUE_BYTES + sizeof(GraphEntity) + SHARED_BYTES;
        } else {
            total += VALUE_BYTES;
        }
    }

    std::size_t total = 0;

private:
    void add_entry(const std::string& key, const Value& value) {
        total += map_entry_bytes(key);
        add(value);
    }

    void add_map(const kolv_core::Dict& map) {
        total += map_bytes();
        for (const auto& [key, item] : map) {
            if (total > limit_) return;
            add_entry(key, item);
        }
    }

    // As the map the row shows; reading the properties copies their texts.
    void add_entity(const GraphEntity& entity) {
        // The entity's own Value slot; the fixed entries and the property map follow, each
        // measured as to_output sets them.
        total += VALUE_BYTES;
        kolv_core::Dict properties;
        if (entity.kind == GraphEntity::Kind::Node) {
            add_entry("id", graph_->node_id(entity.index));
            add_entry("label", graph_->node_label(entity.index));
            properties = graph_->node_properties(entity.index);
        } else {
            add_entry("label", graph_->relation_label(entity.index));
            add_entry("source_id", graph_->node_id(graph_->relation_source(entity.index)));
            add_entry("target_id", graph_->node_id(graph_->relation_target(entity.index)));
            properties = graph_->relation_properties(entity.index);
        }
        add_map(properties);
    }

    const Graph* graph_;
    Budget& budget_;
    std::size_t limit_;
};

}  // namespace

// For example, the key "name" costs two Entry sizes, plus INDEX_NODE_BYTES, plus 8 bytes.
std::size_t map_entry_bytes(const std::string& key) {
    // The entry with room for the map's vector to grow, and the key copied into the index.
    return 2 * sizeof(kolv_core::Dict::Entry) + INDEX_NODE_BYTES + 2 * key.size();
}

std::size_t map_bytes() {
    // Twice the Dict object, plus the shared block, matching the room allowed for each entry.
    return 2 * sizeof(kolv_core::Dict) + SHARED_BYTES;
}

std::size_t held_bytes(const std::vector<Value>& row, Budget& budget) {
    // No graph is given, so entities count as handles.
    Measure measure(nullptr, budget);
    measure.add_row(row);
    return measure.total;
}

std::size_t shown_bytes(const std::vector<Value>& row, const Graph& graph, Budget& budget) {
    // With the graph, entities count as the maps the returned row will hold.
    Measure measure(&graph, budget);
    measure.add_row(row);
    return measure.total;
}

}  // namespace kolv_graph::cypher
