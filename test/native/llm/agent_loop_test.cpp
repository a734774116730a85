/*
 * Drives the agent loop with a scripted model and a recording tool, and checks the summed cost,
 * the iteration count, the appended messages, the order of events, the tools offered and how far
 * tool calls overlap. Each test fixes the model's turns in advance: responses that ask for tools
 * come first, and a text answer ends the run. SlowTool keeps its own record of the calls that
 * reached it, which a test reads after value_of has brought the run to its end.
 */
#include "llm/agent_loop.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "../runtime/async_support.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/tool.hpp"
#include "runtime/time.hpp"
#include "scripted_model.hpp"

namespace agent_loop_test {

namespace {

using vornek::codec::JsonValue;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using namespace vornek::llm;
using vornek::llm::testing::response_saying;
using vornek::llm::testing::ScriptedModel;

using Outcome = std::expected<ToolOutput, LlmError>;

// A tool that sleeps a little, answers its arguments and records how many of its calls ran at
// once and in which order they started.
class SlowTool final : public Tool {
 public:
  explicit SlowTool(std::string name) : name_(std::move(name)) {}
  ToolDefinition definition() const override { return {name_, "", JsonValue::object()}; }
  vornek::runtime::Awaitable<Outcome> execute(JsonValue arguments) const override {
    {
      std::lock_guard lock(mutex_);
      // A call whose arguments lack "i" is recorded as -1, a value no expected list holds, so lost
      // arguments show up in the order check.
      started.push_back(arguments.value("i", -1));
      peak = std::max(peak, ++running);
    }
    // Both locks are scoped so that none is held across this suspension: a held mutex would block
    // the thread that has to run the other calls. The 20 ms keep a call in flight long enough for
    // its neighbours to raise peak.
    co_await vornek::runtime::sleep(std::chrono::milliseconds(20));
    {
      std::lock_guard lock(mutex_);
      --running;
    }
    co_return ToolOutput{std::move(arguments)};
  }
  // Mutable because execute is const. The calls write these fields under mutex_, but the tests
  // read them without it, so they may be read only once the run is over.
  mutable std::vector<int> started;
  mutable int running = 0;
  mutable int peak = 0;

 private:
  std::string name_;
  mutable std::mutex mutex_;
};

// Makes a tool-call turn out of a text response: the content is reset to absent, not left as an
// empty text. Without a cost argument the cost is absent too, which is not the same as 0.
ModelResponse calling(std::vector<ToolCall> calls, std::optional<double> cost = {}) {
  ModelResponse response = response_saying("");
  response.content.reset();
  response.tool_calls = std::move(calls);
  response.cost = cost;
  return response;
}

ToolCall call(std::string id, std::string name, int i) {
  return ToolCall{std::move(id), std::move(name), JsonValue{{"i", i}}};
}

std::vector<std::string> offered(const ModelRequest& request) {
  std::vector<std::string> names;
  for (const ToolDefinition& tool : request.tools) names.push_back(tool.name);
  return names;
}

TEST(AgentLoop, CostsAddUpAndEventsFollowTheIterations) {
  auto runtime = make_runtime();
  ModelResponse last = response_saying("done");
  last.cost = 0.5;
  // The turns cost 0.25, nothing stated and 0.5, so the total is 0.75. These fractions are exact
  // in binary, which is why the sum can be compared with EXPECT_EQ.
  auto model = ScriptedModel::in_turn(
      "m", {calling({call("a", "slow", 0)}, 0.25), calling({call("b", "slow", 1)}), last});
  auto tool = std::make_shared<SlowTool>("slow");
  std::vector<std::string> events;
  auto sink = [&events](agent::AgentEvent event) {
    std::visit(
        [&events](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // The chain names three event types; whatever else the variant holds falls through to
          // "complete".
          std::string kind = std::is_same_v<E, agent::ToolCalledEvent>   ? "called"
                             : std::is_same_v<E, agent::ToolResultEvent> ? "result"
                             : std::is_same_v<E, agent::ToolErrorEvent>  ? "error"
                                                                         : "complete";
          events.push_back(kind + std::to_string(e.iteration));
        },
        event);
  };
  auto result = value_of(*runtime, agent::run_agent_loop(model, {}, {tool}, AgentConfig{}, sink));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->total_cost, 0.75);
  // Turns are numbered from 0, as the events below show, so 2 is the number of the answering turn
  // although the model was called three times.
  EXPECT_EQ(result->iterations, 2u);
  EXPECT_EQ(result->response.content, "done");
  EXPECT_EQ(events, (std::vector<std::string>{"called0", "result0", "complete0", "called1",
                                              "result1", "complete1", "complete2"}));
  // Two assistant messages, each followed by its tool message; the answer is not appended.
  ASSERT_EQ(result->messages.size(), 4u);
  EXPECT_EQ(result->messages[3].tool_call_id, "b");
}

TEST(AgentLoop, ToolsNamedLikeAFinishToolTakeItsPlace) {
  auto runtime = make_runtime();
  struct Case {
    const char* name;
    AgentConfig config;
    std::vector<std::string> offered;
  };
  // With the default configuration the caller's tool is the only one offered. With the exit tool
  // named "finish" the names do not clash, and the added tool follows the caller's.
  const Case cases[] = {
      {"caller's finish_workflow", AgentConfig{}, {"finish_workflow"}},
      {"finish as exit name",
       AgentConfig{.add_finish_tool = true, .finish_tool_name = "finish"},
       {"finish_workflow", "finish"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = ScriptedModel::in_turn(
        "m", {calling({call("a", "finish_workflow", 0)}), response_saying("ok")});
    auto tool = std::make_shared<SlowTool>("finish_workflow");
    auto result = value_of(*runtime, agent::run_agent_loop(model, {}, {tool}, c.config, {}));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(offered(model->requests().at(0)), c.offered);
    // The caller's tool ran as an ordinary tool: the run went on to the answer.
    EXPECT_EQ(tool->started, std::vector<int>{0});
    EXPECT_EQ(result->response.content, "ok");
  }
}

TEST(AgentLoop, ConcurrencyLimitRunsCallsInCallOrder) {
  auto runtime = make_runtime();
  for (std::int64_t limit : {1, 0}) {
    SCOPED_TRACE(limit);
    auto model = ScriptedModel::in_turn(
        "m", {calling({call("a", "slow", 0), call("b", "slow", 1), call("c", "slow", 2)}),
              response_saying("ok")});
    auto tool = std::make_shared<SlowTool>("slow");
    auto result = value_of(
        *runtime,
        agent::run_agent_loop(model, {}, {tool}, AgentConfig{.tool_concurrency = limit}, {}));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(tool->started, (std::vector<int>{0, 1, 2}));
    // Limit 0 sets no bound, so the three calls of the single tool turn overlap and peak reaches
    // 3; limit 1 keeps it at 1.
    EXPECT_EQ(tool->peak, limit == 1 ? 1 : 3);
  }
}

}  // namespace

}  // namespace agent_loop_test
