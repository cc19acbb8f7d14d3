/*
 * Tests LlamaIndexGraphRAGRetriever at three levels. Construction is observed through
 * recording_factories, whose wrappers log each framework factory call into a FrameworkLog before
 * forwarding it. These tests pin which sub-retrievers are built and in what order, the arguments
 * that open the index, and the late check of default_return_type. Retrieval runs through Fixture
 * and its scripted RecordingPGRetriever, covering filter removal, chunk or string output, and
 * logged failures answered with an empty list. The last tests run the whole chain over an
 * in-memory company graph with a scripted language model.
 */
#include "kolv_retrieval/retriever/graph_retriever.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_datastore/graph_data_store.hpp"
#include "kolv_graph/adapters/em_invoker_embedding_model.hpp"
#include "kolv_graph/adapters/lm_invoker_llm.hpp"
#include "kolv_graph/graph_fakes.hpp"
#include "kolv_inference/em_invoker/em_invoker.hpp"
#include "kolv_graph/vector_stores/simple_vector_store.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Value;
using kolv_retrieval::retriever::graph_retriever::LlamaIndexGraphRAGRetriever;
using kolv_retrieval::retriever::graph_retriever::PropertyGraphFactories;
using kolv_test::LogCapture;
using kolv_test::RecordingPGRetriever;
using kolv_test::run_task;
using kolv_test::ScriptedEmbeddingModel;
using kolv_test::ScriptedLLM;
using kolv_test::StubGraphStore;
using kolv_test::text_item;
namespace pg = kolv_graph::indices::property_graph;

// Logger name the retriever logs under; the subclass test shows the name follows the concrete
// class.
constexpr char kLogger[] = "LlamaIndexGraphRAGRetriever";
constexpr char kNoSubRetrievers[] = "No sub-retrievers can be initialized for LlamaIndexGraphRAGRetriever.";
constexpr char kVectorLine[] = "Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.";
constexpr char kLLMLine[] = "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.";

// What the framework calls of the retriever were given. The calls go on to the framework's own.
struct FrameworkLog {
    // Factory names in the order they ran. Every field but sub_retriever_kinds is overwritten on
    // each call, so it holds the last arguments that factory saw.
    std::vector<std::string> calls;
    pg::PropertyGraphIndex::ExistingIndexArgs index_args;
    Dict index_kwargs;
    std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> vector_context_store;
    std::shared_ptr<kolv_graph::vector_stores::VectorStore> vector_context_vector_store;
    std::shared_ptr<kolv_graph::embeddings::EmbeddingModel> vector_context_embed_model;
    std::shared_ptr<kolv_graph::llms::LLM> text_to_cypher_llm;
    pg::CypherValidator text_to_cypher_validator;
    Dict text_to_cypher_kwargs;
    std::shared_ptr<kolv_graph::llms::LLM> synonym_llm;
    pg::PGRetriever::SubRetrievers sub_retrievers;
    // Appended to, never cleared: one entry per matched sub-retriever type, in the order of the
    // list handed to pg_retriever.
    std::vector<std::string> sub_retriever_kinds;
    Dict pg_kwargs;
};

// Starts from the framework factories and wraps all five. Each wrapper captures log and a copy of
// real by value, so the returned set stays usable after this function returns. Each wrapper
// records before forwarding, so the log still shows the call if the real factory throws.
PropertyGraphFactories recording_factories(const std::shared_ptr<FrameworkLog>& log) {
    PropertyGraphFactories real = PropertyGraphFactories::framework();
    PropertyGraphFactories factories;
    factories.from_existing = [log, real](pg::PropertyGraphIndex::ExistingIndexArgs args, Dict kwargs) {
        log->calls.push_back("from_existing");
        log->index_args = args;
        log->index_kwargs = kwargs;
        // The arguments are copied into the log before being moved into the real factory, so the
        // log holds the values that factory received.
        return real.from_existing(std::move(args), std::move(kwargs));
    };
    factories.vector_context_retriever = [log, real](auto store, auto vector_store, auto embed_model, Dict kwargs) {
        log->calls.push_back("vector_context");
        log->vector_context_store = store;
        log->vector_context_vector_store = vector_store;
        log->vector_context_embed_model = embed_model;
        return real.vector_context_retriever(store, vector_store, embed_model, std::move(kwargs));
    };
    factories.text_to_cypher_retriever = [log, real](auto store, auto llm, pg::CypherValidator validator,
                                                     Dict kwargs) {
        log->calls.push_back("text_to_cypher");
        log->text_to_cypher_llm = llm;
        // The validator is copied into the log before being moved on, so tests can call it later
        // to see which cleaner the retriever chose.
        log->text_to_cypher_validator = validator;
        log->text_to_cypher_kwargs = kwargs;
        return real.text_to_cypher_retriever(store, llm, std::move(validator), std::move(kwargs));
    };
    factories.llm_synonym_retriever = [log, real](auto store, auto llm, Dict kwargs) {
        log->calls.push_back("llm_synonym");
        log->synonym_llm = llm;
        return real.llm_synonym_retriever(store, llm, std::move(kwargs));
    };
    factories.pg_retriever = [log, real](pg::PGRetriever::SubRetrievers sub_retrievers, Dict kwargs) {
        log->calls.push_back("pg_retriever");
        log->sub_retrievers = sub_retrievers;
        // A sub-retriever matching none of the three types adds no entry, so kinds can be shorter
        // than sub_retrievers.
        for (const auto& sub : sub_retrievers) {
            if (std::dynamic_pointer_cast<pg::VectorContextRetriever>(sub)) log->sub_retriever_kinds.push_back("vector");
            if (std::dynamic_pointer_cast<pg::TextToCypherRetriever>(sub)) log->sub_retriever_kinds.push_back("cypher");
            if (std::dynamic_pointer_cast<pg::LLMSynonymRetriever>(sub)) log->sub_retriever_kinds.push_back("synonym");
        }
        log->pg_kwargs = kwargs;
        return real.pg_retriever(std::move(sub_retrievers), std::move(kwargs));
    };
    return factories;
}

