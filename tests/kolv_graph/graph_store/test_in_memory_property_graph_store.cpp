/*
 * Exercises the in-memory property graph store on the shared people-and-companies fixture and on
 * small hand-built graphs. The tests cover lookup by id and by name, replacing upserts and the
 * index updates they need, relation checks, depth- and size-limited relation maps, cosine vector
 * ranking with not-a-number scores, the schema text and read-only Cypher. Every store coroutine is
 * run to completion with `run_task`.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_graph/cypher/errors.hpp"
#include "kolv_graph/graph_store.hpp"
#include "kolv_graph/graph_fixture.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Value;
using kolv_graph::graph_store::EntityNode;
using kolv_graph::graph_store::InMemoryPropertyGraphStore;
using kolv_graph::graph_store::Triplet;
using kolv_graph_test::node;
using kolv_graph_test::relation;
using kolv_test::run_task;

// Names in result order, for comparing against an expected list.
std::vector<std::string> names_of(const std::vector<EntityNode>& nodes) {
    std::vector<std::string> names;
    for (const auto& n : nodes) names.push_back(n.name);
    return names;
}

// Each triplet's text takes the form "Dave -> WORKS_AT -> Globex".
std::vector<std::string> texts_of(const std::vector<Triplet>& triplets) {
    std::vector<std::string> texts;
    for (const auto& t : triplets) texts.push_back(t.text());
    return texts;
}

TEST(InMemoryPropertyGraphStore, GetsNodesByIdInOrderAsCopies) {
    const auto store = kolv_graph_test::fixture_store();
    EXPECT_TRUE(store->supports_vector_queries());
    EXPECT_EQ(store->node_count(), 6u);
    EXPECT_EQ(store->relation_count(), 8u);
    // The unknown id is skipped, and the results follow the order of the requested ids, not the
    // order of insertion.
    const auto found = run_task(store->get({"Carol", "nobody", "Alice"}));
    EXPECT_EQ(names_of(found), (std::vector<std::string>{"Carol", "Alice"}));
    EXPECT_EQ(found[0].id, "Carol");
    EXPECT_EQ(found[0].label, "Person");
    EXPECT_EQ(Value(found[0].properties).repr(), "{'age': 35, 'city': 'Berlin'}");

    // The store keeps its own maps: changing a returned one changes nothing stored, nor its index.
    found[0].properties->set("age", 99);
    // The stored age is still 35, so the returned properties were a separate map.
    EXPECT_EQ(run_task(store->get({"Carol"}))[0].properties->at("age"), Value(35));
    // The property index still finds exactly one node with age 35 after the change to the returned
    // copy.
    EXPECT_EQ(run_task(store->structured_query("MATCH (p {age: 35}) RETURN p.name AS n")).size(), 1u);
}

TEST(InMemoryPropertyGraphStore, IdDefaultsToNameAndUpsertReplacesWithIndexes) {
    InMemoryPropertyGraphStore store;
    // An explicit id is used in place of the name.
    EntityNode explicit_id = node("Person", "Erin", {{"role", "dev"}});
    explicit_id.id = "p-1";
    run_task(store.upsert_nodes({explicit_id, node("Person", "Frank")}));
    // "p-1" finds Erin by her explicit id, and "Frank" finds Frank because his id defaulted to his
    // name.
    EXPECT_EQ(names_of(run_task(store.get({"p-1", "Frank"}))), (std::vector<std::string>{"Erin", "Frank"}));

    // Same id with a new label and new properties: the old node is replaced, not duplicated.
    EntityNode replaced = node("Robot", "Erin", {{"role", "ops"}});
    replaced.id = "p-1";
    run_task(store.upsert_nodes({replaced}));
    EXPECT_EQ(store.node_count(), 2u);
    // The old label and property no longer match anything, so the replacement also updated the
    // indexes.
    EXPECT_TRUE(run_task(store.structured_query("MATCH (n:Person {role: 'dev'}) RETURN n")).empty());
    EXPECT_EQ(kolv_graph_test::quoted(run_task(store.structured_query("MATCH (n:Robot {role: 'ops'}) RETURN n"))),
              (std::vector<std::string>{"{'n': {'id': 'p-1', 'label': 'Robot', 'name': 'Erin', 'role': 'ops'}}"}));

    // A node with an empty name is rejected.
    EXPECT_THROW(run_task(store.upsert_nodes({node("Person", "")})), kolv_core::InvalidArgumentError);
}

TEST(InMemoryPropertyGraphStore, GetsByNamesExactOrIgnoringCase) {
    const auto store = kolv_graph_test::fixture_store();
    // An exact match misses "alice", and the repeated "Bob" comes back only once.
    EXPECT_EQ(names_of(run_task(store->get_by_names({"Bob", "alice", "Bob"}))), (std::vector<std::string>{"Bob"}));
    // Ignoring case, "BOB" finds Bob and "alice" finds Alice; the results follow the order of
    // first match.
    EXPECT_EQ(names_of(run_task(store->get_by_names({"BOB", "alice", "Bob"}, true))),
              (std::vector<std::string>{"Bob", "Alice"}));
}

TEST(InMemoryPropertyGraphStore, RelationsNeedStoredEndsAndReplaceByKey) {
    const auto store = kolv_graph_test::fixture_store();
    // The first relation is valid and the second has an unknown end. The whole batch fails, and
    // the count stays 8, so none of the batch is stored.
    const std::vector<kolv_graph::graph_store::Relation> batch{relation("Alice", "KNOWS", "Dave"),
                                                                relation("Alice", "KNOWS", "Zed")};
    try {
        run_task(store->upsert_relations(batch));
        FAIL();
    } catch (const kolv_core::InvalidArgumentError& error) {
        EXPECT_EQ(std::string(error.what()), "relation KNOWS refers to unknown node 'Zed'");
    }
    EXPECT_EQ(store->relation_count(), 8u);  // nothing of the bad batch

    // A relation with the same source, label and target replaces the stored one: the count stays 8
    // and `since` becomes 1999.
    run_task(store->upsert_relations({relation("Alice", "KNOWS", "Bob", {{"since", 1999}})}));
    EXPECT_EQ(store->relation_count(), 8u);
    EXPECT_EQ(kolv_graph_test::quoted(
                  run_task(store->structured_query("MATCH ({name: 'Alice'})-[r:KNOWS]->({name: 'Bob'}) RETURN r.since"))),
              (std::vector<std::string>{"{'r.since': 1999}"}));
}

TEST(InMemoryPropertyGraphStore, RelationMapToDepthNearestFirstEachRelationOnce) {
    const auto store = kolv_graph_test::fixture_store();
    const auto dave = run_task(store->get({"Dave"}));
    // Depth 1 gives Dave's own two relations, with the self-loop listed once. Depth 2 adds
    // Globex's other relation. Depth 5 reaches all 8 relations. A limit of 2 keeps the two
    // nearest.
    EXPECT_EQ(texts_of(run_task(store->get_rel_map(dave, 1, 30))),
              (std::vector<std::string>{"Dave -> WORKS_AT -> Globex", "Dave -> LIKES -> Dave"}));
    EXPECT_EQ(texts_of(run_task(store->get_rel_map(dave, 2, 30))),
              (std::vector<std::string>{"Dave -> WORKS_AT -> Globex", "Dave -> LIKES -> Dave",
                                        "Carol -> WORKS_AT -> Globex"}));
    EXPECT_EQ(run_task(store->get_rel_map(dave, 5, 30)).size(), 8u);
    EXPECT_EQ(texts_of(run_task(store->get_rel_map(dave, 5, 2))),
              (std::vector<std::string>{"Dave -> WORKS_AT -> Globex", "Dave -> LIKES -> Dave"}));
    // Depth 0 gives nothing, and so does a start node the store does not hold.
    EXPECT_TRUE(run_task(store->get_rel_map(dave, 0, 30)).empty());
    EXPECT_TRUE(run_task(store->get_rel_map({node("Person", "Nobody")}, 2, 30)).empty());

    // With a limit of 1, Alice yields only her first relation, and the triplet carries both the
    // relation's properties and the subject's properties.
    const auto triplets = run_task(store->get_rel_map(run_task(store->get({"Alice"})), 1, 1));
    ASSERT_EQ(triplets.size(), 1u);
    EXPECT_EQ(Value(triplets[0].relation.properties).repr(), "{'since': 2010}");
    EXPECT_EQ(Value(triplets[0].subject.properties).repr(), "{'age': 30, 'city': 'Paris'}");

    // A negative depth is rejected.
    EXPECT_THROW(run_task(store->get_rel_map(dave, -1, 30)), kolv_core::InvalidArgumentError);
}

TEST(InMemoryPropertyGraphStore, VectorQueryRanksByCosine) {
    InMemoryPropertyGraphStore store;
    run_task(store.upsert_nodes({
        node("T", "east", {}, std::vector<double>{1, 0}),
        node("T", "none"),
        node("T", "zero", {}, std::vector<double>{0, 0}),
        node("T", "north", {}, std::vector<double>{0, 2}),
        node("T", "north-east", {}, std::vector<double>{1, 1}),
    }));
    const auto best = run_task(store.vector_query({1, 0.1}, 3));
    ASSERT_EQ(best.size(), 3u);
    EXPECT_EQ(best[0].node.name, "east");
    EXPECT_EQ(best[1].node.name, "north-east");
    EXPECT_EQ(best[2].node.name, "north");
    EXPECT_NEAR(best[0].score, 1 / std::sqrt(1.01), 1e-12);
    EXPECT_EQ(*best[0].node.embedding, (std::vector<double>{1, 0}));

    // A node without direction ranks after every number.
    const auto all = run_task(store.vector_query({1, 0.1}, 10));
    // "none" has no embedding, so it is left out and four nodes are ranked.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].node.name, "zero");
    EXPECT_TRUE(std::isnan(all[3].score));

    // A query without direction scores not-a-number everywhere; insertion order stands.
    const auto zero = run_task(store.vector_query({0, 0}, 2));
    ASSERT_EQ(zero.size(), 2u);
    EXPECT_EQ(zero[0].node.name, "east");
    EXPECT_EQ(zero[1].node.name, "zero");
    EXPECT_TRUE(std::isnan(zero[0].score));

    // k = 0 gives nothing, and a query whose dimension differs from the stored vectors is
    // rejected.
    EXPECT_TRUE(run_task(store.vector_query({1, 0}, 0)).empty());
    EXPECT_THROW(run_task(store.vector_query({1, 0, 0}, 2)), kolv_core::InvalidArgumentError);
}

TEST(InMemoryPropertyGraphStore, SchemaNamesLabelsKeysAndEndpoints) {
    const auto store = kolv_graph_test::fixture_store();
    // The expected text lists labels in alphabetical order, with name first and id last among each
    // label's keys. Only KNOWS has relationship properties. Every relation label appears with the
    // labels of its two ends.
    EXPECT_EQ(run_task(store->get_schema_str()),
              "Node properties:\n"
              "Company {name: STRING, founded: INTEGER, id: STRING}\n"
              "Person {name: STRING, age: INTEGER, city: STRING, id: STRING}\n"
              "Relationship properties:\n"
              "KNOWS {since: INTEGER}\n"
              "The relationships:\n"
              "(:Person)-[:KNOWS]->(:Person)\n"
              "(:Person)-[:LIKES]->(:Person)\n"
              "(:Person)-[:WORKS_AT]->(:Company)\n");
}

TEST(InMemoryPropertyGraphStore, StructuredQueryRejectsWrites) {
    const auto store = kolv_graph_test::fixture_store();
    // A writing query is rejected as a syntax error, and the node count shows nothing was deleted.
    EXPECT_THROW(run_task(store->structured_query("MATCH (n) DETACH DELETE n")), kolv_graph::cypher::CypherSyntaxError);
    EXPECT_EQ(store->node_count(), 6u);
    // `$name` is read from the parameter map.
    const auto rows = run_task(store->structured_query("MATCH (p:Person {name: $name}) RETURN p.age AS age",
                                                      std::make_shared<Dict>(Dict{{"name", "Bob"}})));
    EXPECT_EQ(kolv_graph_test::quoted(rows), (std::vector<std::string>{"{'age': 25}"}));
}

}  // namespace
