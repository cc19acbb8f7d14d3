/*
 * Checks the vector retrievers against fake data stores that record calls, fail, or stall. The
 * public `run` and the `_run` hook check the kwargs in a fixed order and reject bad input before
 * the store is asked. Valid input reaches the store's query and top_k unchanged. `retrieve` turns
 * store timeouts, elapsed limits and other failures into an empty chunk list plus exactly one
 * error log line. A caller's cancellation instead ends the run as a cancellation, with the store
 * stopped and nothing logged. `run_task` drives each coroutine to completion, and `LogCapture`
 * collects records logged under the retriever's class name.
 */
#include "kolv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "kolv_retrieval/retriever/vector_retriever.hpp"
#include "kolv_retrieval/retriever/vector_retriever/fake_vector_data_stores.hpp"
#include "support/cancel_when.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using kolv_core::Dict;
using kolv_core::Value;
using kolv_core::schema::make_chunk;
using kolv_retrieval::DEFAULT_TOP_K;
using kolv_retrieval::retriever::vector_retriever::BaseVectorRetriever;
using kolv_retrieval::retriever::vector_retriever::BasicVectorRetriever;
using kolv_test::Chunks;
using kolv_test::FailingVectorDataStore;
using kolv_test::LogCapture;
using kolv_test::RecordingVectorDataStore;
using kolv_test::run_task;
using kolv_test::SlowVectorDataStore;

// Compared exactly against `what()`; each text names the one check that a bad kwargs dict fails
// first.
constexpr char kQueryMessage[] = "The input kwargs for retriever must include a non-empty `query` key of type `str`.";
constexpr char kTopKMessage[] = "The `top_k` must be of type `int`.";
constexpr char kParamsMessage[] = "The `retrieval_params` must be of type `dict`.";
constexpr char kTimeoutMessage[] = "The `timeout` must be of type `float` or `int`.";

// A host's own retriever: shows its name in events and logs.
class HostRetriever : public BasicVectorRetriever {
    using BasicVectorRetriever::BasicVectorRetriever;
};

// A retriever that leaves the retrieval step to the base.
class UnfinishedRetriever : public BaseVectorRetriever {
public:
    // An empty `Value` stands as the store, because this retriever's retrieval step never reaches
    // a store.
    UnfinishedRetriever() : BaseVectorRetriever(Value()) {}
    // Overriding the pure step makes the class concrete, while the qualified call still runs the
    // base's own definition, which throws `NotImplementedError`.
    kolv_core::Task<Chunks> _retrieve(std::string query, std::int64_t top_k, kolv_core::DictPtr params,
                                      Value event_emitter) const override {
        return BaseVectorRetriever::_retrieve(std::move(query), top_k, std::move(params), std::move(event_emitter));
    }
};

// Keeps only error-level texts, so lines logged at other levels never affect the comparisons.
std::vector<std::string> error_lines(const LogCapture& log) { return log.texts(spdlog::level::err); }

// `_retrieve` must be overridden before a retriever can be built; `UnfinishedRetriever` below does
// so only to reach the base body.
static_assert(std::is_abstract_v<BaseVectorRetriever>);

// --- run hook checks ---

struct RejectCase {
    // Shown by `SCOPED_TRACE` so a failing row can be told apart.
    const char* name;
    // Passed whole to `_run`; may hold several bad keys at once.
    Dict kwargs;
    // Exact text expected from the thrown `InvalidArgumentError`.
    const char* message;
};