// Built with a constant Cypher text; the set-up tests use it only as a non-null language model.
std::shared_ptr<ScriptedLLM> some_llm() { return std::make_shared<ScriptedLLM>("MATCH (n) RETURN n"); }

std::shared_ptr<ScriptedEmbeddingModel> some_embed_model() {
    // Maps every text to the one-dimensional vector 1.0, which is enough to count as an embedding
    // model.
    return std::make_shared<ScriptedEmbeddingModel>([](const std::string&) { return std::vector<double>{1.0}; });
}

std::vector<std::string> info_lines(const LogCapture& log) { return log.texts(spdlog::level::info); }
std::vector<std::string> error_lines(const LogCapture& log) { return log.texts(spdlog::level::err); }

// A retriever over a recording property-graph retriever, as a host that brings its own builds it.
struct Fixture {
    // A given pg_retriever means the constructor builds no sub-retrievers; the language model,
    // embedding model and vector store are null, and kwargs become the constructor's extra
    // arguments.
    explicit Fixture(pg::Nodes answer = {}, Dict kwargs = {})
        : pg_retriever(std::make_shared<RecordingPGRetriever>(std::move(answer))),
          retriever(std::make_shared<StubGraphStore>(), pg_retriever, nullptr, nullptr, nullptr, std::move(kwargs)) {}

    std::shared_ptr<RecordingPGRetriever> pg_retriever;
    LlamaIndexGraphRAGRetriever retriever;
};

// --- constructor ---

TEST(LlamaIndexGraphRAGRetrieverSetUp, NothingToBuildFailsAfterTheIndexIsOpened) {
    // No given retriever, no language model and a store whose vector flag is false leave nothing
    // to build. The index is still opened and the flag is read once, and only then does the
    // constructor throw, with no set-up line logged.
    const LogCapture capture(kLogger);
    const auto log = std::make_shared<FrameworkLog>();
    const auto store = std::make_shared<StubGraphStore>(false);
    try {
        LlamaIndexGraphRAGRetriever retriever(store, nullptr, nullptr, nullptr, nullptr, {}, recording_factories(log));
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), kNoSubRetrievers);
    }
    EXPECT_EQ(log->calls, std::vector<std::string>{"from_existing"});
    EXPECT_EQ(store->flag_reads, 1);
    EXPECT_TRUE(info_lines(capture).empty());
}

struct SetUpCase {
    const char* name;
    bool store_vector_queries;
    bool index_vector_store;
    bool llm;
    std::vector<std::string> kinds;
    std::vector<std::string> info;
    int flag_reads;
};

