#pragma once
// Helpers of the sub-workflow, sub-pipeline and parallel step tests: child workflows made of one
// handler step, sub-workflow steps with counting mappers, and a fixture that runs a parent
// workflow to its end with the warnings and errors it logged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "core/usage_event.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/start_event.hpp"
#include "run_test_support.hpp"
#include "telemetry/global.hpp"

namespace vornek::core::testing {

constexpr std::string_view kStart = "vornek::StartEvent";

using Counter = std::shared_ptr<std::atomic<int>>;
inline Counter new_counter() {
  return std::make_shared<std::atomic<int>>(0);
}

inline std::shared_ptr<const Workflow> build(WorkflowBuilder builder) {
  auto built = std::move(builder).build();
  EXPECT_TRUE(built) << built.error().message();
  return *built;
}

//! A workflow whose one step runs `handler` on its StartEvent.
inline std::shared_ptr<const Workflow> child_workflow(
    std::shared_ptr<const StepHandlerFn> handler) {
  return build(std::move(WorkflowBuilder("child").step(handler_step("c", {kStart}, handler))));
}

inline Awaitable<HandlerResult> stop_after(std::chrono::milliseconds delay, JsonValue result) {
  co_await runtime::sleep(delay);
  co_return StepOutput::single(stop(std::move(result)));
}

//! A child handler that ends its run with `result` after `delay`.
inline std::shared_ptr<const StepHandlerFn> stops_with(JsonValue result,
                                                       std::chrono::milliseconds delay = {}) {
  return handler_fn([result, delay](EventBox, Context) { return stop_after(delay, result); });
}

inline Awaitable<HandlerResult> count_and_hang(Counter dropped) {
  struct CountDrop {
    Counter counter;
    ~CountDrop() { ++*counter; }
  } on_drop{std::move(dropped)};
  co_await runtime::sleep(std::chrono::hours(1));
  co_return StepOutput::none();
}

//! A child handler that never finishes; `dropped` counts the computations unwound.
inline std::shared_ptr<const StepHandlerFn> hangs_counting(Counter dropped) {
  return handler_fn([dropped](EventBox, Context) { return count_and_hang(dropped); });
}

//! A sub-workflow step on StartEvent whose input is the start data, whose output is a
//! DynamicEvent of `output_type` carrying the child's result, and whose input mapper counts its
//! calls in `inputs` (when given).
inline SubWorkflowStep sub_step(std::string name, std::shared_ptr<const Workflow> child,
                                std::string output_type, Counter inputs = nullptr) {
  SubWorkflowStep step;
  step.name = std::move(name);
  step.accepts = {kStart};
  step.workflow = std::move(child);
  step.input_mapper =
      std::make_shared<const InputMapper>([inputs](const events::Event& event) -> JsonValue {
        if (inputs) ++*inputs;
        return event.as<events::StartEvent>()->data();
      });
  step.output_mapper = std::make_shared<const OutputMapper>(
      [output_type](JsonValue result) { return dynamic(output_type, std::move(result)); });
  step.retry = std::make_shared<const llm::RetryConfig>(llm::RetryConfig{.max_retries = 0});
  return step;
}

inline llm::SharedRetryConfig retries(std::uint32_t count, std::uint64_t initial_ms,
                                      std::uint64_t max_ms) {
  return std::make_shared<const llm::RetryConfig>(llm::RetryConfig{.max_retries = count,
                                                                   .initial_delay_ms = initial_ms,
                                                                   .max_delay_ms = max_ms,
                                                                   .jitter = false});
}

//! A handler step on `accepts` that ends the run with the data of the event it gets.
inline StepRegistration finish_on(EventTypeList accepts) {
  return handler_step("finish", std::move(accepts), handler_fn([](EventBox event, Context) {
                        auto data = event->as<events::DynamicEvent>()->data();
                        return stop_after({}, std::move(data));
                      }));
}

//! Some model work: `tokens` prompt tokens (and as many in all) costing `cost_usd`.
struct Spend {
  std::uint32_t tokens = 0;
  double cost_usd = 0.0;
};

inline llm::TokenUsage usage_of(std::uint32_t tokens) {
  return llm::TokenUsage{.prompt_tokens = tokens, .total_tokens = tokens};
}

//! Publishes `spend` as a UsageEvent on `ctx`'s stream.
inline Awaitable<void> publish_spend(Context ctx, Spend spend) {
  auto publishing = ctx.write_event_to_stream(
      std::make_unique<UsageEvent>(usage_of(spend.tokens), spend.cost_usd));
  co_await std::move(publishing);
}

inline Awaitable<HandlerResult> spend_and_stop(Context ctx, Spend spend, JsonValue result) {
  auto spending = publish_spend(std::move(ctx), spend);
  co_await std::move(spending);
  co_return StepOutput::single(stop(std::move(result)));
}

//! finish_on that first publishes `spend`: the run's own spend, made before it ends.
inline StepRegistration finish_spending_on(EventTypeList accepts, Spend spend) {
  return handler_step("finish", std::move(accepts),
                      handler_fn([spend](EventBox event, Context ctx) {
                        auto data = event->as<events::DynamicEvent>()->data();
                        return spend_and_stop(std::move(ctx), spend, std::move(data));
                      }));
}

struct RunRecord {
  std::expected<WorkflowResult, WorkflowError> result;
  std::vector<std::string> stream;   //!< describe() of each event published
  std::vector<std::string> logged;   //!< lines logged (at WARN and above, unless asked for more)
  std::vector<JsonValue> published;  //!< the JSON form of each event published
  //! The spans closed (see ClosedSpans), at the level asked for; some may close after the run.
  std::shared_ptr<Journal> spans = std::make_shared<Journal>();
};

class SubStepTest : public ::testing::Test {
 protected:
  //! Runs `workflow` with `input` to its end, logging and tracing what `filter` lets through.
  RunRecord complete(std::shared_ptr<const Workflow> workflow, JsonValue input = nullptr,
                     std::string_view filter = "vornek_core::event_loop=warn") {
    auto lines = std::make_shared<telemetry::testing::Lines>();
    auto spans = std::make_shared<Journal>();
    telemetry::ScopedDefaultSubscriber guard(span_subscriber(filter, lines, spans));
    auto run = runtime::testing::block_on(*rt_, run_to_end(std::move(workflow), std::move(input)));
    EXPECT_TRUE(run);
    if (!run) return {std::unexpected(WorkflowError::channel_closed()), {}, {}, {}};
    run->logged = lines->take();
    run->spans = std::move(spans);
    return std::move(*run);
  }

  //! How many logged lines contain every one of `parts`.
  static std::size_t count_logged(const RunRecord& run, std::vector<std::string> parts) {
    std::size_t n = 0;
    for (const auto& line : run.logged) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      n += all;
    }
    return n;
  }

  std::shared_ptr<runtime::Runtime> rt_ = runtime::testing::make_runtime(4);

 private:
  static Awaitable<RunRecord> run_to_end(std::shared_ptr<const Workflow> workflow,
                                         JsonValue input) {
    auto starting = Workflow::run(std::move(workflow), std::move(input));
    auto started = co_await std::move(starting);
    if (!started) co_return RunRecord{std::unexpected(std::move(started.error())), {}, {}, {}};
    EventStream stream = *started->take_initial_stream();
    auto waiting = std::move(*started).result();
    auto result = co_await std::move(waiting);
    auto reading = read_to_end(std::move(stream));
    auto events = co_await std::move(reading);
    RunRecord record{std::move(result), describe_all(events), {}, {}};
    for (const auto& event : events) record.published.push_back(event.event().to_json());
    co_return record;
  }
};

}  // namespace vornek::core::testing
