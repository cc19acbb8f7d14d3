/*
 * Builds a property-graph retriever and answers queries through it. The constructor opens an index
 * through replaceable factories and stores the graph store and models. It then takes the caller's
 * combining retriever or builds one from the sub-retrievers that apply, and checks the default
 * return type last. The setup methods read index_, graph_store_, llm_ and embed_model_, so these
 * must be assigned before they run. retrieve checks the return type and drops "filters" from the
 * parameters. It awaits the combining retriever, turns the nodes into chunks or texts, and answers
 * any failure that is not a cancellation with a logged empty list.
 */
#include "kolv_retrieval/retriever/graph_retriever/llama_index_graph_rag_retriever.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kolv_core/errors.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/utils/logger_manager.hpp"

namespace kolv_retrieval::retriever::graph_retriever {

namespace {

namespace asio = boost::asio;
namespace pg = kolv_graph::indices::property_graph;
using kolv_core::Dict;
using kolv_core::DictPtr;
using kolv_core::Task;
using kolv_core::Value;

constexpr char kNoSubRetrievers[] = "No sub-retrievers can be initialized for LlamaIndexGraphRAGRetriever.";
constexpr char kVectorContextSetUp[] = "Setting up VectorContextRetriever for LlamaIndexGraphRAGRetriever.";
constexpr char kLLMSetUp[] = "Setting up TextToCypherRetriever and LLMSynonymRetriever for LlamaIndexGraphRAGRetriever.";

// The return type a value names; "Invalid return type: <printable form>" for anything else.
ReturnType checked_return_type(const Value& value) {
    // The match is exact and case-sensitive, so "Chunks" raises.
    if (value.is_str() && (value.as_str() == RETURN_TYPE_CHUNKS || value.as_str() == RETURN_TYPE_STRINGS)) {
        return value.as_str();
    }
    throw kolv_core::InvalidArgumentError("Invalid return type: " + value.str());
}

// The caller's map when it holds entries, else a new one; "filters" never reaches the graph query.
DictPtr graph_query_params(DictPtr retrieval_params) {
    // Both a null and an empty map get a new map; only a map with entries is used, and changed, as
    // it stands.
    DictPtr params = retrieval_params && !retrieval_params->empty() ? std::move(retrieval_params)
                                                                     : std::make_shared<Dict>();
    params->erase("filters");
    return params;
}

Value to_result(const pg::Nodes& nodes, const ReturnType& return_type) {
    kolv_core::List items;
    // One result item per node, in the order the retriever returned them.
    items.reserve(nodes.size());
    for (const auto& item : nodes) {
        // The return type was checked before this call, so the else branch means "strings".
        if (return_type == RETURN_TYPE_CHUNKS) {
            // id_() fails first for an item without a node.
            std::string id = item.id_();
            // The chunk's metadata is the node's own, so item.node must be non-null here as well.
            items.emplace_back(kolv_core::schema::make_chunk(std::move(id), item.text(), item.node->metadata));
        } else {
            items.emplace_back(item.text());
        }
    }
    return Value(std::move(items));
}

}  // namespace

PropertyGraphFactories PropertyGraphFactories::framework() {
    PropertyGraphFactories factories;
    // Each default factory passes its arguments unchanged to the matching framework constructor or
    // call.
    factories.from_existing = [](pg::PropertyGraphIndex::ExistingIndexArgs args, Dict kwargs) {
        return pg::PropertyGraphIndex::from_existing(std::move(args), std::move(kwargs));
    };
    factories.vector_context_retriever = [](GraphStorePtr graph_store,
                                            std::shared_ptr<kolv_graph::vector_stores::VectorStore> vector_store,
                                            std::shared_ptr<kolv_graph::embeddings::EmbeddingModel> embed_model,
                                            Dict kwargs) -> SubRetrieverPtr {
        return std::make_shared<pg::VectorContextRetriever>(std::move(graph_store), std::move(vector_store),
                                                            std::move(embed_model), std::move(kwargs));
    };
    factories.text_to_cypher_retriever = [](GraphStorePtr graph_store, LLMPtr llm, pg::CypherValidator validator,
                                            Dict kwargs) -> SubRetrieverPtr {
        return std::make_shared<pg::TextToCypherRetriever>(std::move(graph_store), std::move(llm),
                                                           std::move(validator), std::move(kwargs));
    };
    factories.llm_synonym_retriever = [](GraphStorePtr graph_store, LLMPtr llm, Dict kwargs) -> SubRetrieverPtr {
        return std::make_shared<pg::LLMSynonymRetriever>(std::move(graph_store), std::move(llm), std::move(kwargs));
    };
    factories.pg_retriever = [](pg::PGRetriever::SubRetrievers sub_retrievers, Dict kwargs) {
        return std::make_shared<pg::PGRetriever>(std::move(sub_retrievers), std::move(kwargs));
    };
    return factories;
}

LlamaIndexGraphRAGRetriever::LlamaIndexGraphRAGRetriever(
    std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> data_store, PGRetrieverPtr property_graph_retriever,
    std::shared_ptr<kolv_graph::llms::LLM> llama_index_llm,
    std::shared_ptr<kolv_graph::embeddings::EmbeddingModel> embed_model,
    std::shared_ptr<kolv_graph::vector_stores::VectorStore> vector_store, Dict kwargs,
    PropertyGraphFactories factories)
    : BaseGraphRAGRetriever(), factories_(std::move(factories)) {
    pg::PropertyGraphIndex::ExistingIndexArgs index_args;
    index_args.llm = llama_index_llm;
    index_args.embed_model = embed_model;
    // Graph nodes are embedded only when an embedding model is given.
    index_args.embed_kg_nodes = embed_model != nullptr;
    index_args.property_graph_store = data_store;
    index_args.vector_store = std::move(vector_store);
    index_args.kg_extractors = {std::make_shared<pg::ImplicitPathExtractor>()};
    // kwargs is passed as an lvalue, so it is copied and stays whole for the "default_return_type"
    // lookup below.
    index_ = factories_.from_existing(std::move(index_args), kwargs);
    // Without this check, a null index would be dereferenced by index_->vector_store() during
    // setup.
    if (!index_) throw kolv_core::RuntimeError("The index factory returned no index.", nullptr);
    // These members are set before the setup call below because the sub-retriever builders read
    // them.
    graph_store_ = std::move(data_store);
    llm_ = std::move(llama_index_llm);
    embed_model_ = std::move(embed_model);
    // No kwargs is passed here, so the sub-retrievers and the combining retriever are built with
    // empty options.
    property_graph_retriever_ = _setup_property_graph_retriever(graph_store_, std::move(property_graph_retriever));
    const Value default_return_type = kwargs.get("default_return_type", RETURN_TYPE_CHUNKS);
    // This check comes after setup, so a bad default raises even when the caller supplied its own
    // retriever.
    default_return_type_ = checked_return_type(default_return_type);
}

Task<Value> LlamaIndexGraphRAGRetriever::retrieve(std::string query, DictPtr retrieval_params, Value,
                                                  Dict kwargs) {
    const Value* given = kwargs.find("return_type");
    // An explicit "return_type" wins; otherwise the stored default, which already passed this
    // check, is used.
    const ReturnType return_type = checked_return_type(given ? *given : Value(default_return_type_));
    // The exception is kept for later because C++ forbids co_await inside a catch handler, and the
    // cancellation check needs one.
    std::exception_ptr failure;
    try {
        const DictPtr params = graph_query_params(std::move(retrieval_params));
        // The parameter entries become the combining retriever's named options.
        Dict options = *params;
        const pg::Nodes nodes = co_await property_graph_retriever_->aretrieve(std::move(query), std::move(options));
        // The conversion runs inside the try, so a node-less item, which makes id_() fail, is also
        // logged and answered with an empty list.
        co_return to_result(nodes, return_type);
    } catch (...) {
        failure = std::current_exception();
    }
    // A sub-retriever may turn the caller's cancellation into an error of its own; it is still no failure.
    const asio::cancellation_type run_state = (co_await asio::this_coro::cancellation_state).cancelled();
    kolv_core::rethrow_if_cancellation(failure, run_state);
    _logger()->error("Failed to retrieve documents: " + kolv_core::error_message(failure));
    co_return Value(kolv_core::List{});
}

LlamaIndexGraphRAGRetriever::PGRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_property_graph_retriever(
    std::shared_ptr<kolv_graph::graph_store::PropertyGraphStore> graph_store, PGRetrieverPtr property_graph_retriever,
    Dict kwargs) {
    // A supplied retriever is used as is: no sub-retrievers are built and nothing is logged.
    if (property_graph_retriever) return property_graph_retriever;
    pg::PGRetriever::SubRetrievers sub_retrievers;
    // The index's vector store may come from the from_existing factory even when the constructor
    // got none.
    if (index_->vector_store() || (graph_store && graph_store->supports_vector_queries())) {
        _logger()->info(kVectorContextSetUp);
        sub_retrievers.push_back(_setup_vector_context_retriever(kwargs));
    }
    if (llm_) {
        _logger()->info(kLLMSetUp);
        // The order is vector context, then text to Cypher, then synonyms, and the combining
        // retriever receives them in that order.
        sub_retrievers.push_back(_setup_text_to_cypher_retriever(kwargs));
        sub_retrievers.push_back(_setup_llm_synonym_retriever(kwargs));
    }
    // Reached when there is neither vector access nor a language model.
    if (sub_retrievers.empty()) throw kolv_core::InvalidArgumentError(kNoSubRetrievers);
    return factories_.pg_retriever(std::move(sub_retrievers), std::move(kwargs));
}

LlamaIndexGraphRAGRetriever::SubRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_vector_context_retriever(
    Dict kwargs) {
    // The vector store is taken from the index, not from the constructor argument.
    return factories_.vector_context_retriever(graph_store_, index_->vector_store(), embed_model_, std::move(kwargs));
}

LlamaIndexGraphRAGRetriever::SubRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_text_to_cypher_retriever(
    Dict kwargs) {
    // Each generated query is passed through clean_cypher_query; an error it raises propagates.
    pg::CypherValidator validator = [](const std::string& query) { return clean_cypher_query(query); };
    return _setup_text_to_cypher_retriever(std::move(validator), std::move(kwargs));
}

LlamaIndexGraphRAGRetriever::SubRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_text_to_cypher_retriever(
    pg::CypherValidator cypher_validator, Dict kwargs) {
    return factories_.text_to_cypher_retriever(graph_store_, llm_, std::move(cypher_validator), std::move(kwargs));
}

LlamaIndexGraphRAGRetriever::SubRetrieverPtr LlamaIndexGraphRAGRetriever::_setup_llm_synonym_retriever(Dict kwargs) {
    return factories_.llm_synonym_retriever(graph_store_, llm_, std::move(kwargs));
}

std::shared_ptr<spdlog::logger> LlamaIndexGraphRAGRetriever::_logger() const {
    // The logger is looked up by class name on every call, not cached.
    return kolv_core::utils::LoggerManager().get_logger(class_name());
}

}  // namespace kolv_retrieval::retriever::graph_retriever
