/*
 * Tests Component's run entry: the bare class name it reports, the start and finish event texts it
 * emits to an event_emitter in the input, how overridden text hooks replace those defaults, and
 * that a hook's error passes through after only the start event. It also checks chunk message
 * formatting and that chunks come back from a Value as the same objects.
 */
#include "kolv_core/schema/component.hpp"

#include <gtest/gtest.h>

#include "kolv_core/errors.hpp"
#include "kolv_core/event/event_emitter.hpp"
#include "kolv_core/schema/chunk.hpp"
#include "kolv_core/utils/chunk_message.hpp"
#include "support/run_task.hpp"

namespace {

using kolv_core::Dict;
using kolv_core::Task;
using kolv_core::Value;

// Records the input map its hook receives and returns its "query" value, raising when a "fail" key
// is present.
class Echo : public kolv_core::schema::Component {
public:
    Dict seen;
    Task<Value> _run(Dict kwargs) override {
        seen = kwargs;
        if (kwargs.contains("fail")) throw kolv_core::InvalidArgumentError("bad input");
        co_return kwargs.get("query");
    }
};

// Overrides both event text hooks, so the tests can tell these texts from the defaults.
class LoudEcho : public Echo {
public:
    std::string _format_input_event(const Dict& input_dict) const override {
        return "start " + input_dict.get("query").str();
    }
    std::string _format_output_event(const Value& output) const override { return "finish " + output.repr(); }
};

namespace outer {
// The class name is checked only up to "Wrapped<", since the spelling of the template argument is
// not pinned.
template <class T>
class Wrapped : public Echo {};
}  // namespace outer

TEST(Component, ClassNameIsTheBareNameOfTheMostDerivedClass) {
    EXPECT_EQ(Echo().class_name(), "Echo");
    EXPECT_EQ(LoudEcho().class_name(), "LoudEcho");
    EXPECT_EQ(outer::Wrapped<std::string>().class_name().substr(0, 8), "Wrapped<");
}

TEST(Component, RunAwaitsTheHookAndEmitsDefaultTexts) {
    auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    Echo echo;
    Dict kwargs{{"query", "q"}, {"top_k", 3}, {"event_emitter", emitter}};
    const Value out = kolv_test::run_task(echo.run(kwargs));
    EXPECT_EQ(out, Value("q"));
    // is() expects the hook to receive the very emitter object the caller put in the map.
    EXPECT_TRUE(echo.seen.at("event_emitter").is(kwargs.at("event_emitter")));
    ASSERT_EQ(emitter->events().size(), 2u);
    // The default start text lists each input key except event_emitter, with strings quoted ('q')
    // and numbers bare (3).
    EXPECT_EQ(emitter->events()[0], "[Start 'Echo'] Processing input:\n    - query: 'q'\n    - top_k: 3");
    EXPECT_EQ(emitter->events()[1], "[Finished 'Echo'] Successfully produced output:\nq");
}

TEST(Component, RunUsesTheFamilyTextsAndPassesErrorsUnchanged) {
    auto emitter = std::make_shared<kolv_core::event::CollectingEventEmitter>();
    LoudEcho echo;
    kolv_test::run_task(echo.run(Dict{{"query", "q"}, {"event_emitter", emitter}}));
    EXPECT_EQ(emitter->events(), (std::vector<std::string>{"start q", "finish 'q'"}));

    emitter->clear();
    EXPECT_THROW(kolv_test::run_task(echo.run(Dict{{"fail", true}, {"event_emitter", emitter}})),
                 kolv_core::InvalidArgumentError);
    // A failing hook leaves only the start event; with no "query" key, get yields a value whose
    // str is "None".
    EXPECT_EQ(emitter->events(), std::vector<std::string>{"start None"});
}

TEST(Component, RunWithoutEmitterOrWithAnotherValueThere) {
    Echo echo;
    EXPECT_EQ(kolv_test::run_task(echo.run(Dict{{"query", "a"}})), Value("a"));
    // An event_emitter entry that is not an emitter (here 5) does not stop the run.
    EXPECT_EQ(kolv_test::run_task(echo.run(Dict{{"query", "b"}, {"event_emitter", 5}})), Value("b"));
}

TEST(ChunkMessage, ShowsRankIdContentAndMetadata) {
    const auto chunk = kolv_core::schema::make_chunk("c1", "hello", std::make_shared<Dict>(Dict{{"page", 2}}));
    EXPECT_EQ(kolv_core::utils::format_chunk_message(*chunk, 1),
              "\nRank 1:\n  ID: c1\n  Content: hello\n  Metadata: {'page': 2}");
    // 99 ASCII bytes and then a two-byte character: the expected text keeps the 99 'a's and then
    // "...", so that character is dropped whole.
    const auto long_chunk = kolv_core::schema::make_chunk("c2", std::string(99, 'a') + "\xc3\xa9" + "tail");
    EXPECT_NE(kolv_core::utils::format_chunk_message(*long_chunk, 2).find("Content: " + std::string(99, 'a') + "...\n"),
              std::string::npos);
}

TEST(Chunk, ValueRoundTripKeepsTheSameObjects) {
    const auto a = kolv_core::schema::make_chunk("a", "x");
    const auto b = kolv_core::schema::make_chunk("b", "y");
    // EXPECT_EQ on ChunkPtr compares pointers, so the round trip must hand back the same chunk
    // objects.
    const auto back = kolv_core::schema::chunks_from_value(kolv_core::schema::to_value({a, b}));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], a);
    EXPECT_EQ(back[1], b);
    // A list holding a non-chunk, and a value that is no list, both raise TypeError.
    EXPECT_THROW(kolv_core::schema::chunks_from_value(Value::list({1})), kolv_core::TypeError);
    EXPECT_THROW(kolv_core::schema::chunks_from_value(Value("x")), kolv_core::TypeError);
}

}  // namespace