// Order is query, then top_k, then retrieval_params, then timeout: "query checked first" has bad
// top_k and timeout too, yet still reports the query.
TEST(VectorRetrieverRun, RejectsBadInputWithTheFirstFailingCheck) {
    const std::vector<RejectCase> cases = {
        {"missing query", {{"top_k", 3}}, kQueryMessage},
        {"empty query", {{"query", ""}}, kQueryMessage},
        {"spaces", {{"query", "   "}}, kQueryMessage},
        {"unicode whitespace", {{"query", "\t\xe3\x80\x80\xc2\xa0\n"}}, kQueryMessage},
        {"number query", {{"query", 42}}, kQueryMessage},
        {"list query", {{"query", Value::list({"a"})}}, kQueryMessage},
        {"null query", {{"query", nullptr}}, kQueryMessage},
        {"query checked first", {{"top_k", "x"}, {"timeout", "x"}, {"query", ""}}, kQueryMessage},
        {"null top_k", {{"query", "q"}, {"top_k", nullptr}}, kTopKMessage},
        {"float top_k", {{"query", "q"}, {"top_k", 2.0}}, kTopKMessage},
        {"text top_k", {{"query", "q"}, {"top_k", "3"}}, kTopKMessage},
        {"top_k before timeout", {{"query", "q"}, {"top_k", "3"}, {"timeout", "1"}}, kTopKMessage},
        {"null params", {{"query", "q"}, {"retrieval_params", nullptr}}, kParamsMessage},
        {"list params", {{"query", "q"}, {"retrieval_params", Value::list()}}, kParamsMessage},
        {"params before timeout", {{"query", "q"}, {"retrieval_params", 1}, {"timeout", "1"}}, kParamsMessage},
        {"null timeout", {{"query", "q"}, {"timeout", nullptr}}, kTimeoutMessage},
        {"text timeout", {{"query", "q"}, {"timeout", "1"}}, kTimeoutMessage},
    };
    // Each row gets its own store and retriever, so calls recorded for one row cannot show up in
    // another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<RecordingVectorDataStore>();
        BasicVectorRetriever retriever(store);
        try {
            // `run_task` finishes the coroutine synchronously and rethrows whatever it raised.
            run_task(retriever._run(c.kwargs));
            // Reached only when `_run` returned normally, which no row allows.
            ADD_FAILURE() << "no error raised";
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Rejection happens before the store is touched, including for rows whose later keys are
        // also bad.
        EXPECT_TRUE(store->calls.empty());
    }
}

// A kwargs dict that passes every check, with the query and top_k the store must then receive.
struct AcceptCase {
    const char* name;
    Dict kwargs;
    std::string query;
    std::int64_t top_k;
};

// Booleans count as integers (true gives top_k 1, false gives 0), zero and negative top_k pass
// through, the query is not trimmed, unknown keys and any event_emitter are ignored, and any
// numeric limit is accepted, including infinity and 1e300.
TEST(VectorRetrieverRun, HandsValidInputToTheStoreUnchanged) {
    const std::vector<AcceptCase> cases = {
        {"defaults", {{"query", "q"}}, "q", DEFAULT_TOP_K},
        {"whitespace kept", {{"query", "  hi there \n"}}, "  hi there \n", DEFAULT_TOP_K},
        {"true top_k", {{"query", "q"}, {"top_k", true}}, "q", 1},
        {"false top_k", {{"query", "q"}, {"top_k", false}}, "q", 0},
        {"zero top_k", {{"query", "q"}, {"top_k", 0}}, "q", 0},
        {"negative top_k", {{"query", "q"}, {"top_k", -2}}, "q", -2},
        {"extra keys and any emitter", {{"query", "q"}, {"colour", "red"}, {"event_emitter", 42}}, "q", DEFAULT_TOP_K},
        {"integer limit", {{"query", "q"}, {"timeout", 5}}, "q", DEFAULT_TOP_K},
        {"float limit", {{"query", "q"}, {"timeout", 2.5}}, "q", DEFAULT_TOP_K},
        {"true limit", {{"query", "q"}, {"timeout", true}}, "q", DEFAULT_TOP_K},
        {"infinite limit", {{"query", "q"}, {"timeout", std::numeric_limits<double>::infinity()}}, "q", DEFAULT_TOP_K},
        {"limit beyond the clock", {{"query", "q"}, {"timeout", 1e300}}, "q", DEFAULT_TOP_K},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunk = make_chunk("a", "alpha");
        auto store = std::make_shared<RecordingVectorDataStore>(Chunks{chunk});
        BasicVectorRetriever retriever(store);
        const Value result = run_task(retriever._run(c.kwargs));
        // Exactly one store call per run; valid input is never retried or split.
        ASSERT_EQ(store->calls.size(), 1u);
        EXPECT_EQ(store->calls[0].query, c.query);
        EXPECT_EQ(store->calls[0].top_k, c.top_k);
        // The result `Value` is turned back into chunks to show that the store's chunk comes back
        // as it was.
        const Chunks chunks = kolv_core::schema::chunks_from_value(result);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0], chunk);
    }
}

