/*
 * Tests keyword parsing and the retriever that asks a language model for keywords and looks up
 * matching graph nodes. `parse_keywords` is checked on a table of answers, covering separators,
 * the KEYWORDS marker, repeats, blanks and the maximum count. The retriever tests use a scripted
 * model over a small in-memory graph and check the prompt, the returned triplets, empty outcomes
 * and argument checks.
 */
#include "kolv_graph/indices/property_graph/llm_synonym_retriever.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/graph_fakes.hpp"
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_test::entity;
using kolv_test::relation;
using kolv_test::run_task;
using kolv_test::ScriptedLLM;
using kolv_test::StubGraphStore;
namespace graph = kolv_graph::graph_store;
namespace pg = kolv_graph::indices::property_graph;

TEST(ParseKeywords, SplitsStripsAndDropsRepeats) {
    struct Case {
        const char* name;
        std::string answer;
        std::int64_t max_keywords;
        std::vector<std::string> expected;
    };
    // Keywords split on carets, commas and line breaks and are trimmed. Only the text after the
    // last "keywords:" marker counts, in any case. A repeat that differs only in case keeps its
    // first spelling, and at most `max_keywords` are returned.
    const std::vector<Case> cases = {
        {"carets", "acme^Acme Corp^ globex ", 10, {"acme", "Acme Corp", "globex"}},
        {"after the marker", "Sure!\nKEYWORDS: Alice^Bob", 10, {"Alice", "Bob"}},
        {"last marker, any case", "keywords: x\nKeywords: y^z", 10, {"y", "z"}},
        {"commas and lines", "a, b\nc", 10, {"a", "b", "c"}},
        {"repeats ignoring case", "Acme^ACME^acme^Globex", 10, {"Acme", "Globex"}},
        {"blanks", " ^ ^\n", 10, {}},
        {"empty", "", 10, {}},
        {"at most max", "a^b^c^d", 2, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pg::parse_keywords(c.answer, c.max_keywords), c.expected);
    }
}

// The nodes are built with `entity`, so ids equal names; Alice KNOWS Bob is the only link between
// the two people.
std::shared_ptr<graph::InMemoryPropertyGraphStore> companies() {
    auto store = std::make_shared<graph::InMemoryPropertyGraphStore>();
    run_task(store->upsert_nodes({entity("Person", "Alice"), entity("Person", "Bob"), entity("Company", "Acme"),
                                  entity("Company", "Globex")}));
    run_task(store->upsert_relations({relation("Alice", "WORKS_AT", "Acme"), relation("Bob", "WORKS_AT", "Globex"),
                                      relation("Alice", "KNOWS", "Bob")}));
    return store;
}

TEST(LLMSynonymRetriever, ReturnsTheNeighbourhoodOfTheNodesTheModelNames) {
    const auto llm = std::make_shared<ScriptedLLM>("KEYWORDS: ACME^acme corp^firm");
    // `max_keywords` is passed as a named option and appears in the prompt below.
    pg::LLMSynonymRetriever retriever(companies(), llm, {{"max_keywords", 3}});
    const pg::Nodes nodes = run_task(retriever.aretrieve("Who works at Acme?"));
    // "ACME" finds the node Acme, and the result holds only Acme's one relation, not Alice's link
    // to Bob.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].text(), "Alice -> WORKS_AT -> Acme");
    ASSERT_EQ(llm->prompts.size(), 1u);
    EXPECT_NE(llm->prompts[0].find("up to 3 keywords"), std::string::npos);
    EXPECT_NE(llm->prompts[0].find("QUERY: Who works at Acme?"), std::string::npos);
}

TEST(LLMSynonymRetriever, NoKeywordsOrNoMatchingNamesFindNothing) {
    // An empty answer gives no keywords, and the second answer names no stored node; both must
    // find nothing.
    for (const char* answer : {"", "KEYWORDS: nobody^nothing"}) {
        SCOPED_TRACE(answer);
        pg::LLMSynonymRetriever retriever(companies(), std::make_shared<ScriptedLLM>(answer));
        EXPECT_TRUE(run_task(retriever.aretrieve("q")).empty());
    }
}

TEST(LLMSynonymRetriever, ChecksItsArguments) {
    const auto llm = std::make_shared<ScriptedLLM>("");
    const auto store = std::make_shared<StubGraphStore>();
    // A null store or a null model is an invalid argument.
    EXPECT_THROW(pg::LLMSynonymRetriever(nullptr, llm), kolv_core::InvalidArgumentError);
    EXPECT_THROW(pg::LLMSynonymRetriever(store, nullptr), kolv_core::InvalidArgumentError);
    // "llm" and "similarity_top_k" as named options are type errors, and `max_keywords` of 0 is
    // out of range.
    EXPECT_THROW(pg::LLMSynonymRetriever(store, llm, {{"llm", 1}}), kolv_core::TypeError);
    EXPECT_THROW(pg::LLMSynonymRetriever(store, llm, {{"similarity_top_k", 1}}), kolv_core::TypeError);
    EXPECT_THROW(pg::LLMSynonymRetriever(store, llm, {{"max_keywords", 0}}), kolv_core::InvalidArgumentError);
}

}  // namespace
