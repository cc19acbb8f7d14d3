/*
 * Checks that LMInvokerLLM sends one prompt per completion, with the request text as the user
 * message and the constructor's second argument as the system message, returns the invoker's
 * answer unchanged, and rejects a null invoker.
 */
#include "kolv_graph/adapters/lm_invoker_llm.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_inference::prompt_builder::Prompt;

// Invoker double that records every prompt it receives and answers with the user text prefixed, so
// the test can check both the reply and exactly what LMInvokerLLM sent.
class EchoInvoker : public kolv_inference::lm_invoker::BaseLMInvoker {
public:
    kolv_core::Task<std::string> invoke(Prompt prompt) override {
        prompts.push_back(prompt);
        co_return "answer to " + prompt.user;
    }
    std::vector<Prompt> prompts;
};

TEST(LMInvokerLLM, SendsThePromptAsTheUserMessage) {
    const auto invoker = std::make_shared<EchoInvoker>();
    kolv_graph::adapters::LMInvokerLLM llm(invoker, "Be brief.");
    EXPECT_EQ(kolv_test::run_task(llm.complete("q")), "answer to q");
    ASSERT_EQ(invoker->prompts.size(), 1u);
    EXPECT_EQ(invoker->prompts[0].system, "Be brief.");
    EXPECT_EQ(invoker->prompts[0].user, "q");
    EXPECT_THROW(kolv_graph::adapters::LMInvokerLLM(nullptr), kolv_core::InvalidArgumentError);
}

}  // namespace
