// A scripted embedding invoker: answers each text with its scripted embedding, records every
// request in order, fails on a chosen text, and optionally gives way to the event loop first.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_core/task.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"

namespace kolv_test {

class ScriptedEMInvoker : public kolv_inference::em_invoker::BaseEMInvoker {
public:
    kolv_core::Task<kolv_inference::em_invoker::Vector> invoke(std::string text) override {
        requests.push_back(text);
        if (yield_first) {
            auto executor = co_await boost::asio::this_coro::executor;
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
        if (fail_on && *fail_on == text) throw std::runtime_error("embedding failed for " + text);
        const auto found = embeddings.find(text);
        if (found == embeddings.end()) throw std::runtime_error("no embedding scripted for " + text);
        co_return found->second;
    }

    std::map<std::string, kolv_inference::em_invoker::Vector> embeddings;
    std::vector<std::string> requests;
    std::optional<std::string> fail_on;
    bool yield_first = false;
};

}  // namespace kolv_test
