/*
 * Tests LMBasedRetrievalParameterExtractor, which sends a request map to an LM request processor:
 * the query first, then any extra values. A map answer is returned as that very object. Any other
 * answer, or a failed request, becomes a new empty map, which the public extraction then checks
 * against an optional validator given as a schema value or a record type. A cancellation while the
 * request is awaited reaches the caller even when the processor turns it into its own error. A
 * parameterized end-to-end test builds the extractor from a prompt builder, a scripted model and a
 * JSON parser, and feeds the validated parameters to a vector retriever.
 */
#include "kolv_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_datastore/vector_data_store.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_inference/output_parser/output_parser.hpp"
#include "kolv_inference/prompt_builder/prompt_builder.hpp"
#include "kolv_retrieval/query_transformer/fake_request_processor.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_json_rules.hpp"
#include "kolv_retrieval/retrieval_parameter_extractor/validator/default_pydantic_rules.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"
#include "support/cancel_when.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using kolv_core::Dict;
using kolv_core::Value;
using kolv_retrieval::retrieval_parameter_extractor::LMBasedRetrievalParameterExtractor;
using kolv_retrieval::retrieval_parameter_extractor::validator::DEFAULT_RETRIEVAL_SCHEMA;
using kolv_retrieval::retrieval_parameter_extractor::validator::DefaultRetrievalSchema;
using kolv_test::query_transformer::answer;
using kolv_test::query_transformer::failure;
using kolv_test::query_transformer::FakeRequestProcessor;
using kolv_test::query_transformer::Reply;
using kolv_test::query_transformer::ScriptedLMInvoker;

// Collects keys in iteration order, so the tests can check the order in which Dict stores them.
std::vector<std::string> keys_of(const Dict& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

// Calls `_extract_parameters` with no validator, so the raw outcome of the request is seen.
Value extract_with(const std::shared_ptr<FakeRequestProcessor>& processor, std::string query, Dict kwargs = {}) {
    LMBasedRetrievalParameterExtractor extractor(processor);
    return kolv_test::run_task(extractor._extract_parameters(std::move(query), std::move(kwargs)));
}

TEST(LMBasedRetrievalParameterExtractor, SendsTheQueryAloneWithoutExtraValues) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(Value::dict())});
    extract_with(processor, "  Find it  ");
    ASSERT_EQ(processor->calls.size(), 1u);
    // The query is sent untrimmed and is the only key.
    EXPECT_EQ(Value(processor->calls[0]), Value::dict({{"query", "  Find it  "}}));
}

// `run` takes the extra values from `retrieval_params`. They follow "query" in their own order:
// the year stays an integer and the tags stay the same list object.
TEST(LMBasedRetrievalParameterExtractor, SendsTheExtraValuesAfterTheQueryInTheirOrderUnconverted) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(Value::dict())});
    LMBasedRetrievalParameterExtractor extractor(processor);
    const Value list = Value::list({1, "a"});
    Dict input{{"query", "Find security documentation"},
               {"retrieval_params", Value::dict({{"department", "InfoSec"},
                                                 {"content_type", "security_policies"},
                                                 {"year", 2024},
                                                 {"tags", list}})}};
    kolv_test::run_task(extractor.run(std::move(input)));
    ASSERT_EQ(processor->calls.size(), 1u);
    const Dict& sent = processor->calls[0];
    EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"query", "department", "content_type", "year", "tags"}));
    EXPECT_EQ(sent.at("query"), Value("Find security documentation"));
    EXPECT_EQ(sent.at("department"), Value("InfoSec"));
    EXPECT_EQ(sent.at("content_type"), Value("security_policies"));
    EXPECT_TRUE(sent.at("year").is_int());
    EXPECT_TRUE(sent.at("tags").is(list));
}

// `is` tests identity, so the map answer is neither copied nor rebuilt.
TEST(LMBasedRetrievalParameterExtractor, ReturnsAMapAnswerAsTheVeryObject) {
    for (const auto& map : {Value::dict(), Value::dict({{"filters", Value::list()}}),
                            Value::dict({{"query", "q"}, {"extra", 1}})}) {
        auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(map)});
        EXPECT_TRUE(extract_with(processor, "q").is(map));
    }
}

