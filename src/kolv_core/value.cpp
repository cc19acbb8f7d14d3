/*
 * Implements Value, a tagged union of None, bool, int, float, text, list, tuple, dict and object,
 * with Python-style type names, quoted forms, truth, len and equality, plus the insertion-ordered
 * Dict. Containers are held by shared_ptr, so copies of a Value share their contents, and release
 * frees the contents it alone holds through a thread-local queue rather than by recursion.
 * Printing and comparing count their depth through NestingGuard and record the containers in
 * progress in thread-local stacks. With these, a self-containing value prints as [...] and
 * compares without looping. Dict keeps entries in a vector and adds a hash index once it grows
 * past SMALL_SIZE.
 */
#include "kolv_core/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/hash.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_core {

namespace {

// Gives the names that type_name and error messages show; the final return covers values outside
// the enumerators.
constexpr const char* kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::None: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::Str: return "str";
        case Value::Kind::List: return "list";
        case Value::Kind::Tuple: return "tuple";
        case Value::Kind::Dict: return "dict";
        case Value::Kind::Object: return "object";
    }
    return "object";
}

// Produces messages such as "expected str, got <class 'int'>".
[[noreturn]] void wrong_kind(const Value& value, const char* wanted) {
    throw TypeError(std::string("expected ") + wanted + ", got " + value.type_form());
}

// Code points a quoted text shows as escapes: controls and the separators other than space.
bool needs_escape(char32_t cp) {
    // The C0 controls, DEL and the C1 controls are always escaped and the space never is. Every
    // other whitespace code point is escaped too, so a non-breaking space shows as \xa0.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return true;
    if (cp == 0x20) return false;
    return cp == 0xad || utils::is_whitespace(cp) || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
}

void append_escape(std::string& out, char32_t cp) {
    char buffer[16];
    if (cp <= 0xff) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
    } else {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
    }
    out += buffer;
}

// The containers a thread is working on, outermost first. A walk may be MAX_VALUE_DEPTH deep: the
// first few entries are searched in place, those past them through a hash index, so a deep walk
// stays linear while a shallow one allocates nothing.
template <class Key, class Hash>
class ContainerStack {
public:
    // Past SMALL_SIZE entries the index holds exactly the later keys, so a hash lookup covers
    // those and a linear scan covers only the first SMALL_SIZE.
    bool contains(const Key& key) const {
        if (keys_.size() > SMALL_SIZE && index_.contains(key)) return true;
        const auto small_end = keys_.begin() + static_cast<std::ptrdiff_t>(std::min(keys_.size(), SMALL_SIZE));
        return std::find(keys_.begin(), small_end, key) != small_end;
    }

    // If inserting into the index throws, the key is taken back off the vector, so the vector and
    // the index stay in step. A key is pushed only when it is absent, so each key appears once and
    // pop can erase it from the index by value.
    void push(const Key& key) {
        keys_.push_back(key);
        if (keys_.size() <= SMALL_SIZE) return;
        try {
            index_.insert(key);
        } catch (...) {
            keys_.pop_back();
            throw;
        }
    }

    // Erases from the index while the size still counts the key, so the test matches the check
    // made when it was pushed.
    void pop() noexcept {
        if (keys_.size() > SMALL_SIZE) index_.erase(keys_.back());
        keys_.pop_back();
    }

private:
    static constexpr std::size_t SMALL_SIZE = 16;
    std::vector<Key> keys_;
    std::unordered_set<Key, Hash> index_;  // the keys past the first SMALL_SIZE
};

