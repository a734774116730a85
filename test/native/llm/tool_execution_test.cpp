/*
 * Checks how one tool call of an agent turn is matched to a tool by name, held back by a shared
 * limiter and turned into an outcome, and what the two finish tools declare and return. The call
 * tests go through a local coroutine that looks the tool up and hands it to execute_tool_call. Two
 * fake tools serve them: one answers at once and counts its runs, the other stops at a gate until
 * the test opens it. The gates hold calls in a known state, so that order and overlap can be read
 * from records kept under a mutex.
 */
#include "llm/tool_execution.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "llm/agent_helpers.hpp"
#include "llm/content/content_codec.hpp"
#include "llm/finish_tools.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace tool_execution_test {

namespace {

using vornek::codec::JsonValue;
using vornek::runtime::JoinHandle;
using vornek::runtime::OneshotReceiver;
using vornek::runtime::OneshotSender;
using vornek::runtime::Semaphore;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using namespace vornek::llm;

using Outcome = std::expected<ToolOutput, LlmError>;

// A tool that answers its name and a fixed datum, and counts its executions.
class FixedTool final : public Tool {
 public:
  FixedTool(std::string name, JsonValue data) : name_(std::move(name)), data_(std::move(data)) {}
  ToolDefinition definition() const override { return {name_, "", JsonValue::object()}; }
  vornek::runtime::Awaitable<Outcome> execute(JsonValue) const override {
    ++executed;
    co_return ToolOutput{data_};
  }
  // Mutable because execute is const, and atomic because a call may run on a runtime thread while
  // the test reads the count from its own.
  mutable std::atomic<int> executed{0};

 private:
  std::string name_;
  JsonValue data_;
};

// A tool whose call number "i" waits until the test opens gate i; a gate opened with false
// makes that call fail. It records the order in which calls started and how many ran at once.
class GatedTool final : public Tool {
 public:
  // Builds one oneshot pair per expected call. The common index ties senders_[i], which the test
  // uses, to receivers_[i], which call i takes.
  explicit GatedTool(std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) {
      auto [sender, receiver] = vornek::runtime::oneshot<bool>();
      senders_.push_back(std::move(sender));
      receivers_.push_back(std::move(receiver));
    }
  }
  ToolDefinition definition() const override { return {"gated", "", JsonValue::object()}; }
  // Call i takes its receiver, enters itself as started and running, waits at the gate, leaves the
  // running count and then answers with its own arguments or an error. An index serves one call,
  // since its receiver is moved out; an index past the gates makes at() throw.
  vornek::runtime::Awaitable<Outcome> execute(JsonValue arguments) const override {
    const auto i = arguments.at("i").get<std::size_t>();
    // Declared outside the block so that the receiver outlives the lock. The lock must end before
    // co_await: a std::mutex has to be unlocked by the thread that locked it, and the coroutine
    // may resume on another one.
    OneshotReceiver<bool> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::move(receivers_.at(i));
      started_.push_back(i);
      // The increment happens first, so the call counts itself: with running_ at 0, the first call
      // makes both values 1.
      most_at_once_ = std::max(most_at_once_, ++running_);
    }
    auto waiting = gate.recv();
    std::optional<bool> succeed = co_await std::move(waiting);
    {
      std::lock_guard lock(mutex_);
      // The call leaves the count before it returns, and so before a permit held around it can
      // pass on. If it left later, the next call could be counted beside it and the peak would
      // read 2 although the two never overlapped.
      --running_;
    }
    // A wait that ends without a value counts as a failure, just like false. For i = 0 the text is
    // "call 0 broke", which the error's message() shows behind the prefix "tool error: ".
    if (!succeed.value_or(false))
      co_return std::unexpected(LlmError::tool("call " + std::to_string(i) + " broke"));
    co_return ToolOutput{std::move(arguments)};
  }

  // Takes no lock because senders_ is filled in the constructor and used by this method alone,
  // which the tests call from their own thread. Each gate takes one send.
  void open(std::size_t i, bool succeed) { senders_.at(i).send(succeed); }
  // Returns a copy made under the lock, so the caller can compare it while other calls still
  // append.
  std::vector<std::size_t> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  std::vector<OneshotSender<bool>> senders_;
  // Guards the receivers and the three records below, which concurrent calls change through the
  // const execute.
  mutable std::mutex mutex_;
  mutable std::vector<OneshotReceiver<bool>> receivers_;
  mutable std::vector<std::size_t> started_;
  mutable std::size_t running_ = 0;
  mutable std::size_t most_at_once_ = 0;
};

// Can be streamed into an assertion for either outcome: error() may not be called on an expected
// that holds a value, so a success gives a fixed text.
std::string error_text(const Outcome& outcome) {
  return outcome ? "(no error)" : outcome.error().message();
}

// A call as the agent run makes it: the tool looked up by name first.
vornek::runtime::Awaitable<Outcome> call(std::string name, JsonValue arguments,
                                         std::vector<SharedTool> tools,
                                         std::shared_ptr<const Semaphore> limiter = nullptr) {
  // The lookup needs name and tools intact, so it has its own statement ahead of the moves. Inside
  // the call below it could run after them, as the order in which arguments are evaluated is
  // unspecified.
  SharedTool found = agent::find_tool(tools, name);
  return agent::execute_tool_call(std::move(name), std::move(arguments), std::move(tools),
                                  std::move(found), std::move(limiter));
}

