#include "telemetry/workflow_history.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "codec/nesting_check.hpp"
#include "codec/record.hpp"
#include "codec/text_kinds_codec.hpp"
#include "events/json_field_codec.hpp"
#include "llm/pause_reason_codec.hpp"

namespace vornek::telemetry {

namespace history {

// The struct variants' own record names never show: their messages name them
// "struct variant HistoryEventKind::{variant}".
constexpr auto codec_record(std::type_identity<WorkflowStarted>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("WorkflowStarted", field("input", &WorkflowStarted::input));
}
constexpr auto codec_record(std::type_identity<EventReceived>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("EventReceived", field("event_type", &EventReceived::event_type),
                optional("source_step", &EventReceived::source_step));
}
constexpr auto codec_record(std::type_identity<StepDispatched>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("StepDispatched", field("step_name", &StepDispatched::step_name),
                field("event_type", &StepDispatched::event_type));
}
constexpr auto codec_record(std::type_identity<StepCompleted>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("StepCompleted", field("step_name", &StepCompleted::step_name),
                field("duration_ms", &StepCompleted::duration_ms),
                field("output_type", &StepCompleted::output_type));
}
constexpr auto codec_record(std::type_identity<StepFailed>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("StepFailed", field("step_name", &StepFailed::step_name),
                field("error", &StepFailed::error), field("duration_ms", &StepFailed::duration_ms));
}
constexpr auto codec_record(std::type_identity<LlmCallStarted>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("LlmCallStarted", field("provider", &LlmCallStarted::provider),
                field("model", &LlmCallStarted::model));
}
constexpr auto codec_record(std::type_identity<LlmCallCompleted>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  using C = LlmCallCompleted;
  return record("LlmCallCompleted", field("provider", &C::provider), field("model", &C::model),
                field("prompt_tokens", &C::prompt_tokens),
                field("completion_tokens", &C::completion_tokens),
                field("total_tokens", &C::total_tokens), field("duration_ms", &C::duration_ms));
}
constexpr auto codec_record(std::type_identity<LlmCallFailed>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("LlmCallFailed", field("provider", &LlmCallFailed::provider),
                field("model", &LlmCallFailed::model), field("error", &LlmCallFailed::error),
                field("duration_ms", &LlmCallFailed::duration_ms));
}
constexpr auto codec_record(std::type_identity<WorkflowPaused>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("WorkflowPaused", field("reason", &WorkflowPaused::reason),
                field("pending_count", &WorkflowPaused::pending_count).as<codec::Usize>());
}
constexpr auto codec_record(std::type_identity<InputRequested>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("InputRequested", field("request_id", &InputRequested::request_id),
                field("prompt", &InputRequested::prompt));
}
constexpr auto codec_record(std::type_identity<InputReceived>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("InputReceived", field("request_id", &InputReceived::request_id));
}
constexpr auto codec_record(std::type_identity<WorkflowCompleted>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("WorkflowCompleted", field("duration_ms", &WorkflowCompleted::duration_ms));
}
constexpr auto codec_record(std::type_identity<WorkflowFailed>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("WorkflowFailed", field("error", &WorkflowFailed::error),
                field("duration_ms", &WorkflowFailed::duration_ms));
}
constexpr auto codec_record(std::type_identity<WorkflowTimedOut>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("WorkflowTimedOut", field("elapsed_ms", &WorkflowTimedOut::elapsed_ms));
}

}  // namespace history

constexpr auto codec_enum(std::type_identity<HistoryEventKind>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  using namespace history;
  return internally_tagged(
      "HistoryEventKind", "type",
      struct_variant<WorkflowStarted>("WorkflowStarted", "WorkflowStarted"),
      struct_variant<EventReceived>("EventReceived", "EventReceived"),
      struct_variant<StepDispatched>("StepDispatched", "StepDispatched"),
      struct_variant<StepCompleted>("StepCompleted", "StepCompleted"),
      struct_variant<StepFailed>("StepFailed", "StepFailed"),
      struct_variant<LlmCallStarted>("LlmCallStarted", "LlmCallStarted"),
      struct_variant<LlmCallCompleted>("LlmCallCompleted", "LlmCallCompleted"),
      struct_variant<LlmCallFailed>("LlmCallFailed", "LlmCallFailed"),
      struct_variant<WorkflowPaused>("WorkflowPaused", "WorkflowPaused"),
      unit_variant<WorkflowResumed>("WorkflowResumed"),
      struct_variant<InputRequested>("InputRequested", "InputRequested"),
      struct_variant<InputReceived>("InputReceived", "InputReceived"),
      struct_variant<WorkflowCompleted>("WorkflowCompleted", "WorkflowCompleted"),
      struct_variant<WorkflowFailed>("WorkflowFailed", "WorkflowFailed"),
      struct_variant<WorkflowTimedOut>("WorkflowTimedOut", "WorkflowTimedOut"));
}

constexpr auto codec_record(std::type_identity<HistoryEvent>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("HistoryEvent", field("timestamp", &HistoryEvent::timestamp).as<codec::UtcTimeText<>>(),
                field("sequence", &HistoryEvent::sequence), field("kind", &HistoryEvent::kind));
}

constexpr auto codec_record(std::type_identity<WorkflowHistory>) {
  using namespace codec::fields;
  using codec::fields::field;  // not the trace field maker of this namespace
  return record("WorkflowHistory", field("run_id", &WorkflowHistory::run_id).as<codec::UuidText>(),
                field("workflow_name", &WorkflowHistory::workflow_name),
                field("events", &WorkflowHistory::events));
}

namespace {

// The levels the JSON reader has open around a run's input: the history object, the events
// array, the event object and the kind object. JavaScript may hand over an input nested as deep
// as the reader reads on its own, which inside a history it cannot: the writers refuse it
// rather than write a text that never reads back.
constexpr std::size_t kHistoryInputLevels = 4;

std::optional<std::string> history_nesting_fault(const WorkflowHistory& h) {
  codec::NestingCheck check(codec::TextReader::kMaxDepth, "the JSON reader");
  for (std::size_t i = 0; i < h.events.size() && !check.fault(); ++i) {
    const HistoryEventKindVariant& kind = h.events[i].kind;
    if (const auto* started = std::get_if<history::WorkflowStarted>(&kind))
      check.check(started->input.get(), kHistoryInputLevels,
                  [&] { return fmt::format("events[{}].kind.input", i); });
  }
  return check.fault();
}

}  // namespace

codec::JsonValue HistoryEventKind::to_json_value() const {
  return codec::to_value(*this);
}

std::expected<HistoryEventKind, codec::CodecError> HistoryEventKind::deserialize(
    codec::JsonValue value) {
  return codec::from_value<HistoryEventKind>(std::move(value));
}

std::expected<std::string, TelemetryError> WorkflowHistory::serialize_json() const {
  if (auto fault = history_nesting_fault(*this))
    return std::unexpected(TelemetryError::history_too_deep(std::move(*fault)));
  return codec::to_text(*this);
}

std::expected<std::string, TelemetryError> WorkflowHistory::serialize_json_pretty() const {
  if (auto fault = history_nesting_fault(*this))
    return std::unexpected(TelemetryError::history_too_deep(std::move(*fault)));
  return codec::to_pretty_text(*this);
}

std::expected<WorkflowHistory, codec::CodecError> WorkflowHistory::deserialize(
    std::string_view text) {
  return codec::from_text<WorkflowHistory>(text);
}

}  // namespace vornek::telemetry
