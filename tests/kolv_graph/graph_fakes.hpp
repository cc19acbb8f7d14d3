// Scripted models, stores and sub-retrievers for the property-graph framework and retriever tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/embeddings/embedding_model.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph/base_pg_retriever.hpp"
#include "kolv_graph/indices/property_graph/pg_retriever.hpp"
#include "kolv_graph/llms/llm.hpp"

namespace kolv_test {

namespace graph = kolv_graph::graph_store;
namespace pg = kolv_graph::indices::property_graph;

// Answers every prompt through `answer`, recording the prompts.
class ScriptedLLM : public kolv_graph::llms::LLM {
public:
    // Every prompt goes through this function, so a test can choose the answer from the prompt's
    // content.
    explicit ScriptedLLM(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {}
    // Fixed-answer form: the lambda owns the string and returns a copy of it for every prompt.
    explicit ScriptedLLM(std::string answer)
        : answer_([answer = std::move(answer)](const std::string&) { return answer; }) {}

    // The prompt is recorded before `answer_` runs, so `prompts` keeps it even when the answering
    // function throws.
    kolv_core::Task<std::string> complete(std::string prompt) override {
        prompts.push_back(prompt);
        co_return answer_(prompt);
    }

    // Prompts in call order, public so a test can check what the model was asked.
    std::vector<std::string> prompts;

private:
    std::function<std::string(const std::string&)> answer_;
};

// Embeds each text as the vector `embed` gives, recording the texts.
class ScriptedEmbeddingModel : public kolv_graph::embeddings::EmbeddingModel {
public:
    // The function decides the vector for each text, so a test can make embeddings depend on the
    // text, such as its length.
    explicit ScriptedEmbeddingModel(std::function<graph::Embedding(const std::string&)> embed)
        : embed_(std::move(embed)) {}

    // The text is recorded before `embed_` runs; `texts` therefore also counts texts whose
    // embedding failed.
    kolv_core::Task<graph::Embedding> embed(std::string text) override {
        texts.push_back(text);
        co_return embed_(text);
    }

    // Texts in call order; a test can use its size to check that no embedding was asked for.
    std::vector<std::string> texts;

private:
    std::function<graph::Embedding(const std::string&)> embed_;
};

// A store that only tells whether it answers vector queries; every other call fails.
class StubGraphStore : public graph::PropertyGraphStore {
public:
    // Without an argument the stub reports no vector-query support.
    explicit StubGraphStore(bool vector_queries = false) : vector_queries_(vector_queries) {}

    // Each read is counted in `flag_reads`, so a test can check whether code consulted the flag
    // and how often.
    bool supports_vector_queries() const override {
        ++flag_reads;
        return vector_queries_;
    }
    // Every data operation below fails through `fail<T>()`, so any test that reaches the graph
    // through this stub sees a `std::logic_error`.
    kolv_core::Task<void> upsert_nodes(std::vector<graph::EntityNode>) override { return fail<void>(); }
    kolv_core::Task<void> upsert_relations(std::vector<graph::Relation>) override { return fail<void>(); }
    kolv_core::Task<std::vector<graph::EntityNode>> get(std::vector<std::string>) override {
        return fail<std::vector<graph::EntityNode>>();
    }
    kolv_core::Task<std::vector<graph::EntityNode>> get_by_names(std::vector<std::string>, bool) override {
        return fail<std::vector<graph::EntityNode>>();
    }
    kolv_core::Task<std::vector<graph::Triplet>> get_rel_map(std::vector<graph::EntityNode>, std::int64_t,
                                                            std::int64_t) override {
        return fail<std::vector<graph::Triplet>>();
    }
    kolv_core::Task<std::vector<graph::ScoredNode>> vector_query(graph::Embedding, std::int64_t) override {
        return fail<std::vector<graph::ScoredNode>>();
    }
    kolv_core::Task<std::vector<kolv_core::Dict>> structured_query(std::string, kolv_core::DictPtr) override {
        return fail<std::vector<kolv_core::Dict>>();
    }
    kolv_core::Task<std::string> get_schema_str() override { return fail<std::string>(); }

    // It is mutable because the const `supports_vector_queries` increments it.
    mutable int flag_reads = 0;

private:
    // The unreachable `co_return` makes this a coroutine returning `Task<T>`, so the throw happens
    // inside the coroutine body rather than as an ordinary function throw.
    template <class T>
    static kolv_core::Task<T> fail() {
        throw std::logic_error("the stub store holds no graph");
        co_return T{};
    }
    bool vector_queries_;
};

// Answers with its scripted nodes (after `delay_ms` on a timer, when given) or fails with
// `error`; records the queries it gets and how many sub-retrievers sharing `running_now` ran at once.
class ScriptedSubRetriever : public pg::BasePGRetriever {
public:
    // With the default delay of 0 no timer is used, and the call finishes without waiting.
    explicit ScriptedSubRetriever(pg::Nodes answer, int delay_ms = 0) : answer_(std::move(answer)), delay_ms_(delay_ms) {}
    // Failing form: a non-empty `error` makes `aretrieve` throw `RuntimeError` after any delay.
    ScriptedSubRetriever(std::string error, int delay_ms) : error_(std::move(error)), delay_ms_(delay_ms) {}