// Marks a container as being worked on by this thread for as long as it lives (a quoted form
// being built, two containers being compared), so that meeting it again inside itself is seen.
template <class Key, class Hash = std::hash<Key>>
class ContainerInProgress {
public:
    // A key already in progress is not pushed again, and the destructor pops only what was pushed.
    // These guards are scoped locals, so they leave the stack in reverse order of entry.
    explicit ContainerInProgress(const Key& key) {
        ContainerStack<Key, Hash>& active = in_progress();
        repeated_ = active.contains(key);
        if (!repeated_) active.push(key);
    }
    ~ContainerInProgress() {
        if (!repeated_) in_progress().pop();
    }
    ContainerInProgress(const ContainerInProgress&) = delete;
    ContainerInProgress& operator=(const ContainerInProgress&) = delete;

    // True when the container was already in progress further up.
    bool repeated() const noexcept { return repeated_; }

private:
    // There is one stack per thread for each Key and Hash pair, so printing and comparing never
    // see each other's entries.
    static ContainerStack<Key, Hash>& in_progress() {
        thread_local ContainerStack<Key, Hash> active;
        return active;
    }

    bool repeated_ = false;
};

// A container met again inside its own quoted form shows as [...], (...) or {...}.
using PrintingContainer = ContainerInProgress<const void*>;

constexpr const char* PRINTING = "while getting the repr of an object";

// The NestingGuard comes first, so an over-deep value throws RecursionError before anything is
// pushed. The key is the List's address, which every Value sharing that list shares. A one-item
// tuple gets its trailing comma: (1,).
std::string join_repr(const List& items, const char* open, const char* close, bool tuple) {
    const NestingGuard nesting(PRINTING);
    const PrintingContainer printing(&items);
    if (printing.repeated()) return std::string(open) + "..." + close;
    std::string out = open;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].repr();
    }
    if (tuple && items.size() == 1) out += ",";
    return out + close;
}

// Keys are texts, printed through quote in insertion order: {'a': 1}.
std::string dict_repr(const Dict& dict) {
    const NestingGuard nesting(PRINTING);
    const PrintingContainer printing(&dict);
    if (printing.repeated()) return "{...}";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : dict) {
        if (!first) out += ", ";
        first = false;
        out += quote(key);
        out += ": ";
        out += value.repr();
    }
    return out + "}";
}

// Two containers compared again inside their own comparison are taken as equal: a difference, if
// any, shows elsewhere, so two self-containing values compare without endless recursion.
struct PairHash {
    // Hashes the two addresses under the process key, keeping their order.
    std::size_t operator()(const std::pair<const void*, const void*>& pair) const noexcept {
        return utils::hash_combine(utils::hash_word(reinterpret_cast<std::uintptr_t>(pair.first)),
                                   utils::hash_word(reinterpret_cast<std::uintptr_t>(pair.second)));
    }
};
using ComparingContainers = ContainerInProgress<std::pair<const void*, const void*>, PairHash>;

constexpr const char* COMPARING = "in comparison";

// whole_number rejects fractions, NaN, infinities and values outside int64, so the match is made
// in integers without rounding. 9007199254740993 against the float 9007199254740992.0 is false,
// though converting the integer to double would make them equal.
bool integer_equals_float(std::int64_t integer, double number) {
    const auto whole = whole_number(number);
    return whole && *whole == integer;
}

// Two integers compare exactly, two floats by IEEE equality, so NaN equals nothing, itself
// included.
bool numbers_equal(const Value& a, const Value& b) {
    if (a.is_integer() && b.is_integer()) return a.as_int() == b.as_int();
    if (a.is_integer()) return integer_equals_float(a.as_int(), b.as_float());
    if (b.is_integer()) return integer_equals_float(b.as_int(), a.as_float());
    return a.as_float() == b.as_float();
}

// One count per thread, shared by printing and comparing, so nesting of either kind adds up toward
// MAX_VALUE_DEPTH.
thread_local std::size_t nesting_depth = 0;

// The frees waiting while this thread frees a value, or null when it frees none: a container or
// object freed inside that freeing waits here instead of freeing its own contents, one frame deeper.
thread_local std::vector<std::shared_ptr<void>>* waiting_frees = nullptr;

