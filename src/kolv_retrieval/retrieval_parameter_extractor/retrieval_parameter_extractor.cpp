/*
 * Checks the keyword map of a run, hands extraction to the subclass and checks its result against
 * the configured validator. `_run` takes a non-blank "query" and the optional "retrieval_params"
 * map. `extract_parameters` rejects a duplicate "query", awaits `_extract_parameters` and
 * validates the result, wrapping any failure other than a cancellation in a RuntimeError.
 * Validation depends on the validator's kind: a map is compiled as a JSON Schema and cached, while
 * a record model builds a record and drops it.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/retrieval_parameter_extractor.hpp"

#include <exception>
#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"
#include "kolv_record_model/base_model.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor {

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

constexpr char kValidatorMessage[] = "Validator must be either a dictionary (JSON Schema) or a Pydantic model class";
constexpr char kQueryMessage[] = "`query` must be provided as a keyword argument.";

bool is_model_class(const Value& validator) { return validator.as<kolv_record_model::BaseModel>() != nullptr; }

void check_validator(const Value& validator) {
    // A value that counts as empty is accepted without a kind check, so the default constructor
    // argument passes.
    if (validator.empty()) return;
    if (validator.is_dict() || is_model_class(validator)) return;
    throw kolv_core::TypeError(kValidatorMessage, nullptr);
}

const std::string& checked_query(const Dict& kwargs) {
    const Value* query = kwargs.find("query");
    // A missing query, a non-text query and a blank query share one message.
    if (!query || !query->is_str() || kolv_core::utils::is_blank(query->as_str())) {
        throw kolv_core::InvalidArgumentError(kQueryMessage, nullptr);
    }
    return query->as_str();
}

// A new map of the entries of "retrieval_params"; the caller's map is only read.
Dict extra_named_values(const Dict& kwargs, const std::string& class_name) {
    const Value* params = kwargs.find("retrieval_params");
    // Without "retrieval_params" the extractor gets no extra named values.
    if (!params) return {};
    if (!params->is_dict()) {
        throw kolv_core::TypeError(class_name + ".extract_parameters() argument after ** must be a mapping, not " +
                                       params->type_name(),
                                   nullptr);
    }
    return params->as_dict();
}

// The record is built only to validate the fields, then dropped.
void construct_record(const kolv_record_model::BaseModel& model, const Value& extracted_params) {
    // A result that is not a map, such as a list, fails here before any record is built.
    if (!extracted_params.is_dict()) {
        throw kolv_core::TypeError(model.name() + "() argument after ** must be a mapping, not " +
                                       extracted_params.type_name(),
                                   nullptr);
    }
    // Any error from `construct` propagates to `extract_parameters`, which wraps it in the
    // RuntimeError.
    model.construct(extracted_params.as_dict());
}

}  // namespace

BaseRetrievalParameterExtractor::BaseRetrievalParameterExtractor(Value validator) : Component() {
    // Checking before the assignment means a rejected validator aborts construction before the
    // field is set.
    check_validator(validator);
    this->validator = std::move(validator);
}

BaseRetrievalParameterExtractor::~BaseRetrievalParameterExtractor() = default;

Task<Value> BaseRetrievalParameterExtractor::_run(Dict kwargs) {
    std::string query = checked_query(kwargs);
    Dict extra = extra_named_values(kwargs, class_name());
    co_return co_await extract_parameters(std::move(query), std::move(extra));
}

Task<Value> BaseRetrievalParameterExtractor::extract_parameters(std::string query, Dict kwargs) {
    // This check runs before the try block, so the duplicate-query TypeError reaches the caller
    // unwrapped.
    _check_extra_named_values(kwargs, "extract_parameters");
    std::exception_ptr failure;
    try {
        Value extracted = co_await _extract_parameters(std::move(query), std::move(kwargs));
        _validate_parameters(extracted);
        co_return extracted;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is rethrown unchanged; any other failure, the base's NotImplementedError
    // included, is wrapped with its message and kept as the cause.
    kolv_core::rethrow_if_cancellation(failure);
    throw kolv_core::RuntimeError("Error during parameter extraction: " + kolv_core::error_message(failure), failure);
}

Task<Value> BaseRetrievalParameterExtractor::_extract_parameters(std::string, Dict) {
    throw kolv_core::NotImplementedError("", nullptr);
    co_return Value();
}

void BaseRetrievalParameterExtractor::_validate_parameters(const Value& extracted_params) const {
    // Read once: the attribute is public and may be replaced between validations.
    const Value current = validator;
    // None means no validation, so any extracted value passes, a non-map included.
    if (current.is_none()) return;
    if (current.is_dict()) {
        validate_json_schema(extracted_params, current);
        return;
    }
    if (const auto model = current.as<kolv_record_model::BaseModel>()) {
        construct_record(*model, extracted_params);
        return;
    }
    // Reached when the field holds another kind, for example an empty value other than None that
    // the constructor stored unchecked.
    throw kolv_core::TypeError(kValidatorMessage, nullptr);
}

void BaseRetrievalParameterExtractor::_check_extra_named_values(const Dict& kwargs, std::string_view operation) const {
    // Only the key "query" conflicts; every other name passes through.
    if (kwargs.contains("query")) {
        throw kolv_core::TypeError(class_name() + "." + std::string(operation) +
                                       "() got multiple values for argument 'query'",
                                   nullptr);
    }
}

void BaseRetrievalParameterExtractor::validate_json_schema(const Value& instance, const Value& schema) const {
    // Recompiles when nothing is cached or the cache was compiled from another schema; assigning a
    // new map to `validator` compiles it at the next validation, and later validations reuse it.
    if (!compiled_schema_ || !compiled_schema_->compiled_from(schema)) {
        // Resetting first means that a schema which fails to compile leaves nothing cached.
        compiled_schema_.reset();
        compiled_schema_ = std::make_unique<kolv_json_schema::CompiledSchema>(schema);
    }
    compiled_schema_->validate(instance);
}

}  // namespace kolv_retrieval::retrieval_parameter_extractor