    // It records the query, counts itself as running, waits for its delay if it has one, then
    // either throws its scripted error or returns its nodes.
    kolv_core::Task<pg::Nodes> aretrieve(std::string query) override {
        queries.push_back(query);
        // The counter goes up before the wait. For example, three retrievers that share one
        // counter and each wait 10 ms all start before any timer ends, so the last one to start
        // sees 3.
        ++*running_now;
        max_running = std::max(max_running, *running_now);
        // With no delay the counter goes up and back down with nothing in between, so that
        // retriever never overlaps another.
        if (delay_ms_ > 0) {
            // The timer is built on the executor of the coroutine, so it runs wherever the caller
            // spawned the task.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(delay_ms_));
            // Any exception thrown during the wait, such as the one raised when a cancellation
            // aborts the timer, takes the catch branch. That branch undoes the count, marks the
            // retriever cancelled and rethrows, so the caller still sees the failure.
            try {
                co_await timer.async_wait(boost::asio::use_awaitable);
            } catch (...) {
                --*running_now;
                cancelled = true;
                throw;
            }
        }
        // `ended` is set only when the wait finished normally. It is set before the error check,
        // so a failing retriever also counts as ended.
        --*running_now;
        ended = true;
        // An empty `error_` means success, so a failure cannot be scripted with an empty message.
        if (!error_.empty()) throw kolv_core::RuntimeError(error_, nullptr);
        co_return answer_;
    }

    std::vector<std::string> queries;
    // Each retriever gets its own counter unless a test puts in a shared one to measure overlap
    // across retrievers.
    std::shared_ptr<int> running_now = std::make_shared<int>(0);
    // This value is updated only when this retriever starts, so it shows the count at that moment;
    // of several retrievers sharing a counter, the last to start sees the largest value.
    int max_running = 0;
    bool ended = false;
    bool cancelled = false;

private:
    pg::Nodes answer_;
    std::string error_;
    int delay_ms_ = 0;
};

// A node whose id is its name, with the name among its properties too.
inline graph::EntityNode entity(std::string label, std::string name, kolv_core::Dict properties = {},
                                std::optional<graph::Embedding> embedding = std::nullopt) {
    // The id and the name are both set from `name`, and `name` is copied before anything is moved.
    // For example, `entity("Person", "Alice")` gives id "Alice" and properties `{name: 'Alice'}`.
    graph::EntityNode node;
    node.id = name;
    node.label = std::move(label);
    node.name = name;
    // The name is added to the given map under the key "name", so property-based queries can match
    // on it.
    properties.set("name", name);
    // The map is moved into a new shared `Dict`, so each node gets its own properties object.
    node.properties = std::make_shared<kolv_core::Dict>(std::move(properties));
    node.embedding = std::move(embedding);
    return node;
}

// Argument order is source, label, target. The relation carries no properties.
inline graph::Relation relation(std::string source, std::string label, std::string target) {
    graph::Relation r;
    r.source_id = std::move(source);
    r.label = std::move(label);
    r.target_id = std::move(target);
    return r;
}

// A text node with its own metadata map.
inline pg::NodeWithScore text_item(std::string text, kolv_core::Dict metadata = {}) {
    // The score is left empty. The metadata map is newly allocated for each item.
    return {pg::make_text_node(std::move(text), std::make_shared<kolv_core::Dict>(std::move(metadata))), std::nullopt};
}

// The combining retriever's calls: the query and the named options of each.
struct AretrieveCall {
    std::string query;
    kolv_core::Dict kwargs;
};

// A property-graph retriever that answers with scripted items (or fails) and records its calls.
class RecordingPGRetriever : public pg::PGRetriever {
public:
    // The base class is given an empty sub-retriever list; `aretrieve` is overridden, so calls to
    // this fake return the scripted answer.
    explicit RecordingPGRetriever(pg::Nodes answer = {}) : pg::PGRetriever(pg::PGRetriever::SubRetrievers{}), answer_(std::move(answer)) {}
    explicit RecordingPGRetriever(std::string error) : pg::PGRetriever(pg::PGRetriever::SubRetrievers{}), error_(std::move(error)) {}

    // The call is recorded before the error check, so `calls` also holds calls that failed.
    kolv_core::Task<pg::Nodes> aretrieve(std::string query, kolv_core::Dict kwargs) override {
        calls.push_back({query, kwargs});
        if (!error_.empty()) throw kolv_core::RuntimeError(error_, nullptr);
        co_return answer_;
    }

    std::vector<AretrieveCall> calls;

private:
    pg::Nodes answer_;
    std::string error_;
};

}  // namespace kolv_test