// --- retrieve: failures and time limits ---

TEST(VectorRetrieverRetrieve, LogsTimeoutsWithTheLimitAsAFloat) {
    // A kwargs dict plus the single error line its timeout must produce.
    struct Case {
        const char* name;
        Dict kwargs;
        const char* line;
    };
    // The limit is printed as a float: no limit prints None, true prints 1.0, 5 prints 5.0, and
    // 0.25 stays 0.25.
    const std::vector<Case> cases = {
        {"no limit", {{"query", "q"}}, "Retrieval operation timed out after None seconds."},
        {"true", {{"query", "q"}, {"timeout", true}}, "Retrieval operation timed out after 1.0 seconds."},
        {"integer", {{"query", "q"}, {"timeout", 5}}, "Retrieval operation timed out after 5.0 seconds."},
        {"float", {{"query", "q"}, {"timeout", 0.25}}, "Retrieval operation timed out after 0.25 seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store's own timeout counts as a timeout of the retrieval.
        auto store = std::make_shared<FailingVectorDataStore>(
            std::make_exception_ptr(kolv_core::TimeoutError("store request timed out")));
        BasicVectorRetriever retriever(store);
        LogCapture log("BasicVectorRetriever");
        // A `TimeoutError` from the store does not escape; `_run` returns an empty list instead.
        const Value result = run_task(retriever._run(c.kwargs));
        EXPECT_TRUE(result.is_list());
        EXPECT_TRUE(result.as_list().empty());
        // Exactly one error line, so the timeout is logged once and not also as a general failure.
        EXPECT_EQ(error_lines(log), std::vector<std::string>{c.line});
    }
}

// A limit of zero, false, a negative number or NaN has already passed, so the run times out
// without one store call; -3 logs as -3.0 and NaN as nan.
TEST(VectorRetrieverRetrieve, LimitThatHasPassedNeverAsksTheStore) {
    struct Case {
        const char* name;
        Value timeout;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"false", false, "Retrieval operation timed out after 0.0 seconds."},
        {"zero", 0, "Retrieval operation timed out after 0.0 seconds."},
        {"zero float", 0.0, "Retrieval operation timed out after 0.0 seconds."},
        {"negative", -3, "Retrieval operation timed out after -3.0 seconds."},
        {"nan", std::nan(""), "Retrieval operation timed out after nan seconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store holds a chunk, so an empty result can only mean it was skipped.
        auto store = std::make_shared<RecordingVectorDataStore>(Chunks{make_chunk("a", "alpha")});
        BasicVectorRetriever retriever(store);
        LogCapture log("BasicVectorRetriever");
        Dict kwargs{{"query", "q"}, {"timeout", c.timeout}};
        const Value result = run_task(retriever._run(std::move(kwargs)));
        EXPECT_TRUE(result.as_list().empty());
        EXPECT_TRUE(store->calls.empty());
        EXPECT_EQ(error_lines(log), std::vector<std::string>{c.line});
    }
}

// An hour-long store query must end at the 0.05 second limit, cancelled and finished before
// `retrieve` hands back its empty result.
TEST(VectorRetrieverRetrieve, SlowStoreIsCancelledAtTheLimit) {
    // Both a store that masks the cancellation and a plain one must end the same way.
    for (const bool masks : {false, true}) {
        SCOPED_TRACE(masks ? "store masks the cancellation" : "plain store");
        // Far longer than the limit, so a run that waited for the store could not finish within
        // the test's elapsed bound.
        const auto store_delay = std::chrono::hours(1);
        auto store = std::make_shared<SlowVectorDataStore>(store_delay, masks);
        BasicVectorRetriever retriever(store);
        LogCapture log("BasicVectorRetriever");

        asio::io_context io;
        // A sentinel chunk, so a handler that never ran fails the empty check below.
        Chunks result = {make_chunk("unset", "")};
        bool store_ended_first = false;
        const auto start = std::chrono::steady_clock::now();
        // `retrieve` is called directly with top_k 3, null params, an empty emitter and a 0.05
        // second limit.
        asio::co_spawn(io, retriever.retrieve("q", 3, nullptr, Value(), 0.05),
                       [&](std::exception_ptr error, Chunks chunks) {
                           EXPECT_FALSE(error);
                           result = std::move(chunks);
                           // Read in the completion handler, so it records whether the store had
                           // ended at the moment retrieval finished.
                           store_ended_first = store->ended;
                       });
        // Returns only after the spawned coroutine and everything it started have completed.
        io.run();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_TRUE(result.empty());
        EXPECT_TRUE(store->started);
        EXPECT_TRUE(store->saw_cancellation);
        // The store was cut off, not allowed to finish its hour-long answer.
        EXPECT_FALSE(store->answered);
        // The timed-out query had ended before the retrieval returned.
        EXPECT_TRUE(store_ended_first);
        // Had the store been waited for, the run could not have ended before its answer.
        EXPECT_LT(elapsed, store_delay);
        EXPECT_EQ(error_lines(log), std::vector<std::string>{"Retrieval operation timed out after 0.05 seconds."});
    }
}

// A caller's cancellation must reach the store and surface as a cancellation error, with no log
// records, with or without a limit.
TEST(VectorRetrieverRetrieve, CallerCancellationCancelsTheStoreUnlogged) {
    struct Case {
        Value timeout;
        bool store_masks_cancellation;
    };
    // All four pairs of no limit or an hour's limit, with a store that masks the cancellation or
    // not.
    const std::vector<Case> cases = {{Value(), false}, {Value(3600.0), false}, {Value(), true}, {Value(3600.0), true}};
    for (const auto& [timeout, masks] : cases) {
        SCOPED_TRACE(timeout.repr() + (masks ? ", store masks the cancellation" : ""));
        auto store = std::make_shared<SlowVectorDataStore>(std::chrono::hours(1), masks);
        BasicVectorRetriever retriever(store);
        LogCapture log("BasicVectorRetriever");
        Dict kwargs{{"query", "q"}};
        // The key is added only when set, because an explicit null timeout is rejected by `_run`.
        if (!timeout.is_none()) kwargs.set("timeout", timeout);

        asio::io_context io;
        asio::cancellation_signal signal;
        std::exception_ptr outcome;
        bool finished = false;
        bool store_ended_first = false;
        // The public `run` is used here, so the cancellation goes through the whole public path.
        asio::co_spawn(io, retriever.run(kwargs),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, Value) {
                           outcome = error;
                           finished = true;
                           store_ended_first = store->ended;
                       }));
        // Cancel the caller once the store is busy.
        kolv_test::cancel_when(io, signal, [&] { return store->started; });
        io.run();

        EXPECT_TRUE(finished);
        // Unlike a timeout, which returns an empty list, the caller's cancellation propagates as
        // an error.
        EXPECT_TRUE(kolv_core::is_cancellation(outcome));
        EXPECT_TRUE(store->saw_cancellation);
        EXPECT_FALSE(store->answered);
        EXPECT_TRUE(store_ended_first);
        // No records at any level, not just no error lines.
        EXPECT_TRUE(log.records().empty());
    }
}

