#include "kolv_graph/cypher/values.hpp"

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
    return x < y ? -1 : (x > y ? 1 : 0);
}

// An integer against a float that is no NaN: through doubles, unless the integer rounds onto the
// float, which is then a whole number and compares as one.
int compare_int_float(std::int64_t integer, double number) {
    const double rounded = static_cast<double>(integer);
    if (rounded != number) return three_way(rounded, number);
    constexpr double INT64_END = 9223372036854775808.0;  // 2 to the 63rd, above every int64
    if (number >= INT64_END) return -1;
    return three_way(integer, static_cast<std::int64_t>(number));
}

// Exact across int and float, as Value's equality is; null when either is NaN.
std::optional<int> compare_numbers(const Value& a, const Value& b) {
    if (a.is_int() && b.is_int()) return three_way(a.as_int(), b.as_int());
    if ((a.is_float() && std::isnan(a.as_float())) || (b.is_float() && std::isnan(b.as_float()))) return std::nullopt;
    if (a.is_float() && b.is_float()) return three_way(a.as_float(), b.as_float());
    if (a.is_int()) return compare_int_float(a.as_int(), b.as_float());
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
    if (v.is_none()) return 7;
    if (is_numeric(v)) return 6;
    if (v.is_bool()) return 5;
    if (v.is_str()) return 4;
    if (v.is_list() || v.is_tuple()) return 3;
    if (const GraphEntity* entity = entity_of(v)) return entity->kind == GraphEntity::Kind::Node ? 1 : 2;
    return 0;
}

std::optional<bool> lists_equal(const kolv_core::List& a, const kolv_core::List& b) {
    if (a.size() != b.size()) return false;
    const kolv_core::NestingGuard level("while comparing Cypher values");
    bool unknown = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto same = cypher_equals(a[i], b[i]);
        if (!same) {
            unknown = true;
        } else if (!*same) {
            return false;
        }
    }
    if (unknown) return std::nullopt;
    return true;
}

std::optional<bool> maps_equal(const kolv_core::Dict& a, const kolv_core::Dict& b) {
    if (a.size() != b.size()) return false;
    const kolv_core::NestingGuard level("while comparing Cypher values");
    bool unknown = false;
    for (const auto& [key, value] : a) {
        const Value* other = b.find(key);
        if (!other) return false;
        const auto same = cypher_equals(value, *other);
        if (!same) {
            unknown = true;
        } else if (!*same) {
            return false;
        }
    }
    if (unknown) return std::nullopt;
    return true;
}

}  // namespace

std::string GraphEntity::type_name() const {
    return kind == Kind::Node ? "Node" : "Relationship";
}

bool GraphEntity::equals(const Object& other) const {
    const auto* entity = dynamic_cast<const GraphEntity*>(&other);
    return entity && entity->kind == kind && entity->index == index;
}

std::optional<bool> cypher_equals(const Value& a, const Value& b) {
    if (a.is_none() || b.is_none()) return std::nullopt;
    if (is_numeric(a) && is_numeric(b)) {
        const auto order = compare_numbers(a, b);
        return order && *order == 0;
    }
    if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
    if (a.is_str() && b.is_str()) return a.as_str() == b.as_str();
    if ((a.is_list() || a.is_tuple()) && (b.is_list() || b.is_tuple())) return lists_equal(a.as_list(), b.as_list());
    if (a.is_dict() && b.is_dict()) return maps_equal(a.as_dict(), b.as_dict());
    if (a.is_object() && b.is_object()) return a.object_ptr()->equals(*b.object_ptr());
    return false;
}

std::optional<int> cypher_compare(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) return compare_numbers(a, b);
    if (a.is_str() && b.is_str()) {
        const int c = a.as_str().compare(b.as_str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.is_bool() && b.is_bool()) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    return std::nullopt;
}

int order_compare(const Value& a, const Value& b) {
    const int rank_a = order_rank(a), rank_b = order_rank(b);
    if (rank_a != rank_b) return rank_a < rank_b ? -1 : 1;
    switch (rank_a) {
        case 6: {
            // NaN sorts after every other number.
            const bool nan_a = a.is_float() && std::isnan(a.as_float());
            const bool nan_b = b.is_float() && std::isnan(b.as_float());
            if (nan_a || nan_b) return static_cast<int>(nan_a) - static_cast<int>(nan_b);
            return *compare_numbers(a, b);
        }
        case 5:
        case 4: return *cypher_compare(a, b);
        case 3: {
            const kolv_core::NestingGuard level("while sorting Cypher values");
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
                if (const int c = order_compare(x[i], y[i]); c != 0) return c;
            }
            return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
        }
        case 1:
        case 2: {
            const auto i = entity_of(a)->index, j = entity_of(b)->index;
            return i < j ? -1 : (i > j ? 1 : 0);
        }
        default: return 0;
    }
}

bool equivalent(const Value& a, const Value& b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    if (a.is_float() && b.is_float() && std::isnan(a.as_float()) && std::isnan(b.as_float())) return true;
    const kolv_core::NestingGuard level("while comparing Cypher values");
    if ((a.is_list() || a.is_tuple()) && (b.is_list() || b.is_tuple())) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equivalent(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.is_dict() && b.is_dict()) {
        const auto& x = a.as_dict();
        const auto& y = b.as_dict();
        if (x.size() != y.size()) return false;
        for (const auto& [key, value] : x) {
            const Value* other = y.find(key);
            if (!other || !equivalent(value, *other)) return false;
        }
        return true;
    }
    const auto same = cypher_equals(a, b);
    return same && *same;
}

