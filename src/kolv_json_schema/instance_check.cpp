/*
 * Checks a kolv_core Value against a tree of valijson subschemas, either for a bare verdict
 * (`conforms`) or for a list of located violations (`violations`). A Check is a ConstraintVisitor
 * bound to one target value and an optional failure list. It visits each constraint of a subschema
 * and starts a new Check for every item, property or subschema it descends into. All the Checks of
 * one validation share a Run, which holds the schema facts (shared subschemas, compiled patterns),
 * the pattern-match budget, the current path of steps, memoized verdicts and the stored
 * property-name values. json_equal, json_hash and holds_nan give the equality that "const", "enum"
 * and "uniqueItems" need, and ValueAdapter lets valijson's frozen values compare against a Value.
 */
#include "kolv_json_schema/instance_check.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/constraints/constraint_visitor.hpp>
#include <valijson/internal/adapter.hpp>
#include <valijson/internal/frozen_value.hpp>
#include <valijson/subschema.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/hash.hpp"

namespace kolv_json_schema {

namespace {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Value;
using valijson::Subschema;
namespace constraints = valijson::constraints;

// The context handed to every NestingGuard below, one guard on each recursive call.
constexpr char kDoing[] = "while validating against a JSON Schema";

// Lists and tuples both count as JSON arrays, and both are read through as_list.
bool is_array(const Value& value) { return value.is_list() || value.is_tuple(); }
// A boolean is never a number to a schema.
bool is_json_number(const Value& value) { return value.is_int() || value.is_float(); }

// Builds a string_view from anything with data() and size(), as the names handed out by valijson's
// constraints are.
std::string_view view(const auto& text) { return std::string_view(text.data(), text.size()); }

// The JSON type of a value, as messages name it.
std::string kind_of(const Value& value) {
    using Kind = Value::Kind;
    // Each Value kind maps to its JSON type name; tuples read as arrays, like lists.
    switch (value.kind()) {
        case Kind::None: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Int: return "integer";
        case Kind::Float: return "number";
        case Kind::Str: return "string";
        case Kind::List:
        case Kind::Tuple: return "array";
        case Kind::Dict: return "object";
        // Host objects fall through to be named by their own type name.
        case Kind::Object: break;
    }
    return value.type_name() + " (of no JSON type)";
}

// --- equality and hashing as JSON Schema sees values ---------------------------------------------

// Kinds told apart (false is not 0), numbers by value (1 is 1.0), host objects by identity.
bool json_equal(const Value& a, const Value& b) {
    // The guard is taken on every level, since arrays and dicts recurse through here.
    const kolv_core::NestingGuard guard(kDoing);
    if (is_json_number(a) && is_json_number(b)) return a == b;  // exact across int and float
    // Checked before kinds are compared, so a list and a tuple with equal items are equal even
    // though their kinds differ.
    if (is_array(a) && is_array(b)) {
        const List& left = a.as_list();
        const List& right = b.as_list();
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!json_equal(left[i], right[i])) return false;
        }
        return true;
    }
    // Past numbers and arrays, differing kinds never match: false (Bool) against 0 (Int) is
    // unequal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::None: return true;
        case Value::Kind::Bool: return a.as_bool() == b.as_bool();
        case Value::Kind::Str: return a.as_str() == b.as_str();
        case Value::Kind::Dict: {
            const Dict& left = a.as_dict();
            const Dict& right = b.as_dict();
            // Equal sizes plus every left key found on the right with an equal item means both
            // dicts hold the same keys.
            if (left.size() != right.size()) return false;
            for (const auto& [key, item] : left) {
                const Value* other = right.find(key);
                if (!other || !json_equal(item, *other)) return false;
            }
            return true;
        }
        // Only host objects reach here, since numbers and arrays returned above; they are equal
        // only when they are the same object.
        default: return a.is(b);
    }
}

// Whether a value holds NaN anywhere json_equal looks: such a value equals no value, itself
// included.
bool holds_nan(const Value& value) {
    const kolv_core::NestingGuard guard(kDoing);
    // Looks through arrays and dict items at any depth, as json_equal does; dict keys are strings
    // and cannot be NaN.
    if (value.is_float()) return std::isnan(value.as_float());
    if (is_array(value)) return std::any_of(value.as_list().begin(), value.as_list().end(), holds_nan);
    if (value.is_dict()) {
        for (const auto& entry : value.as_dict()) {
            if (holds_nan(entry.second)) return true;
        }
    }
    return false;
}