TEST(LlamaIndexGraphRAGRetrieverSetUp, BuildsTheSubRetrieversThatApplyInOrder) {
    // A vector context retriever is built when the index has a vector store or the store answers
    // vector queries; a given model adds text-to-Cypher and then synonym. The flag_reads column
    // shows the index vector store is checked first: with one present the flag is read 0 times,
    // otherwise once.
    const std::vector<SetUpCase> cases = {
        {"store answers vector queries", true, false, false, {"vector"}, {kVectorLine}, 1},
        {"index has a vector store", false, true, false, {"vector"}, {kVectorLine}, 0},
        {"language model only", false, false, true, {"cypher", "synonym"}, {kLLMLine}, 1},
        {"all three", true, false, true, {"vector", "cypher", "synonym"}, {kVectorLine, kLLMLine}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture capture(kLogger);
        const auto log = std::make_shared<FrameworkLog>();
        const auto store = std::make_shared<StubGraphStore>(c.store_vector_queries);
        const auto llm = c.llm ? some_llm() : nullptr;
        const auto embed_model = some_embed_model();
        std::shared_ptr<kolv_graph::vector_stores::VectorStore> vector_store;
        if (c.index_vector_store) vector_store = std::make_shared<kolv_graph::vector_stores::SimpleVectorStore>();
        LlamaIndexGraphRAGRetriever retriever(store, nullptr, llm, embed_model, vector_store, {},
                                              recording_factories(log));
        EXPECT_EQ(log->sub_retriever_kinds, c.kinds);
        EXPECT_EQ(info_lines(capture), c.info);
        EXPECT_EQ(store->flag_reads, c.flag_reads);
        // The built PGRetriever holds exactly the list the factory received, and no extra keyword
        // arguments went into it.
        EXPECT_EQ(retriever.property_graph_retriever()->sub_retrievers(), log->sub_retrievers);
        EXPECT_TRUE(log->pg_kwargs.empty());
        // The vector context factory ran only when vector is the first kind, so only then are its
        // logged arguments meaningful.
        if (!c.kinds.empty() && c.kinds[0] == "vector") {
            EXPECT_EQ(log->vector_context_store, store);
            EXPECT_EQ(log->vector_context_vector_store, vector_store);
            EXPECT_EQ(log->vector_context_embed_model, embed_model);
        }
        if (c.llm) {
            EXPECT_EQ(log->text_to_cypher_llm, llm);
            EXPECT_EQ(log->synonym_llm, llm);
            EXPECT_TRUE(log->text_to_cypher_kwargs.empty());
            // The Cypher cleaner is the validator.
            ASSERT_TRUE(log->text_to_cypher_validator);
            // The default validator strips the code fence and upper-cases the keywords.
            EXPECT_EQ(log->text_to_cypher_validator("```cypher\nmatch (n) return n\n```"), "MATCH (n) RETURN n");
        }
    }
}

TEST(LlamaIndexGraphRAGRetrieverSetUp, GivenPropertyGraphRetrieverIsUsedUnaltered) {
    const LogCapture capture(kLogger);
    const auto log = std::make_shared<FrameworkLog>();
    const auto given = std::make_shared<RecordingPGRetriever>();
    LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(false), given, nullptr, nullptr, nullptr,
                                          {}, recording_factories(log));
    // A given property-graph retriever is kept as the same object: the index is still opened, but
    // no factory builds anything and nothing is logged.
    EXPECT_EQ(retriever.property_graph_retriever(), given);
    EXPECT_EQ(log->calls, std::vector<std::string>{"from_existing"});
    EXPECT_TRUE(info_lines(capture).empty());
}

TEST(LlamaIndexGraphRAGRetrieverSetUp, OpensTheIndexWithTheNamedAndExtraArguments) {
    for (const bool with_embed_model : {false, true}) {
        SCOPED_TRACE(with_embed_model ? "embedding model" : "no embedding model");
        const auto log = std::make_shared<FrameworkLog>();
        const auto store = std::make_shared<StubGraphStore>(true);
        const auto llm = some_llm();
        const auto embed_model = with_embed_model ? some_embed_model() : nullptr;
        const auto vector_store = std::make_shared<kolv_graph::vector_stores::SimpleVectorStore>();
        // All extras go to from_existing as keyword arguments, including default_return_type,
        // which the retriever also reads for itself.
        const Dict extras{{"default_return_type", "strings"}, {"show_progress", true}};
        LlamaIndexGraphRAGRetriever retriever(store, nullptr, llm, embed_model, vector_store, extras,
                                              recording_factories(log));
        const auto& args = log->index_args;
        EXPECT_EQ(args.property_graph_store, store);
        EXPECT_EQ(args.llm, llm);
        EXPECT_EQ(args.embed_model, embed_model);
        EXPECT_EQ(args.vector_store, vector_store);
        // embed_kg_nodes follows whether an embedding model was given: false for null, true
        // otherwise.
        EXPECT_EQ(args.embed_kg_nodes, with_embed_model);
        ASSERT_EQ(args.kg_extractors.size(), 1u);
        // The index gets one graph extractor, an ImplicitPathExtractor.
        EXPECT_NE(std::dynamic_pointer_cast<pg::ImplicitPathExtractor>(args.kg_extractors[0]), nullptr);
        EXPECT_EQ(log->index_kwargs, extras);
        EXPECT_EQ(retriever.index()->vector_store(), vector_store);
        EXPECT_EQ(retriever.graph_store(), store);
        EXPECT_EQ(retriever.default_return_type(), "strings");
    }
}

