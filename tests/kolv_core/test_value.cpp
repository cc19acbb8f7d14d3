/*
 * Exercises the dynamic Value type and its insertion-ordered Dict: the quoted (repr), printable
 * (str) and type forms, and the truth, length and equality rules. Copying a Value shares its
 * container rather than duplicating it, so a cycle can be built by pushing a value into itself,
 * and every such test clears its containers at the end. Walks by repr, str and == stop at
 * MAX_VALUE_DEPTH and raise RecursionError past it. Destruction must succeed at any depth and must
 * leave values another holder still shares intact.
 */
#include "kolv_core/value.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/task.hpp"
#include "support/error_of.hpp"
#include "support/nested_value.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Value;
using kolv_test::Nesting;
// The library's depth cap: nesting exactly this deep must still walk, and one level more must
// raise RecursionError.
constexpr std::size_t MAX_DEPTH = kolv_core::MAX_VALUE_DEPTH;

// One row of the form table. str is null only where the expected printable form cannot be written
// as a C string, as for the text holding a NUL byte.
struct FormCase {
    Value value;
    const char* repr;
    const char* str;
    const char* type_form;
};

TEST(ValueForms, QuotedPrintableAndTypeForms) {
    const double inf = std::numeric_limits<double>::infinity();
    // Float rows pin the shortest round-trip output with a forced '.0' on whole numbers. Exponent
    // form is used from 1e+16 up and below 1e-04, so 0.0001 stays positional while 1e-05 does not,
    // and 9999999999999998.0 stays positional. Text rows pick single quotes unless the text holds
    // ' and no ", escape ' when both occur, and escape control and non-printable code points while
    // keeping other multibyte text as it is.
    const FormCase cases[] = {
        {Value(), "None", "None", "<class 'NoneType'>"},
        {true, "True", "True", "<class 'bool'>"},
        {false, "False", "False", "<class 'bool'>"},
        {42, "42", "42", "<class 'int'>"},
        {-7, "-7", "-7", "<class 'int'>"},
        {5.0, "5.0", "5.0", "<class 'float'>"},
        {0.25, "0.25", "0.25", "<class 'float'>"},
        {1e-05, "1e-05", "1e-05", "<class 'float'>"},
        {0.0001, "0.0001", "0.0001", "<class 'float'>"},
        {1e+16, "1e+16", "1e+16", "<class 'float'>"},
        {1.5e+16, "1.5e+16", "1.5e+16", "<class 'float'>"},
        {123456789012345.0, "123456789012345.0", "123456789012345.0", "<class 'float'>"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "<class 'float'>"},
        {0.1, "0.1", "0.1", "<class 'float'>"},
        {-0.0, "-0.0", "-0.0", "<class 'float'>"},
        {1.2345e-07, "1.2345e-07", "1.2345e-07", "<class 'float'>"},
        {1e+300, "1e+300", "1e+300", "<class 'float'>"},
        {inf, "inf", "inf", "<class 'float'>"},
        {-inf, "-inf", "-inf", "<class 'float'>"},
        {std::nan(""), "nan", "nan", "<class 'float'>"},
        {"abc", "'abc'", "abc", "<class 'str'>"},
        {"", "''", "", "<class 'str'>"},
        {"it's", "\"it's\"", "it's", "<class 'str'>"},
        {"say \"hi\"", "'say \"hi\"'", "say \"hi\"", "<class 'str'>"},
        {"both ' and \"", "'both \\' and \"'", "both ' and \"", "<class 'str'>"},
        {"back\\slash", "'back\\\\slash'", "back\\slash", "<class 'str'>"},
        {"line\nbreak\ttab\r", "'line\\nbreak\\ttab\\r'", "line\nbreak\ttab\r", "<class 'str'>"},
        {std::string("nul\0bell\x07", 9), "'nul\\x00bell\\x07'", nullptr, "<class 'str'>"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'", "caf\xc3\xa9", "<class 'str'>"},
        {"nbsp\xc2\xa0", "'nbsp\\xa0'", "nbsp\xc2\xa0", "<class 'str'>"},
        {"ideo\xe3\x80\x80", "'ideo\\u3000'", "ideo\xe3\x80\x80", "<class 'str'>"},
        {Value::list({1, "a", Value()}), "[1, 'a', None]", "[1, 'a', None]", "<class 'list'>"},
        {Value::list(), "[]", "[]", "<class 'list'>"},
        {Value::tuple({1}), "(1,)", "(1,)", "<class 'tuple'>"},
        {Value::tuple({1, 2.5}), "(1, 2.5)", "(1, 2.5)", "<class 'tuple'>"},
        {Value::tuple(), "()", "()", "<class 'tuple'>"},
        {Value::dict({{"b", 1}, {"a", Value::list({true})}}), "{'b': 1, 'a': [True]}", "{'b': 1, 'a': [True]}",
         "<class 'dict'>"},
        {Value::dict({{"x", "it's"}}), "{'x': \"it's\"}", "{'x': \"it's\"}", "<class 'dict'>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repr);
        EXPECT_EQ(c.value.repr(), c.repr);
        // This is skipped only for the NUL row, whose expected printable form cannot be given as a
        // C string.
        if (c.str) {
            EXPECT_EQ(c.value.str(), c.str);
        }
        EXPECT_EQ(c.value.type_form(), c.type_form);
    }
}

TEST(ValueForms, ObjectsShowTheirOwnForms) {
    // make_chunk is given a null metadata pointer, yet the repr shows metadata={}, so a missing
    // map reads as an empty one.
    const Value chunk = kolv_core::schema::make_chunk("c1", "text", nullptr);
    EXPECT_EQ(chunk.repr(), "Chunk(id='c1', content='text', metadata={})");
    EXPECT_EQ(chunk.str(), chunk.repr());
    EXPECT_EQ(chunk.type_form(), "<class 'kolv_core.schema.chunk.Chunk'>");
    // Objects count as true here; the empty rule in the next test applies to the built-in kinds.
    EXPECT_TRUE(chunk.truth());
}

TEST(ValueTruth, EmptyRule) {
    // Falsy values are None, false, numeric zero including -0.0, and empty text or containers. The
    // truthy row shows that only emptiness counts, not what is inside: a list holding None and a
    // dict mapping '' to 0 are both true.
    const Value falsy[] = {Value(), false, 0, 0.0, -0.0, "", Value::list(), Value::tuple(), Value::dict()};
    for (const auto& v : falsy) EXPECT_FALSE(v.truth()) << v.repr();
    const Value truthy[] = {true, 1, -1, 0.5, " ", "0", Value::list({Value()}), Value::dict({{"", 0}})};
    for (const auto& v : truthy) EXPECT_TRUE(v.truth()) << v.repr();
}

TEST(ValueKinds, TruthValuesCountAsIntegers) {
    // bool is an integer kind but not an int: is_integer accepts it, is_int does not, and as_int
    // and as_float turn it into 1 or 0.
    EXPECT_TRUE(Value(true).is_integer());
    EXPECT_FALSE(Value(true).is_int());
    EXPECT_EQ(Value(true).as_int(), 1);
    EXPECT_EQ(Value(false).as_float(), 0.0);
    EXPECT_TRUE(Value(3).is_number());
    EXPECT_FALSE(Value("3").is_number());
    // The as_* conversions never parse text, so "3" gives a TypeError rather than 3.
    EXPECT_THROW(Value("3").as_int(), kolv_core::TypeError);
    EXPECT_THROW(Value(1).as_str(), kolv_core::TypeError);
}

TEST(ValueLength, CountsItemsAndCodePoints) {
    EXPECT_EQ(Value::list({1, 2}).len(), 2u);
    EXPECT_EQ(Value::tuple().len(), 0u);
    EXPECT_EQ(Value::dict({{"a", 1}}).len(), 1u);
    // Text length counts code points: 'caf' plus one two-byte sequence is 4, not the 5 bytes.
    EXPECT_EQ(Value("caf\xc3\xa9").len(), 4u);
    // The try form checks the exact message, which EXPECT_THROW cannot do; FAIL is reached only if
    // len does not throw.
    try {
        Value(3).len();
        FAIL();
    } catch (const kolv_core::TypeError& e) {
        EXPECT_STREQ(e.what(), "object of type 'int' has no len()");
    }
    EXPECT_THROW(Value().len(), kolv_core::TypeError);
}

TEST(ValueEquality, FollowsTheDynamicRules) {
    // Equality crosses the numeric kinds (int, float, bool) but not the container kinds, so a list
    // never equals a tuple with the same items. Dicts compare regardless of insertion order, and
    // None differs from 0.
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_EQ(Value::list({1, "a"}), Value::list({1.0, "a"}));
    EXPECT_NE(Value::list({1}), Value::tuple({1}));
    EXPECT_EQ(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}));
    EXPECT_NE(Value(), Value(0));
}

