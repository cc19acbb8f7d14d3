/*
 * Holds the machinery shared by query transformers: splitting a query into inputs, turning each
 * input into prompt variables, sending one request per input concurrently and collecting the
 * outputs by index. It also supplies the default and key-based extractors and the event texts.
 * _process_each builds every prompt first; a PendingRequests record, shared by the call and every
 * completion handler, then gathers the outputs and the first failure. A timer that never expires
 * on its own is cancelled to wake the waiting call.
 */
#include "kolv_retrieval/query_transformer/query_transformer.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/utils/text.hpp"

namespace kolv_retrieval::query_transformer {

using kolv_core::Dict;
using kolv_core::List;
using kolv_core::Task;
using kolv_core::Value;

namespace {

namespace asio = boost::asio;

bool is_list_of_texts(const Value& value) {
    const List& items = value.as_list();
    // An empty list counts as a list of texts, since all_of is true over no items.
    return std::all_of(items.begin(), items.end(), [](const Value& item) { return item.is_str(); });
}

// The items an event text walks: a sequence's items, a map's keys, a text's characters.
List event_items(const Value& output) {
    if (output.is_list() || output.is_tuple()) return output.as_list();
    List items;
    if (output.is_dict()) {
        for (const auto& [key, value] : output.as_dict()) items.emplace_back(key);
        return items;
    }
    if (output.is_str()) {
        const std::string& text = output.as_str();
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t start = pos;
            // decode_utf8 advances pos past one encoded character, and each item is the bytes it
            // stepped over.
            kolv_core::utils::decode_utf8(text, pos);
            items.emplace_back(text.substr(start, pos - start));
        }
    }
    return items;
}

// Prompt variables of one input: `query` holding a text, or the input map's own entries.
Dict prompt_kwargs_of(const Value& input) {
    if (input.is_str()) return Dict{{"query", input}};
    if (input.is_dict()) return input.as_dict();
    throw kolv_core::TypeError("Expected string or dict as query but got " + input.type_form() + ": " +
                               input.str());
}

// One call's requests in flight. Held by every request's completion handler, so it outlives the
// call when the call ends early on a failure or a cancellation.
struct PendingRequests {
    PendingRequests(const asio::any_io_executor& executor, std::size_t count)
        : outputs(count), completed(count, false), signals(count), remaining(count),
          wake(executor, asio::steady_timer::time_point::max()) {}

    void complete(std::size_t index, std::exception_ptr error, Value output) {
        // Marked even for a late completion, so cancel_running never signals a request that has
        // already ended.
        completed[index] = true;
        if (finished) return;  // the call has ended: drop what comes late
        if (error) {
            // Only the first failure is kept: finish() sets finished, so any later error returns
            // early above.
            failure = std::move(error);
            finish();
            return;
        }
        outputs[index] = std::move(output);
        // remaining counts successes only, because a failure ends the call instead. With three
        // requests, the third success takes it from 1 to 0 and wakes the waiter.
        if (--remaining == 0) finish();
    }

    void finish() {
        finished = true;
        // Cancelling the timer completes its pending wait with operation_aborted, which is how
        // await_requests is woken.
        wake.cancel();
    }

    // The caller gave up: stop the requests that still run.
    void cancel_running() {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (!completed[i]) signals[i].emit(asio::cancellation_type::terminal);
        }
    }

    List outputs;
    std::vector<bool> completed;
    std::vector<asio::cancellation_signal> signals;
    std::size_t remaining;
    std::exception_ptr failure;
    bool finished = false;
    // Set to the latest time point so it never expires by itself. Only finish() or a cancellation
    // of the awaiting call ends the wait.
    asio::steady_timer wake;
};

// Holds the processor for as long as the request runs, even past the call that made it.
Task<Value> send_request(LMRequestProcessorPtr processor, Dict prompt_kwargs) {
    co_return co_await processor->process(std::move(prompt_kwargs));
}

void start_requests(const std::shared_ptr<PendingRequests>& pending, const LMRequestProcessorPtr& processor,
                    std::vector<Dict> prompts, const asio::any_io_executor& executor) {
    for (std::size_t index = 0; index < prompts.size(); ++index) {
        // The handler owns a share of pending, so a request that finishes after the call has
        // returned still writes into live state. Its index places the output at its input's
        // position.
        auto on_done = [pending, index](std::exception_ptr error, Value output) {
            pending->complete(index, std::move(error), std::move(output));
        };
        asio::co_spawn(executor, send_request(processor, std::move(prompts[index])),
                       asio::bind_cancellation_slot(pending->signals[index].slot(), std::move(on_done)));
    }
}

