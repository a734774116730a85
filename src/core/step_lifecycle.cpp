#include "core/step_lifecycle.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "events/dynamic_event.hpp"
#include "events/progress_event.hpp"
#include "events/progress_kind.hpp"

namespace vornek::core {

events::EventBox lifecycle_event(events::JsonValue record) {
  return std::make_unique<events::DynamicEvent>(
      std::string(events::DynamicEvent::lifecycle_type_name), std::move(record));
}

runtime::Awaitable<void> emit_lifecycle_event(Context lifecycle_ctx, std::string kind,
                                              std::optional<std::string> step_name,
                                              std::optional<std::string> event_type,
                                              std::optional<std::uint64_t> duration_ms,
                                              std::optional<std::string> error) {
  events::JsonValue record = events::JsonValue::object();
  record["kind"] = std::move(kind);
  if (step_name) record["step_name"] = std::move(*step_name);
  if (event_type) record["event_type"] = std::move(*event_type);
  if (duration_ms) record["duration_ms"] = *duration_ms;
  if (error) record["error"] = std::move(*error);
  auto publishing = lifecycle_ctx.write_event_to_stream(lifecycle_event(std::move(record)));
  co_await std::move(publishing);
}

runtime::Awaitable<void> emit_step_progress(Context lifecycle_ctx, StepCounter steps_completed,
                                            std::string step_name, common::Uuid run_id) {
  const std::uint32_t current = steps_completed->fetch_add(1, std::memory_order_relaxed) + 1;
  auto publishing = lifecycle_ctx.write_event_to_stream(
      std::make_unique<events::ProgressEvent>(events::ProgressKind::Workflow, current, std::nullopt,
                                              std::nullopt, std::move(step_name), run_id));
  co_await std::move(publishing);
}

}  // namespace vornek::core
