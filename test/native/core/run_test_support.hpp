#pragma once
// Helpers of the tests that run workflows: step handlers made from small coroutines, a journal
// the handlers write to, and readable descriptions of what a run publishes.

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "core/context.hpp"
#include "core/step.hpp"
#include "core/workflow_handler.hpp"
#include "events/dynamic_event.hpp"
#include "events/progress_event.hpp"
#include "events/stop_event.hpp"
#include "runtime/time.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/recorded_field.hpp"
#include "telemetry/subscriber.hpp"

namespace vornek::core::testing {

using events::EventBox;
using events::JsonValue;
using runtime::Awaitable;
using HandlerResult = std::expected<StepOutput, WorkflowError>;

inline EventBox dynamic(std::string type, JsonValue data = nullptr) {
  return std::make_unique<events::DynamicEvent>(std::move(type), std::move(data));
}

inline EventBox stop(JsonValue result) {
  return std::make_unique<events::StopEvent>(std::move(result));
}

//! Lines that step handlers write, in the order they wrote them.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> read() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

//! Sets its flag when destroyed: put one in a coroutine to see it unwound.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
  DropFlag(DropFlag&&) = default;
  ~DropFlag() {
    if (flag) *flag = true;
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

template <class F>
std::shared_ptr<const StepHandlerFn> handler_fn(F f) {
  return std::make_shared<const StepHandlerFn>(std::move(f));
}

inline StepRegistration handler_step(std::string name, EventTypeList accepts,
                                     std::shared_ptr<const StepHandlerFn> handler) {
  return StepRegistration{
      .name = std::move(name), .accepts = std::move(accepts), .handler = std::move(handler)};
}

inline Awaitable<HandlerResult> give(std::vector<EventBox> outputs) {
  co_return StepOutput::multiple(std::move(outputs));
}

//! A handler answering copies of `outputs` (one event: Single; else Multiple).
inline std::shared_ptr<const StepHandlerFn> emits(std::vector<JsonValue> types_and_data) {
  return handler_fn([types_and_data](EventBox, Context) -> Awaitable<HandlerResult> {
    std::vector<EventBox> outputs;
    for (const auto& pair : types_and_data) {
      const std::string type = pair[0].get<std::string>();
      if (type == events::StopEvent::type_name) {
        outputs.push_back(stop(pair[1]));
      } else {
        outputs.push_back(dynamic(type, pair[1]));
      }
    }
    return give(std::move(outputs));
  });
}

inline Awaitable<HandlerResult> fail_with(std::string message) {
  co_return std::unexpected(WorkflowError::other(AnyError::from_message(std::move(message))));
}

inline std::shared_ptr<const StepHandlerFn> fails(std::string message) {
  return handler_fn([message](EventBox, Context) { return fail_with(message); });
}

inline Awaitable<HandlerResult> hang_forever(std::shared_ptr<std::atomic<bool>> dropped) {
  DropFlag flag(std::move(dropped));
  co_await runtime::sleep(std::chrono::hours(1));
  co_return StepOutput::none();
}

//! A handler that never finishes; `dropped` is set once its computation was unwound.
inline std::shared_ptr<const StepHandlerFn> hangs(std::shared_ptr<std::atomic<bool>> dropped) {
  return handler_fn([dropped](EventBox, Context) { return hang_forever(dropped); });
}

//! A short text for one stream event: lifecycle records by kind and their names, progress
//! reports by count and label, other events by type name.
inline std::string describe(const events::Event& event) {
  if (const auto* dynamic = event.as<events::DynamicEvent>()) {
    if (dynamic->type_name() == events::DynamicEvent::lifecycle_type_name) {
      const JsonValue& record = dynamic->data();
      std::string text = record.value("kind", "?");
      if (record.contains("step_name")) text += " " + record["step_name"].get<std::string>();
      if (record.contains("event_type")) text += " " + record["event_type"].get<std::string>();
      return text;
    }
  }
  if (const auto* progress = event.as<events::ProgressEvent>()) {
    return "progress " + std::to_string(progress->current()) + " " + progress->label();
  }
  return std::string(event.event_type());
}

//! Reads `stream` until "vornek::StreamEnd" (included) or its end; every event, in order.
inline Awaitable<std::vector<StreamEvent>> read_to_end(EventStream stream) {
  std::vector<StreamEvent> out;
  for (;;) {
    auto next = stream.next();
    std::optional<StreamItem> item = co_await std::move(next);
    if (!item) break;
    if (auto* event = std::get_if<StreamEvent>(&*item)) {
      out.push_back(*event);
      if (event->event().event_type() == events::DynamicEvent::stream_end_type_name) break;
    }
  }
  co_return out;
}

//! The run's outcome, for block_on.
inline Awaitable<std::expected<WorkflowResult, WorkflowError>> outcome_of(WorkflowHandler handler) {
  auto waiting = std::move(handler).result();
  auto result = co_await std::move(waiting);
  co_return result;
}

//! A snapshot of the running `h`, for block_on.
inline Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> take_snapshot(
    const WorkflowHandler* h) {
  auto taking = h->snapshot();
  auto taken = co_await std::move(taking);
  co_return taken;
}

inline std::vector<std::string> describe_all(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(describe(event.event()));
  return out;
}

//! Writes down each span as it closes: its name and its fields in the order they were first
//! recorded, "workflow.step step_name=a event_type=app::Go otel.status_code=OK duration_ms=N",
//! where N stands for any unsigned integer (another kind of value is written as "?").
class ClosedSpans final : public telemetry::Layer {
 public:
  explicit ClosedSpans(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void on_close(telemetry::SpanId id, const telemetry::Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    std::string line(span->name());
    span->with_fields([&](const std::vector<telemetry::RecordedField>& fields) {
      for (const auto& field : fields) {
        line += " " + field.name + "=";
        if (field.name != "duration_ms") {
          line += field.value.text();
        } else {
          line += field.value.kind() == telemetry::FieldValue::Kind::UInt ? "N" : "?";
        }
      }
    });
    journal_->add(std::move(line));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

//! A subscriber with `filter` whose lines go to `lines` and whose closed spans to `spans`.
inline std::shared_ptr<telemetry::Subscriber> span_subscriber(
    std::string_view filter, std::shared_ptr<telemetry::testing::Lines> lines,
    std::shared_ptr<Journal> spans) {
  auto subscriber = telemetry::testing::make_subscriber(filter, std::move(lines));
  subscriber->set_exporter_layer(std::make_unique<ClosedSpans>(std::move(spans)));
  return subscriber;
}

}  // namespace vornek::core::testing
