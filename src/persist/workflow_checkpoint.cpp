/*
 * Turns a checkpoint into MessagePack or JSON text and back. The MessagePack readers share one
 * MsgpackReader and must take values from it in input order; the first one to return false
 * abandons the whole record, and from_msgpack then returns none. read_fields handles the outer
 * shape of both the checkpoint and its events, and calls back with a field's position to have the
 * value read. JSON goes through the field table in codec_record instead, and
 * decode_stored_checkpoint tries the two forms in turn.
 */
#include "persist/workflow_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <nlohmann/json.hpp>

#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"
#include "codec/text_kinds_codec.hpp"
#include "events/json_field_codec.hpp"
#include "persist/serialized_event_codec.hpp"

namespace vornek::persist {

namespace {

using codec::MsgpackItem;
using codec::MsgpackReader;
using codec::MsgpackType;

// How a checkpoint's timestamp text is read, in both forms: a leap second is kept, and the zone
// may stand after white space and be spelled UTC.
constexpr common::UtcTimeReading kCheckpointTimeReading{.keep_leap_second = true,
                                                        .relaxed_zone = true};

// ---------------------------------------------------------------------------------------------
// MessagePack

constexpr std::array<std::string_view, 6> kCheckpointFields = {
    "workflow_name", "run_id", "timestamp", "state", "pending_events", "metadata"};
// Positions in these two arrays are the field numbers the readers act on and the order of the
// array form. Reordering one means changing read_event or read_checkpoint_field and to_msgpack
// with it.
constexpr std::array<std::string_view, 2> kEventFields = {"event_type", "data"};

bool is_utf8(const MsgpackItem& item) { return !codec::utf8_fault(item.bytes); }

// A string whose bytes are not UTF-8 is read as a bin with the same bytes.
bool is_binary(const MsgpackItem& item) {
  return item.type == MsgpackType::Binary || (item.type == MsgpackType::String && !is_utf8(item));
}

// Text, or a bin holding UTF-8.
bool read_text(MsgpackReader& r, std::string& out) {
  auto item = r.next();
  if (!item) return false;
  if ((item->type != MsgpackType::String && item->type != MsgpackType::Binary) || !is_utf8(*item))
    return false;
  out.assign(item->chars());
  return true;
}

// The field a map key selects: its position, kFields.size() for an unknown key (its value is
// skipped), or none for a key of a kind that cannot name a field.
template <std::size_t N>
std::optional<std::size_t> field_of(const MsgpackItem& key,
                                    const std::array<std::string_view, N>& names) {
  // With the six checkpoint names, key 3 and key "state" both give 3, while key 9 and key "note"
  // both give 6, the unknown mark.
  if (key.type == MsgpackType::Unsigned) return key.unsigned_value < N ? key.unsigned_value : N;
  if (key.type != MsgpackType::String && key.type != MsgpackType::Binary) return std::nullopt;
  const auto at = std::find(names.begin(), names.end(), key.chars());
  return static_cast<std::size_t>(at - names.begin());
}

// A map (or an array of N) whose fields `read_field(index)` reads; every field once.
template <std::size_t N, class F>
bool read_fields(MsgpackReader& r, std::span<const std::uint8_t> input,
                 const std::array<std::string_view, N>& names, F&& read_field) {
  auto item = r.next();
  if (!item) return false;
  if (item->type == MsgpackType::Array) {
    // The array form has no keys, so its length must match exactly: nothing can be left out or
    // added.
    if (item->count != N) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (!read_field(i)) return false;
    // Pairs with the next() that opened the container, once its last element is read. Failure
    // paths leave without it because the reader is not used again.
    r.leave();
    return true;
  }
  if (item->type != MsgpackType::Map) return false;
  std::array<bool, N> seen{};
  // Keys may come in any order. The byte 03 as a key selects the field at position 3, while D0 03,
  // the same number in signed form, ends the read.
  for (std::uint32_t i = 0; i < item->count; ++i) {
    // The reader gives a signed form holding a non-negative number as unsigned; as a key it
    // names no field, so its marker is looked at first.
    if (r.offset() < input.size() && input[r.offset()] >= 0xD0 && input[r.offset()] <= 0xD3)
      return false;
    auto key = r.next();
    if (!key) return false;
    const auto field = field_of(*key, names);
    if (!field) return false;
    // The value must still be consumed, or the next round would take it for a key. Unknown keys
    // are not recorded in seen, so they may repeat.
    if (*field == N) {
      if (!r.skip()) return false;
      continue;
    }
    // Refused before the value is read. A field given once by name and once by position counts as
    // a duplicate too.
    if (seen[*field]) return false;
    seen[*field] = true;
    if (!read_field(*field)) return false;
  }
  r.leave();
  // Unknown keys count towards the map's size, so a missing field shows only here.
  return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

bool read_json_map(MsgpackReader& r, JsonMap& out) {
  auto item = r.next();
  if (!item || item->type != MsgpackType::Map) return false;
  for (std::uint32_t i = 0; i < item->count; ++i) {
    auto key = r.next();
    if (!key) return false;
    if ((key->type != MsgpackType::String && key->type != MsgpackType::Binary) || !is_utf8(*key))
      return false;
    std::string name(key->chars());
    auto value = r.read_json();
    if (!value) return false;
    // Of equal keys the last one wins, whereas read_fields refuses a repeated field.
    out.insert_or_assign(std::move(name), events::OwnedJson(std::move(*value)));
  }
  r.leave();
  return true;
}

bool read_event(MsgpackReader& r, std::span<const std::uint8_t> input, SerializedEvent& out) {
  return read_fields(r, input, kEventFields, [&](std::size_t field) {
    if (field == 0) return read_text(r, out.event_type);
    auto value = r.read_json();
    if (!value) return false;
    out.data = std::move(*value);
    return true;
  });
}

bool read_events(MsgpackReader& r, std::span<const std::uint8_t> input,
                 std::vector<SerializedEvent>& out) {
  auto item = r.next();
  if (!item) return false;
  // A bin stands for the list of its bytes: only an empty one is a list of events.
  if (is_binary(*item)) return item->bytes.empty();
  if (item->type != MsgpackType::Array) return false;
  // The count is only what the input claims, so it goes through reserve_ahead before any memory is
  // reserved; push_back grows the vector if that was less.
  out.reserve(r.reserve_ahead(item->count, sizeof(SerializedEvent)));
  for (std::uint32_t i = 0; i < item->count; ++i) {
    SerializedEvent event;
    if (!read_event(r, input, event)) return false;
    out.push_back(std::move(event));
  }
  r.leave();
  return true;
}

bool read_checkpoint_field(MsgpackReader& r, std::span<const std::uint8_t> input,
                           std::size_t field, WorkflowCheckpoint& out) {
  // read_fields passes only positions below six, so the default case is position 5, metadata.
  switch (field) {
    case 0:
      return read_text(r, out.workflow_name);
    case 1: {
      auto item = r.next();
      // The id is raw bytes: its 36-character hyphenated text is refused, and so is a 16-byte
      // string that happens to be valid UTF-8. The size test also bounds the copy below.
      if (!item || !is_binary(*item) || item->bytes.size() != 16) return false;
      common::Uuid::Bytes bytes;
      std::copy(item->bytes.begin(), item->bytes.end(), bytes.begin());
      out.run_id = common::Uuid(bytes);
      return true;
    }
    case 2: {
      auto item = r.next();
      // Stricter than read_text: a bin holding the same characters is not taken as a timestamp.
      if (!item || item->type != MsgpackType::String || !is_utf8(*item)) return false;
      auto time = common::parse_utc_time(item->chars(), kCheckpointTimeReading);
      if (!time) return false;
      out.timestamp = *time;
      return true;
    }
    case 3:
      return read_json_map(r, out.state);
    case 4:
      return read_events(r, input, out.pending_events);
    default:
      return read_json_map(r, out.metadata);
  }
}

void write_json_map(codec::MsgpackWriter& w, const JsonMap& map) {
  w.map_header(map.size());
  for (const auto& [key, value] : map) {
    w.string(key);
    w.json(value.get());
  }
}

// ---------------------------------------------------------------------------------------------
// JSON: the record codec, with the run id and timestamp as text kinds.


}  // namespace

// Stands outside the unnamed namespace so that argument-dependent lookup on WorkflowCheckpoint can
// find it, and before the JSON members because its deduced return type must be known where they
// use it.
constexpr auto codec_record(std::type_identity<WorkflowCheckpoint>) {
  using namespace codec::fields;
  return record("WorkflowCheckpoint", field("workflow_name", &WorkflowCheckpoint::workflow_name),
                field("run_id", &WorkflowCheckpoint::run_id).as<codec::UuidText>(),
                field("timestamp", &WorkflowCheckpoint::timestamp).as<codec::UtcTimeText<kCheckpointTimeReading>>(),
                field("state", &WorkflowCheckpoint::state),
                field("pending_events", &WorkflowCheckpoint::pending_events),
                field("metadata", &WorkflowCheckpoint::metadata));
}

std::expected<std::vector<std::uint8_t>, std::string> WorkflowCheckpoint::to_msgpack() const {
  try {
    codec::MsgpackWriter w;
    // The header promises six pairs, so a field added below needs its name in kCheckpointFields as
    // well.
    w.map_header(kCheckpointFields.size());
    w.string(kCheckpointFields[0]);
    w.string(workflow_name);
    w.string(kCheckpointFields[1]);
    w.binary(run_id.bytes());
    w.string(kCheckpointFields[2]);
    w.string(common::format_utc_time(timestamp));
    w.string(kCheckpointFields[3]);
    write_json_map(w, state);
    w.string(kCheckpointFields[4]);
    w.array_header(pending_events.size());
    for (const SerializedEvent& event : pending_events) {
      w.map_header(2);
      w.string(kEventFields[0]);
      w.string(event.event_type);
      w.string(kEventFields[1]);
      w.json(event.data.get());
    }
    w.string(kCheckpointFields[5]);
    write_json_map(w, metadata);
    // The write calls above are not checked one by one; the writer's error is looked at once,
    // before the bytes are taken.
    if (w.error()) return std::unexpected(*w.error());
    return std::move(w).take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memory allocation failed"));
  }
}

std::optional<WorkflowCheckpoint> WorkflowCheckpoint::from_msgpack(
    std::span<const std::uint8_t> bytes) {
  // The reader and the span handed along with it must cover the same bytes, since read_fields uses
  // the reader's offset to look at a key's marker in the span.
  MsgpackReader r(bytes);
  WorkflowCheckpoint out;
  if (!read_fields(r, bytes, kCheckpointFields,
                   [&](std::size_t field) { return read_checkpoint_field(r, bytes, field, out); }))
    return std::nullopt;
  return out;
}

std::expected<WorkflowCheckpoint, codec::CodecError> WorkflowCheckpoint::from_json(
    std::string_view text) {
  return codec::from_text<WorkflowCheckpoint>(text, kCheckpointJsonRead);
}

std::string WorkflowCheckpoint::to_json(bool pretty) const {
  return pretty ? codec::to_pretty_text(*this) : codec::to_text(*this);
}

std::expected<WorkflowCheckpoint, PersistError> decode_stored_checkpoint(
    std::span<const std::uint8_t> bytes) {
  // JSON text fails here at once: its opening brace is byte 7B, which MessagePack reads as the
  // number 123, neither a map nor an array. A record from to_msgpack starts with 86, a map of six.
  if (auto record = WorkflowCheckpoint::from_msgpack(bytes)) return std::move(*record);
  auto record = WorkflowCheckpoint::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return std::unexpected(PersistError::serialization(std::move(record.error())));
  return std::move(*record);
}

void sort_newest_first(std::vector<WorkflowCheckpoint>& records) {
  // Timestamps 5, 9, 5 become 9, 5, 5 with the two fives in their old order, which a plain sort
  // would not promise. The comparison must stay strict, as the algorithm requires.
  std::stable_sort(records.begin(), records.end(),
                   [](const WorkflowCheckpoint& a, const WorkflowCheckpoint& b) {
                     return a.timestamp > b.timestamp;
                   });
}

}  // namespace vornek::persist
