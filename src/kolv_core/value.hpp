// Value: the dynamic value of the component framework (maps of any values, lists, texts, numbers).
//
// Containers have reference semantics: copying a Value that holds a list or dict shares it, so a
// change made through one holder shows in every holder. Copies are explicit (`Dict(other)`,
// `List(other)`), identity is testable with `is`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kolv_core/utils/hash.hpp"

namespace kolv_core {

class Value;
class Dict;
using List = std::vector<Value>;

// How deeply values may nest where a walk recurses over them or a text is read into them: past it
// the walk or reading raises RecursionError instead of exhausting the stack.
inline constexpr std::size_t MAX_VALUE_DEPTH = 1000;

// One level of a recursive walk over nested values, counted per thread for as long as the guard
// lives, so walks nested in one another (a quoted form asking an object for its own) count
// together. Raises RecursionError "maximum recursion depth exceeded " + `doing` past
// MAX_VALUE_DEPTH. Synchronous walks only: never hold one across a co_await.
class NestingGuard {
public:
    explicit NestingGuard(const char* doing);
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// Base of every host or library object a Value can hold (chunks, emitters, data frames...).
class Object {
public:
    virtual ~Object() = default;
    // Module-qualified type name, shown in the type form: "kolv_core.schema.chunk.Chunk".
    virtual std::string type_name() const = 0;
    // Quoted form; the default mimics an opaque object.
    virtual std::string repr() const;
    // Printable form; defaults to the quoted form.
    virtual std::string str() const { return repr(); }
    virtual bool truth() const { return true; }
    // Equality of two objects; defaults to identity.
    virtual bool equals(const Object& other) const { return this == &other; }
};

class Value {
public:
    enum class Kind { None, Bool, Int, Float, Str, List, Tuple, Dict, Object };

    Value() noexcept = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // The last holder of a container or object frees it without recursion, so a value nested at
    // any depth is freed without exhausting the stack.
    ~Value() {
        if (kind() >= Kind::List) release();
    }

    Value(std::nullptr_t) noexcept {}
    template <std::integral T>
    Value(T v) noexcept {
        if constexpr (std::is_same_v<T, bool>) {
            data_ = v;
        } else {
            data_ = static_cast<std::int64_t>(v);
        }
    }
    template <std::floating_point T>
    Value(T v) noexcept : data_(static_cast<double>(v)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    // A new list / dict holding these items.
    Value(List items);
    Value(Dict items);
    // Shares the given container.
    Value(std::shared_ptr<List> list);
    Value(std::shared_ptr<Dict> dict);
    template <class T>
        requires std::is_base_of_v<Object, T>
    Value(std::shared_ptr<T> object) : data_(std::shared_ptr<Object>(std::move(object))) {
        if (!std::get<std::shared_ptr<Object>>(data_)) data_ = std::monostate{};
    }

    static Value list(std::initializer_list<Value> items = {});
    static Value tuple(List items = {});
    static Value dict(std::initializer_list<std::pair<const std::string, Value>> items = {});

    Kind kind() const noexcept;
    bool is_none() const noexcept { return kind() == Kind::None; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    // Strictly an int (not a bool).
    bool is_int() const noexcept { return kind() == Kind::Int; }
    // An integer in the design's sense: a truth value counts as one.
    bool is_integer() const noexcept { return is_int() || is_bool(); }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    // Integer (truth values included) or floating-point.
    bool is_number() const noexcept { return is_integer() || is_float(); }
    bool is_str() const noexcept { return kind() == Kind::Str; }
    bool is_list() const noexcept { return kind() == Kind::List; }
    bool is_tuple() const noexcept { return kind() == Kind::Tuple; }
    bool is_dict() const noexcept { return kind() == Kind::Dict; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Accessors raise TypeError on the wrong kind.
    bool as_bool() const;
    std::int64_t as_int() const;  // int or bool
    double as_float() const;      // any number
    const std::string& as_str() const;
    List& as_list() const;  // list or tuple items, shared
    Dict& as_dict() const;
    std::shared_ptr<List> list_ptr() const;
    std::shared_ptr<Dict> dict_ptr() const;
    std::shared_ptr<Object> object_ptr() const;
    // The held object as T, or null when it is not one (derived types included).
    template <class T>
    std::shared_ptr<T> as() const {
        if (!is_object()) return nullptr;
        return std::dynamic_pointer_cast<T>(std::get<std::shared_ptr<Object>>(data_));
    }

    // Number of items of a list, tuple or dict, or of code points of a text; TypeError
    // "object of type 'int' has no len()" for anything else.
    std::size_t len() const;
    // Truth: None, false, 0, 0.0 and empty str/list/tuple/dict are false; objects ask themselves.
    bool truth() const;
    // The empty rule: a value counts as empty when it is false by truth.
    bool empty() const { return !truth(); }
    // Quoted form: 'text', [1, 2], {'a': None}, True, 5.0, 1e-05...; a container inside itself
    // shows as [...], (...) or {...}. RecursionError past MAX_VALUE_DEPTH nested containers.
    std::string repr() const;
    // Printable form: a text unchanged, anything else as its quoted form.
    std::string str() const;
    // Type name: int, float, bool, str, list, tuple, dict, NoneType, or the object's.
    std::string type_name() const;
    // Type form: <class 'int'>.
    std::string type_form() const;
    // The very same container or object (or equal scalar).
    bool is(const Value& other) const noexcept;

    // Numbers compare by exact value across int and float; containers item by item, two
    // containers met again inside their own comparison counting as equal. RecursionError past
    // MAX_VALUE_DEPTH nested containers.
    friend bool operator==(const Value& a, const Value& b);

private:
    void release() noexcept;

    struct TupleRef {
        std::shared_ptr<List> items;
    };
    std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
                 TupleRef, std::shared_ptr<Dict>, std::shared_ptr<Object>>
        data_;
};

// Text-keyed map keeping insertion order; assigning an existing key keeps its place, erasing a key
// keeps the order of the rest.
class Dict {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Dict() = default;
    Dict(std::initializer_list<std::pair<const std::string, Value>> items);

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    bool contains(std::string_view key) const;
    // Pointer to the value at key, or null.
    Value* find(std::string_view key);
    const Value* find(std::string_view key) const;
    // The value at key, or `fallback` when absent.
    Value get(std::string_view key, Value fallback = {}) const;
    // The value at key; KeyError when absent.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // The value at key, inserting None when absent.
    Value& operator[](std::string_view key);
    void set(std::string key, Value value);
    // Removes key; false when it was absent.
    bool erase(std::string_view key);
    void clear();

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }

    friend bool operator==(const Dict& a, const Dict& b);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return utils::hash_text(s);
        }
    };
    // Small maps are searched in place: their entries share a few cache lines, which a hash
    // index would add to. The index exists only while the map is larger.
    static constexpr std::size_t SMALL_SIZE = 8;
    static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);
    std::size_t position_of(std::string_view key) const;
    Value& append(std::string key, Value value);

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // empty when small
};

using DictPtr = std::shared_ptr<Dict>;

// Quoted form of a text: single quotes unless it holds ' and no ", escapes as the design fixes.
std::string quote(std::string_view text);
// Quoted form of a floating-point number: shortest round-trip digits, 5.0, 1e-05, 1e+16, inf, nan.
std::string float_repr(double value);
// The integer a float equals, when it is a whole number within the range of int64 (exactly: an
// integer above 2 to the 53rd would round when turned into a double).
std::optional<std::int64_t> whole_number(double number);

}  // namespace kolv_core