// Equal under json_equal, equal hash: an integral number hashes as the integer it equals.
std::size_t json_hash(const Value& value) {
    const kolv_core::NestingGuard guard(kDoing);
    using Kind = Value::Kind;
    switch (value.kind()) {
        // Null and the two booleans hash to fixed constants of their own.
        case Kind::None: return 0x6e756c6c;
        case Kind::Bool: return value.as_bool() ? 0x74727565 : 0x66616c73;
        // A negative integer is cast to its two's-complement bit pattern before hashing.
        case Kind::Int: return kolv_core::utils::hash_word(static_cast<std::uint64_t>(value.as_int()));
        case Kind::Float: {
            const double real = value.as_float();
            // A float that whole_number turns into an integer hashes like that Int, so 2.0 and 2,
            // which json_equal calls equal, share a hash.
            if (const auto whole = kolv_core::whole_number(real)) {
                return kolv_core::utils::hash_word(static_cast<std::uint64_t>(*whole));
            }
            // Every NaN gets one fixed hash; any other fractional or out-of-range float hashes its
            // bit pattern.
            return std::isnan(real) ? 0x6e616e : kolv_core::utils::hash_word(std::bit_cast<std::uint64_t>(real));
        }
        case Kind::Str: return kolv_core::utils::hash_text(value.as_str());
        case Kind::List:
        case Kind::Tuple: {
            // Items are combined in order, matching json_equal's position-by-position comparison
            // of arrays.
            std::size_t seed = 0x6172726179;
            for (const auto& item : value.as_list()) seed = kolv_core::utils::hash_combine(seed, json_hash(item));
            return seed;
        }
        case Kind::Dict: {
            // Entries in any order: their hashes are summed.
            std::size_t sum = 0x6f626a;
            // Each key is combined with its own item before summing, so moving an item to another
            // key changes the hash.
            for (const auto& [key, item] : value.as_dict()) sum += kolv_core::utils::hash_combine(kolv_core::utils::hash_text(key), json_hash(item));
            return sum;
        }
        case Kind::Object: break;
    }
    // Host objects hash their address, matching the identity test json_equal uses for them.
    return kolv_core::utils::hash_word(reinterpret_cast<std::uintptr_t>(value.object_ptr().get()));
}

// --- valijson's view of a value, for its frozen "enum" and "const" values to compare with ---------

class ValueAdapter final : public valijson::adapters::Adapter {
public:
    // Holds only a reference, so an adapter must not outlive the value it wraps; here each one is
    // built on the stack around a single comparison.
    explicit ValueAdapter(const Value& value) : value_(value) {}

    // A non-array gives false; otherwise the walk stops, and false is returned, as soon as the
    // callback returns false.
    bool applyToArray(ArrayValueCallback fn) const override {
        if (!isArray()) return false;
        for (const auto& item : value_.as_list()) {
            if (!fn(ValueAdapter(item))) return false;
        }
        return true;
    }
    // Same rule as applyToArray, over the dict's key and item pairs.
    bool applyToObject(ObjectMemberCallback fn) const override {
        if (!isObject()) return false;
        for (const auto& [key, item] : value_.as_dict()) {
            if (!fn(key, ValueAdapter(item))) return false;
        }
        return true;
    }

    // Each throwing form goes through checked, and each out-parameter form delegates to the
    // matching get; the asDouble forms use getNumber, so an Int is read through as_float as well.
    bool asBool() const override { return checked(&ValueAdapter::getBool); }
    bool asBool(bool& result) const override { return getBool(result); }
    double asDouble() const override { return checked(&ValueAdapter::getNumber); }
    bool asDouble(double& result) const override { return getNumber(result); }
    int64_t asInteger() const override { return checked(&ValueAdapter::getInteger); }
    bool asInteger(int64_t& result) const override { return getInteger(result); }
    std::string asString() const override { return checked(&ValueAdapter::getString); }
    bool asString(std::string& result) const override { return getString(result); }

    // Only another ValueAdapter can be equal; the second argument is ignored, and equality is
    // json_equal's.
    bool equalTo(const Adapter& other, bool) const override {
        const auto* mine = dynamic_cast<const ValueAdapter*>(&other);
        return mine && json_equal(value_, mine->value_);
    }
    // Freezing is refused with a TypeError; the Check always compares a live Value.
    valijson::adapters::FrozenValue* freeze() const override {
        throw kolv_core::TypeError("A value is compared in place, never frozen", nullptr);
    }

