#pragma once
// `HistoryEventKind` in JavaScript: one thing that happened in a workflow run, made by one
// static factory per kind or read from its JSON object, and the enumerations `PauseReason` and
// `HistoryEventKindTag` that go with it.

#include <string_view>

#include "napi/error.hpp"
#include "telemetry/workflow_history.hpp"

namespace vornek::node::telemetry_area {

//! The native value of a `HistoryEventKind` instance; never changes after creation.
struct JsHistoryEventKind {
  static constexpr std::string_view kJsName = "HistoryEventKind";
  static constexpr std::string_view kNativePath =
      "vornek_node::telemetry::history::JsHistoryEventKind";
  telemetry::HistoryEventKind kind;
};

//! A JSON encoding or decoding failure as JavaScript sees it: GenericFailure with the codec's
//! message (and its position, when it has one).
napi::Error history_codec_failure(std::string message);

//! Declares the class `HistoryEventKind` (no constructor: only its factories make instances).
void declare_history_event_kind();
//! Commits the members of `HistoryEventKind`.
void commit_history_event_kind_members();
//! Export `PauseReason`: the enumeration object {Manual, InputRequired}.
void register_pause_reason();
//! Export `HistoryEventKindTag`: the fifteen kind names, each key holding its own name.
void register_history_event_kind_tag();

}  // namespace vornek::node::telemetry_area