TEST(ValueEquality, IntegersAndFloatsCompareExactly) {
    constexpr std::int64_t two_53 = std::int64_t{1} << 53;
    // Ints and floats compare by exact value. 2^53 + 1 = 9007199254740993 has no double, so
    // converting it would round it to 9007199254740992.0 and make it compare equal; it must be
    // unequal in both directions.
    EXPECT_FALSE(Value(two_53 + 1) == Value(9007199254740992.0));
    EXPECT_FALSE(Value(9007199254740992.0) == Value(two_53 + 1));
    EXPECT_TRUE(Value(two_53) == Value(9007199254740992.0));
    // INT64_MAX is 2^63 - 1 while the float is exactly 2^63, so they differ. INT64_MIN is exactly
    // -2^63, so it matches its float.
    EXPECT_FALSE(Value(std::numeric_limits<std::int64_t>::max()) == Value(9223372036854775808.0));
    EXPECT_TRUE(Value(std::numeric_limits<std::int64_t>::min()) == Value(-9223372036854775808.0));
    EXPECT_TRUE(Value(true) == Value(1.0));
    EXPECT_FALSE(Value(1) == Value(1.5));
    // NaN equals nothing, so 0 == nan is false.
    EXPECT_FALSE(Value(0) == Value(std::nan("")));
}

