// BaseSQLRetriever: what every SQL retriever shares. Its configuration (the SQL data store, the
// request processor that repairs failing statements, the extractor of the corrected statement and
// the preprocessing of each statement) and the run hook.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kolv_core/schema/component.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_datastore/sql_data_store/sql_data_store.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"

namespace kolv_retrieval::retriever::sql_retriever {

using SQLDataStorePtr = std::shared_ptr<kolv_datastore::sql_data_store::BaseSQLDataStore>;
using LMRequestProcessorPtr = std::shared_ptr<kolv_inference::request_processor::LMRequestProcessor>;
// Turns one language-model output (a text, a list of texts or a map) into the corrected statement.
using ExtractFunc = std::function<kolv_core::Value(const kolv_core::Value&)>;
// Turns a statement into the text that is executed.
using PreprocessQueryFunc = std::function<std::string(const std::string&)>;

class BaseSQLRetriever : public kolv_core::schema::Component {
public:
    // Keeps the store and the processor (null allowed) as the caller's shared objects, unchecked.
    // An empty `extract_func` falls back to the default of the instance's class, an empty
    // `preprocess_query_func` to the identity.
    explicit BaseSQLRetriever(SQLDataStorePtr sql_data_store, LMRequestProcessorPtr lm_request_processor = nullptr,
                              ExtractFunc extract_func = {}, PreprocessQueryFunc preprocess_query_func = {});

    const SQLDataStorePtr& sql_data_store() const noexcept { return sql_data_store_; }
    const LMRequestProcessorPtr& lm_request_processor() const noexcept { return lm_request_processor_; }
    // The extractor in force: the caller's, or the default of the instance's class.
    const ExtractFunc& extract_func() const;
    const PreprocessQueryFunc& preprocess_query_func() const noexcept { return preprocess_query_func_; }

    // Requires a non-blank text under "query" (InvalidArgumentError otherwise) and awaits
    // `retrieve` with it, "event_emitter", "prompt_kwargs" (as given, None when absent) and the
    // truth of "return_query".
    kolv_core::Task<kolv_core::Value> _run(kolv_core::Dict kwargs) override;

    // The result table of `query` (a DataFrame), or a tuple of the statement that succeeded and
    // the table when `return_query` is true. `prompt_kwargs`, a map or None, holds extra variables
    // of every repair prompt. The base's body raises NotImplementedError.
    virtual kolv_core::Task<kolv_core::Value> retrieve(std::string query, kolv_core::Value event_emitter = {},
                                                       kolv_core::Value prompt_kwargs = {},
                                                       bool return_query = false) const = 0;

    // A text unchanged; otherwise InvalidArgumentError "Unexpected LM output type: <type form>".
    static kolv_core::Value _default_extract_func(const kolv_core::Value& result);

protected:
    // The default extractor of the instance's class. A constructor cannot reach the class it
    // builds, so an empty extractor is resolved through this at first use: a subclass with a
    // default of its own (a host's too, keeping the public constructors) returns it here.
    virtual ExtractFunc _class_default_extract_func() const;

private:
    SQLDataStorePtr sql_data_store_;
    LMRequestProcessorPtr lm_request_processor_;
    mutable ExtractFunc extract_func_;
    PreprocessQueryFunc preprocess_query_func_;
};

}  // namespace kolv_retrieval::retriever::sql_retriever
