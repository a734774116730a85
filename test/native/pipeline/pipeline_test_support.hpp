#pragma once
// Helpers of the pipeline tests: one-step workflows made from small functions, stages over them,
// and a fixture that runs a pipeline to its outcome with the lines it logged.

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../core/run_test_support.hpp"
#include "../core/sub_step_test_support.hpp"
#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "core/usage_event.hpp"
#include "core/workflow.hpp"
#include "events/start_event.hpp"
#include "pipeline/pipeline.hpp"
#include "runtime/time.hpp"
#include "telemetry/global.hpp"

namespace vornek::pipeline::testing {

using core::testing::Counter;
using core::testing::HandlerResult;
using core::testing::new_counter;
using events::EventBox;
using events::JsonValue;
using runtime::Awaitable;
using namespace std::chrono_literals;

using Transform = std::function<JsonValue(const JsonValue&)>;

inline Awaitable<HandlerResult> transform_after(std::chrono::milliseconds delay, Transform f,
                                                JsonValue input, core::Context ctx,
                                                std::optional<llm::TokenUsage> usage, double cost) {
  if (usage) {
    auto publishing = ctx.write_event_to_stream(std::make_unique<core::UsageEvent>(*usage, cost));
    co_await std::move(publishing);
  }
  if (delay.count() > 0) co_await runtime::sleep(delay);
  JsonValue result = f(input);
  co_return core::StepOutput::single(core::testing::stop(std::move(result)));
}

//! A workflow whose one step ends the run with f(start data) after `delay`; with `usage` it
//! first publishes a UsageEvent of that usage and `cost`.
inline std::shared_ptr<const core::Workflow> workflow_of(
    Transform f, std::chrono::milliseconds delay = {},
    std::optional<llm::TokenUsage> usage = std::nullopt, double cost = 0.0) {
  auto handler =
      core::testing::handler_fn([f, delay, usage, cost](EventBox event, core::Context ctx) {
        JsonValue input = event->as<events::StartEvent>()->data();
        return transform_after(delay, f, std::move(input), std::move(ctx), usage, cost);
      });
  return core::testing::build(std::move(core::WorkflowBuilder("wf").step(
      core::testing::handler_step("s", {core::testing::kStart}, std::move(handler)))));
}

//! A workflow that appends `suffix` to its string input.
inline std::shared_ptr<const core::Workflow> appends(std::string suffix,
                                                     std::chrono::milliseconds delay = {}) {
  return workflow_of(
      [suffix](const JsonValue& in) { return JsonValue(in.get<std::string>() + suffix); }, delay);
}

//! A workflow that answers `value` whatever its input.
inline std::shared_ptr<const core::Workflow> answers(JsonValue value,
                                                     std::chrono::milliseconds delay = {}) {
  return workflow_of([value](const JsonValue&) { return value; }, delay);
}

//! A workflow whose step fails with `message`.
inline std::shared_ptr<const core::Workflow> failing(std::string message) {
  return core::testing::child_workflow(core::testing::fails(std::move(message)));
}

//! A workflow whose step never finishes; `dropped` counts the step computations unwound.
inline std::shared_ptr<const core::Workflow> hanging(Counter dropped) {
  return core::testing::child_workflow(core::testing::hangs_counting(std::move(dropped)));
}

inline Stage stage(std::string name, std::shared_ptr<const core::Workflow> workflow) {
  return Stage{.name = std::move(name), .workflow = std::move(workflow)};
}

inline Pipeline pipeline_of(std::vector<PipelineStage> stages) {
  return Pipeline("p", std::move(stages));
}

//! Every line logged at or above the fixture's level.
struct Ran {
  PipelineOutcome outcome;
  std::vector<std::string> logged;

  std::size_t count_logged(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : logged) n += line.find(part) != std::string::npos;
    return n;
  }
};

inline Awaitable<PipelineOutcome> run_to_end(Pipeline pipeline, JsonValue input) {
  PipelineHandler handler = Pipeline::start(std::move(pipeline), std::move(input));
  auto waiting = std::move(handler).result();
  PipelineOutcome outcome = co_await std::move(waiting);
  co_return outcome;
}

class PipelineTest : public ::testing::Test {
 protected:
  //! Runs `pipeline` with `input` to its outcome, logging the pipeline's target at `filter`.
  Ran run(Pipeline pipeline, JsonValue input = nullptr,
          std::string_view filter = "vornek_pipeline::pipeline=warn") {
    auto lines = std::make_shared<telemetry::testing::Lines>();
    telemetry::ScopedDefaultSubscriber guard(telemetry::testing::make_subscriber(filter, lines));
    auto outcome =
        runtime::testing::value_of(*rt_, run_to_end(std::move(pipeline), std::move(input)));
    return Ran{std::move(outcome), lines->take()};
  }

  //! Runs `body` on the runtime and answers its value.
  template <class T>
  T on_runtime(Awaitable<T> body) {
    return runtime::testing::value_of(*rt_, std::move(body));
  }

  std::shared_ptr<runtime::Runtime> rt_ = runtime::testing::make_runtime(4);
};

}  // namespace vornek::pipeline::testing