    // The throwing getters, each built on its out-parameter form, throw a TypeError when the value
    // is of another kind.
    size_t getArraySize() const override { return checked(&ValueAdapter::getArraySize); }
    // Each out-parameter getter writes `result` only when the value is of that kind and reports
    // whether it did.
    bool getArraySize(size_t& result) const override { return give(isArray(), result, [&] { return value_.as_list().size(); }); }
    bool getBool() const override { return checked(&ValueAdapter::getBool); }
    bool getBool(bool& result) const override { return give(isBool(), result, [&] { return value_.as_bool(); }); }
    double getDouble() const override { return checked(&ValueAdapter::getDouble); }
    bool getDouble(double& result) const override { return give(isDouble(), result, [&] { return value_.as_float(); }); }
    int64_t getInteger() const override { return checked(&ValueAdapter::getInteger); }
    bool getInteger(int64_t& result) const override { return give(isInteger(), result, [&] { return value_.as_int(); }); }
    double getNumber() const override { return checked(&ValueAdapter::getNumber); }
    bool getNumber(double& result) const override { return give(isNumber(), result, [&] { return value_.as_float(); }); }
    size_t getObjectSize() const override { return checked(&ValueAdapter::getObjectSize); }
    bool getObjectSize(size_t& result) const override { return give(isObject(), result, [&] { return value_.as_dict().size(); }); }
    std::string getString() const override { return checked(&ValueAdapter::getString); }
    bool getString(std::string& result) const override { return give(isString(), result, [&] { return value_.as_str(); }); }

    // No coercion: a string such as "1" is never an integer here, and each maybe test is the plain
    // kind test.
    bool hasStrictTypes() const override { return true; }
    bool isArray() const override { return is_array(value_); }
    bool isBool() const override { return value_.is_bool(); }
    bool isDouble() const override { return value_.is_float(); }
    bool isInteger() const override { return value_.is_int(); }
    bool isNull() const override { return value_.is_none(); }
    bool isNumber() const override { return is_json_number(value_); }
    bool isObject() const override { return value_.is_dict(); }
    bool isString() const override { return value_.is_str(); }
    bool maybeArray() const override { return isArray(); }
    bool maybeBool() const override { return isBool(); }
    // An Int also counts as a possible double, since any JSON number does.
    bool maybeDouble() const override { return isNumber(); }
    bool maybeInteger() const override { return isInteger(); }
    bool maybeNull() const override { return isNull(); }
    bool maybeObject() const override { return isObject(); }
    bool maybeString() const override { return isString(); }

private:
    // Leaves `result` untouched when `holds` is false, so callers see only the returned flag.
    template <class T, class Read>
    static bool give(bool holds, T& result, Read read) {
        if (holds) result = read();
        return holds;
    }
    // Turns an out-parameter getter, given as a member pointer, into a value; the result is
    // value-initialized before the call.
    template <class T>
    T checked(bool (ValueAdapter::*get)(T&) const) const {
        T result{};
        if (!(this->*get)(result)) throw kolv_core::TypeError("The value is not of the kind asked for", nullptr);
        return result;
    }

    const Value& value_;
};

// --- where a violation is -------------------------------------------------------------------

bool is_identifier(std::string_view key) {
    // True for a non-empty run of ASCII letters, digits and underscores that does not start with a
    // digit: "a_1" is one, "1a" and "a b" are not.
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
    for (const char c : key) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return false;
    }
    return true;
}

// One step from a value into an item or property; keys refer to the value's own or the schema's.
struct Step {
    // A view, so the text it points at must outlive every path built from this step.
    std::string_view key;
    // Read only when `is_index` is set; a key step leaves it at zero.
    std::size_t index = 0;
    bool is_index = false;
};

// "$", "$.filters[0].operator", "$['a b']": keys that are not identifiers quoted (and escaped).
std::string path_of(const std::vector<Step>& steps) {
    // Steps key "filters", index 0, key "operator" give "$.filters[0].operator", while key "a b"
    // gives "$['a b']" through quote.
    std::string path = "$";
    for (const auto& step : steps) {
        if (step.is_index) {
            path += "[" + std::to_string(step.index) + "]";
        } else if (is_identifier(step.key)) {
            path += "." + std::string(step.key);
        } else {
            path += "[" + kolv_core::quote(step.key) + "]";
        }
    }
    return path;
}

std::string number_text(double number) {
    // Whole numbers under 1e15 in magnitude print as integers, 5.0 as "5"; the bound keeps the
    // cast inside int64. NaN and infinities fail one test or the other and go to float_repr.
    if (number == std::trunc(number) && std::fabs(number) < 1e15) return std::to_string(static_cast<std::int64_t>(number));
    return kolv_core::float_repr(number);
}

// --- one validation -----------------------------------------------------------------------------