Task<void> await_requests(std::shared_ptr<PendingRequests> pending) {
    // Every request may already have ended, through a failure or all successes, before the wait
    // starts; in that case there is nothing to wait for.
    if (pending->finished) co_return;
    boost::system::error_code woken;
    // redirect_error stops the operation_aborted from a timer cancel being thrown, so the finished
    // flag alone decides the outcome.
    co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    if (!pending->finished) {
        // Only a cancellation of the call itself wakes the wait before the requests are done.
        pending->cancel_running();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace

BaseQueryTransformer::BaseQueryTransformer(LMRequestProcessorPtr lm_request_processor, ExtractFunc extract_func)
    : kolv_core::schema::Component(),
      lm_request_processor_(std::move(lm_request_processor)),
      extract_func_(std::move(extract_func)) {}

const ExtractFunc& BaseQueryTransformer::extract_func() const {
    // The virtual hook is called at first use rather than in the constructor. Its result is
    // stored, so later calls return the same extractor.
    if (!extract_func_) extract_func_ = _class_default_extract_func();
    return extract_func_;
}

ExtractFunc BaseQueryTransformer::_class_default_extract_func() const {
    return &BaseQueryTransformer::_default_extract_func;
}

List BaseQueryTransformer::_inputs_of(const Value& query) {
    // For example, "q" gives ["q"], while ["a", {"query": "b"}] is walked item by item.
    if (query.is_str() || query.is_dict()) return List{query};
    if (query.is_list() || query.is_tuple()) return query.as_list();
    throw kolv_core::TypeError("'" + query.type_name() + "' object is not iterable");
}

Task<Value> BaseQueryTransformer::_run(Dict kwargs) {
    // Only presence is checked: a null value under "query" passes and reaches transform.
    const Value* query = kwargs.find("query");
    if (query == nullptr) {
        throw kolv_core::InvalidArgumentError(
            "The input kwargs for query transformer must include a non-empty `query` key.");
    }
    Value input = *query;
    co_return co_await transform(std::move(input));
}

Task<Value> BaseQueryTransformer::transform(Value) {
    throw kolv_core::NotImplementedError("");
    co_return Value{};
}

std::string BaseQueryTransformer::_format_input_event(const Dict& input_dict) const {
    return "[Start " + kolv_core::quote(class_name()) + "] Processing query: " + input_dict.get("query").repr();
}

std::string BaseQueryTransformer::_format_output_event(const Value& output) const {
    // The count comes first: a value without a length fails here with its TypeError.
    std::string text = "[Finished " + kolv_core::quote(class_name()) + "] Successfully produced " +
                       std::to_string(output.len()) + " result(s):";
    // A map output lists its keys and a text lists its characters; for example, "ab" gives two
    // lines after "2 result(s):".
    for (const Value& item : event_items(output)) text += "\n    - " + item.repr();
    return text;
}

ExtractFunc BaseQueryTransformer::json_extractor(std::string key) {
    return [key = std::move(key)](const Value& result) -> Value {
        const Value wanted(key);
        bool present = false;
        if (result.is_dict()) {
            // A map returns the value under the key as it is. A map without the key falls through
            // to KeyError.
            if (const Value* found = result.as_dict().find(key)) return *found;
        } else if (result.is_list() || result.is_tuple()) {
            const List& items = result.as_list();
            present = std::find(items.begin(), items.end(), wanted) != items.end();
        } else if (result.is_str()) {
            // For a text, a substring match counts as holding the key, so it raises TypeError
            // rather than KeyError.
            present = result.as_str().find(key) != std::string::npos;
        } else {
            throw kolv_core::TypeError("argument of type '" + result.type_name() + "' is not iterable");
        }
        // A sequence that holds the key cannot be indexed by it.
        if (present) {
            throw kolv_core::TypeError(result.type_name() + " indices must be integers or slices, not str");
        }
        throw kolv_core::KeyError("Key " + wanted.repr() + " not found in LM output");
    };
}

Value BaseQueryTransformer::_default_extract_func(const Value& result) {
    if (result.is_str() || result.is_list()) return result;
    if (!result.is_dict()) {
        throw kolv_core::InvalidArgumentError("Unexpected LM output type: " + result.type_form());
    }
    List texts;
    // Values are taken in the map's iteration order: strings are appended, lists made only of
    // texts are spliced in, and any other value is skipped. For example, {"a": "x", "b": ["y",
    // "z"], "c": 3} gives ["x", "y", "z"].
    for (const auto& [key, value] : result.as_dict()) {
        if (value.is_str()) {
            texts.push_back(value);
        } else if (value.is_list() && is_list_of_texts(value)) {
            const List& items = value.as_list();
            texts.insert(texts.end(), items.begin(), items.end());
        }
    }
    return Value(std::move(texts));
}

Task<List> BaseQueryTransformer::_process_each(Value query) const {
    std::vector<Dict> prompts;
    // Every input is converted before the processor is checked, so a bad input raises TypeError
    // even when there is no processor.
    for (const Value& input : _inputs_of(query)) prompts.push_back(prompt_kwargs_of(input));
    // An empty sequence returns an empty list without needing a processor or an executor.
    if (prompts.empty()) co_return List{};
    const LMRequestProcessorPtr& processor = _require_processor();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingRequests>(executor, prompts.size());
    start_requests(pending, processor, std::move(prompts), executor);
    co_await await_requests(pending);
    // Rethrown only after the waiter wakes; the outputs of the other requests are discarded.
    if (pending->failure) std::rethrow_exception(pending->failure);
    // finished is set before the wake, and complete() returns early once finished, so no late
    // handler writes into outputs after they have been moved out.
    co_return std::move(pending->outputs);
}

const LMRequestProcessorPtr& BaseQueryTransformer::_require_processor() const {
    if (!lm_request_processor_) {
        throw kolv_core::InvalidArgumentError("Cannot transform the query: lm_request_processor is None.");
    }
    return lm_request_processor_;
}

void BaseQueryTransformer::_check_texts(const Value& extracted) {
    if (extracted.is_str()) return;
    if (!extracted.is_list()) {
        throw kolv_core::InvalidArgumentError("Expected string or list but got " + extracted.type_form() + ": " +
                                              extracted.str());
    }
    if (!is_list_of_texts(extracted)) {
        throw kolv_core::InvalidArgumentError("Expected list of strings, but found non-string items in: " +
                                              extracted.str());
    }
}

}  // namespace kolv_retrieval::query_transformer