TEST(LMBasedRetrievalParameterExtractor, AnyOtherAnswerOrAFailedRequestGivesANewEmptyMap) {
    // A string containing JSON is not parsed, so it counts as a non-map answer. A failure of a
    // different error type after a 2 ms delay is also turned into an empty map.
    const std::vector<Reply> replies = {answer(R"({"query": "q"})"), answer(Value::list({Value::dict()})), answer(3),
                                        answer(Value()), failure("model down"),
                                        failure<kolv_core::InvalidArgumentError>("late failure", 2ms)};
    std::vector<Value> results;
    for (const auto& reply : replies) {
        auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{reply});
        results.push_back(extract_with(processor, "q"));
        EXPECT_EQ(results.back(), Value::dict());
        EXPECT_TRUE(results.back().is_dict());
    }
    // Each empty map is a separate object, so changing one leaves the others untouched.
    EXPECT_FALSE(results[0].is(results[1]));
    results[0].as_dict().set("changed", 1);
    EXPECT_TRUE(results[1].as_dict().empty());
}

// Without a processor, both the internal and the public extraction return empty maps, and each
// call returns a fresh one.
TEST(LMBasedRetrievalParameterExtractor, WithoutAProcessorEveryExtractionIsAnEmptyMap) {
    LMBasedRetrievalParameterExtractor extractor(nullptr);
    const Value first = kolv_test::run_task(extractor._extract_parameters("q", {}));
    const Value second = kolv_test::run_task(extractor.extract_parameters("q"));
    EXPECT_EQ(first, Value::dict());
    EXPECT_EQ(second, Value::dict());
    EXPECT_FALSE(first.is(second));
}

// Two failures are scripted, one for each extractor. The resulting empty map fails both the schema
// validator and the record validator, and that failure surfaces as RuntimeError.
TEST(LMBasedRetrievalParameterExtractor, AnEmptyMapMeetsTheValidator) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{failure("down"), failure("down")});
    LMBasedRetrievalParameterExtractor json(processor, DEFAULT_RETRIEVAL_SCHEMA);
    EXPECT_THROW(kolv_test::run_task(json.extract_parameters("q")), kolv_core::RuntimeError);
    LMBasedRetrievalParameterExtractor record(processor, DefaultRetrievalSchema);
    EXPECT_THROW(kolv_test::run_task(record.extract_parameters("q")), kolv_core::RuntimeError);
}

// An extra "query" would clash with the query argument, so the call throws before the processor is
// called.
TEST(LMBasedRetrievalParameterExtractor, AQueryAmongTheExtraValuesIsATypeErrorBeforeAnyRequest) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(Value::dict())});
    LMBasedRetrievalParameterExtractor extractor(processor);
    EXPECT_THROW(kolv_test::run_task(extractor._extract_parameters("q", Dict{{"query", "again"}})),
                 kolv_core::TypeError);
    EXPECT_TRUE(processor->calls.empty());
}

// A validator that is neither a schema map nor a record type, such as a plain string or a number,
// fails at construction.
TEST(LMBasedRetrievalParameterExtractor, ABadValidatorFailsConstruction) {
    auto processor = std::make_shared<FakeRequestProcessor>(std::vector<Reply>{});
    EXPECT_THROW(LMBasedRetrievalParameterExtractor(processor, "schema"), kolv_core::TypeError);
    EXPECT_THROW(LMBasedRetrievalParameterExtractor(processor, 5), kolv_core::TypeError);
}

