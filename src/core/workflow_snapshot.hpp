#pragma once
// WorkflowSnapshot: the self-contained record of a paused or interrupted run, and its two
// encodings, both file formats: JSON text (compact or pretty) and MessagePack bytes.
//
// The readers accept the record as an object/map keyed by field name or as an array of the
// field values in field order; unknown keys are skipped with their values, a repeated field is
// an error, and `version` may be left out (it is then 1). After decoding, a version above
// kSnapshotVersion fails with SnapshotVersionMismatch. The MessagePack reader ignores bytes after
// the record; the JSON reader allows only white space there. Both read the time stamp leniently,
// as a pipeline snapshot's reader must read an embedded one (TimeField in
// workflow_snapshot_json.hpp).
//
// The writers refuse a value nested deeper than the matching reader accepts, so that every
// snapshot written can be read back.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utc_time.hpp"
#include "common/uuid.hpp"
#include "core/state_value.hpp"
#include "core/workflow_error.hpp"
#include "events/owned_json.hpp"
#include "events/serialized_event.hpp"

namespace vornek::core {

//! The snapshot version the engine writes and the highest its readers accept.
inline constexpr std::uint32_t kSnapshotVersion = 1;

struct WorkflowSnapshot {
  // The fields in their encoding order.

  //! Format version of the record.
  std::uint32_t version = kSnapshotVersion;
  //! Name of the workflow the run belongs to.
  std::string workflow_name;
  //! Identifier of the run.
  common::Uuid run_id;
  //! When the snapshot was taken.
  common::UtcTime timestamp;
  //! The run context's state values by key.
  std::map<std::string, StateValue> context_state;
  //! The events the context had collected, each in its JSON form, grouped under their key.
  std::map<std::string, std::vector<events::OwnedJson>> collected_events;
  //! Events not yet handled, in order.
  std::vector<events::SerializedEvent> pending_events;
  //! The run's metadata.
  std::map<std::string, events::OwnedJson> metadata;

  //! The compact JSON text: no white space between tokens. Fails (Serialization) only for a
  //! value nested too deeply for from_json.
  std::expected<std::string, WorkflowError> to_json() const;
  //! The JSON text with every member and element on its own line, indented by two spaces per
  //! level; empty containers as "{}" and "[]"; no newline at the end.
  std::expected<std::string, WorkflowError> to_json_pretty() const;
  //! Reads JSON text: Serialization with the reader's message and " at line L column C", or
  //! SnapshotVersionMismatch.
  static std::expected<WorkflowSnapshot, WorkflowError> from_json(std::string_view text);

  //! The MessagePack bytes. Fails (BinarySerialization) only for a value nested too deeply for
  //! from_msgpack or a length MessagePack cannot encode.
  std::expected<std::vector<std::uint8_t>, WorkflowError> to_msgpack() const;
  //! Reads MessagePack: BinarySerialization with the reader's message, or
  //! SnapshotVersionMismatch.
  static std::expected<WorkflowSnapshot, WorkflowError> from_msgpack(
      std::span<const std::uint8_t> bytes);

  //! Field by field; the maps compare by content, whatever order they were read in.
  friend bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b);
};

}  // namespace vornek::core
