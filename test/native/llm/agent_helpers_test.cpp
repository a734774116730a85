/*
 * Checks the helpers around an agent's tool loop: finding a tool by name, listing tool names,
 * building the result when a finishing tool ends the loop, the request for a final answer, and the
 * model-not-found error and fallback model name. Most tests run a table of cases, each traced by
 * name. The two result tests share a last response filled with recognisable values and one checker
 * for what must be copied from it or cleared. Their start time is set two seconds back, so elapsed
 * time can be checked without sleeping.
 */
#include "llm/agent_helpers.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "llm/agent_result.hpp"
#include "llm/candle_model_name.hpp"

namespace agent_helpers_test {

using namespace std::chrono_literals;
using vornek::codec::JsonValue;
using namespace vornek::llm;

namespace {

// A tool that counts how often it was asked for its definition.
class NamedTool : public Tool {
 public:
  explicit NamedTool(std::string name, std::string description = "")
      : name_(std::move(name)), description_(std::move(description)) {}
  ToolDefinition definition() const override {
    ++asked_;
    return ToolDefinition{name_, description_, JsonValue::object()};
  }
  // Hands its arguments back as the output. They are taken by value, so the coroutine frame owns
  // them however late it is resumed.
  vornek::runtime::Awaitable<std::expected<ToolOutput, LlmError>> execute(
      JsonValue arguments) const override {
    co_return ToolOutput{std::move(arguments)};
  }
  int asked() const { return asked_.load(); }

