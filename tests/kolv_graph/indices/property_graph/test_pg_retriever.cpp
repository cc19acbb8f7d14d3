/*
 * Tests the combining retriever, which runs its sub-retrievers on one query and merges their
 * results. The tests use scripted sub-retrievers with timers to check merge order and repeated
 * results, overlap while running, error reporting after every sub-retriever has ended, rejected
 * options and null entries, an empty list, and cancellation. `run_task` drives each call; the
 * cancellation test spawns on its own `io_context` so a signal can be bound.
 */
#include "kolv_graph/indices/property_graph/pg_retriever.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/task.hpp"
#include "kolv_graph/graph_fakes.hpp"
#include "support/cancel_when.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using kolv_core::Dict;
using kolv_test::run_task;
using kolv_test::ScriptedSubRetriever;
using kolv_test::text_item;
namespace pg = kolv_graph::indices::property_graph;

// Texts in result order.
std::vector<std::string> texts(const pg::Nodes& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node.text());
    return out;
}

TEST(PGRetriever, MergesInSubRetrieverOrderEachIdOnce) {
    // The slowest sub-retriever comes first: order follows the list, not completion.
    auto first = std::make_shared<ScriptedSubRetriever>(pg::Nodes{text_item("a"), text_item("b")}, 20);
    auto second = std::make_shared<ScriptedSubRetriever>(pg::Nodes{text_item("b"), text_item("c")});
    auto third = std::make_shared<ScriptedSubRetriever>(pg::Nodes{text_item("c"), text_item("d"), text_item("a")}, 5);
    pg::PGRetriever retriever({first, second, third});
    const pg::Nodes nodes = run_task(retriever.aretrieve("q", {}));
    EXPECT_EQ(texts(nodes), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Every sub-retriever received the same query exactly once.
    for (const auto& sub : {first, second, third}) EXPECT_EQ(sub->queries, std::vector<std::string>{"q"});
}

TEST(PGRetriever, RunsItsSubRetrieversTogether) {
    // All three share this counter, so the peak shows how many ran at the same time.
    const auto running = std::make_shared<int>(0);
    std::vector<std::shared_ptr<ScriptedSubRetriever>> subs;
    pg::PGRetriever::SubRetrievers list;
    for (int i = 0; i < 3; ++i) {
        subs.push_back(std::make_shared<ScriptedSubRetriever>(pg::Nodes{text_item(std::to_string(i))}, 10));
        subs.back()->running_now = running;
        list.push_back(subs.back());
    }
    pg::PGRetriever retriever(list);
    EXPECT_EQ(run_task(retriever.aretrieve("q", {})).size(), 3u);
    // The last one to start saw 3 running, so all three started before any finished its 10 ms
    // wait.
    EXPECT_EQ(subs.back()->max_running, 3);
}

TEST(PGRetriever, FailureReachesTheCallerOnceAllHaveEnded) {
    // The slow one succeeds after 20 ms, while the other two fail after 1 ms and 5 ms.
    auto slow = std::make_shared<ScriptedSubRetriever>(pg::Nodes{text_item("kept?")}, 20);
    auto failing = std::make_shared<ScriptedSubRetriever>("bad cypher", 1);
    auto also_failing = std::make_shared<ScriptedSubRetriever>("later error", 5);
    pg::PGRetriever retriever({slow, failing, also_failing});
    try {
        run_task(retriever.aretrieve("q", {}));
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::RuntimeError& e) {
        // The expected error is "bad cypher", which comes from the sub-retriever that is both
        // earlier in the list and quicker to fail.
        EXPECT_STREQ(e.what(), "bad cypher");
    }
    // The slow retriever finished normally rather than being cancelled, so the error was reported
    // only after it ended.
    EXPECT_TRUE(slow->ended);
}

TEST(PGRetriever, RejectsNamedOptionsAndNullSubRetrievers) {
    auto sub = std::make_shared<ScriptedSubRetriever>(pg::Nodes{});
    pg::PGRetriever retriever({sub});
    try {
        // An unknown option in a call is a type error, raised before any sub-retriever runs.
        run_task(retriever.aretrieve("q", {{"top_k", 3}}));
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::TypeError& e) {
        EXPECT_STREQ(e.what(), "aretrieve() got an unexpected keyword argument 'top_k'");
    }
    EXPECT_TRUE(sub->queries.empty());
    try {
        // An unknown option at construction is a type error too.
        pg::PGRetriever with_option({sub}, {{"use_async", true}});
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::TypeError& e) {
        EXPECT_STREQ(e.what(), "PGRetriever() got an unexpected keyword argument 'use_async'");
    }
    // A null entry in the list is rejected.
    EXPECT_THROW(pg::PGRetriever({sub, nullptr}), kolv_core::InvalidArgumentError);
}

TEST(PGRetriever, NoSubRetrieversFindNothing) {
    pg::PGRetriever retriever(pg::PGRetriever::SubRetrievers{});
    EXPECT_TRUE(run_task(retriever.aretrieve("q", {})).empty());
}

TEST(PGRetriever, CancellationReachesEverySubRetriever) {
    // Each waits 10 s, so only cancellation can end the call within the test.
    auto first = std::make_shared<ScriptedSubRetriever>(pg::Nodes{}, 10'000);
    auto second = std::make_shared<ScriptedSubRetriever>(pg::Nodes{}, 10'000);
    pg::PGRetriever retriever({first, second});
    asio::io_context io;
    asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool done = false;
    // The completion handler receives the error and the nodes; it is bound to the signal's slot,
    // so emitting the signal cancels the spawned call.
    asio::co_spawn(io, retriever.aretrieve("q", {}),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, pg::Nodes) {
                       outcome = error;
                       done = true;
                   }));
    // The condition is met once both sub-retrievers have recorded the query, that is, once both
    // have started.
    kolv_test::cancel_when(io, signal, [&] { return !first->queries.empty() && !second->queries.empty(); });
    io.run();
    ASSERT_TRUE(done);
    // The call ended by cancellation, and both sub-retrievers took their catch branch.
    EXPECT_TRUE(kolv_core::is_cancellation(outcome));
    EXPECT_TRUE(first->cancelled);
    EXPECT_TRUE(second->cancelled);
}

}  // namespace
