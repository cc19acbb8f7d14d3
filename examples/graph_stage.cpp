/*
 * Builds a small property graph of people, companies and their links, then asks it "Who works at
 * Acme?" through the graph retriever twice. `fill_graph` writes nodes through a
 * `PropertyGraphIndex` and relations straight into the index's store. The retriever is given that
 * same store, so the filling must finish before any retrieval starts. The first call goes through
 * `run` with the emitter and prints a chunk count. The second calls `retrieve` directly and asks
 * for plain texts. Answers come from a scripted model, and embeddings come from the hashing
 * invoker.
 */
#include "graph_stage.hpp"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "kolv_core/value.hpp"
#include "kolv_datastore/graph_data_store.hpp"
#include "kolv_graph/adapters/em_invoker_embedding_model.hpp"
#include "kolv_graph/adapters/lm_invoker_llm.hpp"
#include "kolv_graph/indices/property_graph.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_inference/lm_invoker/lm_invoker.hpp"
#include "kolv_retrieval/retriever/graph_retriever.hpp"

namespace examples {

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;
namespace graph = kolv_graph::graph_store;

// A scripted stand-in for a language model: it answers a Cypher prompt the way models often do
// (in a code fence, keywords in lower case, loose map spacing), which the retriever's Cypher
// cleaner repairs, and a synonym prompt with a few spellings of the company's name.
class ScriptedGraphLM : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    // Chooses the answer by the user prompt alone: a prompt containing "KEYWORDS:" gets a fixed
    // keyword line, and any other prompt gets the same fenced Cypher query.
    Task<std::string> invoke(kolv_inference::prompt_builder::Prompt prompt) override {
        // Three spellings of the company's name, joined by '^' after the "KEYWORDS:" tag.
        if (prompt.user.find("KEYWORDS:") != std::string::npos) co_return std::string("KEYWORDS: Acme^ACME Corp^acme");
        co_return std::string(
            "```cypher\n"
            "match (p:Person)-[:WORKS_AT]->(c:Company { name : \"Acme\" })\n"
            "return p.name as name, p.role as role order by name\n"
            "```");
    }
};

// Sets both the node's id and its name to `name`, so relations can refer to a node by its name, as
// in ("Alice", "WORKS_AT", "Acme").
graph::EntityNode entity(std::string label, std::string name, Dict properties) {
    graph::EntityNode node;
    node.id = name;
    node.label = std::move(label);
    node.name = name;
    // `properties` is taken by value, so adding "name" here leaves the caller's dict alone and
    // puts the name among the node's properties.
    properties.set("name", name);
    node.properties = std::make_shared<Dict>(std::move(properties));
    return node;
}

graph::Relation relation(std::string source, std::string label, std::string target) {
    graph::Relation r;
    r.source_id = std::move(source);
    r.label = std::move(label);
    r.target_id = std::move(target);
    return r;
}

// Nodes are embedded (hashed words of their names) as the index stores them.
Task<void> fill_graph(const std::shared_ptr<kolv_graph::indices::property_graph::PropertyGraphIndex>& index) {
    std::vector<graph::EntityNode> nodes = {
        entity("Person", "Alice", {{"role", "engineer"}}),  entity("Person", "Bob", {{"role", "designer"}}),
        entity("Person", "Carol", {{"role", "manager"}}),   entity("Company", "Acme", {{"city", "Oslo"}}),
        entity("Company", "Globex", {{"city", "Lima"}}),
    };
    // Nodes go through the index rather than the bare store, which is the path on which they get
    // embedded.
    co_await index->upsert_nodes(std::move(nodes));
    std::vector<graph::Relation> relations = {
        relation("Alice", "WORKS_AT", "Acme"), relation("Carol", "WORKS_AT", "Acme"),
        relation("Bob", "WORKS_AT", "Globex"), relation("Alice", "KNOWS", "Bob"),
    };
    // Relations skip the index and go into the index's store; their ids must match node ids
    // already written above.
    co_await index->property_graph_store()->upsert_relations(std::move(relations));
}

}  // namespace

Task<void> graph_stage(std::shared_ptr<kolv_core::event::EventEmitter> emitter) {
    std::cout << "--- Graph retrieval (the language model is a scripted stand-in; embeddings are hashed words) ---\n\n";
    auto store = std::make_shared<kolv_datastore::graph_data_store::LlamaIndexGraphRAGDataStore>();
    auto llm = std::make_shared<kolv_graph::adapters::LMInvokerLLM>(std::make_shared<ScriptedGraphLM>());
    auto embed_model = std::make_shared<kolv_graph::adapters::EMInvokerEmbeddingModel>(
        std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>());
    // The index wraps the existing `store` rather than owning a new one, so the retriever built
    // over `store` later sees everything written here.
    const auto index = kolv_graph::indices::property_graph::PropertyGraphIndex::from_existing(
        {.property_graph_store = store, .embed_model = embed_model});
    co_await fill_graph(index);

    kolv_retrieval::retriever::graph_retriever::LlamaIndexGraphRAGRetriever retriever(store, nullptr, llm, embed_model);
    // `run` takes its arguments as one dict; the emitter is wrapped in a `Value` so it can travel
    // in that dict.
    Dict run_input{{"query", "Who works at Acme?"}, {"event_emitter", Value(emitter)}};
    const Value chunks = co_await retriever.run(std::move(run_input));
    std::cout << "Graph retrieval gave " << chunks.len() << " chunks.\n\n";

    // A direct call may ask for texts instead of chunks.
    Value no_emitter;
    // Asks `retrieve` for strings instead of chunks.
    Dict strings{{"return_type", "strings"}};
    // The empty `Value` means no emitter, so this call reports no events; the second argument is
    // left null as in the constructor above.
    const Value texts =
        co_await retriever.retrieve("Who works at Acme?", nullptr, std::move(no_emitter), std::move(strings));
    for (const Value& text : texts.as_list()) std::cout << "  " << text.as_str() << "\n";
    std::cout << "\n";
}

}  // namespace examples