 private:
  std::string name_;
  std::string description_;
  // Mutable because `definition()` is const and the tests hold their tools through pointers to
  // const.
  mutable std::atomic<int> asked_{0};
};

// Returns the concrete type rather than `SharedTool`, so that a test can still read `asked()`
// after putting the tool in a list.
std::shared_ptr<const NamedTool> tool(std::string name, std::string description = "") {
  return std::make_shared<const NamedTool>(std::move(name), std::move(description));
}

ChatMessage user(std::string text) {
  return ChatMessage{.role = ChatRole::User, .content = std::move(text)};
}

ToolCall call(std::string name, JsonValue arguments) {
  // Braces evaluate their items from left to right, so the id is built from `name` before `name`
  // is moved from. With parentheses that order would not be guaranteed.
  return ToolCall{"id-" + name, std::move(name), std::move(arguments)};
}

// A last response with every member set, so that what is kept and what is dropped both show.
ModelResponse last_response(std::vector<ToolCall> calls) {
  ModelResponse r;
  // Neither finishing tool may let this text through: the result's content comes from the call's
  // arguments or is empty or absent.
  r.content = "thinking aloud";
  r.tool_calls = std::move(calls);
  r.reasoning = ReasoningTrace{.text = "r", .redacted = false};
  r.citations = {Citation{.url = "u"}};
  r.artifacts = {Artifact{HtmlArtifact{"<p>"}}};
  // Differs from the loop total of {5, 6, 11} that the finish test passes, as the cost of 0.25
  // does from 1.5, so mixing up the last response's figures with the totals shows.
  r.usage = TokenUsage{1, 2, 3};
  r.model = "m";
  r.finish_reason = "tool_calls";
  r.cost = 0.25;
  // Must stay in the response's own timing and not leak into the agent's, where only the total is
  // set.
  r.timing = RequestTiming{.execution_ms = 7};
  r.images = {GeneratedImage{
      .media = MediaOutput{.url = "i", .media_type = MediaTag<MediaKind::Png>{}}, .width = 4}};
  r.audio = {
      GeneratedAudio{.media = MediaOutput{.url = "a", .media_type = MediaTag<MediaKind::Wav>{}}}};
  r.videos = {
      GeneratedVideo{.media = MediaOutput{.url = "v", .media_type = MediaTag<MediaKind::Mp4>{}}}};
  r.metadata = JsonValue{{"provider", "x"}};
  return r;
}

// The members both finishing tools copy from the last response, and the ones they clear.
void expect_common_result(const AgentResult& result, const ModelResponse& last,
                          const std::vector<ChatMessage>& messages) {
  EXPECT_EQ(result.response.model, last.model);
  EXPECT_EQ(result.response.images, last.images);
  EXPECT_EQ(result.response.audio, last.audio);
  EXPECT_EQ(result.response.videos, last.videos);
  EXPECT_EQ(result.response.usage, last.usage);
  EXPECT_EQ(result.response.cost, last.cost);
  EXPECT_EQ(result.response.timing, last.timing);
  // The last response had calls, reasoning, citations and artifacts in each case that gets here,
  // so an empty member means it was dropped.
  EXPECT_TRUE(result.response.tool_calls.empty());
  EXPECT_TRUE(result.response.citations.empty());
  EXPECT_TRUE(result.response.artifacts.empty());
  EXPECT_EQ(result.response.reasoning, std::nullopt);
  EXPECT_EQ(result.messages, messages);
  // A failed ASSERT leaves only this function, which is enough to protect the dereferences below.
  ASSERT_TRUE(result.timing.total_ms);
  EXPECT_GE(*result.timing.total_ms, 2000u);  // started two seconds ago
  // Generous for a slow machine, yet it still catches a wrong unit: two seconds counted in
  // microseconds would be 2,000,000, and the lower bound catches a count in seconds.
  EXPECT_LT(*result.timing.total_ms, 60'000u);
  EXPECT_FALSE(result.timing.queue_ms || result.timing.execution_ms);
}

}  // namespace

// The match is exact, with no case folding or trimming, and of two tools with one name the earlier
// in the list wins.
TEST(AgentHelpers, FindToolTakesTheFirstExactName) {
  // Each tool is kept in a variable because the cases compare pointers; the two named "dup" could
  // not be told apart by name.
  const auto search = tool("search"), finish = tool("finish"), first = tool("dup", "first"),
             second = tool("dup", "second"), upper = tool("Search");
  const std::vector<SharedTool> tools{search, finish, first, second, upper};
  struct Case {
    const char* name;
    SharedTool expected;
  };
  // "SEARCH" finds nothing although both "search" and "Search" are in the list, and neither does
  // "search " with its trailing blank.
  const Case cases[] = {
      {"search", search},  {"finish", finish}, {"dup", first},       {"Search", upper},
      {"SEARCH", nullptr}, {"", nullptr},      {"search ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::find_tool(tools, c.name), c.expected);
  }
  EXPECT_EQ(agent::find_tool({}, "search"), nullptr);
}

// Lookup walks the list in order, stops at the match and remembers nothing between calls.
TEST(AgentHelpers, FindToolAsksEachToolBeforeTheMatchEveryTime) {
  const auto a = tool("a"), b = tool("b"), c = tool("c");
  const std::vector<SharedTool> tools{a, b, c};
  EXPECT_EQ(agent::find_tool(tools, "b"), b);
  EXPECT_EQ(agent::find_tool(tools, "b"), b);
  // Two lookups of "b" each ask `a` and then `b` once, so both counts are 2; a cached name would
  // leave them at 1.
  EXPECT_EQ(a->asked(), 2);
  EXPECT_EQ(b->asked(), 2);
  EXPECT_EQ(c->asked(), 0);  // after the match: not asked
}

TEST(AgentHelpers, AvailableToolNames) {
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  };
  // Names are joined with ", " in list order and an empty one is not skipped, so {"", "b"} gives
  // ", b". No tools give an empty text.
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a, b"},
      {{"search", "finish", "finish_workflow"}, "search, finish, finish_workflow"},
      {{"", "b"}, ", b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<SharedTool> tools;
    for (const auto& name : c.names) tools.push_back(tool(name));
    EXPECT_EQ(agent::available_tool_names(tools), c.expected);
  }
}

// The first call named exactly "finish" decides, wherever it stands among the calls. Its "answer"
// becomes the content if it is a string.
TEST(AgentHelpers, FinishAnswerTable) {
  struct Case {
    const char* name;
    std::vector<ToolCall> calls;
    std::optional<std::string> content;  // none: no result
  };
  // An empty string and none mean different things: a finish call with unusable arguments still
  // ends the loop with content "", while without a finish call there is no result at all. The
  // number 42 as the answer gives "", not "42".
  const Case cases[] = {
      {"answer after another call",
       {call("search", {{"q", "x"}}), call("finish", {{"answer", "42"}})},
       "42"},
      {"the first finish counts",
       {call("finish", {{"answer", "first"}}), call("finish", {{"answer", "second"}})},
       "first"},
      {"arguments a string", {call("finish", "42")}, ""},
      {"no answer", {call("finish", {{"result", "42"}})}, ""},
      {"answer a number", {call("finish", {{"answer", 42}})}, ""},
      {"arguments null", {call("finish", nullptr)}, ""},
      {"no finish call", {call("search", {{"answer", "42"}})}, std::nullopt},
      {"finish in capitals", {call("Finish", {{"answer", "42"}})}, std::nullopt},
      {"no calls", {}, std::nullopt},
  };
  const std::vector<ChatMessage> messages{user("q"), user("more")};
  const auto start = std::chrono::steady_clock::now() - 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelResponse last = last_response(c.calls);
    const auto result =
        AgentResult::from_finish_answer(last, messages, 3, TokenUsage{5, 6, 11}, 1.5, start);
    // A mismatch ends the whole test, so past this line `result` is empty only where the case
    // expects it, and `continue` skips just those.
    ASSERT_EQ(result.has_value(), c.content.has_value());
    if (!result) continue;
    EXPECT_EQ(result->response.content, c.content);
    // Replaces the "tool_calls" that the last response carried.
    EXPECT_EQ(result->response.finish_reason, "finish_tool");
    // Kept from the last response here, unlike in the workflow test, where the call's arguments
    // take its place.
    EXPECT_EQ(result->response.metadata, last.metadata);
    EXPECT_EQ(result->iterations, 3u);
    EXPECT_EQ(result->total_usage, (TokenUsage{5, 6, 11}));
    EXPECT_EQ(result->total_cost, 1.5);
    expect_common_result(*result, last, messages);
  }
}

// This builder returns a result for any arguments, not an optional one. Without a string "summary"
// the content is absent, where the finish tool would give an empty string.
TEST(AgentHelpers, FinishWorkflowTable) {
  struct Case {
    const char* name;
    JsonValue arguments;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"summary and result", {{"result", {1, 2}}, {"summary", "done"}}, "done"},
      {"summary a number", {{"summary", 5}}, std::nullopt},
      {"no summary", {{"result", "x"}}, std::nullopt},
      {"arguments a string", "done", std::nullopt},
      {"arguments null", nullptr, std::nullopt},
  };
  const std::vector<ChatMessage> messages{user("q")};
  const auto start = std::chrono::steady_clock::now() - 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last response's calls and metadata play no part.
    const ModelResponse last = last_response({call("finish", {{"answer", "ignored"}})});
    // Zero iterations and absent totals must come out as they went in, not be filled from the last
    // response's usage of {1, 2, 3} or its cost of 0.25.
    const AgentResult result = AgentResult::from_finish_workflow(c.arguments, last, messages, 0,
                                                                 std::nullopt, std::nullopt, start);
    EXPECT_EQ(result.response.content, c.content);
    EXPECT_EQ(result.response.finish_reason, "exit_tool");
    // The arguments are kept whole, "summary" included, and even when they are a bare string or
    // null.
    EXPECT_EQ(result.response.metadata.get(), c.arguments);
    EXPECT_EQ(result.iterations, 0u);
    EXPECT_EQ(result.total_usage, std::nullopt);
    EXPECT_EQ(result.total_cost, std::nullopt);
    expect_common_result(result, last, messages);
  }
}

