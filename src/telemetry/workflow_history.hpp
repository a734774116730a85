#pragma once
// The history of one workflow run: the run's identifier, the workflow's name and the events of
// the run in the order they were recorded, each with its time stamp, sequence number and kind
// (one of 15 things that happen in a run). Histories are saved and restored whole as JSON text,
// compact or pretty; a single kind travels as a JSON object. The field tables behind these are
// in workflow_history.cpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/fwd.hpp"
#include "common/utc_time.hpp"
#include "common/uuid.hpp"
#include "events/owned_json.hpp"
#include "llm/pause_reason.hpp"
#include "telemetry/error.hpp"

namespace vornek::telemetry {

//! Why a run paused.
using llm::PauseReason;

//! The variants of HistoryEventKind, each with its fields in the order its JSON form gives them.
//! Durations are milliseconds.
namespace history {

struct WorkflowStarted {
  events::OwnedJson input;  //!< any JSON value, null included
  friend bool operator==(const WorkflowStarted&, const WorkflowStarted&) = default;
};
struct EventReceived {
  std::string event_type;
  std::optional<std::string> source_step;  //!< none for an event from outside the run
  friend bool operator==(const EventReceived&, const EventReceived&) = default;
};
struct StepDispatched {
  std::string step_name;
  std::string event_type;
  friend bool operator==(const StepDispatched&, const StepDispatched&) = default;
};
struct StepCompleted {
  std::string step_name;
  std::uint64_t duration_ms = 0;  //!< between the name and the output type, not last
  std::string output_type;
  friend bool operator==(const StepCompleted&, const StepCompleted&) = default;
};
struct StepFailed {
  std::string step_name;
  std::string error;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const StepFailed&, const StepFailed&) = default;
};
struct LlmCallStarted {
  std::string provider;
  std::string model;
  friend bool operator==(const LlmCallStarted&, const LlmCallStarted&) = default;
};
struct LlmCallCompleted {
  std::string provider;
  std::string model;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const LlmCallCompleted&, const LlmCallCompleted&) = default;
};
struct LlmCallFailed {
  std::string provider;
  std::string model;
  std::string error;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const LlmCallFailed&, const LlmCallFailed&) = default;
};
struct WorkflowPaused {
  PauseReason reason = PauseReason::Manual;
  std::uint64_t pending_count = 0;  //!< its failures name it "usize"
  friend bool operator==(const WorkflowPaused&, const WorkflowPaused&) = default;
};
struct WorkflowResumed {
  friend bool operator==(const WorkflowResumed&, const WorkflowResumed&) = default;
};
struct InputRequested {
  std::string request_id;
  std::string prompt;
  friend bool operator==(const InputRequested&, const InputRequested&) = default;
};
struct InputReceived {
  std::string request_id;
  friend bool operator==(const InputReceived&, const InputReceived&) = default;
};
struct WorkflowCompleted {
  std::uint64_t duration_ms = 0;
  friend bool operator==(const WorkflowCompleted&, const WorkflowCompleted&) = default;
};
struct WorkflowFailed {
  std::string error;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const WorkflowFailed&, const WorkflowFailed&) = default;
};
struct WorkflowTimedOut {
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const WorkflowTimedOut&, const WorkflowTimedOut&) = default;
};

}  // namespace history

using HistoryEventKindVariant =
    std::variant<history::WorkflowStarted, history::EventReceived, history::StepDispatched,
                 history::StepCompleted, history::StepFailed, history::LlmCallStarted,
                 history::LlmCallCompleted, history::LlmCallFailed, history::WorkflowPaused,
                 history::WorkflowResumed, history::InputRequested, history::InputReceived,
                 history::WorkflowCompleted, history::WorkflowFailed, history::WorkflowTimedOut>;

//! The kinds' names, by variant index: the "type" of their JSON objects. The texts are string
//! literals, so each ends in NUL (JavaScript enumeration objects need that).
inline constexpr std::array<std::string_view, 15> kHistoryEventKindNames{
    "WorkflowStarted",   "EventReceived",   "StepDispatched",   "StepCompleted",
    "StepFailed",        "LlmCallStarted",  "LlmCallCompleted", "LlmCallFailed",
    "WorkflowPaused",    "WorkflowResumed", "InputRequested",   "InputReceived",
    "WorkflowCompleted", "WorkflowFailed",  "WorkflowTimedOut"};
static_assert(kHistoryEventKindNames.size() == std::variant_size_v<HistoryEventKindVariant>);

//! What happened; the alternatives' order is the variants' declaration order, which the
//! unknown-variant message lists.
struct HistoryEventKind : HistoryEventKindVariant {
  using variant::variant;

  //! The kind's name, as its JSON object's "type" holds it.
  std::string_view name() const { return kHistoryEventKindNames[index()]; }

  //! The JSON object of the kind: "type" holding the variant's name, and one member per field
  //! (an absent source step as null, the input copied).
  codec::JsonValue to_json_value() const;
  //! Reads a kind from a JSON value (object with a "type" member anywhere, or an array with the
  //! name first); failures carry no position.
  static std::expected<HistoryEventKind, codec::CodecError> deserialize(codec::JsonValue value);

  friend bool operator==(const HistoryEventKind&, const HistoryEventKind&) = default;
};

struct HistoryEvent {
  common::UtcTime timestamp;   //!< when it was recorded, in UTC to the nanosecond
  std::uint64_t sequence = 0;  //!< its position in its history as recorded; not checked on reading
  HistoryEventKind kind;
  friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

struct WorkflowHistory {
  common::Uuid run_id;
  std::string workflow_name;
  std::vector<HistoryEvent> events;  //!< oldest first

  //! The whole history as compact JSON text. Fails (TelemetryError::history_too_deep) when a
  //! run's input nests deeper than deserialize() could read back.
  std::expected<std::string, TelemetryError> serialize_json() const;
  //! The same tokens pretty-printed (two spaces per level, no line feed at the end); fails as
  //! serialize_json() does.
  std::expected<std::string, TelemetryError> serialize_json_pretty() const;
  //! Reads a whole history from JSON text; failures end with " at line L column C". Time stamps
  //! take any RFC 3339 offset and are held in UTC; the run id takes the four UUID text forms.
  static std::expected<WorkflowHistory, codec::CodecError> deserialize(std::string_view text);

  friend bool operator==(const WorkflowHistory&, const WorkflowHistory&) = default;
};

}  // namespace vornek::telemetry