// Each row is compared as one string. The rows fix that matching is exact, with neither case
// folding nor trimming, that the error lists the names in the order of the tool list, and that the
// first of two equal names wins.
TEST(ExecuteToolCall, NameLookupTable) {
  auto runtime = make_runtime();
  const auto search = std::make_shared<FixedTool>("search", "found");
  const auto finish_tool = std::make_shared<FinishTool>();
  const auto first = std::make_shared<FixedTool>("dup", "first");
  const auto second = std::make_shared<FixedTool>("dup", "second");
  struct Case {
    const char* label;
    std::string name;
    std::vector<SharedTool> tools;
    std::string outcome;  // "=" and the data, or the error text
  };
  const Case cases[] = {
      {"unknown name",
       "x",
       {search, finish_tool},
       "tool error: unknown tool 'x'; available tools: [search, finish]"},
      {"no tools", "x", {}, "tool error: unknown tool 'x'; available tools: []"},
      {"names differ only in case",
       "Search",
       {search, finish_tool},
       "tool error: unknown tool 'Search'; available tools: [search, finish]"},
      {"exact name", "search", {finish_tool, search}, "=\"found\""},
      {"the first of two with one name", "dup", {search, first, second}, "=\"first\""},
      {"a name with a trailing blank",
       "search ",
       {search},
       "tool error: unknown tool 'search '; available tools: [search]"},
  };
  // No permit is free: a call that touched the limiter would wait for ever.
  const auto closed_door = std::make_shared<const Semaphore>(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool found = c.outcome[0] == '=';
    // Rows that find their tool get no limiter, since with no permit to take they would hang. The
    // unknown names get the closed door and must return all the same.
    const Outcome outcome = value_of(
        *runtime, call(c.name, JsonValue::object(), c.tools, found ? nullptr : closed_door));
    if (found) {
      ASSERT_TRUE(outcome) << error_text(outcome);
      // dump() keeps the JSON quotes, so the datum found is compared as ="found" with the quotes
      // included.
      EXPECT_EQ("=" + outcome->data.get().dump(), c.outcome);
      EXPECT_EQ(outcome->llm_override, std::nullopt);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), LlmError::Kind::Tool);
      EXPECT_EQ(outcome.error().message(), c.outcome);
    }
  }
  EXPECT_EQ(closed_door->waiters(), 0u);
  // These counts cover the whole table: one row reaches search, one reaches the first dup, and the
  // misses run nothing.
  EXPECT_EQ(search->executed.load(), 1);
  EXPECT_EQ(first->executed.load(), 1);
  EXPECT_EQ(second->executed.load(), 0);
}

// One permit, three calls of one turn: the calls begin to wait in creation order, run one at
// a time in that order, and the first one's failure comes back unchanged and frees its permit.
TEST(ExecuteToolCall, OnePermitRunsCallsOneAtATimeInOrder) {
  auto runtime = make_runtime(4);
  const auto gated = std::make_shared<GatedTool>(3);
  const auto limiter = std::make_shared<const Semaphore>(1);
  const std::vector<SharedTool> tools{gated};
  std::vector<JoinHandle<Outcome>> calls;
  for (std::size_t i = 0; i < 3; ++i) {
    // call takes its arguments by value, so each task owns its tool list and limiter pointer; the
    // gated tool and the semaphore behind them are shared.
    calls.push_back(vornek::runtime::spawn(*runtime, call("gated", {{"i", i}}, tools, limiter)));
    // The next call is created only once this one holds the permit or waits for it.
    if (i == 0)
      ASSERT_TRUE(eventually([&] { return gated->running() == 1; }));
    else
      ASSERT_TRUE(eventually([&] { return limiter->waiters() == i; }));
  }
  // Calls 1 and 2 stand at the limiter and have not entered execute, which is where started_ is
  // written.
  EXPECT_EQ(gated->started(), (std::vector<std::size_t>{0}));

  // The other gates stay shut, so call 1 can start only on the permit that the failed call gives
  // back.
  gated->open(0, false);
  // The result has two layers: the outer one tells whether the task could be joined, the inner one
  // is the tool's own outcome.
  auto failed = finish(calls[0]);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message(), "tool error: call 0 broke");
  // The permit passes on in the background, so the test polls. Call 1 then holds it and call 2 is
  // the one waiter left.
  ASSERT_TRUE(eventually([&] { return gated->started().size() == 2; }));
  EXPECT_EQ(limiter->waiters(), 1u);

  gated->open(1, true);
  ASSERT_TRUE(eventually([&] { return gated->started().size() == 3; }));
  gated->open(2, true);
  for (std::size_t i = 1; i < 3; ++i) {
    auto done = finish(calls[i]);
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << error_text(*done);
    EXPECT_EQ((*done)->data.get(), (JsonValue{{"i", i}}));
  }
  EXPECT_EQ(gated->started(), (std::vector<std::size_t>{0, 1, 2}));
  // The peak shows that no two runs overlapped at any moment, which the start order alone would
  // not. The permit being back shows that it was returned after the failure and after both
  // successes.
  EXPECT_EQ(gated->most_at_once(), 1u);
  EXPECT_EQ(limiter->available_permits(), 1u);
}

