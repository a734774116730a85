/*
 * Builds the lifecycle records and progress events of a run and writes them to its stream.
 * lifecycle_record only stores its arguments in a LifecycleFields, which becomes JSON when the
 * event's data is read. The two emit functions make their event first and then pass it to the
 * Context's write_event_to_stream, whose awaitable they return.
 */
#include "core/step_lifecycle.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "events/dynamic_event.hpp"
#include "events/progress_event.hpp"
#include "events/progress_kind.hpp"

namespace vornek::core {

// Takes data that is already built, unlike lifecycle_record, which defers it.
events::EventBox lifecycle_event(events::JsonValue record) {
  return std::make_unique<events::DynamicEvent>(
      std::string(events::DynamicEvent::lifecycle_type_name), std::move(record));
}

namespace {

// A record's keys, kept as they are until someone reads the record's data: a run publishes one
// or more records per event, and most of them are never read.
class LifecycleFields final : public events::DeferredJson {
 public:
  // Copies the texts behind the views into owned strings, because build() may run long after the
  // caller's views are gone.
  LifecycleFields(std::string_view kind, std::optional<std::string_view> step_name,
                  std::optional<std::string_view> event_type,
                  std::optional<std::uint64_t> duration_ms, std::optional<std::string_view> error)
      : kind_(kind),
        step_name_(step_name),
        event_type_(event_type),
        duration_ms_(duration_ms),
        error_(error) {}

 private:
  // Leaves out a key whose argument is absent instead of writing null. The test is presence, not
  // value: a duration of 0 or an empty error text is still written. Kind "step_completed" with
  // step "parse" and 12 ms gives kind, step_name and duration_ms, and no other key.
  events::JsonValue build() const override {
    events::JsonValue record = events::JsonValue::object();
    record["kind"] = kind_;
    if (step_name_) record["step_name"] = *step_name_;
    if (event_type_) record["event_type"] = *event_type_;
    if (duration_ms_) record["duration_ms"] = *duration_ms_;
    if (error_) record["error"] = *error_;
    return record;
  }

  std::string kind_;
  std::optional<std::string> step_name_;
  std::optional<std::string> event_type_;
  std::optional<std::uint64_t> duration_ms_;
  std::optional<std::string> error_;
};

}  // namespace

events::EventBox lifecycle_record(std::string_view kind, std::optional<std::string_view> step_name,
                                  std::optional<std::string_view> event_type,
                                  std::optional<std::uint64_t> duration_ms,
                                  std::optional<std::string_view> error) {
  return events::DynamicEvent::with_deferred_data(
      std::string(events::DynamicEvent::lifecycle_type_name),
      std::make_shared<const LifecycleFields>(kind, step_name, event_type, duration_ms, error));
}

events::EventBox step_progress(std::atomic<std::uint32_t>& steps_completed,
                               std::string_view step_name, common::Uuid run_id) {
  // fetch_add returns the old value, so the first step to finish gets 0 + 1 = 1, and steps
  // finishing at the same time get different numbers. Relaxed order is enough because the counter
  // guards no other data. Counting and publishing are separate steps, so numbers may reach the
  // stream out of order.
  const std::uint32_t current = steps_completed.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::make_unique<events::ProgressEvent>(events::ProgressKind::Workflow, current,
                                                 std::nullopt, std::nullopt, std::string(step_name),
                                                 run_id);
}

runtime::Awaitable<void> emit_lifecycle_event(const Context& lifecycle_ctx, std::string_view kind,
                                              std::optional<std::string_view> step_name,
                                              std::optional<std::string_view> event_type,
                                              std::optional<std::uint64_t> duration_ms,
                                              std::optional<std::string_view> error) {
  // Not a coroutine on purpose of lifetime: a coroutine would keep the bare views in its frame and
  // read them only once awaited.
  return lifecycle_ctx.write_event_to_stream(
      lifecycle_record(kind, step_name, event_type, duration_ms, error));
}

runtime::Awaitable<void> emit_step_progress(const Context& lifecycle_ctx,
                                            std::atomic<std::uint32_t>& steps_completed,
                                            std::string_view step_name, common::Uuid run_id) {
  // The count goes up even when the returned awaitable is dropped without being awaited.
  return lifecycle_ctx.write_event_to_stream(step_progress(steps_completed, step_name, run_id));
}

}  // namespace vornek::core