// Any other failure is logged once with its message after the prefix; a thrown int carries no
// message, so nothing follows the colon.
TEST(VectorRetrieverRetrieve, LogsOtherFailuresWithTheirMessage) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"standard", std::make_exception_ptr(std::runtime_error("connection refused")),
         "Error when performing retrieval: connection refused"},
        {"framework", std::make_exception_ptr(kolv_core::KeyError("'vectors'")),
         "Error when performing retrieval: 'vectors'"},
        {"no message", std::make_exception_ptr(42), "Error when performing retrieval: "},
    };
    for (const auto& c : cases) {
        // Each failure is tried with no limit and with a 30 second limit; the logged line must not
        // depend on it.
        for (const Value& timeout : {Value(), Value(30)}) {
            SCOPED_TRACE(std::string(c.name) + " with limit " + timeout.repr());
            auto store = std::make_shared<FailingVectorDataStore>(c.error);
            BasicVectorRetriever retriever(store);
            LogCapture log("BasicVectorRetriever");
            Dict kwargs{{"query", "q"}, {"timeout", timeout}};
            // Erased rather than left as None, since a null timeout fails the kwargs check.
            if (timeout.is_none()) kwargs.erase("timeout");
            const Value result = run_task(retriever._run(std::move(kwargs)));
            EXPECT_TRUE(result.as_list().empty());
            // The store is asked once; a failure is not retried.
            EXPECT_EQ(store->calls, 1);
            EXPECT_EQ(error_lines(log), std::vector<std::string>{c.line});
        }
    }
}