TEST(AgentHelpers, FinalAnswerRequestCarriesNoTools) {
  const std::vector<ChatMessage> messages{user("a"), user("b")};
  struct Case {
    const char* name;
    AgentConfig options;
  };
  // The zeros in the last case are values that were set, so a temperature of 0 and a limit of 0
  // tokens must reach the request instead of being taken for unset.
  const Case cases[] = {
      {"defaults", {}},
      {"sampling set", {.temperature = 0.5f, .max_tokens = 64u}},
      {"everything set",
       {.max_iterations = 2,
        .system_prompt = "s",
        .temperature = 0.0f,
        .max_tokens = 0u,
        .tool_concurrency = 3,
        .add_finish_tool = true,
        .finish_tool_name = "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from an empty request with just three members filled in. Comparing whole objects makes
    // the test fail if anything else, such as the system prompt or a tool, finds its way in.
    ModelRequest expected;
    expected.messages = messages;
    expected.temperature = c.options.temperature;
    expected.max_tokens = c.options.max_tokens;
    EXPECT_EQ(agent::final_answer_request(messages, c.options), expected);
  }
}

TEST(AgentHelpers, ModelNotFoundError) {
  const LlmError error = LlmError::model_not_found();
  EXPECT_EQ(error.kind(), LlmError::Kind::Completion);
  const auto* completion = error.get<LlmError::Completion>();
  // Stops the test before the pointer is used below.
  ASSERT_NE(completion, nullptr);
  EXPECT_EQ(completion->error.kind(), CompletionError::Kind::ModelNotFound);
  // The error has no real model name to give, so the phrase itself fills the `model` member. That
  // is why it appears twice in the message: once as the error's own prefix and once as the name.
  EXPECT_EQ(completion->error.get<CompletionError::ModelNotFound>()->model, "model not found");
  EXPECT_EQ(error.message(), "completion error: model not found: model not found");
}

// The fallback is for an absent id only; one that is set comes back unchanged.
TEST(CandleModelName, TheOptionsModelIdElseCandleLocal) {
  EXPECT_EQ(candle_llm_model_name(std::nullopt), "candle-local");
  EXPECT_EQ(candle_llm_model_name("org/model"), "org/model");
  EXPECT_EQ(candle_llm_model_name(""), "");  // set, though empty
}

}  // namespace agent_helpers_test