// Frees `last` and everything it alone holds, one container or object at a time.
void free_without_recursion(std::shared_ptr<void> last) noexcept {
    // A release inside a freeing queues its value on the outer loop instead of freeing it now. If
    // the push fails, returning drops `last` right here.
    if (waiting_frees) {
        try {
            waiting_frees->push_back(std::move(last));
        } catch (...) {
            // Out of memory: `last` is freed here instead, one frame deeper.
        }
        return;
    }
    std::vector<std::shared_ptr<void>> waiting;
    waiting_frees = &waiting;
    last.reset();
    // Each reset runs one container's destructor, and any last holder released inside it queues
    // here. The native stack therefore stays shallow however deep the nesting, and frees run
    // last-queued first.
    while (!waiting.empty()) {
        std::shared_ptr<void> next = std::move(waiting.back());
        waiting.pop_back();
        next.reset();
    }
    // Cleared once the queue is empty, so the next top-level release starts a loop of its own.
    waiting_frees = nullptr;
}

}  // namespace

// The check comes before the increment: a throwing constructor leaves the depth unchanged, and its
// destructor never runs to decrement it.
NestingGuard::NestingGuard(const char* doing) {
    if (nesting_depth >= MAX_VALUE_DEPTH) {
        throw RecursionError(std::string("maximum recursion depth exceeded ") + doing);
    }
    ++nesting_depth;
}

NestingGuard::~NestingGuard() { --nesting_depth; }

// The default form of an object: a type named Foo prints as <Foo object>.
std::string Object::repr() const {
    std::string out = "<";
    out += type_name();
    return out + " object>";
}

// --- text and float forms -------------------------------------------------------------------

std::string quote(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one: it's prints
    // as "it's". Otherwise single quotes are used and any single quote inside is escaped, as in
    // 'a\'b"c'.
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    out.reserve(text.size() + 2);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = utils::decode_utf8(text, pos);
        // Each invalid byte is escaped on its own as \x with two digits, since decode_utf8
        // advanced only one byte: a lone 0xff prints as \xff.
        if (cp == 0xFFFFFFFF) {
            append_escape(out, static_cast<unsigned char>(text[start]));
        } else if (cp == U'\\' || cp == static_cast<char32_t>(q)) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (needs_escape(cp)) {
            append_escape(out, cp);
        } else {
            // Copies the code point's original bytes, so valid multi-byte sequences pass through
            // unchanged.
            out.append(text.substr(start, pos - start));
        }
    }
    out += q;
    return out;
}

std::optional<std::int64_t> whole_number(double number) {
    constexpr double INT64_END = 9223372036854775808.0;  // 2 to the 63rd, above every int64
    // Written with !, so NaN fails the range test, since every comparison with it is false. The
    // range [-2^63, 2^63) is exact in double: 1e19 gives none, 3.5 gives none, and -0.0 gives 0.
    if (!(number >= -INT64_END && number < INT64_END) || number != std::trunc(number)) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char buffer[64];
    // to_chars gives the shortest digits that read back to the same double, as one digit, an
    // optional fraction and a signed exponent of at least two digits.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, end);
    // -0.0 keeps its sign: "-0e+00" becomes digits "0", exponent 0, and then "-0.0".
    const bool negative = sci.front() == '-';
    if (negative) sci.erase(0, 1);
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::atoi(sci.c_str() + e + 1);

    std::string out = negative ? "-" : "";
    // Very small or large exponents stay scientific: 1.5e-05 is printed as "1.5e-05", 1e16 as
    // "1e+16", while 1e15 takes the positional form.
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp_text;
    }
    if (exponent < 0) {
        // 0.0001 arrives as "1e-04", exponent -4, and becomes "0." plus three zeros plus "1".
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        // 100.0 arrives as "1e+02": digits "1" and int_len 3 are padded to "100", then ".0" is
        // added.
        return out + digits + std::string(int_len - digits.size(), '0') + ".0";
    }
    // 123.456 arrives as digits "123456" with exponent 2, so the point goes after three digits:
    // "123.456".
    return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// --- Value ----------------------------------------------------------------------------------

