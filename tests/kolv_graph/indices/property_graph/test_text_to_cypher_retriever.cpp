/*
 * Tests the text-to-Cypher retriever over an in-memory graph of two people who work at one
 * company, with a scripted LLM whose fixed answer is returned as the generated query. The path
 * checked runs from a prompt built out of the store's schema string and the question, through the
 * LLM and the optional validator, to the query run on the store, whose rows come back as nodes
 * with "column: value" text. Other cases cover a custom prompt template, answers that write or
 * fail to parse, and the constructor's argument checks.
 */
#include "kolv_graph/indices/property_graph/text_to_cypher_retriever.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/errors.hpp"
#include "kolv_graph/graph_fakes.hpp"
#include "kolv_graph/graph_store/in_memory_property_graph_store.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_test::entity;
using kolv_test::relation;
using kolv_test::run_task;
using kolv_test::ScriptedLLM;
using kolv_test::StubGraphStore;
namespace graph = kolv_graph::graph_store;
namespace pg = kolv_graph::indices::property_graph;

// Three nodes and two WORKS_AT relations: Alice (age 34) and Bob (age 41) both at Acme; the write
// test counts these three nodes.
std::shared_ptr<graph::InMemoryPropertyGraphStore> people() {
    auto store = std::make_shared<graph::InMemoryPropertyGraphStore>();
    run_task(store->upsert_nodes({entity("Person", "Alice", {{"age", 34}}), entity("Person", "Bob", {{"age", 41}}),
                                  entity("Company", "Acme")}));
    run_task(store->upsert_relations({relation("Alice", "WORKS_AT", "Acme"), relation("Bob", "WORKS_AT", "Acme")}));
    return store;
}

std::vector<std::string> texts(const pg::Nodes& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node.text());
    return out;
}

TEST(TextToCypherRetriever, RunsTheValidatedQueryAndReturnsItsRows) {
    const auto store = people();
    // The answer is lower-case and padded with spaces; the validator must receive it exactly so,
    // and the query it returns, ordered DESC, is the one that runs.
    const auto llm = std::make_shared<ScriptedLLM>("  match (p:Person) return p.name as name, p.age as age order by age ");
    std::vector<std::string> validated;
    const pg::CypherValidator validator = [&](const std::string& query) {
        validated.push_back(query);
        return std::string("MATCH (p:Person) RETURN p.name AS name, p.age AS age ORDER BY age DESC");
    };
    pg::TextToCypherRetriever retriever(store, llm, validator);
    const pg::Nodes nodes = run_task(retriever.aretrieve("Who is older?"));
    // Each row's text joins "name: value" pairs with ", " in RETURN order; Bob comes first only
    // because the validator's DESC query ran, not the LLM's ascending one.
    EXPECT_EQ(texts(nodes), (std::vector<std::string>{"name: Bob, age: 41", "name: Alice, age: 34"}));
    EXPECT_EQ(validated, std::vector<std::string>{"  match (p:Person) return p.name as name, p.age as age order by age "});
    // The metadata records the validated query, not the raw LLM answer.
    EXPECT_EQ(nodes[0].node->metadata->get("cypher_query"),
              Value("MATCH (p:Person) RETURN p.name AS name, p.age AS age ORDER BY age DESC"));
    // Rows of one query still get distinct node ids.
    EXPECT_NE(nodes[0].id_(), nodes[1].id_());
    ASSERT_EQ(llm->prompts.size(), 1u);
    const std::string schema = run_task(store->get_schema_str());
    // The prompt holds the schema string verbatim and the question after "Question: ".
    EXPECT_NE(llm->prompts[0].find(schema), std::string::npos);
    EXPECT_NE(llm->prompts[0].find("Question: Who is older?"), std::string::npos);
}

TEST(TextToCypherRetriever, TemplateOptionAndNoValidator) {
    const auto llm = std::make_shared<ScriptedLLM>("MATCH (c:Company) RETURN c.name");
    // A null validator runs the LLM's answer as it is.
    pg::TextToCypherRetriever retriever(people(), llm, nullptr,
                                        {{"text_to_cypher_template", "{question} over {schema|not a placeholder}"}});
    // Only exact placeholders are filled: {question} becomes the question while "{schema|not a
    // placeholder}" stays literal; an unaliased column is labelled by its expression, "c.name".
    EXPECT_EQ(texts(run_task(retriever.aretrieve("companies"))), std::vector<std::string>{"c.name: Acme"});
    EXPECT_EQ(llm->prompts, std::vector<std::string>{"companies over {schema|not a placeholder}"});
}

TEST(TextToCypherRetriever, QueriesThatWriteOrFailToParseReachTheCaller) {
    // Two write queries and one with an unclosed parenthesis all surface to the caller as
    // CypherSyntaxError.
    for (const char* answer : {"MATCH (p:Person) DELETE p", "MATCH (p:Person RETURN p", "CREATE (n:Person)"}) {
        SCOPED_TRACE(answer);
        // A fresh store for each answer, so a DELETE that had run would show as fewer than three
        // nodes.
        const auto store = people();
        pg::TextToCypherRetriever retriever(store, std::make_shared<ScriptedLLM>(answer), nullptr);
        EXPECT_THROW(run_task(retriever.aretrieve("q")), kolv_graph::cypher::CypherSyntaxError);
        EXPECT_EQ(store->node_count(), 3u);
    }
}

TEST(TextToCypherRetriever, ChecksItsArguments) {
    const auto llm = std::make_shared<ScriptedLLM>("");
    const auto store = std::make_shared<StubGraphStore>();
    // A null store or a null LLM is an InvalidArgumentError.
    EXPECT_THROW(pg::TextToCypherRetriever(nullptr, llm, nullptr), kolv_core::InvalidArgumentError);
    EXPECT_THROW(pg::TextToCypherRetriever(store, nullptr, nullptr), kolv_core::InvalidArgumentError);
    try {
        // cypher_validator is already the third positional argument, so repeating it in the
        // keyword dict gives the duplicate-keyword TypeError.
        pg::TextToCypherRetriever retriever(store, llm, nullptr, {{"cypher_validator", nullptr}});
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::TypeError& e) {
        EXPECT_STREQ(e.what(), "TextToCypherRetriever() got multiple values for keyword argument 'cypher_validator'");
    }
    // A template that is not text is a TypeError, and so is path_depth, a keyword this retriever
    // does not take.
    EXPECT_THROW(pg::TextToCypherRetriever(store, llm, nullptr, {{"text_to_cypher_template", 3}}), kolv_core::TypeError);
    EXPECT_THROW(pg::TextToCypherRetriever(store, llm, nullptr, {{"path_depth", 3}}), kolv_core::TypeError);
}

}  // namespace
