// BaseRetrievalParameterExtractor: turns a query text into a map of retrieval parameters and
// validates it against the caller's JSON Schema or record-model class. A concrete extractor
// supplies only `_extract_parameters`.
//
// An extractor belongs to one thread: it keeps the last JSON Schema it compiled, unguarded. Any
// number of runs may share it on that thread's event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_json_schema/validator.hpp"

namespace kolv_retrieval::retrieval_parameter_extractor {

class BaseRetrievalParameterExtractor : public kolv_core::schema::Component {
public:
    // `validator`: None (no validation), a JSON Schema map (held as the caller's own map), or a
    // record-model class (a `kolv_record_model::BaseModel` object). A value that counts as empty
    // is stored unchecked; any other value is a TypeError "Validator must be either a dictionary
    // (JSON Schema) or a Pydantic model class".
    explicit BaseRetrievalParameterExtractor(kolv_core::Value validator = {});
    ~BaseRetrievalParameterExtractor() override;

    // Read afresh at every validation; the extractor never changes it.
    kolv_core::Value validator;

    // Requires a non-blank text under "query" (InvalidArgumentError "`query` must be provided as a
    // keyword argument."), turns the entries of an optional "retrieval_params" map into extra named
    // values and awaits `extract_parameters`. Other keys are ignored.
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The map of `_extract_parameters`, validated and returned as the very object. Any error of
    // extraction or validation becomes a RuntimeError "Error during parameter extraction: <error>"
    // with the error as its cause; a cancellation passes unchanged. `kwargs` holding "query" is
    // a TypeError before the operation starts.
    virtual kolv_core::Task<kolv_core::Value> extract_parameters(std::string query, kolv_core::Dict kwargs = {});

    // The extraction step. The base's body raises NotImplementedError with no message.
    virtual kolv_core::Task<kolv_core::Value> _extract_parameters(std::string query, kolv_core::Dict kwargs) = 0;

    // Raises the JSON Schema's or the record model's validation error, or the TypeError above for
    // a validator of another kind; returns when there is no validator. Never changes the map.
    virtual void _validate_parameters(const kolv_core::Value& extracted_params) const;

protected:
    // TypeError when the extra named values take the name of the operation's `query` parameter.
    void _check_extra_named_values(const kolv_core::Dict& kwargs, std::string_view operation) const;

private:
    void validate_json_schema(const kolv_core::Value& instance, const kolv_core::Value& schema) const;

    // The last schema compiled, reused while the validator holds what it was compiled from
    // (changed in place or not). Not guarded: see the note on threads above.
    mutable std::unique_ptr<kolv_json_schema::CompiledSchema> compiled_schema_;
};

}  // namespace kolv_retrieval::retrieval_parameter_extractor
