/*
 * Checks that EMInvokerEmbeddingModel returns exactly the vector its invoker gives for the same
 * text when awaited through run_task, and that constructing it with a null invoker raises
 * InvalidArgumentError.
 */
#include "kolv_graph/adapters/em_invoker_embedding_model.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "support/run_task.hpp"

namespace {

TEST(EMInvokerEmbeddingModel, EmbedsThroughTheInvoker) {
    const auto invoker = std::make_shared<kolv_inference::em_invoker::HashingEMInvoker>(16);
    kolv_graph::adapters::EMInvokerEmbeddingModel model(invoker);
    EXPECT_EQ(kolv_test::run_task(model.embed("Alice works at Acme")), invoker->embed("Alice works at Acme"));
    EXPECT_THROW(kolv_graph::adapters::EMInvokerEmbeddingModel(nullptr), kolv_core::InvalidArgumentError);
}

}  // namespace