TEST(LlamaIndexGraphRAGRetrieverSetUp, ExtraArgumentNamedLikeAFactoryArgumentIsATypeError) {
    // Without recording factories the real from_existing is used; an extra argument named like one
    // it already receives by name is refused with a TypeError naming that key.
    try {
        LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(true), nullptr, nullptr, nullptr,
                                              nullptr, {{"llm", "other"}});
        ADD_FAILURE() << "no error raised";
    } catch (const kolv_core::TypeError& e) {
        EXPECT_STREQ(e.what(), "from_existing() got multiple values for keyword argument 'llm'");
    }
}

TEST(LlamaIndexGraphRAGRetrieverSetUp, DefaultReturnTypeIsCheckedLast) {
    struct Case {
        const char* name;
        Dict kwargs;
        const char* error;  // null: accepted
        const char* default_return_type;
    };
    // An absent default_return_type becomes chunks, and only the texts strings and chunks pass.
    // Null appears in the message as None and other values as their plain text.
    const std::vector<Case> cases = {
        {"absent", {}, nullptr, "chunks"},
        {"strings", {{"default_return_type", "strings"}}, nullptr, "strings"},
        {"chunks", {{"default_return_type", "chunks"}}, nullptr, "chunks"},
        {"null", {{"default_return_type", nullptr}}, "Invalid return type: None", nullptr},
        {"other text", {{"default_return_type", "dicts"}}, "Invalid return type: dicts", nullptr},
        {"number", {{"default_return_type", 5}}, "Invalid return type: 5", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture capture(kLogger);
        const auto log = std::make_shared<FrameworkLog>();
        try {
            LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(true), nullptr, nullptr, nullptr,
                                                  nullptr, c.kwargs, recording_factories(log));
            // ASSERT_EQ returns from the test body, so a wrongly accepted case also skips the
            // remaining cases.
            ASSERT_EQ(c.error, nullptr) << "no error raised";
            EXPECT_EQ(retriever.default_return_type(), c.default_return_type);
        } catch (const kolv_core::InvalidArgumentError& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
            // The index was opened and the set-up ran, with its log line, before the check.
            EXPECT_EQ(log->calls, (std::vector<std::string>{"from_existing", "vector_context", "pg_retriever"}));
            EXPECT_EQ(info_lines(capture), std::vector<std::string>{kVectorLine});
        }
    }
}

TEST(LlamaIndexGraphRAGRetrieverSetUp, TextToCypherSetUpTakesTheGivenValidatorOnce) {
    const auto log = std::make_shared<FrameworkLog>();
    LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(false), nullptr, some_llm(), nullptr,
                                          nullptr, {}, recording_factories(log));
    // A marker validator: the appended ! is easy to spot both in the log and in the built
    // retriever.
    const pg::CypherValidator shout = [](const std::string& query) { return query + "!"; };
    // Calls the set-up step directly after construction, which already ran it once; this second
    // call overwrites the logged text-to-Cypher fields checked below.
    const auto sub = retriever._setup_text_to_cypher_retriever(shout, {{"text_to_cypher_template", "{question}"}});
    ASSERT_TRUE(log->text_to_cypher_validator);
    EXPECT_EQ(log->text_to_cypher_validator("q"), "q!");
    EXPECT_EQ(log->text_to_cypher_kwargs, (Dict{{"text_to_cypher_template", "{question}"}}));
    const auto built = std::dynamic_pointer_cast<pg::TextToCypherRetriever>(sub);
    ASSERT_NE(built, nullptr);
    // The built retriever keeps the given validator rather than the default cleaner.
    EXPECT_EQ(built->cypher_validator()("q"), "q!");
}

TEST(LlamaIndexGraphRAGRetrieverSetUp, SetUpPassesItsExtraArgumentsToEverySubRetriever) {
    const auto log = std::make_shared<FrameworkLog>();
    LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(true), nullptr, some_llm(),
                                          some_embed_model(), nullptr, {}, recording_factories(log));
    // An option only one sub-retriever knows fails in the others: the framework rejects it.
    EXPECT_THROW(retriever._setup_property_graph_retriever(retriever.graph_store(), nullptr, {{"path_depth", 2}}),
                 kolv_core::TypeError);
    // Called again to read the message, which names TextToCypherRetriever, the first built
    // sub-retriever to refuse path_depth.
    try {
        retriever._setup_property_graph_retriever(retriever.graph_store(), nullptr, {{"path_depth", 2}});
    } catch (const kolv_core::TypeError& e) {
        EXPECT_STREQ(e.what(), "TextToCypherRetriever() got an unexpected keyword argument 'path_depth'");
    }
}