// Self-containing containers, built through sharing; each test breaks its cycles at the end so
// the containers are freed.
TEST(ValueSelfContaining, QuotedAndPrintableFormsShowTheRepeat) {
    // Pushing list into itself stores a handle to the same container, which closes a cycle.
    Value list = Value::list({1});
    list.as_list().push_back(list);
    // A repeated container is printed as a marker for its kind: [...], {...} or (...).
    EXPECT_EQ(list.repr(), "[1, [...]]");
    EXPECT_EQ(list.str(), "[1, [...]]");
    Value dict = Value::dict();
    dict.as_dict().set("a", dict);
    EXPECT_EQ(dict.repr(), "{'a': {...}}");
    Value tuple = Value::tuple({Value::list({2})});
    // The tuple's cycle runs through an inner list, so the repeat is met one level down and
    // printed as (...).
    tuple.as_list()[0].as_list().push_back(tuple);
    EXPECT_EQ(tuple.repr(), "([2, (...)],)");
    // Shared but not self-containing: printed in full each time.
    const Value shared = Value::list({3});
    // A repeat means a container met again inside itself; a value that appears twice side by side
    // is not one.
    EXPECT_EQ(Value::list({shared, shared}).repr(), "[[3], [3]]");
    // Clearing breaks each cycle. Because the containers share ownership, a cycle would otherwise
    // keep itself alive.
    list.as_list().clear();
    dict.as_dict().clear();
    tuple.as_list().clear();
}

TEST(ValueSelfContaining, EqualityEnds) {
    Value a = Value::list({1});
    a.as_list().push_back(a);
    Value b = Value::list({1});
    b.as_list().push_back(b);
    Value c = Value::list({2});
    c.as_list().push_back(c);
    EXPECT_TRUE(a == a);
    // Walking the cycles ends: two separate cycles of the same shape are equal, while c differs in
    // its first item.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    Value d = Value::dict({{"k", 1}});
    d.as_dict().set("self", d);
    Value e = Value::dict({{"k", 1}});
    e.as_dict().set("self", e);
    EXPECT_TRUE(d == e);
    // Changing the one non-cyclic entry makes the otherwise identical self-containing dicts
    // unequal.
    e.as_dict().set("k", 2);
    EXPECT_FALSE(d == e);
    for (Value* value : {&a, &b, &c}) value->as_list().clear();
    for (Value* value : {&d, &e}) value->as_dict().clear();
}

// Twenty lists, each holding the next, the last holding list `back_to` again.
std::vector<Value> cyclic_chain(std::size_t back_to) {
    // levels[i] holds levels[i + 1], and the last list holds levels[back_to]. The cycle is
    // therefore 20 - back_to lists long, from 1 when back_to is 19 up to all 20 when it is 0.
    std::vector<Value> levels(20);
    for (Value& level : levels) level = Value::list();
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) levels[i].as_list().push_back(levels[i + 1]);
    levels.back().as_list().push_back(levels[back_to]);
    return levels;
}