Value::Value(List items) : data_(std::make_shared<List>(std::move(items))) {}
Value::Value(Dict items) : data_(std::make_shared<Dict>(std::move(items))) {}
// A null pointer leaves data_ as a default-constructed Value has it.
Value::Value(std::shared_ptr<List> list) {
    if (list) data_ = std::move(list);
}
Value::Value(std::shared_ptr<Dict> dict) {
    if (dict) data_ = std::move(dict);
}

// Only when this Value holds the sole reference is the pointer moved out, leaving data_ with an
// empty pointer, and freed through free_without_recursion.
void Value::release() noexcept {
    // Only the last holder frees; others merely drop their share.
    const auto take_if_last = [](auto& pointer) -> std::shared_ptr<void> {
        if (pointer.use_count() != 1) return nullptr;
        return std::move(pointer);
    };
    std::shared_ptr<void> last;
    switch (kind()) {
        case Kind::List: last = take_if_last(*std::get_if<std::shared_ptr<List>>(&data_)); break;
        case Kind::Tuple: last = take_if_last(std::get_if<TupleRef>(&data_)->items); break;
        case Kind::Dict: last = take_if_last(*std::get_if<std::shared_ptr<Dict>>(&data_)); break;
        case Kind::Object: last = take_if_last(*std::get_if<std::shared_ptr<Object>>(&data_)); break;
        default: break;
    }
    if (last) free_without_recursion(std::move(last));
}

Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

// Built by hand because Value(List) makes a list. TupleRef wraps the same List type, so as_list
// and list_ptr serve both kinds.
Value Value::tuple(List items) {
    Value v;
    v.data_ = TupleRef{std::make_shared<List>(std::move(items))};
    return v;
}

Value Value::dict(std::initializer_list<std::pair<const std::string, Value>> items) {
    return Value(Dict(items));
}

// Casts the variant's index, so the alternatives of data_ must stay in the order of the Kind
// enumerators.
Value::Kind Value::kind() const noexcept { return static_cast<Kind>(data_.index()); }

bool Value::as_bool() const {
    // Strict: an int is not accepted here.
    if (!is_bool()) wrong_kind(*this, "bool");
    return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
    // A bool converts to 0 or 1, but a float is not accepted, so 2.0 throws TypeError.
    if (is_bool()) return std::get<bool>(data_) ? 1 : 0;
    if (!is_int()) wrong_kind(*this, "int");
    return std::get<std::int64_t>(data_);
}

double Value::as_float() const {
    if (is_float()) return std::get<double>(data_);
    if (!is_integer()) wrong_kind(*this, "float");
    // Integers widen to double, so those beyond 2^53 may round.
    return static_cast<double>(as_int());
}

const std::string& Value::as_str() const {
    if (!is_str()) wrong_kind(*this, "str");
    return std::get<std::string>(data_);
}

// Also returns a tuple's items. The reference stays valid because this Value still holds the list
// after the temporary pointer is gone.
List& Value::as_list() const { return *list_ptr(); }

std::shared_ptr<List> Value::list_ptr() const {
    if (is_list()) return std::get<std::shared_ptr<List>>(data_);
    if (is_tuple()) return std::get<TupleRef>(data_).items;
    // wrong_kind never returns, so no return statement follows.
    wrong_kind(*this, "list");
}

Dict& Value::as_dict() const { return *dict_ptr(); }

std::shared_ptr<Dict> Value::dict_ptr() const {
    if (!is_dict()) wrong_kind(*this, "dict");
    return std::get<std::shared_ptr<Dict>>(data_);
}

std::shared_ptr<Object> Value::object_ptr() const {
    if (!is_object()) wrong_kind(*this, "object");
    return std::get<std::shared_ptr<Object>>(data_);
}