// --- retrieve ---

TEST(LlamaIndexGraphRAGRetrieverRetrieve, NoOrEmptyParamsGiveTheQueryAlone) {
    Fixture fixture;
    // The query alone, then an empty params map: both reach the property-graph retriever as the
    // bare query with no keyword arguments, and the empty map is left untouched.
    run_task(fixture.retriever.retrieve("who?"));
    const auto empty = std::make_shared<Dict>();
    run_task(fixture.retriever.retrieve("who?", empty));
    ASSERT_EQ(fixture.pg_retriever->calls.size(), 2u);
    for (const auto& call : fixture.pg_retriever->calls) {
        EXPECT_EQ(call.query, "who?");
        EXPECT_TRUE(call.kwargs.empty());
    }
    EXPECT_TRUE(empty->empty());
}

TEST(LlamaIndexGraphRAGRetrieverRetrieve, FiltersAreRemovedFromTheCallersMap) {
    Fixture fixture;
    const auto only_filters = std::make_shared<Dict>(Dict{{"filters", Value::list({"x"})}});
    // filters is erased from the caller's own map, whether it is the only key or one among others;
    // the remaining keys are forwarded as keyword arguments.
    run_task(fixture.retriever.retrieve("q", only_filters));
    EXPECT_TRUE(only_filters->empty());
    const auto more = std::make_shared<Dict>(Dict{{"a", 1}, {"filters", 2}, {"b", "two"}});
    run_task(fixture.retriever.retrieve("q", more));
    EXPECT_EQ(*more, (Dict{{"a", 1}, {"b", "two"}}));
    ASSERT_EQ(fixture.pg_retriever->calls.size(), 2u);
    EXPECT_TRUE(fixture.pg_retriever->calls[0].kwargs.empty());
    EXPECT_EQ(fixture.pg_retriever->calls[1].kwargs, (Dict{{"a", 1}, {"b", "two"}}));
}

TEST(LlamaIndexGraphRAGRetrieverRetrieve, ChunksCarryTheItemsFieldsAndTheNodesOwnMetadata) {
    Fixture fixture({text_item("Alice -> WORKS_AT -> Acme", {{"k", 1}}), text_item("Bob -> KNOWS -> Alice")});
    const Value result = run_task(fixture.retriever.retrieve("q"));
    const auto chunks = kolv_core::schema::chunks_from_value(result);
    ASSERT_EQ(chunks.size(), 2u);
    // Fetches the scripted items directly, to compare ids and metadata with the chunks.
    const pg::Nodes items = run_task(fixture.pg_retriever->aretrieve("q", {}));
    EXPECT_EQ(chunks[0]->id, items[0].id_());
    EXPECT_EQ(chunks[0]->content, "Alice -> WORKS_AT -> Acme");
    EXPECT_EQ(chunks[1]->content, "Bob -> KNOWS -> Alice");
    // The chunk shares the node's own metadata map: a key set through the chunk shows up on the
    // node.
    EXPECT_EQ(chunks[0]->metadata, items[0].node->metadata);
    chunks[0]->metadata->set("seen", true);
    EXPECT_EQ(items[0].node->metadata->get("seen"), Value(true));
}

TEST(LlamaIndexGraphRAGRetrieverRetrieve, StringsInADirectCallAndTheDefaultThroughTheRunHook) {
    Fixture fixture({text_item("one"), text_item("two")});
    Dict strings{{"return_type", "strings"}};
    // A return_type in a direct call's kwargs selects strings, one text per item.
    EXPECT_EQ(run_task(fixture.retriever.retrieve("q", nullptr, {}, strings)), Value::list({"one", "two"}));
    // _run drops return_type, so the default, chunks, applies and two chunks come back.
    const Value run = run_task(fixture.retriever._run({{"query", "q"}, {"return_type", "strings"}}));
    EXPECT_EQ(kolv_core::schema::chunks_from_value(run).size(), 2u);

    // With default_return_type strings the hook yields texts, while an explicit chunks in a direct
    // call still overrides that default.
    Fixture texts({text_item("one")}, {{"default_return_type", "strings"}});
    EXPECT_EQ(run_task(texts.retriever._run({{"query", "q"}})), Value::list({"one"}));
    Dict chunks{{"return_type", "chunks"}};
    EXPECT_EQ(kolv_core::schema::chunks_from_value(run_task(texts.retriever.retrieve("q", nullptr, {}, chunks))).size(),
              1u);
}

