// JSON Schema validation on two JSON texts, a schema and an instance, split at the first NUL byte
// (a text "<chunk>" in the instance stands for a host object): compiling raises SchemaError or
// RecursionError at most, validating ValidationError (with at most MAX_LISTED_VIOLATIONS
// violations) or RecursionError at most, nothing crashes, validating twice gives the same verdict,
// and compiling and each validation end within fixed times: the bounds on matching steps,
// subschemas and violations hold whatever the input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/value.hpp"
#include "kolv_json_schema/validator.hpp"

namespace {

using kolv_core::Value;
using Json = nlohmann::json;

Value value_of(const Json& json) {
    const kolv_core::NestingGuard guard("while reading the fuzzer's input");
    switch (json.type()) {
        case Json::value_t::boolean: return json.get<bool>();
        case Json::value_t::number_integer: return json.get<std::int64_t>();
        case Json::value_t::number_unsigned: return static_cast<double>(json.get<std::uint64_t>());
        case Json::value_t::number_float: return json.get<double>();
        case Json::value_t::string: {
            const auto& text = json.get_ref<const std::string&>();
            if (text == "<chunk>") return Value(kolv_core::schema::make_chunk("id", "content"));
            return text;
        }
        case Json::value_t::array: {
            Value list = Value::list();
            for (const auto& item : json) list.as_list().push_back(value_of(item));
            return list;
        }
        case Json::value_t::object: {
            Value map = Value::dict();
            for (const auto& [key, item] : json.items()) map.as_dict().set(key, value_of(item));
            return map;
        }
        default: return Value();
    }
}

// Well above what the bounds allow under the sanitizers (a validation's matching budget takes
// some 0.3 s, compiling 50,000 subschemas some 1.5 s): past them is work no bound sees.
constexpr std::chrono::seconds VALIDATION_TIME_LIMIT(1);
constexpr std::chrono::seconds COMPILE_TIME_LIMIT(5);

// The calling thread's CPU time: a loaded machine stretches wall time, not the work done.
std::chrono::duration<double> thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs `action`, aborting when it takes longer than `limit` of CPU time.
template <class Action>
auto timed(const char* what, std::chrono::seconds limit, Action action) {
    const auto start = thread_cpu_time();
    auto result = action();
    const std::chrono::duration<double> took = thread_cpu_time() - start;
    if (took > limit) {
        std::fprintf(stderr, "%s took %.2f s of CPU\n", what, took.count());
        std::abort();
    }
    return result;
}

enum class Verdict { Valid, Invalid, TooDeep };

Verdict verdict_of(const kolv_json_schema::CompiledSchema& schema, const Value& instance) {
    try {
        schema.validate(instance);
        return Verdict::Valid;
    } catch (const kolv_json_schema::ValidationError& e) {
        if (e.failures().empty() || e.failures().size() > kolv_json_schema::MAX_LISTED_VIOLATIONS) std::abort();
        return Verdict::Invalid;
    } catch (const kolv_core::RecursionError&) {
        return Verdict::TooDeep;
    }
}

Verdict timed_verdict(const kolv_json_schema::CompiledSchema& schema, const Value& instance) {
    return timed("validating", VALIDATION_TIME_LIMIT, [&] { return verdict_of(schema, instance); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    const Json schema_json = Json::parse(input.substr(0, split), nullptr, false);
    const Json instance_json = Json::parse(input.substr(split + 1), nullptr, false);
    if (schema_json.is_discarded() || instance_json.is_discarded()) return 0;
    Value schema;
    Value instance;
    try {
        schema = value_of(schema_json);
        instance = value_of(instance_json);
    } catch (const kolv_core::RecursionError&) {
        return 0;
    }
    using Compiled = std::unique_ptr<kolv_json_schema::CompiledSchema>;
    const auto compiled = timed("compiling", COMPILE_TIME_LIMIT, [&]() -> Compiled {
        try {
            return std::make_unique<kolv_json_schema::CompiledSchema>(schema);
        } catch (const kolv_json_schema::SchemaError&) {
            return nullptr;
        } catch (const kolv_core::RecursionError&) {
            return nullptr;
        }
    });
    if (!compiled) return 0;
    if (!compiled->compiled_from(schema)) std::abort();
    if (timed_verdict(*compiled, instance) != timed_verdict(*compiled, instance)) std::abort();
    return 0;
}
