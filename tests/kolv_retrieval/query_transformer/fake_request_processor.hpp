// A request processor scripted per test: the n-th request gets the n-th reply (an answer or a
// failure) after the reply's delay on an Asio timer, or once a condition of the test holds. It
// records what it was asked and when each request ended, so tests can force and observe
// completion orders.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_inference/lm_invoker/lm_invoker.hpp"
#include "kolv_inference/request_processor/lm_request_processor.hpp"
#include "support/wait_until.hpp"

namespace kolv_test::query_transformer {

class FakeRequestProcessor;

// What the processor checks before a held reply may go on.
using Condition = std::function<bool(const FakeRequestProcessor&)>;

struct Reply {
    kolv_core::Value answer;
    std::exception_ptr error;
    std::chrono::milliseconds delay{0};
    // When set, the reply waits until this holds (before its delay). An order of completion set by
    // conditions holds on any machine; one set by delays only while no step stalls longer than the gap.
    Condition until;
};

inline Reply answer(kolv_core::Value value, std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
    return Reply{std::move(value), nullptr, delay, {}};
}

template <class Error = kolv_core::RuntimeError>
Reply failure(const std::string& message, std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
    return Reply{{}, std::make_exception_ptr(Error(message, nullptr)), delay, {}};
}

class FakeRequestProcessor : public kolv_inference::request_processor::LMRequestProcessor {
public:
    explicit FakeRequestProcessor(std::vector<Reply> replies) : replies_(std::move(replies)) {}

    kolv_core::Task<kolv_core::Value> process(kolv_core::Dict prompt_kwargs) override {
        const std::size_t index = calls.size();
        calls.push_back(prompt_kwargs);
        completed_before_start.push_back(completion_order.size());
        if (index >= replies_.size()) throw std::logic_error("unscripted request " + std::to_string(index));
        const Reply reply = replies_[index];
        try {
            if (reply.until) {
                std::function<bool()> ready = [this, until = reply.until] { return until(*this); };
                co_await kolv_test::wait_until(std::move(ready));
            }
            if (reply.delay.count() > 0) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, reply.delay);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        } catch (...) {
            ++cancelled;
            throw;
        }
        completion_order.push_back(index);
        if (reply.error) std::rethrow_exception(reply.error);
        co_return reply.answer;
    }

    // Prompt variables of each request, in the order the requests were made.
    std::vector<kolv_core::Dict> calls;
    // For each request, how many requests had completed when it was made.
    std::vector<std::size_t> completed_before_start;
    // Request indexes in the order they completed (answered or failed).
    std::vector<std::size_t> completion_order;
    // Requests whose wait was cancelled.
    std::size_t cancelled = 0;

private:
    std::vector<Reply> replies_;
};

// The reply, held back until `condition` holds.
inline Reply held_until(Condition condition, Reply reply) {
    reply.until = std::move(condition);
    return reply;
}

// A condition: request `index` has completed (answered or failed).
inline Condition completed(std::size_t index) {
    return [index](const FakeRequestProcessor& processor) {
        return std::find(processor.completion_order.begin(), processor.completion_order.end(), index) !=
               processor.completion_order.end();
    };
}

// A language model answering each prompt by a rule of the test.
class ScriptedLMInvoker : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    using Rule = std::function<std::string(const kolv_inference::prompt_builder::Prompt&)>;
    explicit ScriptedLMInvoker(Rule rule) : rule_(std::move(rule)) {}

    kolv_core::Task<std::string> invoke(kolv_inference::prompt_builder::Prompt prompt) override {
        prompts.push_back(prompt);
        co_return rule_(prompt);
    }

    std::vector<kolv_inference::prompt_builder::Prompt> prompts;

private:
    Rule rule_;
};

// An extractor that counts its calls and hands the output on unchanged.
struct CountingExtractor {
    std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);
    kolv_core::Value operator()(const kolv_core::Value& output) const {
        ++*calls;
        return output;
    }
};

}  // namespace kolv_test::query_transformer