// The answer is delayed by the full patience, so only the cancellation can end the wait. The
// signal fires once the request has been recorded, the caller gets `operation_aborted`, and the
// processor counts one cancellation.
TEST(LMBasedRetrievalParameterExtractor, ACancellationWhileAwaitingTheRequestReachesTheCaller) {
    // Only the cancellation ends the request before the test's patience runs out.
    auto processor =
        std::make_shared<FakeRequestProcessor>(std::vector<Reply>{answer(Value::dict(), kolv_test::kPatience)});
    LMBasedRetrievalParameterExtractor extractor(processor);
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    auto done = boost::asio::co_spawn(io, extractor.extract_parameters("q"),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    kolv_test::cancel_when(io, signal, [&] { return !processor->calls.empty(); });
    io.run();
    try {
        done.get();
        FAIL() << "not cancelled";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(processor->cancelled, 1u);
}

// A request processor that turns the caller's cancellation into an error of its own.
class MaskingProcessor : public kolv_inference::request_processor::LMRequestProcessor {
public:
    kolv_core::Task<Value> process(Dict) override {
        // The wait lasts the full patience, so only a cancellation ends it early.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kolv_test::kPatience);
        // Set before the wait, so the test knows when the request is pending and it can cancel.
        waiting = true;
        try {
            co_await timer.async_wait(boost::asio::use_awaitable);
        } catch (...) {
            // Any failure of the wait, including a cancellation, is replaced by an error of the
            // processor's own.
            throw kolv_core::RuntimeError("request aborted", nullptr);
        }
        co_return Value::dict();
    }

    bool waiting = false;
};

TEST(LMBasedRetrievalParameterExtractor, ACancellationMaskedByTheProcessorIsStillACancellation) {
    auto processor = std::make_shared<MaskingProcessor>();
    LMBasedRetrievalParameterExtractor extractor(processor);
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    auto done = boost::asio::co_spawn(io, extractor._extract_parameters("q", {}),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    kolv_test::cancel_when(io, signal, [&] { return processor->waiting; });
    io.run();
    // The processor's RuntimeError is not turned into an empty map, as it would be for an ordinary
    // failed request. The caller still gets a system error from the cancellation.
    EXPECT_THROW(done.get(), boost::system::system_error);
}

// End to end: a real prompt builder and JSON output parser around a scripted model that answers
// with a fenced JSON object; the validated parameters drive a vector retrieval.
class ParameterPipeline : public testing::TestWithParam<const char*> {};

// Only "new-policy" and "old-policy" match both InfoSec and security_policies. The memo has a
// different type and the HR document a different department.
std::vector<kolv_core::schema::ChunkPtr> documents() {
    using kolv_core::schema::make_chunk;
    const auto meta = [](const char* department, const char* type, const char* date) {
        return std::make_shared<Dict>(Dict{{"department", department}, {"content_type", type}, {"date", date}});
    };
    return {
        make_chunk("old-policy", "Security documentation: password policy", meta("InfoSec", "security_policies", "2021-03-01")),
        make_chunk("new-policy", "Security documentation: access control policy", meta("InfoSec", "security_policies", "2024-06-01")),
        make_chunk("infosec-memo", "Security documentation memo for the team", meta("InfoSec", "memos", "2024-01-01")),
        make_chunk("hr-policy", "Security documentation for HR onboarding", meta("HR", "security_policies", "2024-02-01")),
    };
}

TEST_P(ParameterPipeline, ExtractsValidatesAndRetrieves) {
    // The parameter picks the validator form: the JSON schema value or the record type.
    const Value validator = std::string(GetParam()) == "json" ? DEFAULT_RETRIEVAL_SCHEMA : Value(DefaultRetrievalSchema);
    auto model = std::make_shared<ScriptedLMInvoker>([](const kolv_inference::prompt_builder::Prompt& prompt) {
        // The template's placeholders are filled by name from the query and the extra values.
        EXPECT_EQ(prompt.user, "Query: Find security documentation\nDepartment: InfoSec\nType: security_policies");
        // The JSON object is wrapped in prose and a fenced block, so the JSON parser has to find
        // it there.
        return std::string("Here you are:\n```json\n"
                           R"({"query": "security documentation", "filters": [)"
                           R"({"field": "department", "operator": "eq", "value": "InfoSec"},)"
                           R"({"field": "content_type", "operator": "eq", "value": "security_policies"}],)"
                           R"( "sort": [{"field": "date", "order": "desc"}]})"
                           "\n```\n");
    });
    auto extractor = LMBasedRetrievalParameterExtractor::from_lm_components<LMBasedRetrievalParameterExtractor>(
        std::make_shared<kolv_inference::prompt_builder::PromptBuilder>(
            "Extract retrieval parameters as JSON.", "Query: {query}\nDepartment: {department}\nType: {content_type}"),
        model, std::make_shared<kolv_inference::output_parser::JSONOutputParser>(), validator);
    // `from_lm_components<T>` returns ownership as `std::unique_ptr<T>`.
    static_assert(std::is_same_v<decltype(extractor), std::unique_ptr<LMBasedRetrievalParameterExtractor>>);

    auto store = std::make_shared<kolv_datastore::vector_data_store::InMemoryVectorDataStore>(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    kolv_test::run_task(store->add_chunks(documents()));

    Dict question{{"query", "Find security documentation"},
                  {"retrieval_params", Value::dict({{"department", "InfoSec"}, {"content_type", "security_policies"}})}};
    const Value params = kolv_test::run_task(extractor->run(std::move(question)));
    // The keys keep the order of the model's JSON answer.
    EXPECT_EQ(keys_of(params.as_dict()), (std::vector<std::string>{"query", "filters", "sort"}));

    kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever retriever(store);
    // The filters keep the two matching policies. Sorting by date descending puts 2024
    // "new-policy" ahead of 2021 "old-policy", and `top_k` 5 leaves both in.
    Dict retrieval{{"query", params.as_dict().at("query")}, {"top_k", 5}, {"retrieval_params", params}};
    const auto chunks = kolv_core::schema::chunks_from_value(kolv_test::run_task(retriever.run(std::move(retrieval))));
    std::vector<std::string> ids;
    for (const auto& chunk : chunks) ids.push_back(chunk->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"new-policy", "old-policy"}));
}

// Runs the pipeline once with each validator form.
INSTANTIATE_TEST_SUITE_P(BothRuleSets, ParameterPipeline, testing::Values("json", "record"));

}  // namespace