struct VerdictKey {
    // A verdict is kept per pair of subschema address and value address, so equal values at
    // different addresses are checked separately.
    const Subschema* schema;
    const Value* value;
    bool operator==(const VerdictKey&) const = default;
};
struct VerdictHash {
    std::size_t operator()(const VerdictKey& key) const noexcept {
        // Combines the hashes of the two addresses, the same pair that equality compares.
        return kolv_core::utils::hash_combine(kolv_core::utils::hash_word(reinterpret_cast<std::uintptr_t>(key.schema)),
                                             kolv_core::utils::hash_word(reinterpret_cast<std::uintptr_t>(key.value)));
    }
};
using Verdicts = std::unordered_map<VerdictKey, bool, VerdictHash>;

// Verdicts are kept by the address of the value checked, which lives as long as the validation:
// an item of the instance, or a property name held in `names`.
struct Run {
    // One Run serves a single call of conforms or violations and every Check built during it.
    explicit Run(const SchemaFacts& facts) : facts(facts) {}
    const SchemaFacts& facts;
    // Shared by all pattern matches of the validation, so the step limit covers the whole run and
    // not each match.
    MatchBudget budget;
    // The path to the value now checked; check_item pushes a step before descending and pops it
    // after.
    std::vector<Step> location;
    // Kept apart from `reported`: a verdict reached silently has no violations on the list, so
    // reusing it while reporting would drop them.
    Verdicts decided;  // verdicts reached without reporting
    Verdicts reported;  // verdicts whose violations are already in the report
    // A forward_list never moves its elements, so each stored name keeps the address its verdict
    // is keyed by.
    std::forward_list<Value> names;
};

// One Check judges one target; each visit returns whether the target satisfies that constraint,
// and fail adds a violation only while reporting.
class Check : public constraints::ConstraintVisitor {
public:
    Check(Run& run, const Value& target, std::vector<Failure>* failures)
        : run_(run), target_(target), failures_(failures) {}

    // Only subschemas listed in facts.shared are memoized; others are applied every time they are
    // reached.
    bool conforms(const Subschema& schema) {
        const kolv_core::NestingGuard guard(kDoing);
        if (!run_.facts.shared.contains(&schema)) return apply(schema);
        // Reporting Checks use `reported`, so a shared subschema met again on the same value
        // returns its verdict without listing its violations twice.
        Verdicts& verdicts = failures_ ? run_.reported : run_.decided;
        const VerdictKey key{&schema, &target_};
        if (const auto found = verdicts.find(key); found != verdicts.end()) return found->second;
        const bool verdict = apply(schema);
        verdicts.emplace(key, verdict);
        return verdict;
    }

    // While reporting, every subschema is applied to gather all violations; otherwise the walk
    // stops at the first failure. conforms runs before `&& valid` so it is not skipped after a
    // failure.
    bool visit(const AllOfConstraint& constraint) override {
        bool valid = true;
        constraint.applyToSubschemas([&](auto, const Subschema* schema) {
            valid = conforms(*schema) && valid;
            return valid || reporting();
        });
        return valid;
    }

    // Branches are decided silently; a failing anyOf reports one violation of its own, not the
    // failures of each branch.
    bool visit(const AnyOfConstraint& constraint) override {
        bool found = false;
        constraint.applyToSubschemas([&](auto, const Subschema* schema) {
            found = decide(*schema);
            return !found;
        });
        return found || fail("matches none of the schemas of \"anyOf\"");
    }

    // Counting stops at two: with three matching subschemas the walk ends after the second, and
    // "more than one" is reported.
    bool visit(const OneOfConstraint& constraint) override {
        unsigned matches = 0;
        constraint.applyToSubschemas([&](auto, const Subschema* schema) {
            matches += decide(*schema);
            return matches < 2;
        });
        if (matches == 1) return true;
        return fail(matches == 0 ? "matches none of the schemas of \"oneOf\""
                                 : "matches more than one of the schemas of \"oneOf\"");
    }

    // Passes when the subschema rejects the value; the subschema's own violations are never
    // reported.
    bool visit(const NotConstraint& constraint) override {
        const Subschema* schema = constraint.getSubschema();
        if (schema && !decide(*schema)) return true;
        return fail("matches the schema of \"not\"");
    }

    // The "if" subschema is decided silently and only the chosen branch reports; a missing branch
    // passes.
    bool visit(const ConditionalConstraint& constraint) override {
        const Subschema* branch = decide(*constraint.getIfSubschema()) ? constraint.getThenSubschema()
                                                                        : constraint.getElseSubschema();
        return !branch || conforms(*branch);
    }

