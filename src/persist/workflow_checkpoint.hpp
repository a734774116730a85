#pragma once
// WorkflowCheckpoint: the durable record of one workflow run (which workflow and run, when, its
// state, the events still waiting and free metadata), and its two stored forms: MessagePack,
// which the stores write, and JSON text, which they also read. A stored value is decoded as
// MessagePack first and as JSON only when that fails (decode_stored_checkpoint).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "common/utc_time.hpp"
#include "common/uuid.hpp"
#include "persist/checkpoint_json.hpp"
#include "persist/persist_error.hpp"
#include "persist/serialized_event.hpp"

namespace vornek::persist {

struct WorkflowCheckpoint {
  std::string workflow_name;  //!< may be empty
  common::Uuid run_id;        //!< any UUID; the stores key records by it
  //! When it was taken; a leap second keeps its nanoseconds above 999'999'999.
  common::UtcTime timestamp;
  JsonMap state;  //!< written in ascending key order
  std::vector<SerializedEvent> pending_events;
  JsonMap metadata;  //!< written in ascending key order

  friend bool operator==(const WorkflowCheckpoint&, const WorkflowCheckpoint&) = default;

  //! The MessagePack map of the six fields in declaration order, run id as 16 raw bytes,
  //! timestamp as its text, every length in its shortest form and every double as float 64.
  //! Fails (with the encoder's text) only when a length does not fit the format or memory
  //! runs out.
  std::expected<std::vector<std::uint8_t>, std::string> to_msgpack() const;

  //! Reads one record from the start of `bytes` (a map by field names or positions, or an
  //! array of six) and ignores what follows it. None on any failure: nobody reads its reason.
  static std::optional<WorkflowCheckpoint> from_msgpack(std::span<const std::uint8_t> bytes);

  //! Reads the JSON object (or six-element array) form; the error carries its line and column.
  static std::expected<WorkflowCheckpoint, codec::CodecError> from_json(std::string_view text);

  //! The JSON object form: members in declaration order, run id hyphenated in lower case.
  std::string to_json(bool pretty = false) const;
};

//! A stored value as a record: MessagePack, else JSON; when both fail, Serialization with the
//! JSON reader's error (the MessagePack failure is dropped).
std::expected<WorkflowCheckpoint, PersistError> decode_stored_checkpoint(
    std::span<const std::uint8_t> bytes);

//! Newest first by timestamp; records with equal timestamps keep their order.
void sort_newest_first(std::vector<WorkflowCheckpoint>& records);

}  // namespace vornek::persist