// Calling the base step throws `NotImplementedError`, but `retrieve` catches it like any other
// failure and logs it with an empty message.
TEST(VectorRetrieverRetrieve, BaseRetrievalStepIsNotImplemented) {
    UnfinishedRetriever retriever;
    EXPECT_THROW(run_task(retriever._retrieve("q", 1, nullptr, Value())), kolv_core::NotImplementedError);
    LogCapture log("UnfinishedRetriever");
    EXPECT_TRUE(run_task(retriever.retrieve("q")).empty());
    EXPECT_EQ(error_lines(log), std::vector<std::string>{"Error when performing retrieval: "});
}

// --- finish event ---

TEST(VectorRetrieverEvents, FinishTextCountsAndListsTheChunks) {
    // An empty list gives a count of 0 and nothing after the header.
    BasicVectorRetriever retriever(std::make_shared<RecordingVectorDataStore>());
    EXPECT_EQ(retriever._format_output_event(Value::list()),
              "[Finished 'BasicVectorRetriever'] Successfully retrieved 0 chunks.");

    // The third chunk carries metadata, so the formatted text must also cover a chunk with
    // metadata.
    const Chunks chunks = {make_chunk("a", "alpha"), make_chunk("b", "beta"),
                           make_chunk("c", "gamma", std::make_shared<Dict>(Dict{{"page", 3}}))};
    // Header, then each chunk's formatted message with its 1-based position, joined with no
    // separator.
    const std::string expected = "[Finished 'BasicVectorRetriever'] Successfully retrieved 3 chunks." +
                                 kolv_core::utils::format_chunk_message(*chunks[0], 1) +
                                 kolv_core::utils::format_chunk_message(*chunks[1], 2) +
                                 kolv_core::utils::format_chunk_message(*chunks[2], 3);
    EXPECT_EQ(retriever._format_output_event(kolv_core::schema::to_value(chunks)), expected);
}

// The name in the event text and the logger name both come from the most derived class, not from
// `BasicVectorRetriever`.
TEST(VectorRetrieverEvents, SubclassShowsItsOwnNameInEventsAndLogs) {
    auto store = std::make_shared<FailingVectorDataStore>(std::make_exception_ptr(std::runtime_error("down")));
    HostRetriever retriever(store);
    EXPECT_EQ(retriever._format_output_event(Value::list()),
              "[Finished 'HostRetriever'] Successfully retrieved 0 chunks.");
    LogCapture log("HostRetriever");
    EXPECT_TRUE(run_task(retriever.retrieve("q")).empty());
    EXPECT_EQ(error_lines(log), std::vector<std::string>{"Error when performing retrieval: down"});
}

}  // namespace
