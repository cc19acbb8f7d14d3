// LlamaIndexGraphRAGRetriever: retrieval from a property-graph store through a property-graph
// index and a combining retriever over vector-context, text-to-Cypher and synonym sub-retrievers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "kolv_core/task.hpp"
#include "kolv_core/value.hpp"
#include "kolv_graph/embeddings/embedding_model.hpp"
#include "kolv_graph/graph_store/property_graph_store.hpp"
#include "kolv_graph/indices/property_graph.hpp"
#include "kolv_graph/llms/llm.hpp"
#include "kolv_graph/vector_stores/vector_store.hpp"
#include "kolv_retrieval/retriever/graph_retriever/graph_rag_retriever.hpp"
#include "kolv_retrieval/retriever/graph_retriever/util.hpp"

namespace kolv_retrieval::retriever::graph_retriever {

// The framework calls the retriever makes to build its index and retrievers. `framework()` gives
// the framework's own; a host or a test may wrap them (to record what they are given, say).
struct PropertyGraphFactories {
    using GraphStorePtr = std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore>;
    using LLMPtr = std::shared_ptr<kolv_graph::llms::LLM>;
    using SubRetrieverPtr = std::shared_ptr<kolv_graph::indices::property_graph::BasePGRetriever>;

    std::function<std::shared_ptr<kolv_graph::indices::property_graph::PropertyGraphIndex>(
        kolv_graph::indices::property_graph::PropertyGraphIndex::ExistingIndexArgs, kolv_core::Dict)>
        from_existing;
    std::function<SubRetrieverPtr(GraphStorePtr, std::shared_ptr<kolv_graph::vector_stores::VectorStore>,
                                  std::shared_ptr<kolv_graph::embeddings::EmbeddingModel>, kolv_core::Dict)>
        vector_context_retriever;
    std::function<SubRetrieverPtr(GraphStorePtr, LLMPtr, kolv_graph::indices::property_graph::CypherValidator,
                                  kolv_core::Dict)>
        text_to_cypher_retriever;
    std::function<SubRetrieverPtr(GraphStorePtr, LLMPtr, kolv_core::Dict)> llm_synonym_retriever;
    std::function<std::shared_ptr<kolv_graph::indices::property_graph::PGRetriever>(
        kolv_graph::indices::property_graph::PGRetriever::SubRetrievers, kolv_core::Dict)>
        pg_retriever;

    static PropertyGraphFactories framework();
};

class LlamaIndexGraphRAGRetriever : public BaseGraphRAGRetriever {
public:
    using PGRetrieverPtr = std::shared_ptr<kolv_graph::indices::property_graph::PGRetriever>;
    using SubRetrieverPtr = PropertyGraphFactories::SubRetrieverPtr;

    // Opens the index over `data_store` (with the models, `vector_store`, an ImplicitPathExtractor
    // and every entry of `kwargs`), then uses `property_graph_retriever` when given, else builds
    // one over the sub-retrievers that apply: vector context when the index has a vector store or
    // the store answers vector queries, text to Cypher and synonyms when a language model is given.
    // `kwargs["default_return_type"]` ("chunks" when absent) is the return type of runs.
    // InvalidArgumentError "No sub-retrievers can be initialized for LlamaIndexGraphRAGRetriever."
    // or "Invalid return type: <value>"; errors of the framework calls pass unchanged.
    explicit LlamaIndexGraphRAGRetriever(
        std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> data_store,
        PGRetrieverPtr property_graph_retriever = nullptr,
        std::shared_ptr<kolv_graph::llms::LLM> llama_index_llm = nullptr,
        std::shared_ptr<kolv_graph::embeddings::EmbeddingModel> embed_model = nullptr,
        std::shared_ptr<kolv_graph::vector_stores::VectorStore> vector_store = nullptr, kolv_core::Dict kwargs = {},
        PropertyGraphFactories factories = PropertyGraphFactories::framework());

    // The items the property-graph retriever finds for `query`, with the entries of the parameter
    // map (less "filters", removed from the caller's own map) as its named options: a new list of
    // chunks, or of texts with `kwargs["return_type"]` "strings". A return type other than the two
    // raises "Invalid return type: <value>"; any failure of the retrieval is logged ("Failed to
    // retrieve documents: <message>") and answered with a new empty list. A cancellation passes
    // unlogged.
    kolv_core::Task<kolv_core::Value> retrieve(std::string query, kolv_core::DictPtr retrieval_params = nullptr,
                                               kolv_core::Value event_emitter = {},
                                               kolv_core::Dict kwargs = {}) override;

    // The caller's property-graph retriever when not null; else one over the sub-retrievers that
    // apply, each built with `kwargs`, as the combining retriever is.
    PGRetrieverPtr _setup_property_graph_retriever(
        std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> graph_store,
        PGRetrieverPtr property_graph_retriever, kolv_core::Dict kwargs = {});
    SubRetrieverPtr _setup_vector_context_retriever(kolv_core::Dict kwargs = {});
    // Validates generated queries with clean_cypher_query.
    SubRetrieverPtr _setup_text_to_cypher_retriever(kolv_core::Dict kwargs = {});
    // Validates generated queries with `cypher_validator` (an empty one validates nothing).
    SubRetrieverPtr _setup_text_to_cypher_retriever(kolv_graph::indices::property_graph::CypherValidator cypher_validator,
                                                    kolv_core::Dict kwargs = {});
    SubRetrieverPtr _setup_llm_synonym_retriever(kolv_core::Dict kwargs = {});

    const std::shared_ptr<kolv_graph::indices::property_graph::PropertyGraphIndex>& index() const noexcept {
        return index_;
    }
    const std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore>& graph_store() const noexcept {
        return graph_store_;
    }
    const PGRetrieverPtr& property_graph_retriever() const noexcept { return property_graph_retriever_; }
    const ReturnType& default_return_type() const noexcept { return default_return_type_; }

private:
    // Named after the most-derived class (during construction, this one).
    std::shared_ptr<spdlog::logger> _logger() const;

    PropertyGraphFactories factories_;
    std::shared_ptr<kolv_graph::indices::property_graph::PropertyGraphIndex> index_;
    std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> graph_store_;
    std::shared_ptr<kolv_graph::llms::LLM> llm_;
    std::shared_ptr<kolv_graph::embeddings::EmbeddingModel> embed_model_;
    PGRetrieverPtr property_graph_retriever_;
    ReturnType default_return_type_;
};

}  // namespace kolv_retrieval::retriever::graph_retriever