TEST(LlamaIndexGraphRAGRetrieverRetrieve, BadReturnTypeReachesTheCallerUnlogged) {
    // Anything but the two allowed texts is refused, including null and a list holding a valid
    // text; the message shows the value's repr.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(), "Invalid return type: None"},
        {"dicts", "Invalid return type: dicts"},
        {Value::list({"chunks"}), "Invalid return type: ['chunks']"},
    };
    for (const auto& [return_type, message] : cases) {
        SCOPED_TRACE(message);
        const LogCapture capture(kLogger);
        Fixture fixture;
        const auto params = std::make_shared<Dict>(Dict{{"filters", 1}});
        Dict kwargs{{"return_type", return_type}};
        try {
            run_task(fixture.retriever.retrieve("q", params, {}, kwargs));
            ADD_FAILURE() << "no error raised";
        } catch (const kolv_core::InvalidArgumentError& e) {
            EXPECT_EQ(e.what(), message);
        }
        // The return type is checked before filters are removed and before any retrieval: nothing
        // is logged, filters is still in params, and the property-graph retriever was never
        // called.
        EXPECT_TRUE(capture.records().empty());
        EXPECT_TRUE(params->contains("filters"));
        EXPECT_TRUE(fixture.pg_retriever->calls.empty());
    }
}

// An empty answer is a normal result, not a failure, so nothing is logged.
TEST(LlamaIndexGraphRAGRetrieverRetrieve, NoItemsGiveAnEmptyListUnlogged) {
    const LogCapture capture(kLogger);
    Fixture fixture;
    EXPECT_EQ(run_task(fixture.retriever.retrieve("q")), Value::list());
    EXPECT_TRUE(capture.records().empty());
}

TEST(LlamaIndexGraphRAGRetrieverRetrieve, FailuresAreLoggedAndAnsweredWithAnEmptyList) {
    struct Case {
        const char* name;
        std::shared_ptr<pg::PGRetriever> pg_retriever;
        Dict params;
        std::string line;
    };
    // One item with a null node beside a valid item makes the whole retrieval fail, not just that
    // item.
    auto no_node = pg::Nodes{text_item("fine"), pg::NodeWithScore{nullptr, std::nullopt}};
    // The framework's own PGRetriever with no sub-retrievers, showing that an unknown keyword
    // reaching aretrieve is caught and logged like any other failure.
    auto real = std::make_shared<pg::PGRetriever>(pg::PGRetriever::SubRetrievers{});
    // In the last case filters is removed before the call, so only top_k is left to be refused.
    const std::vector<Case> cases = {
        {"retriever fails", std::make_shared<RecordingPGRetriever>("boom"), {}, "Failed to retrieve documents: boom"},
        {"item without node", std::make_shared<RecordingPGRetriever>(no_node), {},
         "Failed to retrieve documents: The retrieved item has no node."},
        {"unknown named option", real, {{"top_k", 3}, {"filters", 1}},
         "Failed to retrieve documents: aretrieve() got an unexpected keyword argument 'top_k'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture capture(kLogger);
        LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(), c.pg_retriever);
        const auto params = std::make_shared<Dict>(c.params);
        // Each failure is absorbed: the caller gets an empty list, and exactly one error line is
        // logged with the failure's message after a constant prefix.
        EXPECT_EQ(run_task(retriever.retrieve("q", params)), Value::list());
        EXPECT_EQ(error_lines(capture), std::vector<std::string>{c.line});
    }
}

// Turns every call into a cancellation, as an aborted operation of the host would.
class CancelledPGRetriever : public pg::PGRetriever {
public:
    CancelledPGRetriever() : pg::PGRetriever(SubRetrievers{}) {}
    // The trailing co_return makes this function a coroutine, so the exception is raised inside
    // the coroutine body and surfaces where the task is awaited.
    kolv_core::Task<pg::Nodes> aretrieve(std::string, Dict) override {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return pg::Nodes{};
    }
};

