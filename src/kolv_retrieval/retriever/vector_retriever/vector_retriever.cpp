/*
 * Implements the run path shared by vector retrievers. `_run` checks and unpacks the caller's map.
 * `retrieve` then calls the subclass's `_retrieve` directly or, when a timeout is given, through
 * `retrieve_within`, which races it against a steady timer. Any failure other than a cancellation
 * is logged and becomes an empty chunk list, while a cancellation is rethrown. The logger is
 * created on first use and cached.
 */
#include "kolv_retrieval/retriever/vector_retriever/vector_retriever.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "kolv_core/utils/logger_manager.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_retrieval::retriever::vector_retriever {

namespace {

namespace asio = boost::asio;
using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::InvalidArgumentError;
using kolv_core::Task;
using kolv_core::Value;
using kolv_core::schema::ChunkPtr;
using Chunks = std::vector<ChunkPtr>;

constexpr char kQueryMessage[] = "The input kwargs for retriever must include a non-empty `query` key of type `str`.";
constexpr char kTopKMessage[] = "The `top_k` must be of type `int`.";
constexpr char kRetrievalParamsMessage[] = "The `retrieval_params` must be of type `dict`.";
constexpr char kTimeoutMessage[] = "The `timeout` must be of type `float` or `int`.";

void check_query(const Dict& kwargs) {
    const Value* query = kwargs.find("query");
    // Whitespace-only text counts as empty, so "   " fails just like an absent key.
    if (!query || !query->is_str() || kolv_core::utils::is_blank(query->as_str())) {
        throw InvalidArgumentError(kQueryMessage);
    }
}

// A key left out passes; a key present (with null too) must hold a value of the right kind.
template <class Predicate>
void check_if_present(const Dict& kwargs, std::string_view key, Predicate is_valid, const char* message) {
    const Value* value = kwargs.find(key);
    if (value && !is_valid(*value)) throw InvalidArgumentError(message);
}

// The optional keys are checked only for their kind; a zero or negative timeout passes here and is
// treated by `retrieve_within` as already expired.
void check_run_input(const Dict& kwargs) {
    check_query(kwargs);
    check_if_present(kwargs, "top_k", [](const Value& v) { return v.is_integer(); }, kTopKMessage);
    check_if_present(kwargs, "retrieval_params", [](const Value& v) { return v.is_dict(); }, kRetrievalParamsMessage);
    check_if_present(kwargs, "timeout", [](const Value& v) { return v.is_number(); }, kTimeoutMessage);
}

// `check_run_input` has already required a present timeout to be a number, null included, so
// `as_float` sees an int or a float.
std::optional<double> timeout_of(const Dict& kwargs) {
    const Value* timeout = kwargs.find("timeout");
    if (!timeout) return std::nullopt;
    return timeout->as_float();
}

// Zero, a negative limit and NaN have passed before the retrieval step could start.
bool limit_has_passed(double seconds) { return !(seconds > 0.0); }

// Limits beyond the clock's range (infinity included) never expire.
void set_expiry(asio::steady_timer& timer, double seconds) {
    using Clock = asio::steady_timer::clock_type;
    // Compared in double seconds before any cast, because casting a huge or infinite value to the
    // clock's integer ticks would overflow.
    const std::chrono::duration<double> limit(seconds);
    if (limit >= Clock::duration::max()) {
        // `time_point::max` keeps the timer pending, so only the step or a cancellation can end
        // the group.
        timer.expires_at(Clock::time_point::max());
    } else {
        timer.expires_after(std::chrono::duration_cast<Clock::duration>(limit));
    }
}

// Rethrowing is the only way to test the type held by an `exception_ptr`.
bool is_timeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const kolv_core::TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

BaseVectorRetriever::BaseVectorRetriever(Value data_store) : data_store_(std::move(data_store)) {}

Task<Value> BaseVectorRetriever::_run(Dict kwargs) {
    check_run_input(kwargs);
    std::string query = kwargs.at("query").as_str();
    // A missing top_k takes DEFAULT_TOP_K; a present one is already known to be an integer.
    const std::int64_t top_k = kwargs.get("top_k", DEFAULT_TOP_K).as_int();
    const Value* params = kwargs.find("retrieval_params");
    // Absent params stay null, which leaves the default to the subclass's `_retrieve`.
    DictPtr retrieval_params = params ? params->dict_ptr() : nullptr;
    Value event_emitter = kwargs.get("event_emitter");
    const std::optional<double> timeout = timeout_of(kwargs);
    const Chunks chunks =
        co_await retrieve(std::move(query), top_k, std::move(retrieval_params), std::move(event_emitter), timeout);
    co_return kolv_core::schema::to_value(chunks);
}

Task<Chunks> BaseVectorRetriever::retrieve(std::string query, std::int64_t top_k, DictPtr retrieval_params,
                                           Value event_emitter, std::optional<double> timeout) const {
    std::exception_ptr failure;
    try {
        // Without a timeout, no timer is set up; a timeout of 0 still goes through
        // `retrieve_within`, which fails at once.
        if (timeout) {
            co_return co_await retrieve_within(std::move(query), top_k, std::move(retrieval_params),
                                               std::move(event_emitter), *timeout);
        }
        co_return co_await _retrieve(std::move(query), top_k, std::move(retrieval_params), std::move(event_emitter));
    } catch (...) {
        failure = std::current_exception();
    }
    // A store may turn the caller's cancellation into an error of its own; it is still no failure.
    const auto run_state = (co_await asio::this_coro::cancellation_state).cancelled();
    // A cancellation leaves here as an exception; only other failures go on to logging and the
    // empty result.
    kolv_core::rethrow_if_cancellation(failure, run_state);
    log_failure(failure, timeout);
    // The return value after a logged failure is the same as for a query that matched nothing.
    co_return Chunks{};
}

// Races the retrieval step, spawned as a task of its own on this executor, against a timer. The
// group cancels the loser and completes only once both have ended, so a timed-out step has
// finished before this returns; a cancellation of the caller reaches both through the group.
Task<Chunks> BaseVectorRetriever::retrieve_within(std::string query, std::int64_t top_k, DictPtr retrieval_params,
                                                  Value event_emitter, double timeout) const {
    // Checked before spawning, so a zero, negative or NaN limit never starts the store query.
    if (limit_has_passed(timeout)) throw kolv_core::TimeoutError("The retrieval time limit has passed.");
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    set_expiry(timer, timeout);
    auto step = _retrieve(std::move(query), top_k, std::move(retrieval_params), std::move(event_emitter));
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(step), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    // `order` lists the two operations by completion; the step reports an `exception_ptr` and its
    // chunks, the timer an error code.
    auto [order, step_error, chunks, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The step ended first, with or without an error, and the group then cancelled the timer.
    if (order[0] == 0) {
        if (step_error) std::rethrow_exception(step_error);
        co_return std::move(chunks);
    }
    // The timer only fails when the caller's cancellation reached it.
    if (timer_error) throw boost::system::system_error(asio::error::operation_aborted);
    // `retrieve` catches this, `is_timeout` recognises it, and it is logged together with the
    // limit.
    throw kolv_core::TimeoutError("The retrieval time limit has passed.");
}

void BaseVectorRetriever::log_failure(const std::exception_ptr& error, std::optional<double> timeout) const {
    if (is_timeout(error)) {
        // A store may raise TimeoutError when no limit was given; the message then shows an empty
        // Value.
        const Value limit = timeout ? Value(*timeout) : Value();
        _logger().error("Retrieval operation timed out after " + limit.str() + " seconds.");
        return;
    }
    _logger().error("Error when performing retrieval: " + kolv_core::error_message(error));
}

Task<Chunks> BaseVectorRetriever::_retrieve(std::string, std::int64_t, DictPtr, Value) const {
    throw kolv_core::NotImplementedError("");
    co_return Chunks{};
}

std::string BaseVectorRetriever::_format_output_event(const Value& output) const {
    // The output is read back as chunks; the numbering in the message starts at 1.
    const Chunks chunks = kolv_core::schema::chunks_from_value(output);
    std::string text = "[Finished " + kolv_core::quote(class_name()) + "] Successfully retrieved " +
                       std::to_string(chunks.size()) + " chunks.";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        text += kolv_core::utils::format_chunk_message(*chunks[i], static_cast<std::int64_t>(i) + 1);
    }
    return text;
}

spdlog::logger& BaseVectorRetriever::_logger() const {
    // Created on first use and cached; the mutable member lets const methods fill it.
    if (!logger_) logger_ = kolv_core::utils::LoggerManager().get_logger(class_name());
    return *logger_;
}

}  // namespace kolv_retrieval::retriever::vector_retriever
