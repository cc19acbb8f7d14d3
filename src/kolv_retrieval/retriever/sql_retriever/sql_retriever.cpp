/*
 * Implements the part that every SQL retriever shares. The constructor stores the configuration,
 * and `_run` checks the caller's map and passes its entries on to the subclass's `retrieve`. An
 * empty extractor stays empty until `extract_func` is first called. That call fills it from the
 * virtual `_class_default_extract_func`, so a subclass's default applies without a constructor of
 * its own.
 */
#include "kolv_retrieval/retriever/sql_retriever/sql_retriever.hpp"

#include <utility>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_retrieval::retriever::sql_retriever {

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

// A missing key, a value that is not text and text made only of whitespace all raise the same
// error.
void check_query(const Dict& kwargs) {
    const Value* query = kwargs.find("query");
    if (!query || !query->is_str() || kolv_core::utils::is_blank(query->as_str())) {
        throw kolv_core::InvalidArgumentError(
            "The input kwargs for retriever must include a non-empty `query` key of type `str`.");
    }
}

// Used when no preprocessing is given, so `preprocess_query_func()` always holds a callable.
std::string identity(const std::string& query) { return query; }

}  // namespace

BaseSQLRetriever::BaseSQLRetriever(SQLDataStorePtr sql_data_store, LMRequestProcessorPtr lm_request_processor,
                                   ExtractFunc extract_func, PreprocessQueryFunc preprocess_query_func)
    : kolv_core::schema::Component(),
      sql_data_store_(std::move(sql_data_store)),
      lm_request_processor_(std::move(lm_request_processor)),
      extract_func_(std::move(extract_func)),
      preprocess_query_func_(preprocess_query_func ? std::move(preprocess_query_func) : &identity) {}

const ExtractFunc& BaseSQLRetriever::extract_func() const {
    // Fills the cache on first use; the mutable member lets this const getter store the resolved
    // default.
    if (!extract_func_) extract_func_ = _class_default_extract_func();
    return extract_func_;
}

ExtractFunc BaseSQLRetriever::_class_default_extract_func() const { return &BaseSQLRetriever::_default_extract_func; }

Task<Value> BaseSQLRetriever::_run(Dict kwargs) {
    check_query(kwargs);
    std::string query = kwargs.at("query").as_str();
    Value event_emitter = kwargs.get("event_emitter");
    Value prompt_kwargs = kwargs.get("prompt_kwargs");
    // An absent "return_query" counts as false; a present value is taken by its truth.
    const bool return_query = kwargs.get("return_query", false).truth();
    co_return co_await retrieve(std::move(query), std::move(event_emitter), std::move(prompt_kwargs), return_query);
}

Task<Value> BaseSQLRetriever::retrieve(std::string, Value, Value, bool) const {
    throw kolv_core::NotImplementedError("");
    co_return Value{};
}

Value BaseSQLRetriever::_default_extract_func(const Value& result) {
    if (result.is_str()) return result;
    throw kolv_core::InvalidArgumentError("Unexpected LM output type: " + result.type_form());
}

}  // namespace kolv_retrieval::retriever::sql_retriever