std::size_t Value::len() const {
    if (is_list() || is_tuple()) return as_list().size();
    if (is_dict()) return as_dict().size();
    // Text length counts code points, each invalid byte as one: "é" has length 1, not 2.
    if (is_str()) return utils::count_code_points(as_str());
    // For an int, for example, the message reads: object of type 'int' has no len().
    throw TypeError("object of type " + quote(type_name()) + " has no len()");
}

bool Value::truth() const {
    switch (kind()) {
        case Kind::None: return false;
        case Kind::Bool: return std::get<bool>(data_);
        case Kind::Int: return std::get<std::int64_t>(data_) != 0;
        // -0.0 is false and NaN is true, since NaN differs from 0.0.
        case Kind::Float: return std::get<double>(data_) != 0.0;
        case Kind::Str: return !std::get<std::string>(data_).empty();
        case Kind::List:
        case Kind::Tuple: return !as_list().empty();
        case Kind::Dict: return !as_dict().empty();
        case Kind::Object: return object_ptr()->truth();
    }
    return true;
}

std::string Value::repr() const {
    switch (kind()) {
        case Kind::None: return "None";
        case Kind::Bool: return std::get<bool>(data_) ? "True" : "False";
        case Kind::Int: return std::to_string(std::get<std::int64_t>(data_));
        case Kind::Float: return float_repr(std::get<double>(data_));
        case Kind::Str: return quote(std::get<std::string>(data_));
        case Kind::List: return join_repr(as_list(), "[", "]", false);
        case Kind::Tuple: return join_repr(as_list(), "(", ")", true);
        case Kind::Dict: return dict_repr(as_dict());
        case Kind::Object: return object_ptr()->repr();
    }
    return {};
}

std::string Value::str() const {
    // Text comes back unquoted, objects give their own str, and everything else gives its repr: a
    // list of "a" gives ['a'].
    if (is_str()) return std::get<std::string>(data_);
    if (is_object()) return object_ptr()->str();
    return repr();
}

std::string Value::type_name() const {
    if (is_object()) return object_ptr()->type_name();
    return kind_name(kind());
}

std::string Value::type_form() const { return "<class '" + type_name() + "'>"; }

bool Value::is(const Value& other) const noexcept {
    // Kinds are compared first, so an int is never the same as an equal float, though == holds for
    // the pair.
    if (kind() != other.kind()) return false;
    switch (kind()) {
        // Containers and objects are the same only when they share one pointer; other kinds fall
        // back to equality.
        case Kind::List: return std::get<std::shared_ptr<List>>(data_) == std::get<std::shared_ptr<List>>(other.data_);
        case Kind::Tuple: return std::get<TupleRef>(data_).items == std::get<TupleRef>(other.data_).items;
        case Kind::Dict: return std::get<std::shared_ptr<Dict>>(data_) == std::get<std::shared_ptr<Dict>>(other.data_);
        case Kind::Object:
            return std::get<std::shared_ptr<Object>>(data_) == std::get<std::shared_ptr<Object>>(other.data_);
        default: return *this == other;
    }
}

bool operator==(const Value& a, const Value& b) {
    // Numbers are matched across kinds before the kind test, so 1 == 1.0 holds, while a list never
    // equals a tuple.
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::None: return true;
        case Value::Kind::Str: return a.as_str() == b.as_str();
        case Value::Kind::List:
        case Value::Kind::Tuple: {
            // Identity short-cuts before any guard, so comparing a container with itself costs
            // nothing.
            if (a.is(b)) return true;
            const NestingGuard nesting(COMPARING);
            const ComparingContainers comparing({&a.as_list(), &b.as_list()});
            // A pair of lists met again inside its own comparison counts as equal. Otherwise the
            // element-wise vector comparison recurses through this operator.
            return comparing.repeated() || a.as_list() == b.as_list();
        }
        case Value::Kind::Dict: {
            if (a.is(b)) return true;
            const NestingGuard nesting(COMPARING);
            const ComparingContainers comparing({&a.as_dict(), &b.as_dict()});
            return comparing.repeated() || a.as_dict() == b.as_dict();
        }
        // Objects are equal when they are the same object or when equals says so.
        case Value::Kind::Object: return a.is(b) || a.object_ptr()->equals(*b.object_ptr());
        default: return false;
    }
}