    // The frozen "const" value compares itself against the target through the adapter.
    bool visit(const ConstConstraint& constraint) override {
        if (constraint.getValue()->equalTo(ValueAdapter(target_), true)) return true;
        return fail("is not the value of \"const\"");
    }

    // Stops at the first frozen value equal to the target.
    bool visit(const EnumConstraint& constraint) override {
        const ValueAdapter adapter(target_);
        bool found = false;
        constraint.applyToValues([&](const valijson::adapters::FrozenValue& value) {
            found = value.equalTo(adapter, true);
            return !found;
        });
        return found || fail("is not one of the values of \"enum\"");
    }

    // Named types are tried first, then any subschemas given as types, decided silently. The
    // message joins the named types, for example "expected string or null, not integer".
    bool visit(const TypeConstraint& constraint) override {
        bool found = false;
        constraint.applyToNamedTypes([&](TypeConstraint::JsonType type) {
            found = has_type(type);
            return !found;
        });
        if (!found) {
            constraint.applyToSchemaTypes([&](auto, const Subschema* schema) {
                found = decide(*schema);
                return !found;
            });
        }
        if (found) return true;
        std::string names;
        constraint.applyToNamedTypes([&](TypeConstraint::JsonType type) {
            names += (names.empty() ? "" : " or ") + type_name(type);
            return true;
        });
        // Reached when only subschemas were listed as types.
        if (names.empty()) return fail("matches no type of \"type\"");
        return fail("expected " + names + ", not " + kind_of(target_));
    }

    // An annotation: a validator checks formats only when asked to, and this one is not.
    bool visit(const FormatConstraint&) override { return true; }