// operation_aborted counts as cancellation: it is rethrown unchanged instead of becoming a logged
// empty result.
TEST(LlamaIndexGraphRAGRetrieverRetrieve, CancellationPassesUnlogged) {
    const LogCapture capture(kLogger);
    LlamaIndexGraphRAGRetriever retriever(std::make_shared<StubGraphStore>(),
                                          std::make_shared<CancelledPGRetriever>());
    try {
        run_task(retriever.retrieve("q"));
        ADD_FAILURE() << "no error raised";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_TRUE(capture.records().empty());
}

// Adds only a new class name, which the next test expects in both the logger name and the finish
// text.
class HostGraphRetriever : public LlamaIndexGraphRAGRetriever {
    using LlamaIndexGraphRAGRetriever::LlamaIndexGraphRAGRetriever;
};

TEST(LlamaIndexGraphRAGRetrieverRetrieve, SubclassLogsFailuresUnderItsOwnName) {
    const LogCapture capture("HostGraphRetriever");
    HostGraphRetriever retriever(std::make_shared<StubGraphStore>(), std::make_shared<RecordingPGRetriever>("boom"));
    run_task(retriever.retrieve("q"));
    EXPECT_EQ(error_lines(capture), std::vector<std::string>{"Failed to retrieve documents: boom"});
    EXPECT_EQ(retriever._format_output_event(Value()),
              "[Finished 'HostGraphRetriever'] Successfully retrieved data from the graph.");
}

// --- end to end on the in-memory store ---

namespace graph = kolv_graph::graph_store;
using kolv_datastore::graph_data_store::LlamaIndexGraphRAGDataStore;

// A stand-in language model: a fenced Cypher query with lower-case keywords and loose map spacing
// for a text-to-Cypher prompt, keywords for a synonym prompt.
class ScriptedCypherInvoker : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    explicit ScriptedCypherInvoker(std::string cypher) : cypher_(std::move(cypher)) {}
    kolv_core::Task<std::string> invoke(kolv_inference::prompt_builder::Prompt prompt) override {
        prompts.push_back(prompt.user);
        // A prompt containing KEYWORDS: is treated as the synonym prompt and gets a constant
        // keyword line; any other prompt gets the stored Cypher inside a cypher code fence.
        if (prompt.user.find("KEYWORDS:") != std::string::npos) co_return std::string("KEYWORDS: acme^ACME corp");
        co_return "```cypher\n" + cypher_ + "\n```";
    }
    std::vector<std::string> prompts;

private:
    std::string cypher_;
};

// The raw model text the default cleaner must normalise: lower-case keywords, loose map spacing
// and a newline. The expected cleaned form below upper-cases MATCH, RETURN and AS but keeps order
// by as written.
constexpr char kWhoWorksAtAcme[] =
    "match (p:Person)-[:WORKS_AT]->(c:Company { name : \"Acme\" })\nreturn p.name as name order by name";

using kolv_test::entity;
using kolv_test::relation;

// People, companies and who works where, with hashed embeddings of the names.
struct CompanyGraph {
    // Builds the store, the scripted invoker and the two adapters around it. It then fills the
    // graph with five entities through an index opened with the embedding model and four relations
    // written straight into the store.
    explicit CompanyGraph(std::string cypher = kWhoWorksAtAcme)
        : store(std::make_shared<LlamaIndexGraphRAGDataStore>()),
          invoker(std::make_shared<ScriptedCypherInvoker>(std::move(cypher))),
          llm(std::make_shared<kolv_graph::adapters::LMInvokerLLM>(invoker)),
          embed_model(std::make_shared<kolv_graph::adapters::EMInvokerEmbeddingModel>(
              std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>())) {
        // This index only loads the nodes; it goes out of scope when the constructor ends, and
        // each retriever below opens its own.
        auto index = pg::PropertyGraphIndex::from_existing({.property_graph_store = store, .embed_model = embed_model});
        run_task(index->upsert_nodes({entity("Person", "Alice", {{"role", "engineer"}}),
                                      entity("Person", "Bob", {{"role", "designer"}}),
                                      entity("Person", "Carol", {{"role", "manager"}}),
                                      entity("Company", "Acme", {{"city", "Oslo"}}),
                                      entity("Company", "Globex", {{"city", "Lima"}})}));
        run_task(store->upsert_relations({relation("Alice", "WORKS_AT", "Acme"),
                                          relation("Carol", "WORKS_AT", "Acme"),
                                          relation("Bob", "WORKS_AT", "Globex"),
                                          relation("Alice", "KNOWS", "Bob")}));
    }

    std::shared_ptr<LlamaIndexGraphRAGDataStore> store;
    std::shared_ptr<ScriptedCypherInvoker> invoker;
    std::shared_ptr<kolv_graph::llms::LLM> llm;
    std::shared_ptr<kolv_graph::embeddings::EmbeddingModel> embed_model;
};

// Content of each chunk, in result order.
std::vector<std::string> contents(const Value& result) {
    std::vector<std::string> texts;
    for (const auto& chunk : kolv_core::schema::chunks_from_value(result)) texts.push_back(chunk->content);
    return texts;
}