std::size_t equivalence_hash(const Value& value) {
    if (value.is_none()) return 0x6e756c6cULL;
    if (is_numeric(value)) {
        const double d = value.as_float();
        return std::isnan(d) ? 0x6e616eULL : kolv_core::utils::hash_word(std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d));
    }
    if (value.is_bool()) return value.as_bool() ? 0x74ULL : 0x66ULL;
    if (value.is_str()) return kolv_core::utils::hash_text(value.as_str());
    const kolv_core::NestingGuard level("while hashing Cypher values");
    if (value.is_list() || value.is_tuple()) {
        std::size_t seed = 0x6c697374ULL;
        for (const auto& item : value.as_list()) seed = kolv_core::utils::hash_combine(seed, equivalence_hash(item));
        return seed;
    }
    if (value.is_dict()) {
        // Order-independent, as map equality is.
        std::size_t sum = 0x6d6170ULL;
        for (const auto& [key, item] : value.as_dict()) {
            std::size_t seed = kolv_core::utils::hash_text(key);
            seed = kolv_core::utils::hash_combine(seed, equivalence_hash(item));
            sum += seed;
        }
        return sum;
    }
    if (const GraphEntity* entity = entity_of(value)) {
        return (static_cast<std::size_t>(entity->kind) << 40) ^ entity->index;
    }
    return kolv_core::utils::hash_word(reinterpret_cast<std::uintptr_t>(value.object_ptr().get()));
}

std::size_t RowHash::operator()(const std::vector<Value>& row) const {
    std::size_t seed = row.size();
    for (const auto& value : row) seed = kolv_core::utils::hash_combine(seed, equivalence_hash(value));
    return seed;
}

bool RowEquivalent::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equivalent(a[i], b[i])) return false;
    }
    return true;
}

Value to_output(const Value& value, const Graph& graph) {
    const kolv_core::NestingGuard level("while converting Cypher values");
    if (value.is_list()) {
        kolv_core::List items;
        items.reserve(value.as_list().size());
        for (const auto& item : value.as_list()) items.push_back(to_output(item, graph));
        return Value(std::move(items));
    }
    const GraphEntity* entity = entity_of(value);
    if (!entity) return value;
    kolv_core::Dict out;
    if (entity->kind == GraphEntity::Kind::Node) {
        out.set("id", graph.node_id(entity->index));
        out.set("label", graph.node_label(entity->index));
        for (auto& [key, item] : graph.node_properties(entity->index)) out.set(key, item);
    } else {
        out.set("label", graph.relation_label(entity->index));
        out.set("source_id", graph.node_id(graph.relation_source(entity->index)));
        out.set("target_id", graph.node_id(graph.relation_target(entity->index)));
        for (auto& [key, item] : graph.relation_properties(entity->index)) out.set(key, item);
    }
    return Value(std::move(out));
}


namespace {

constexpr std::size_t VALUE_BYTES = sizeof(Value);

std::size_t text_bytes(const std::string& text) {
    return VALUE_BYTES + text.size();
}

// Adds the bytes of `value` to `total`, stopping once it passes `limit`.
void add_held_bytes(const Value& value, const Graph& graph, std::size_t limit, std::size_t& total);

void add_map_bytes(const kolv_core::Dict& map, const Graph& graph, std::size_t limit, std::size_t& total) {
    total += VALUE_BYTES;
    for (const auto& [key, item] : map) {
        if (total > limit) return;
        total += key.size();
        add_held_bytes(item, graph, limit, total);
    }
}

void add_held_bytes(const Value& value, const Graph& graph, std::size_t limit, std::size_t& total) {
    const kolv_core::NestingGuard level("while measuring Cypher rows");
    if (value.is_str()) {
        total += text_bytes(value.as_str());
    } else if (value.is_list() || value.is_tuple()) {
        total += VALUE_BYTES;
        for (const auto& item : value.as_list()) {
            if (total > limit) return;
            add_held_bytes(item, graph, limit, total);
        }
    } else if (value.is_dict()) {
        add_map_bytes(value.as_dict(), graph, limit, total);
    } else if (const GraphEntity* entity = entity_of(value)) {
        if (entity->kind == GraphEntity::Kind::Node) {
            total += text_bytes(graph.node_id(entity->index)) + text_bytes(graph.node_label(entity->index));
            add_map_bytes(graph.node_properties(entity->index), graph, limit, total);
        } else {
            total += text_bytes(graph.relation_label(entity->index)) + 2 * VALUE_BYTES;
            add_map_bytes(graph.relation_properties(entity->index), graph, limit, total);
        }
    } else {
        total += VALUE_BYTES;
    }
}

}  // namespace

std::size_t held_bytes(const std::vector<Value>& row, const Graph& graph, std::size_t limit) {
    std::size_t total = 0;
    for (const auto& value : row) {
        if (total > limit) break;
        add_held_bytes(value, graph, limit, total);
    }
    return total;
}
}  // namespace kolv_graph::cypher