// --- Dict -----------------------------------------------------------------------------------

Dict::Dict(std::initializer_list<std::pair<const std::string, Value>> items) {
    // Goes through set, so a repeated key keeps its first position and its last value: {"a", 1},
    // {"a", 2} gives a single entry a: 2.
    for (const auto& [key, value] : items) set(key, value);
}

bool Dict::contains(std::string_view key) const { return position_of(key) != NOT_FOUND; }

std::size_t Dict::position_of(std::string_view key) const {
    // With no index built, the dict has at most SMALL_SIZE entries and a linear scan finds the
    // key. Otherwise the index maps each key to its position in entries_.
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].first == key) return i;
        }
        return NOT_FOUND;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? NOT_FOUND : it->second;
}

Value* Dict::find(std::string_view key) {
    const std::size_t position = position_of(key);
    return position == NOT_FOUND ? nullptr : &entries_[position].second;
}

const Value* Dict::find(std::string_view key) const {
    const std::size_t position = position_of(key);
    return position == NOT_FOUND ? nullptr : &entries_[position].second;
}

Value Dict::get(std::string_view key, Value fallback) const {
    const Value* found = find(key);
    // Returns a copy of the stored value, or the fallback when the key is absent.
    return found ? *found : std::move(fallback);
}

const Value& Dict::at(std::string_view key) const {
    const Value* found = find(key);
    // The message is the quoted key, such as 'x'.
    if (!found) throw KeyError(quote(key));
    return *found;
}

Value& Dict::at(std::string_view key) {
    Value* found = find(key);
    if (!found) throw KeyError(quote(key));
    return *found;
}

Value& Dict::operator[](std::string_view key) {
    if (Value* found = find(key)) return *found;
    // A missing key is added at the end holding a default Value.
    return append(std::string(key), Value());
}

void Dict::set(std::string key, Value value) {
    // An existing key keeps its position; only its value changes.
    if (Value* found = find(key)) {
        *found = std::move(value);
        return;
    }
    append(std::move(key), std::move(value));
}

// The key must be absent. On the append that takes the count past SMALL_SIZE, every existing entry
// and the new one are indexed at once, and from then on each append adds its own position.
Value& Dict::append(std::string key, Value value) {
    if (!index_.empty()) {
        index_.emplace(key, entries_.size());
    } else if (entries_.size() + 1 > SMALL_SIZE) {
        index_.reserve(entries_.size() + 1);
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
        index_.emplace(key, entries_.size());
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
}

bool Dict::erase(std::string_view key) {
    const std::size_t position = position_of(key);
    if (position == NOT_FOUND) return false;
    // Erasing shifts the later entries down by one, so their positions in the index are rewritten
    // below, at a cost linear in the entries after the erased one. The index stays built while any
    // key remains.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    if (index_.empty()) return true;
    // The key was just found, so find returns a valid iterator.
    index_.erase(index_.find(key));
    for (std::size_t i = position; i < entries_.size(); ++i) index_[entries_[i].first] = i;
    return true;
}

void Dict::clear() {
    entries_.clear();
    index_.clear();
}

bool operator==(const Dict& a, const Dict& b) {
    // Order does not matter: the dicts are equal when they have the same size and each key of a
    // maps in b to an equal value, so {'a': 1, 'b': 2} equals {'b': 2, 'a': 1}.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Value* other = b.find(key);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

}  // namespace kolv_core