TEST(LlamaIndexGraphRAGRetrieverEndToEnd, CleanedCypherRunsBesideVectorContextAndSynonyms) {
    CompanyGraph graph;
    LlamaIndexGraphRAGRetriever retriever(graph.store, nullptr, graph.llm, graph.embed_model);
    // run takes the full framework path with no return_type, so the result is a chunk list.
    const Value result = run_task(retriever.run({{"query", "Who works at Acme?"}}));
    const auto chunks = kolv_core::schema::chunks_from_value(result);
    const std::vector<std::string> texts = contents(result);
    // The cleaned query ran: its rows come right after the vector context of the nearest nodes.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "name: Alice"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "name: Carol"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Alice -> WORKS_AT -> Acme"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Carol -> WORKS_AT -> Acme"), texts.end());
    // Each text once, though the vector context and the synonyms both find Acme's neighbourhood.
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    // adjacent_find on the sorted copy finds equal neighbours, so this asserts that no text
    // repeats.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (const auto& chunk : chunks) {
        if (chunk->content == "name: Alice") {
            // Row chunks carry the executed query in their metadata, and it is the cleaned text,
            // not the model's fenced output.
            EXPECT_EQ(chunk->metadata->get("cypher_query"),
                      Value("MATCH (p:Person)-[:WORKS_AT]->(c:Company {name: \"Acme\"}) RETURN p.name AS name "
                            "order by name"));
        }
    }
    // The model saw the store's schema and the question.
    ASSERT_EQ(graph.invoker->prompts.size(), 2u);
    // Two prompts were sent, one per language-model sub-retriever; the test does not rely on their
    // order and takes the Cypher prompt as the one without KEYWORDS:.
    const std::string& cypher_prompt = graph.invoker->prompts[0].find("KEYWORDS:") == std::string::npos
                                           ? graph.invoker->prompts[0]
                                           : graph.invoker->prompts[1];
    EXPECT_NE(cypher_prompt.find("Who works at Acme?"), std::string::npos);
    // WORKS_AT does not occur in the question, so it can only have come from the store's schema
    // text.
    EXPECT_NE(cypher_prompt.find("WORKS_AT"), std::string::npos);
}

TEST(LlamaIndexGraphRAGRetrieverEndToEnd, StringsByDefaultReturnType) {
    CompanyGraph graph;
    LlamaIndexGraphRAGRetriever retriever(graph.store, nullptr, graph.llm, nullptr, nullptr,
                                          {{"default_return_type", "strings"}});
    // Strings come from the default_return_type extra, since run does not forward a return_type.
    const Value result = run_task(retriever.run({{"query", "Who works at Acme?"}}));
    ASSERT_TRUE(result.is_list());
    std::vector<std::string> texts;
    for (const Value& item : result.as_list()) texts.push_back(item.as_str());
    // No embedding model: the vector context finds nothing; the query rows and the synonyms'
    // neighbourhood of Acme remain.
    EXPECT_EQ(texts, (std::vector<std::string>{"name: Alice", "name: Carol", "Alice -> WORKS_AT -> Acme",
                                               "Carol -> WORKS_AT -> Acme"}));
}

TEST(LlamaIndexGraphRAGRetrieverEndToEnd, VectorContextAloneFindsTheNearestNodesNeighbourhood) {
    CompanyGraph graph;
    LlamaIndexGraphRAGRetriever retriever(graph.store, nullptr, nullptr, graph.embed_model);
    Dict strings{{"return_type", "strings"}};
    // Only an embedding model is given, so only the vector context retriever is built; the query
    // is the bare company name, the same text that node's embedding was made from.
    const Value result = run_task(retriever.retrieve("Globex", nullptr, {}, strings));
    ASSERT_TRUE(result.is_list());
    ASSERT_FALSE(result.as_list().empty());
    // Only the first result is pinned: the nearest node's relation comes first.
    EXPECT_EQ(result.as_list()[0], Value("Bob -> WORKS_AT -> Globex"));
}

TEST(LlamaIndexGraphRAGRetrieverEndToEnd, WritingCypherIsRefusedAndLoggedAsAFailedRetrieval) {
    const LogCapture capture(kLogger);
    CompanyGraph graph("match (p:Person) detach delete p");
    LlamaIndexGraphRAGRetriever retriever(graph.store, nullptr, graph.llm, graph.embed_model);
    // The scripted model answers with a deleting query, which is reported as a Cypher syntax
    // error. The whole retrieval turns into a logged empty list, and all five nodes remain.
    EXPECT_EQ(run_task(retriever.run({{"query", "Remove everyone"}})), Value::list());
    const auto lines = error_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 checks that the line starts with the prefix, leaving the column number
    // open.
    EXPECT_EQ(lines[0].rfind("Failed to retrieve documents: Cypher syntax error at line 1, column ", 0), 0u) << lines[0];
    EXPECT_EQ(graph.store->node_count(), 5u);
}

}  // namespace