    // Non-arrays pass. Items are decided silently, but under their index step so a pattern-limit
    // error points at the item; an empty array fails.
    bool visit(const ContainsConstraint& constraint) override {
        if (!is_array(target_)) return true;
        const List& items = target_.as_list();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (decide_item(items[i], index_step(i), *constraint.getSubschema())) return true;
        }
        return fail("holds no item that matches \"contains\"");
    }

    bool visit(const SingularItemsConstraint& constraint) override {
        const Subschema* schema = constraint.getItemsSubschema();
        // Non-arrays and a missing subschema pass; otherwise every item from index 0 must conform.
        if (!is_array(target_) || !schema) return true;
        return each_item(0, *schema);
    }

    bool visit(const LinearItemsConstraint& constraint) override {
        if (!is_array(target_)) return true;
        const List& items = target_.as_list();
        const Subschema* additional = constraint.getAdditionalItemsSubschema();
        const std::size_t positional = constraint.getItemSubschemaCount();
        bool valid = true;
        // Without "additionalItems" the array may not be longer than the positional list: 3 items
        // against 2 subschemas report "holds 3 items, more than the 2 of \"items\"".
        if (!additional && items.size() > positional) {
            valid = fail("holds " + std::to_string(items.size()) + " items, more than the " +
                         std::to_string(positional) + " of \"items\"");
            if (!reporting()) return false;
        }
        constraint.applyToItemSubschemas([&](auto index, const Subschema* schema) {
            // Stops at the end of the array, so an array shorter than the positional list is
            // allowed.
            if (index >= items.size()) return false;
            valid = item_conforms(items[index], index_step(index), *schema) && valid;
            return valid || reporting();
        });
        if (!valid && !reporting()) return false;
        // Items past the positional ones are each checked against "additionalItems".
        if (additional) valid = each_item(positional, *additional) && valid;
        return valid;
    }

    bool visit(const PropertiesConstraint& constraint) override {
        if (!target_.is_dict()) return true;
        const Dict& object = target_.as_dict();
        // Holds the address of every item matched by "properties" or "patternProperties", so that
        // "additionalProperties" applies only to the rest.
        std::vector<const Value*> matched;  // sorted before it is searched
        bool valid = true;
        constraint.applyToProperties([&](const auto& name, const Subschema* schema) {
            const Value* item = object.find(view(name));
            if (!item) return true;
            matched.push_back(item);
            valid = item_conforms(*item, key_step(view(name)), *schema) && valid;
            return valid || reporting();
        });
        if (!valid && !reporting()) return false;
        constraint.applyToPatternProperties([&](const auto& source, const Subschema* schema) {
            // Each pattern source is looked up in facts.patterns, where the compiled pattern is
            // kept.
            const Pattern& pattern = run_.facts.patterns.at(std::string(view(source)));
            for (const auto& [key, item] : object) {
                // The key's step is passed so a match-limit error names the property being tested.
                if (!found(pattern, key, key_step(key))) continue;
                matched.push_back(&item);
                valid = item_conforms(item, key_step(key), *schema) && valid;
                if (!valid && !reporting()) return false;
            }
            return true;
        });
        if (!valid && !reporting()) return false;
        const Subschema* additional = constraint.getAdditionalPropertiesSubschema();
        // std::less<> gives a total order on the addresses, which binary_search below needs; an
        // item matched twice appears twice, which does no harm.
        std::sort(matched.begin(), matched.end(), std::less<>());
        for (const auto& [key, item] : object) {
            if (std::binary_search(matched.begin(), matched.end(), &item, std::less<>())) continue;
            if (additional) {
                valid = item_conforms(item, key_step(key), *additional) && valid;
            } else {
                // With no "additionalProperties" subschema, every unmatched property is a
                // violation.
                valid = fail("the property " + kolv_core::quote(key) + " is not allowed (\"additionalProperties\")");
            }
            if (!valid && !reporting()) return false;
        }
        return valid;
    }

    bool visit(const PropertyNamesConstraint& constraint) override {
        if (!target_.is_dict()) return true;
        bool valid = true;
        for (const auto& entry : target_.as_dict()) {
            // The name is copied into run_.names so that, as a Value with a lasting address, it
            // can key memoized verdicts.
            const Value& name = run_.names.emplace_front(entry.first);
            // Decided silently; a failing name gives one violation of its own instead of the
            // subschema's.
            if (decide_item(name, key_step(entry.first), *constraint.getSubschema())) continue;
            valid = fail("the property name " + kolv_core::quote(entry.first) + " does not match \"propertyNames\"");
            if (!reporting()) return false;
        }
        return valid;
    }

    bool visit(const RequiredConstraint& constraint) override {
        if (!target_.is_dict()) return true;
        bool valid = true;
        // Each missing required property is one violation; the walk stops after the first unless
        // reporting.
        constraint.applyToRequiredProperties([&](const auto& name) {
            if (target_.as_dict().contains(view(name))) return true;
            valid = fail("the required property " + kolv_core::quote(view(name)) + " is missing");
            return reporting();
        });
        return valid;
    }

    bool visit(const DependenciesConstraint& constraint) override {
        if (!target_.is_dict()) return true;
        const Dict& object = target_.as_dict();
        bool valid = true;
        // Property dependencies: when `name` is present, every listed dependency must be present
        // too.
        constraint.applyToPropertyDependencies([&](const auto& name, const auto& dependencies) {
            if (!object.contains(view(name))) return true;
            for (const auto& dependency : dependencies) {
                if (object.contains(view(dependency))) continue;
                valid = fail("the property " + kolv_core::quote(view(dependency)) + " is required when " +
                             kolv_core::quote(view(name)) + " is present");
                if (!reporting()) return false;
            }
            return true;
        });
        if (!valid && !reporting()) return false;
        // Schema dependencies apply to the whole object, not to the property, and report under the
        // object's path.
        constraint.applyToSchemaDependencies([&](const auto& name, const Subschema* schema) {
            if (!object.contains(view(name))) return true;
            valid = conforms(*schema) && valid;
            return valid || reporting();
        });
        return valid;
    }

    bool visit(const PatternConstraint& constraint) override {
        if (!target_.is_str()) return true;
        const Pattern& pattern = run_.facts.patterns.at(constraint.getPattern<std::allocator<char>>());
        // No step is added, since the string being matched is the located value itself.
        if (found(pattern, target_.as_str(), std::nullopt)) return true;
        return fail("does not match the pattern " + kolv_core::quote(pattern.source()));
    }

    bool visit(const MaximumConstraint& constraint) override {
        if (!is_json_number(target_)) return true;
        const double limit = constraint.getMaximum();
        // An Int is compared through as_float, like a float.
        const double number = target_.as_float();
        if (constraint.getExclusiveMaximum() ? number < limit : number <= limit) return true;
        return fail(std::string(constraint.getExclusiveMaximum() ? "expected a number below " : "expected a number at most ") +
                    number_text(limit));
    }

    bool visit(const MinimumConstraint& constraint) override {
        if (!is_json_number(target_)) return true;
        const double limit = constraint.getMinimum();
        const double number = target_.as_float();
        if (constraint.getExclusiveMinimum() ? number > limit : number >= limit) return true;
        return fail(std::string(constraint.getExclusiveMinimum() ? "expected a number above " : "expected a number at least ") +
                    number_text(limit));
    }

    bool visit(const MultipleOfIntConstraint& constraint) override {
        if (!is_json_number(target_)) return true;
        const std::int64_t divisor = constraint.getDivisor();  // above zero, as the schema was checked
        // Integers use %, floats fmod; a non-finite float is never a multiple. With divisor 2, 7.0
        // leaves 1 and fails while 8.0 passes.
        const bool multiple = target_.is_int() ? target_.as_int() % divisor == 0
                                               : std::isfinite(target_.as_float()) &&
                                                     std::fmod(target_.as_float(), static_cast<double>(divisor)) == 0;
        return multiple || fail("expected a multiple of " + std::to_string(divisor));
    }

    bool visit(const MultipleOfDoubleConstraint& constraint) override {
        if (!is_json_number(target_)) return true;
        const double divisor = constraint.getDivisor();
        const double number = target_.as_float();
        // Zero always passes; otherwise the remainder must be within epsilon. With 0.3 and divisor
        // 0.1 the remainder is about -2.8e-17, so 0.3 passes despite rounding.
        const bool multiple = number == 0 || (std::isfinite(number) && std::fabs(std::remainder(number, divisor)) <=
                                                                           std::numeric_limits<double>::epsilon());
        return multiple || fail("expected a multiple of " + number_text(divisor));
    }

    bool visit(const MaxItemsConstraint& constraint) override {
        // Each size check passes values of any other kind and compares the count with the
        // keyword's bound.
        if (!is_array(target_) || target_.as_list().size() <= constraint.getMaxItems()) return true;
        return fail("expected at most " + std::to_string(constraint.getMaxItems()) + " items");
    }
    bool visit(const MinItemsConstraint& constraint) override {
        if (!is_array(target_) || target_.as_list().size() >= constraint.getMinItems()) return true;
        return fail("expected at least " + std::to_string(constraint.getMinItems()) + " items");
    }
    bool visit(const MaxLengthConstraint& constraint) override {
        if (!target_.is_str() || target_.len() <= constraint.getMaxLength()) return true;
        return fail("expected at most " + std::to_string(constraint.getMaxLength()) + " characters");
    }
    bool visit(const MinLengthConstraint& constraint) override {
        if (!target_.is_str() || target_.len() >= constraint.getMinLength()) return true;
        return fail("expected at least " + std::to_string(constraint.getMinLength()) + " characters");
    }
    bool visit(const MaxPropertiesConstraint& constraint) override {
        if (!target_.is_dict() || target_.as_dict().size() <= constraint.getMaxProperties()) return true;
        return fail("expected at most " + std::to_string(constraint.getMaxProperties()) + " properties");
    }
    bool visit(const MinPropertiesConstraint& constraint) override {
        if (!target_.is_dict() || target_.as_dict().size() >= constraint.getMinProperties()) return true;
        return fail("expected at least " + std::to_string(constraint.getMinProperties()) + " properties");
    }

    bool visit(const UniqueItemsConstraint&) override {
        if (!is_array(target_)) return true;
        const List& items = target_.as_list();
        // Item indices grouped by json_hash, so each item is compared with json_equal only against
        // earlier items of the same hash.
        std::unordered_map<std::size_t, std::vector<std::size_t>> distinct;  // by hash
        bool valid = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // An item holding NaN equals none: kept apart, NaN cannot chain items for comparison.
            if (holds_nan(items[i])) continue;
            // [1, "a", 1.0] puts 1 and 1.0 in one bucket, and the violation reads "the items [0]
            // and [2] are equal".
            std::vector<std::size_t>& bucket = distinct[json_hash(items[i])];
            const auto earlier = std::find_if(bucket.begin(), bucket.end(),
                                              [&](std::size_t j) { return json_equal(items[j], items[i]); });
            if (earlier == bucket.end()) {
                bucket.push_back(i);
                continue;
            }
            valid = fail("the items [" + std::to_string(*earlier) + "] and [" + std::to_string(i) +
                         "] are equal (\"uniqueItems\")");
            if (!reporting()) return false;
        }
        return valid;
    }

    // Keywords added by a host through valijson's constraint builders; none are registered.
    bool visit(const PolyConstraint&) override { return true; }