// The default null limiter means no bound. The gates stay shut until all three calls are counted
// as running, so holding back even one call would make the wait below fail.
TEST(ExecuteToolCall, WithoutALimiterAllCallsRunAtOnce) {
  auto runtime = make_runtime(2);
  const auto gated = std::make_shared<GatedTool>(3);
  const std::vector<SharedTool> tools{gated};
  std::vector<JoinHandle<Outcome>> calls;
  for (std::size_t i = 0; i < 3; ++i)
    calls.push_back(vornek::runtime::spawn(*runtime, call("gated", {{"i", i}}, tools)));
  ASSERT_TRUE(eventually([&] { return gated->running() == 3; }));
  for (std::size_t i = 0; i < 3; ++i) gated->open(i, true);
  for (auto& handle : calls) {
    auto done = finish(handle);
    ASSERT_TRUE(done && *done);
  }
}

// The run never closes its limiter while calls wait; if it were closed anyway, the call fails
// as a tool error instead of ending the process, and the tool is not run.
TEST(ExecuteToolCall, ClosedLimiterIsAToolError) {
  auto runtime = make_runtime();
  const auto tool = std::make_shared<FixedTool>("t", 1);
  // The single permit is free, so the error can come only from the closed state and not from a
  // shortage.
  const auto limiter = std::make_shared<const Semaphore>(1);
  limiter->close();
  const Outcome outcome = value_of(*runtime, call("t", nullptr, {tool}, limiter));
  EXPECT_EQ(error_text(outcome), "tool error: semaphore closed");
  EXPECT_EQ(tool->executed.load(), 0);
}

// The definitions the models are shown, in the definition's JSON form (name, description,
// parameters; parameters' keys sorted), word for word.
TEST(FinishTools, DefinitionsAreExact) {
  const std::string finish_parameters =
      R"({"properties":{"answer":{"description":"The final answer to return to the user.",)"
      R"("type":"string"}},"required":["answer"],"type":"object"})";
  const std::string workflow_description =
      "Call this tool to terminate the agent loop and return a final structured result. The "
      "`result` argument can be any JSON value (object, array, string, number, etc.); `summary` "
      "is an optional human-readable description of what was accomplished.";
  // result carries no type because any JSON value is accepted, while summary is a string and is
  // absent from required.
  const std::string workflow_parameters =
      R"({"properties":{"result":{"description":"The final structured result of the workflow."},)"
      R"("summary":{"description":"Optional human-readable summary of the result.",)"
      R"("type":"string"}},"required":["result"],"type":"object"})";
  struct Case {
    const char* label;
    std::shared_ptr<const Tool> tool;
    std::string json;
    bool is_exit;
  };
  // The third row passes its own name to the constructor: that changes the name in the JSON, while
  // description, parameters and is_exit stay those of finish_workflow.
  const Case cases[] = {
      {"finish", std::make_shared<FinishTool>(),
       R"({"name":"finish","description":"Call this tool when you have the final answer and )"
       R"(want to stop using tools. Pass the final answer as the 'answer' argument.",)"
       R"("parameters":)" +
           finish_parameters + "}",
       false},
      {"finish_workflow", std::make_shared<FinishWorkflowTool>(),
       R"({"name":"finish_workflow","description":")" + workflow_description +
           R"(","parameters":)" + workflow_parameters + "}",
       true},
      {"another name", std::make_shared<FinishWorkflowTool>("end_run"),
       R"({"name":"end_run","description":")" + workflow_description + R"(","parameters":)" +
           workflow_parameters + "}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(vornek::codec::to_text(c.tool->definition()), c.json);
    EXPECT_EQ(c.tool->is_exit(), c.is_exit);
  }
}

// Every value goes to both tools, among them an empty object, null and a plain string that do not
// fit the declared parameters. execute does not check its input against the schema; it hands the
// value back.
TEST(FinishTools, ExecuteReturnsTheArgumentsUnchanged) {
  auto runtime = make_runtime();
  const FinishTool finish_tool;
  const FinishWorkflowTool workflow_tool;
  const JsonValue arguments[] = {
      {{"answer", "42"}}, {{"result", {1, 2}}, {"summary", "s"}}, JsonValue::object(), nullptr,
      "not an object",
  };
  for (const JsonValue& given : arguments) {
    SCOPED_TRACE(given.dump());
    // A braced list in a range-for needs a single element type, so both addresses are cast to the
    // common base.
    for (const Tool* tool :
         {static_cast<const Tool*>(&finish_tool), static_cast<const Tool*>(&workflow_tool)}) {
      const Outcome outcome = value_of(*runtime, tool->execute(given));
      ASSERT_TRUE(outcome) << error_text(outcome);
      EXPECT_EQ(*outcome, ToolOutput{given});
    }
  }
}

}  // namespace

}  // namespace tool_execution_test