// A walk this long searches both its first containers and those past them for the repeat.
TEST(ValueSelfContaining, DeepCyclesAreSeenAtAnyLevel) {
    // These values put the repeat at the first list, near the end, and at the last list holding
    // itself.
    for (const std::size_t back_to : {std::size_t{0}, std::size_t{17}, std::size_t{19}}) {
        SCOPED_TRACE("back to " + std::to_string(back_to));
        const std::vector<Value> chain = cyclic_chain(back_to);
        const std::vector<Value> twin = cyclic_chain(back_to);
        // Whatever back_to is, the repeat is met inside the twentieth list, so the output is
        // twenty brackets around [...].
        EXPECT_EQ(chain.front().repr(), kolv_test::repeated_around(20, "[", "[...]", "]"));
        EXPECT_TRUE(chain.front() == twin.front());
        // Clearing the last list breaks the chain's only cycle, so both chains can be freed.
        chain.back().as_list().clear();
        twin.back().as_list().clear();
    }
}

// An error raised while another is handled records the one being handled as its cause.
TEST(ValueErrors, RecordTheErrorBeingHandled) {
    // Calls raise inside the handler of a first RuntimeError and returns the cause recorded on the
    // Error it throws. It returns null if raise throws nothing.
    const auto raised_while_handling = [](auto raise) -> std::exception_ptr {
        try {
            throw kolv_core::RuntimeError("first");
        } catch (const kolv_core::RuntimeError&) {
            try {
                raise();
            } catch (const kolv_core::Error& error) {
                return error.cause();
            }
        }
        return nullptr;
    };
    // Each row is one library error path (a type check, len, a dict lookup, chunk conversion of a
    // non-list and of a list of non-chunks), and each must record the handled error as its cause.
    const std::exception_ptr causes[] = {
        raised_while_handling([] { Value(1).as_str(); }),
        raised_while_handling([] { Value(1).len(); }),
        raised_while_handling([] { Value::dict().as_dict().at("missing"); }),
        raised_while_handling([] { kolv_core::schema::chunks_from_value(Value(1)); }),
        raised_while_handling([] { kolv_core::schema::chunks_from_value(Value::list({1})); }),
    };
    for (const std::exception_ptr& cause : causes) EXPECT_EQ(kolv_core::error_message(cause), "first");
}

TEST(ValueSharing, ContainersAreSharedAndCopiesAreExplicit) {
    Value a = Value::dict({{"k", 1}});
    // Copying a Value copies the handle, so a and b share one dict and is() reports identity.
    Value b = a;
    b.as_dict().set("j", 2);
    EXPECT_TRUE(a.is(b));
    EXPECT_EQ(a.as_dict().size(), 2u);

    // A real copy is made by copying the Dict itself and wrapping the copy in a new Value.
    Value copy(Dict(a.as_dict()));
    copy.as_dict().erase("k");
    EXPECT_FALSE(copy.is(a));
    EXPECT_EQ(a.as_dict().size(), 2u);
    EXPECT_EQ(copy, Value::dict({{"j", 2}}));

    Value list = Value::list({1});
    Value alias = list;
    alias.as_list().push_back(2);
    EXPECT_EQ(list.as_list().size(), 2u);
    // Equal contents do not make identity: two lists built separately are not the same object.
    EXPECT_FALSE(Value::list({1}).is(Value::list({1})));
}

// Walks of a value go MAX_VALUE_DEPTH containers deep and raise RecursionError past that,
// however deep the value: never a stack overflow.
struct WalkCase {
    const char* what;
    // walk also takes a twin, so that == compares two separate values of the same shape rather
    // than a value with itself.
    std::string (*walk)(const Value& value, const Value& twin);
    const char* error;
};

const WalkCase WALKS[] = {
    {"repr", [](const Value& value, const Value&) { return value.repr(); },
     "maximum recursion depth exceeded while getting the repr of an object"},
    {"str", [](const Value& value, const Value&) { return value.str(); },
     "maximum recursion depth exceeded while getting the repr of an object"},
    {"==", [](const Value& value, const Value& twin) { return std::string(value == twin ? "equal" : "unequal"); },
     "maximum recursion depth exceeded in comparison"},
};