private:
    // Reporting stops one violation past the listed ones, enough for the error to tell there are more.
    bool reporting() const noexcept { return failures_ != nullptr && failures_->size() <= MAX_LISTED_VIOLATIONS; }

    // Always returns false, so a visit can end with `return ok || fail(...)`; the violation's path
    // is the current location.
    bool fail(std::string description) {
        if (reporting()) failures_->push_back({path_of(run_.location), std::move(description)});
        return false;
    }

    bool apply(const Subschema& schema) {
        // A false schema rejects every value before any constraint is visited.
        if (schema.getAlwaysInvalid()) return fail("no value is allowed here (the schema is false)");
        Subschema::ApplyFunction check = [this](const constraints::Constraint& constraint) {
            return constraint.accept(*this);
        };
        // While reporting every constraint is visited; otherwise applyStrict is used, which can
        // stop at the first failing constraint.
        return reporting() ? schema.apply(check) : schema.applyStrict(check);
    }

    // The verdict of a subschema on the value itself, with no violation reported.
    bool decide(const Subschema& schema) { return Check(run_, target_, nullptr).conforms(schema); }

    static Step index_step(std::size_t index) { return Step{{}, index, true}; }
    static Step key_step(std::string_view key) { return Step{key, 0, false}; }

    // The verdict of a subschema on an item; its violations are reported into `failures`, if any.
    bool check_item(const Value& item, Step step, const Subschema& schema, std::vector<Failure>* failures) {
        run_.location.push_back(step);
        const bool valid = Check(run_, item, failures).conforms(schema);
        run_.location.pop_back();
        return valid;
    }
    bool item_conforms(const Value& item, Step step, const Subschema& schema) {
        return check_item(item, step, schema, failures_);
    }
    bool decide_item(const Value& item, Step step, const Subschema& schema) {
        return check_item(item, step, schema, nullptr);
    }

    // Checks every item from index `from` on, stopping at the first failure unless reporting.
    bool each_item(std::size_t from, const Subschema& schema) {
        const List& items = target_.as_list();
        bool valid = true;
        for (std::size_t i = from; i < items.size(); ++i) {
            valid = item_conforms(items[i], index_step(i), schema) && valid;
            if (!valid && !reporting()) return false;
        }
        return valid;
    }

    // A match that runs out of the validation's budget, or into PCRE2's limits, tells nothing: the
    // value is refused outright, since "not" or "anyOf" would otherwise turn the doubt into a pass.
    bool found(const Pattern& pattern, std::string_view text, std::optional<Step> step) {
        // found_in gives no verdict when the match cannot finish within the limits; that case
        // throws below.
        if (const auto verdict = pattern.found_in(text, run_.budget)) return *verdict;
        // The error names the place, with the key's step added when a property name was being
        // matched.
        std::vector<Step> where = run_.location;
        if (step) where.push_back(*step);
        throw ValidationError({{path_of(where), "cannot be matched against the pattern " +
                                                    kolv_core::quote(pattern.source()) + " within the match limits (" +
                                                    std::to_string(MAX_MATCH_STEPS) + " steps for a validation)"}});
    }

    bool has_type(TypeConstraint::JsonType type) const {
        switch (type) {
            // "any" takes every value except host objects, which have no JSON type.
            case TypeConstraint::kAny: return !target_.is_object();
            case TypeConstraint::kArray: return is_array(target_);
            case TypeConstraint::kBoolean: return target_.is_bool();
            // Only an Int is an integer here; a float such as 2.0 is not.
            case TypeConstraint::kInteger: return target_.is_int();
            case TypeConstraint::kNull: return target_.is_none();
            case TypeConstraint::kNumber: return is_json_number(target_);
            case TypeConstraint::kObject: return target_.is_dict();
            case TypeConstraint::kString: return target_.is_str();
        }
        return false;
    }

    // The names used in "expected ..." messages; "?" only for a type value outside the listed
    // ones.
    static std::string type_name(TypeConstraint::JsonType type) {
        switch (type) {
            case TypeConstraint::kAny: return "any";
            case TypeConstraint::kArray: return "array";
            case TypeConstraint::kBoolean: return "boolean";
            case TypeConstraint::kInteger: return "integer";
            case TypeConstraint::kNull: return "null";
            case TypeConstraint::kNumber: return "number";
            case TypeConstraint::kObject: return "object";
            case TypeConstraint::kString: return "string";
        }
        return "?";
    }

    // The shared state of this validation, owned by the caller of conforms or violations.
    Run& run_;
    const Value& target_;
    // Null when this Check only decides; otherwise the list its violations go to.
    std::vector<Failure>* failures_;
};

}  // namespace

// Each call gets a fresh Run, so no verdicts, budget or stored names carry over between
// validations.
bool conforms(const Subschema& root, const SchemaFacts& facts, const Value& instance) {
    Run run(facts);
    return Check(run, instance, nullptr).conforms(root);
}

// The list is empty when the instance conforms and grows to at most one entry past
// MAX_LISTED_VIOLATIONS.
std::vector<Failure> violations(const Subschema& root, const SchemaFacts& facts, const Value& instance) {
    Run run(facts);
    std::vector<Failure> failures;
    Check(run, instance, &failures).conforms(root);
    return failures;
}

}  // namespace kolv_json_schema
