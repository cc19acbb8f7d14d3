// One validation of a typical parameter map (a query, three filter conditions, one sort
// condition) by each default rule set, as an extractor runs it: the JSON Schema compiled once and
// reused, the record model built from the map's entries. Goal: a few microseconds (limit_us),
// far below a language-model call; ratio = figure_us / limit_us.
//
// Beside it, what a hostile answer can cost: a recursive schema ({"c": {"$ref": "#"}}) over an
// answer nested 100 to 900 levels deep, valid and refused (the cost per level, figure_ns_per_level,
// stays flat: no path is copied per level), a pattern over a 50,000-character text, patterns that
// the validation's matching budget refuses, and a schema of many spellings of one reference.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "kolv_core/value.hpp"
#include "kolv_json_schema/validator.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
using kolv_retrieval::retrieval_parameter_extractor::BaseRetrievalParameterExtractor;

constexpr double kLimitMicroseconds = 5.0;

// Validation only: the extraction step is never awaited here.
class IdleExtractor : public BaseRetrievalParameterExtractor {
public:
    using BaseRetrievalParameterExtractor::BaseRetrievalParameterExtractor;
    Task<Value> _extract_parameters(std::string, Dict) override { co_return Value(); }
};

Value typical_params() {
    const auto condition = [](const char* field, const char* op, Value value) {
        return Value::dict({{"field", field}, {"operator", op}, {"value", std::move(value)}});
    };
    return Value::dict({
        {"query", "security policies updated this year"},
        {"filters", Value::list({condition("department", "eq", "InfoSec"), condition("year", "gte", 2024),
                                 condition("tags", "in", Value::list({"policy", "standard"}))})},
        {"sort", Value::list({Value::dict({{"field", "date"}, {"order", "desc"}})})},
    });
}

void validate_repeatedly(benchmark::State& state, Value validator) {
    const IdleExtractor extractor(std::move(validator));
    const Value params = typical_params();
    extractor._validate_parameters(params);  // compiles the schema once, as the first run would
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) extractor._validate_parameters(params);
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    const double figure = elapsed.count() / static_cast<double>(state.iterations());
    state.counters["figure_us"] = figure;
    state.counters["limit_us"] = kLimitMicroseconds;
    state.counters["ratio"] = figure / kLimitMicroseconds;
}

void BM_ValidateJsonRules(benchmark::State& state) {
    validate_repeatedly(state, kolv_retrieval::retrieval_parameter_extractor::validator::DEFAULT_RETRIEVAL_SCHEMA);
}
BENCHMARK(BM_ValidateJsonRules);

void BM_ValidateRecordRules(benchmark::State& state) {
    validate_repeatedly(state, kolv_retrieval::retrieval_parameter_extractor::validator::DefaultRetrievalSchema);
}
BENCHMARK(BM_ValidateRecordRules);

Value recursive_schema() {
    return Value::dict({{"type", "object"}, {"properties", Value::dict({{"c", Value::dict({{"$ref", "#"}})}})}});
}

Value nested(std::int64_t depth, Value leaf) {
    Value value = std::move(leaf);
    for (std::int64_t i = 0; i < depth; ++i) value = Value::dict({{"c", value}});
    return value;
}

// state.range(1): 0 for a valid answer, 1 for one whose innermost value is refused (the report).
void BM_ValidateRecursiveSchema(benchmark::State& state) {
    const std::int64_t depth = state.range(0);
    const kolv_json_schema::CompiledSchema schema(recursive_schema());
    const Value answer = nested(depth, state.range(1) == 0 ? Value::dict() : Value(5));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        try {
            schema.validate(answer);
        } catch (const kolv_json_schema::ValidationError& e) {
            benchmark::DoNotOptimize(e.failures().size());
        }
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["figure_ns_per_level"] = elapsed.count() / static_cast<double>(state.iterations() * depth);
}
BENCHMARK(BM_ValidateRecursiveSchema)->ArgsProduct({{100, 300, 900}, {0, 1}});

void BM_PatternOnALongText(benchmark::State& state) {
    const kolv_json_schema::CompiledSchema schema(Value::dict({{"pattern", "^[a-z]*$"}}));
    const Value text = std::string(50'000, 'a');
    for (auto _ : state) schema.validate(text);
}
BENCHMARK(BM_PatternOnALongText);

// Patterns whose unanchored search costs the square of the text: the validation's budget of
// matching steps refuses them (an item tried per callout, a possessive run per character).
void BM_PatternRefusedByTheBudget(benchmark::State& state) {
    const bool alternation = state.range(0) == 1;
    const kolv_json_schema::CompiledSchema schema(
        Value::dict({{"pattern", alternation ? "(a|b)+[cd]" : "[a-z]*[0-9]"}}));
    const Value text = std::string(alternation ? 20'000 : 100'000, 'a');
    for (auto _ : state) {
        try {
            schema.validate(text);
            state.SkipWithError("the pattern was not refused");
        } catch (const kolv_json_schema::ValidationError&) {
        }
    }
}
BENCHMARK(BM_PatternRefusedByTheBudget)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An "allOf" of 4,096 spellings of one reference to a definition of 2,000 subschemas: read once.
void BM_CompileSpelledReferences(benchmark::State& state) {
    const std::string name = "abcdefghijkl";
    Value references = Value::list();
    for (unsigned mask = 0; mask < (1u << name.size()); ++mask) {
        std::string spelled = "#/definitions/";
        for (std::size_t i = 0; i < name.size(); ++i) {
            static const char hex[] = "0123456789ABCDEF";
            if (mask & (1u << i)) {
                spelled += {'%', hex[static_cast<unsigned char>(name[i]) >> 4], hex[name[i] & 0xF]};
            } else {
                spelled += name[i];
            }
        }
        references.as_list().push_back(Value::dict({{"$ref", spelled}}));
    }
    Value many = Value::list();
    for (int i = 0; i < 2'000; ++i) many.as_list().push_back(Value::dict({{"type", "integer"}}));
    const Value schema =
        Value::dict({{"allOf", references}, {"definitions", Value::dict({{name, Value::dict({{"allOf", many}})}})}});
    for (auto _ : state) benchmark::DoNotOptimize(kolv_json_schema::CompiledSchema(schema).compiled_from(schema));
}
BENCHMARK(BM_CompileSpelledReferences)->Unit(benchmark::kMillisecond);

}  // namespace