// Builds what a walk at the given depth returns. For == that is "equal"; for repr and str it is
// depth wrappers of the given kind around the innermost 0, with a one-item tuple printed as
// "(x,)".
std::string expected_walk(const WalkCase& walk, std::size_t depth, Nesting kind) {
    if (std::string(walk.what) == "==") return "equal";
    if (kind == Nesting::Dict) return kolv_test::repeated_around(depth, "{'k': ", "0", "}");
    if (kind == Nesting::Tuple) return kolv_test::repeated_around(depth, "(", "0", ",)");
    return kolv_test::repeated_around(depth, "[", "0", "]");
}

struct DepthCase {
    Nesting kind;
    std::size_t depth;
};

TEST(ValueDepth, WalksRaiseRecursionErrorPastTheLimit) {
    // Each kind is tried one level past the limit, plus a list 100,000 deep, to show the cap holds
    // however deep the value is.
    const DepthCase cases[] = {
        {Nesting::List, MAX_DEPTH + 1}, {Nesting::Tuple, MAX_DEPTH + 1}, {Nesting::Dict, MAX_DEPTH + 1},
        {Nesting::List, 100'000},
    };
    for (const auto& [kind, depth] : cases) {
        // Both the at-limit and the past-limit values are built with twins, so == has two distinct
        // values to walk.
        const Value at_limit = kolv_test::nested(MAX_DEPTH, kind);
        const Value at_limit_twin = kolv_test::nested(MAX_DEPTH, kind);
        const Value past = kolv_test::nested(depth, kind);
        const Value past_twin = kolv_test::nested(depth, kind);
        for (const WalkCase& walk : WALKS) {
            SCOPED_TRACE(std::string(walk.what) + " at depth " + std::to_string(depth));
            const auto error = kolv_test::error_of<kolv_core::RecursionError>([&] { walk.walk(past, past_twin); });
            EXPECT_EQ(error.message(), walk.error);
            // The walk that failed left nothing behind: the same walk at the limit works.
            EXPECT_EQ(walk.walk(at_limit, at_limit_twin), expected_walk(walk, MAX_DEPTH, kind));
        }
    }
}

// The parameters are taken by value, so the coroutine frame holds its own handles for as long as
// the task runs.
kolv_core::Task<std::string> walk_in_coroutine(Value value, Value twin) {
    std::string out = value.repr();
    out += value == twin ? " equal" : " unequal";
    co_return out;
}

// A coroutine runs on the stack of whatever runs the event loop: the limit must fit there too.
TEST(ValueDepth, WalksInsideACoroutineReachTheLimit) {
    // The dict nesting exactly at the limit must give the full repr followed by " equal".
    const std::string out = kolv_test::run_task(
        walk_in_coroutine(kolv_test::nested(MAX_DEPTH, Nesting::Dict), kolv_test::nested(MAX_DEPTH, Nesting::Dict)));
    EXPECT_EQ(out, kolv_test::repeated_around(MAX_DEPTH, "{'k': ", "0", "}") + " equal");
}

// Destruction never fails: the last holder of a value nested at any depth frees it without
// recursion, whatever releases it and whatever lies between the levels.
Value chunk_chain(std::size_t depth) {
    // Builds depth chunks, each holding the previous value under the metadata key "next", starting
    // from 0. The nesting passes through chunk objects and dicts rather than plain lists, so
    // freeing must avoid recursing through those as well.
    Value value = 0;
    for (std::size_t level = 0; level < depth; ++level) {
        auto metadata = std::make_shared<Dict>();
        // Moving value into the map leaves each level with a single holder, so dropping the top
        // releases the whole chain.
        metadata->set("next", std::move(value));
        value = Value(kolv_core::schema::make_chunk("c", "", std::move(metadata)));
    }
    return value;
}

TEST(ValueDepth, DestructionWorksAtAnyDepth) {
    { const Value deep = kolv_test::nested(300'000); }
    {
        // Assigning an empty Value releases the old one as its last holder, which is a second path
        // to destruction.
        Value deep = kolv_test::nested(50'000, Nesting::Tuple);
        deep = Value();
    }
    {
        Value holder = Value::dict({{"deep", kolv_test::nested(50'000, Nesting::Dict)}});
        // Erasing the key makes the dict release the deep value from inside a container.
        holder.as_dict().erase("deep");
    }
    { const Value chain = chunk_chain(50'000); }
    { const std::shared_ptr<List> items = kolv_test::nested(50'000).list_ptr(); }
}

// Freeing a value leaves what another holder still shares intact.
TEST(ValueDepth, DestructionKeepsSharedInnerValues) {
    // inner steps 50,000 levels down and keeps that sublist alive while the outer levels are
    // freed.
    Value deep = kolv_test::nested(100'000);
    Value inner = deep;
    for (int level = 0; level < 50'000; ++level) inner = inner.as_list()[0];
    // Releasing the top frees only the outer 50,000 levels; the lower half, still held by inner,
    // must survive whole.
    deep = Value();
    std::size_t depth = 0;
    // Counting the list levels below inner should give 100,000 - 50,000 = 50,000.
    for (Value level = inner; level.is_list(); level = level.as_list()[0]) ++depth;
    EXPECT_EQ(depth, 50'000u);
}

TEST(DictOrder, KeepsInsertionOrderThroughSetAndErase) {
    // Overwriting 'a' keeps its first place, erasing 'c' removes its slot, and operator[] appends
    // a new key, so the order is a, b, z.
    Dict d;
    d.set("c", 1);
    d.set("a", 2);
    d.set("b", 3);
    d.set("a", 20);
    EXPECT_TRUE(d.erase("c"));
    EXPECT_FALSE(d.erase("missing"));
    d["z"] = 4;
    std::string keys;
    for (const auto& [key, value] : d) keys += key;
    EXPECT_EQ(keys, "abz");
    EXPECT_EQ(d.at("a"), Value(20));
    // get returns the fallback for a missing key and at throws KeyError. operator[] inserts None
    // for a missing key, which brings the size to 4 (a, b, z, new).
    EXPECT_EQ(d.get("missing", "fallback"), Value("fallback"));
    EXPECT_EQ(*d.find("z"), Value(4));
    EXPECT_TRUE(d["new"].is_none());
    EXPECT_EQ(d.size(), 4u);
    EXPECT_THROW(d.at("missing"), kolv_core::KeyError);
}

// Small maps are searched without their index and larger ones with it: every look-up and the
// order must read the same on both sides of that size, growing and shrinking.
TEST(DictOrder, LooksUpTheSameAsItGrowsAndShrinks) {
    Dict d;
    std::vector<std::string> keys;
    // Forty keys take the map well past the size at which it starts using its index, and every key
    // is checked after each insert.
    for (int i = 0; i < 40; ++i) {
        keys.push_back("k" + std::to_string(i));
        d.set(keys.back(), i);
        for (int j = 0; j <= i; ++j) ASSERT_EQ(*d.find(keys[static_cast<std::size_t>(j)]), Value(j));
        ASSERT_FALSE(d.contains("missing"));
    }
    d.set("k3", 300);  // keeps its place
    // Erasing the twenty odd keys, from k39 down, shrinks the map back across that same size.
    for (int i = 39; i >= 0; i -= 2) EXPECT_TRUE(d.erase(keys[static_cast<std::size_t>(i)]));
    EXPECT_EQ(d.size(), 20u);
    std::string order;
    for (const auto& [key, value] : d) order += key + ",";
    EXPECT_EQ(order, "k0,k2,k4,k6,k8,k10,k12,k14,k16,k18,k20,k22,k24,k26,k28,k30,k32,k34,k36,k38,");
    for (int i = 0; i < 40; ++i) {
        const std::string& key = keys[static_cast<std::size_t>(i)];
        EXPECT_EQ(d.contains(key), i % 2 == 0) << key;
    }
    while (d.size() > 1) EXPECT_TRUE(d.erase(std::string(d.begin()->first)));  // k38 stays, the last
    EXPECT_EQ(d.at("k38"), Value(38));
    d["again"] = 1;
    EXPECT_EQ(d.get("again"), Value(1));
    EXPECT_TRUE(d.erase("k38"));
    EXPECT_TRUE(d.erase("again"));
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(d.contains("k0"));
    Dict copy;
    for (int i = 0; i < 12; ++i) copy.set("c" + std::to_string(i), i);
    // The copy must find its own entries and compare equal to its source.
    Dict other = copy;
    EXPECT_EQ(*other.find("c11"), Value(11));
    EXPECT_EQ(other, copy);
}

}  // namespace
