/*
 * Turns workflow snapshots into JSON text and MessagePack bytes and back, and compares them. Both
 * writers first run check_nesting against the depth limit of the matching reader, so a value
 * nested too deeply is refused on saving rather than on loading. JSON is read through the record
 * codec into SnapshotRecord, whose fields snapshot_of then moves into a WorkflowSnapshot;
 * MessagePack is read by hand, with read_record driving one small reader per field. Both from_json
 * and from_msgpack end in version_checked, which turns away snapshots newer than this code knows.
 * The two formats share the variant names and the time stamp rules.
 */
#include "core/workflow_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "codec/msgpack_reader.hpp"
#include "codec/msgpack_writer.hpp"
#include "codec/record.hpp"
#include "codec/text_writer.hpp"
#include "core/workflow_snapshot_json.hpp"

namespace vornek::core {

using codec::CodecError;
using codec::JsonText;
using codec::JsonValue;
using codec::MsgpackError;
using codec::MsgpackItem;
using codec::MsgpackReader;
using codec::MsgpackType;
using codec::NestingCheck;
using events::OwnedJson;
using events::SerializedEvent;

namespace {

// The StateValue variants by index, as both encodings name them.
constexpr std::string_view kVariantNames[] = {"Json", "Bytes", "Native"};

// The index in kVariantNames is cast straight to the Kind, so the array and the enum must keep the
// same order. The comparison is exact: "Json" matches, "json" gives nullopt.
std::optional<StateValue::Kind> variant_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kVariantNames); ++i)
    if (kVariantNames[i] == name) return static_cast<StateValue::Kind>(i);
  return std::nullopt;
}

CodecError unknown_variant(std::string_view name) {
  return CodecError::unknown_variant(
      name, codec::join_variant_names(kVariantNames, std::size(kVariantNames)));
}

// Meant for the two byte kinds only: callers handle Json before they get here, since any kind but
// Native comes out as Bytes.
StateValue state_value_of(StateValue::Kind kind, std::vector<std::uint8_t> bytes) {
  return kind == StateValue::Kind::Native ? StateValue::native(std::move(bytes))
                                          : StateValue::bytes(std::move(bytes));
}

// Runs after the whole snapshot was decoded, so input that is both malformed and too new is
// reported as malformed. Equal and older versions pass unchanged; with kSnapshotVersion at V, only
// V + 1 and above fail.
std::expected<WorkflowSnapshot, WorkflowError> version_checked(WorkflowSnapshot snapshot) {
  if (snapshot.version > kSnapshotVersion)
    return std::unexpected(
        WorkflowError::snapshot_version_mismatch(snapshot.version, kSnapshotVersion));
  return snapshot;
}

// The offset forms parse_utc_time does not take itself, rewritten into ones it does: the
// letters UTC for Z, the Unicode minus sign for '-', "+HHMM" for "+HH:MM"; blanks after the
// time stamp are dropped. Built by appending only (g++ 12 reports false overlaps in
// std::string::replace and insert at -O3).
std::string lenient_time_text(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Stays empty unless the letters UTC were cut off. It is appended at the very end, and while it
  // is set the "+HHMM" step is skipped, because such a text has no numeric offset to rewrite.
  std::string_view zone;
  if (text.size() >= 3) {
    const std::string_view tail = text.substr(text.size() - 3);
    // ASCII letters only and independent of the locale; lower and upper case are 32 apart, so
    // "utc" and "Utc" are taken as well.
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(tail[0]) == 'U' && upper(tail[1]) == 'T' && upper(tail[2]) == 'C') {
      text.remove_suffix(3);
      zone = "Z";
    }
  }
  std::string t;
  t.reserve(text.size() + 2);
  constexpr std::string_view kMinus = "\xE2\x88\x92";  // U+2212
  const std::size_t minus = text.rfind(kMinus);
  // The sign takes three bytes in UTF-8, and it is replaced only when at most five bytes follow
  // it, which is room for "08:00" or "0800". One further to the front, such as between the parts
  // of the date, is left alone, so the parser gets to judge it.
  if (minus != std::string_view::npos && minus + kMinus.size() + 5 >= text.size()) {
    t.append(text.substr(0, minus));
    t += '-';
    t.append(text.substr(minus + kMinus.size()));
  } else {
    t.append(text);
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Looks for a sign followed by exactly four digits at the end. "+0530" has its '+' five
  // characters from the end and is rewritten; "+05:30" has '0' there and passes through untouched.
  if (zone.empty() && t.size() >= 5) {
    const std::size_t sign = t.size() - 5;
    if ((t[sign] == '+' || t[sign] == '-') &&
        std::all_of(t.begin() + static_cast<std::ptrdiff_t>(sign) + 1, t.end(), is_digit)) {
      std::string with_colon;
      with_colon.reserve(t.size() + 1);
      // Keeps everything up to and including the hour digits. For "2024-05-06T07:08:09-0800" the
      // sign is at index 19, so the first 22 characters end in "-08", then come ':' and "00".
      with_colon.append(t, 0, sign + 3);
      with_colon += ':';
      with_colon.append(t, sign + 3, std::string::npos);
      return with_colon;
    }
  }
  t.append(zone);
  return t;
}

// A time stamp as both encodings read it (see TimeField).
std::expected<common::UtcTime, common::TimestampError> parse_time(std::string_view text) {
  return common::parse_utc_time(lenient_time_text(text));
}

// ---------------------------------------------------------------------------------------------
// Nesting: a writer refuses what its reader would refuse to read back.

// How many levels a reader has open around each kind of JSON value in the record, the record's
// own object or map included.
struct Nesting {
  // These counts must follow the shape the writers produce. If a wrapper is added to or removed
  // from a format, its Nesting constant has to change too, or the check and the reader disagree
  // about the deepest value allowed.
  std::size_t state;      //!< around a Json state value
  std::size_t collected;  //!< around one collected event
  std::size_t pending;    //!< around a pending event's data
  std::size_t metadata;   //!< around a metadata value
};

// JSON: the record's object, the map, and the state value's one-member wrapper object; a list
// or the event object in place of the wrapper.
constexpr Nesting kJsonNesting{3, 3, 3, 2};
// MessagePack: the record's map and the map; the state value's wrapper map is not counted.
constexpr Nesting kMsgpackNesting{2, 3, 3, 2};

// Measures each JSON value with the levels already open around it: `around` for whatever encloses
// the snapshot, plus the per-field count in `n`. A JSON state value in a snapshot nested two
// levels down thus starts at 2 + 3 = 5 levels. `where` goes in front of the path that names the
// value in the fault. Nothing is returned; the caller asks `check` for the fault afterwards.
void check_nesting(NestingCheck& check, const WorkflowSnapshot& s, const Nesting& n,
                   std::size_t around, std::string_view where) {
  // Bytes and Native values hold no nested JSON, so as_json() gives null for them and they are
  // passed over.
  for (const auto& [key, value] : s.context_state)
    if (const auto* json = value.as_json())
      check.check(*json, around + n.state,
                  [&] { return fmt::format("{}context_state {}", where, quote_text(key)); });
  for (const auto& [key, list] : s.collected_events)
    for (std::size_t i = 0; i < list.size(); ++i)
      check.check(list[i].get(), around + n.collected, [&] {
        return fmt::format("{}collected_events {}[{}]", where, quote_text(key), i);
      });
  for (std::size_t i = 0; i < s.pending_events.size(); ++i)
    check.check(s.pending_events[i].data.get(), around + n.pending,
                [&] { return fmt::format("{}pending_events[{}].data", where, i); });
  for (const auto& [key, value] : s.metadata)
    check.check(value.get(), around + n.metadata,
                [&] { return fmt::format("{}metadata {}", where, quote_text(key)); });
}

// ---------------------------------------------------------------------------------------------
// JSON writing

void write_state_value(JsonText& w, const StateValue& value) {
  // Writes the one-member wrapper that codec_read for StateField takes back, for instance {"Json":
  // value}. The kind serves as index into kVariantNames, the reverse of variant_named.
  w.open('{');
  w.key(kVariantNames[static_cast<std::size_t>(value.kind())]);
  if (const auto* json = value.as_json())
    w.json(*json);
  else
    w.bytes(*value.as_bytes());
  w.close('}');
}

// Checks before writing, so a refused snapshot produces no text at all. The limit comes from the
// reader's own kMaxDepth, which keeps the two sides in step.
std::expected<std::string, WorkflowError> json_text(const WorkflowSnapshot& s, bool pretty) {
  NestingCheck check(codec::TextReader::kMaxDepth, "the JSON reader");
  check_json_nesting(check, s, 0, "");
  if (check.fault())
    return std::unexpected(WorkflowError::serialization(AnyError::from_message(*check.fault())));
  std::string out;
  JsonText w(out, pretty);
  write_json(w, s);
  return out;
}

// ---------------------------------------------------------------------------------------------
// JSON reading: the record codec, with the kinds of workflow_snapshot_json.hpp and the state
// value's kind below, a wrapper of this file, so that its reader cannot meet another reading of
// StateValue elsewhere.

struct StateField {
  StateValue value;
};

// One body for both codec readers, text and parsed value; the overloads further down only forward
// to it. A token that is not a string is a type error, while a string that Uuid::parse refuses is
// an invalid value.
template <class R>
codec::Result run_id_from(R& r, RunIdField& out, codec::Token token) {
  if (token != codec::Token::String) return codec::wrong_type(r, token, "a UUID");
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  auto parsed = common::Uuid::parse(value->text);
  if (!parsed)
    return codec::failure(r.locate(CodecError::invalid_value(codec::describe(*value), "a UUID")));
  out.value = *parsed;
  return {};
}

// Follows the same pattern as run_id_from. The error describes the scalar as it was given, not the
// form rewritten by lenient_time_text.
template <class R>
codec::Result time_from(R& r, TimeField& out, codec::Token token) {
  constexpr std::string_view kExpected = "an RFC 3339 date-time";
  if (token != codec::Token::String) return codec::wrong_type(r, token, kExpected);
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  auto parsed = parse_time(value->text);
  if (!parsed)
    return codec::failure(r.locate(CodecError::invalid_value(codec::describe(*value), kExpected)));
  out.value = *parsed;
  return {};
}

// Bytes and Native: an array of integers 0 to 255, or a string whose UTF-8 bytes are taken.
template <class R>
codec::Result read_byte_string(R& r, std::vector<std::uint8_t>& out) {
  // Peeks first because the two accepted forms are read differently. The string "é" and the array
  // [195, 169] give the same two bytes; a string is not decoded as base64 or hex.
  auto token = r.peek();
  if (!token) return codec::failure(token.error());
  if (*token == codec::Token::String) {
    auto value = r.scalar();
    if (!value) return codec::failure(value.error());
    out.assign(value->text.begin(), value->text.end());
    return {};
  }
  if (*token == codec::Token::Array) return codec::read(r, out);
  return codec::wrong_type(r, *token, "byte array");
}

// A variant with data: {"Json": value}, {"Bytes": bytes} or {"Native": bytes}. The wrapper
// object is a nesting level of its own.
template <class R>
codec::Result codec_read(std::type_identity<StateField>, R& r, StateField& out,
                         codec::Token token) {
  // Prepared up front since two of the checks below report it, both of them only for the reader
  // that walks parsed values. The text reader reports a syntax error at its current position
  // instead.
  const CodecError single_key = CodecError::invalid_value("map", "map with a single key");
  if (token == codec::Token::String) {
    // A bare name is a variant without data, which none of them is.
    auto value = r.scalar();
    if (!value) return codec::failure(value.error());
    // Tells the two failures apart: "Foo" is an unknown variant, whereas "Json" is a known one
    // that lacks its data.
    if (!variant_named(value->text)) return codec::failure(r.locate(unknown_variant(value->text)));
    return codec::failure(r.locate(CodecError::invalid_type("unit variant", "newtype variant")));
  }
  if (token != codec::Token::Object) {
    if constexpr (R::kFromText)
      return codec::failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    else
      return codec::wrong_type(r, token, "string or map");
  }
  // A parsed object knows its size, so {} and objects with several keys are refused before
  // anything is read. Text has to find out as it goes: an empty object shows up as a missing key,
  // a second key at the closing brace.
  if constexpr (!R::kFromText) {
    if (r.object_size() != 1) return codec::failure(single_key);
  }
  if (auto b = r.begin_object(); !b) return b;
  auto key = r.next_key();
  if (!key) return codec::failure(key.error());
  if (!*key) {
    if constexpr (R::kFromText)
      return codec::failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    else
      return codec::failure(single_key);
  }
  auto kind = variant_named(**key);
  if (!kind) return codec::failure(r.locate(unknown_variant(**key)));
  if (auto c = r.begin_value(); !c) return c;
  // The key decides how the value is read, so it has to be resolved first. Json takes any JSON
  // value; the other two kinds go through read_byte_string.
  if (*kind == StateValue::Kind::Json) {
    JsonValue value;
    if (auto e = codec::read(r, value); !e) return e;
    out.value = StateValue::json(std::move(value));
  } else {
    std::vector<std::uint8_t> bytes;
    if (auto e = read_byte_string(r, bytes); !e) return e;
    out.value = state_value_of(*kind, std::move(bytes));
  }
  // For text such as {"Json": 1, "Bytes": []} the brace is expected where the comma stands, and
  // the failure is turned into ExpectedValue. Input that simply stops there keeps its end-of-file
  // error, so truncated text stays recognisable.
  auto end = r.end_object();
  if constexpr (R::kFromText) {
    // Anything but the closing brace (a second key included) is no value the variant takes.
    if (!end && end.error().kind() != CodecError::Kind::EofWhileParsingObject)
      return codec::failure(r.syntax_here(CodecError::Kind::ExpectedValue));
  }
  return end;
}
// With codec_write_value below, this gives StateField the writing half of a codec type. Saving a
// snapshot does not come through here: write_json calls write_state_value directly.
[[maybe_unused]] void codec_write_text(std::string& out, const StateField& field) {
  JsonText w(out, false);
  write_state_value(w, field.value);
}
[[maybe_unused]] JsonValue codec_write_value(const StateField& field) {
  JsonValue out = JsonValue::object();
  auto& member = out[std::string(kVariantNames[static_cast<std::size_t>(field.value.kind())])];
  if (const auto* json = field.value.as_json())
    member = *json;
  else
    member = *field.value.as_bytes();
  return out;
}

// A mirror of SerializedEvent for the record codec, with plain JsonValue data; snapshot_of wraps
// that into OwnedJson.
struct EventRecord {
  std::string event_type;
  JsonValue data;
  std::optional<std::string> source_step;
};
// event_type and data are required, while source_step may be left out, the same rule read_event
// applies to MessagePack maps.
constexpr auto codec_record(std::type_identity<EventRecord>) {
  using namespace codec::fields;
  return record("SerializedEvent", field("event_type", &EventRecord::event_type),
                field("data", &EventRecord::data),
                optional("source_step", &EventRecord::source_step));
}

// The JSON form of a snapshot while it is being read. The wrapper types RunIdField, TimeField and
// StateField pick the readers of this file for their members; snapshot_of unwraps them.
struct SnapshotRecord {
  std::uint32_t version = kSnapshotVersion;
  std::string workflow_name;
  RunIdField run_id;
  TimeField timestamp;
  std::map<std::string, StateField> context_state;
  std::map<std::string, std::vector<JsonValue>> collected_events;
  std::vector<EventRecord> pending_events;
  std::map<std::string, JsonValue> metadata;
};
// Only the version has a default: a record without one counts as kSnapshotVersion and so passes
// version_checked. The other seven fields must be given, even if their maps and lists are empty.
constexpr auto codec_record(std::type_identity<SnapshotRecord>) {
  using namespace codec::fields;
  return record(
      "WorkflowSnapshot", defaulted("version", &SnapshotRecord::version, kSnapshotVersion),
      field("workflow_name", &SnapshotRecord::workflow_name),
      field("run_id", &SnapshotRecord::run_id), field("timestamp", &SnapshotRecord::timestamp),
      field("context_state", &SnapshotRecord::context_state),
      field("collected_events", &SnapshotRecord::collected_events),
      field("pending_events", &SnapshotRecord::pending_events),
      field("metadata", &SnapshotRecord::metadata));
}

// Consumes the record. Values are moved, but the keys are copied, because the key of a map entry
// is const while it sits in the map. The version is carried over as read, without a check.
WorkflowSnapshot snapshot_of(SnapshotRecord&& record) {
  WorkflowSnapshot s;
  s.version = record.version;
  s.workflow_name = std::move(record.workflow_name);
  s.run_id = record.run_id.value;
  s.timestamp = record.timestamp.value;
  for (auto& [key, field] : record.context_state)
    s.context_state.emplace(key, std::move(field.value));
  for (auto& [key, list] : record.collected_events) {
    std::vector<OwnedJson> events;
    events.reserve(list.size());
    for (auto& event : list) events.emplace_back(std::move(event));
    s.collected_events.emplace(key, std::move(events));
  }
  s.pending_events.reserve(record.pending_events.size());
  for (auto& event : record.pending_events)
    s.pending_events.push_back(SerializedEvent{std::move(event.event_type), std::move(event.data),
                                               std::move(event.source_step)});
  for (auto& [key, value] : record.metadata) s.metadata.emplace(key, std::move(value));
  return s;
}

// Serves a snapshot embedded in another record. `out` is assigned only after the record was read
// completely, so a failure leaves it as it was. version_checked is not applied here; the version
// arrives as it was written.
template <class R>
codec::Result snapshot_from(R& r, WorkflowSnapshot& out) {
  SnapshotRecord record;
  if (auto e = codec::read(r, record); !e) return e;
  out = snapshot_of(std::move(record));
  return {};
}

// ---------------------------------------------------------------------------------------------
// MessagePack reading

template <class T>
using Read = std::expected<T, MsgpackError>;

// Wraps the codec's errors for the MessagePack path, so that both formats describe a wrong type, a
// missing field or an unknown variant through the same CodecError constructors.
std::unexpected<MsgpackError> decoding(const CodecError& error) {
  return std::unexpected(MsgpackError::decoding(error));
}

std::unexpected<MsgpackError> wrong_type(const MsgpackItem& item, std::string_view expected) {
  return decoding(CodecError::invalid_type(codec::msgpack_describe(item), expected));
}

// Reserving ahead for a claimed count, within the reader's bounds.
template <class T>
std::size_t ahead(MsgpackReader& r, std::uint32_t count) {
  // The count comes from a header and may exceed what follows it, since a header of a few bytes
  // can claim up to 4294967295 elements. Reserving is only a speed-up: push_back still grows the
  // vector beyond the amount reserved here.
  return r.reserve_ahead(count, sizeof(T));
}

// Separates two failures: 256 and -1 are integers out of range and give an invalid value, while a
// string or a map gives a wrong type.
Read<std::uint8_t> read_u8(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type == MsgpackType::Unsigned && item->unsigned_value <= 0xff)
    return static_cast<std::uint8_t>(item->unsigned_value);
  if (item->type == MsgpackType::Unsigned || item->type == MsgpackType::Negative)
    return decoding(CodecError::invalid_value(codec::msgpack_describe(*item), "u8"));
  return wrong_type(*item, "u8");
}

// The same distinction as read_u8, for the range up to 4294967295.
Read<std::uint32_t> read_u32(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type == MsgpackType::Unsigned && item->unsigned_value <= 0xffffffff)
    return static_cast<std::uint32_t>(item->unsigned_value);
  if (item->type == MsgpackType::Unsigned || item->type == MsgpackType::Negative)
    return decoding(CodecError::invalid_value(codec::msgpack_describe(*item), "u32"));
  return wrong_type(*item, "u32");
}

// Takes an item that was already read, so callers can look at its type first, as
// read_optional_string does for nil. The result is an owned copy of the text.
Read<std::string> text_of(const MsgpackItem& item) {
  if (item.type != MsgpackType::String) return wrong_type(item, "a string");
  auto text = codec::msgpack_text(item);
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

Read<std::string> read_string(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  return text_of(*item);
}

// An explicit nil and an omitted source_step both end up as nullopt: the first through here, the
// second because read_event leaves the member at its initial state.
Read<std::optional<std::string>> read_optional_string(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type == MsgpackType::Nil) return std::nullopt;
  auto text = text_of(*item);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// The elements of an array of integers 0 to 255 whose header `item` was just read; `limit`
// stops early, leaving the rest to the caller.
Read<std::vector<std::uint8_t>> read_byte_array(MsgpackReader& r, const MsgpackItem& item,
                                                std::uint32_t limit) {
  std::vector<std::uint8_t> out;
  // Does not call leave(), since after an early stop the array still has elements left. The caller
  // closes the array once it is satisfied with the count.
  const std::uint32_t count = std::min(item.count, limit);
  out.reserve(ahead<std::uint8_t>(r, count));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto b = read_u8(r);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

// A string in one of the four UUID text forms (a 16-byte string that is not UTF-8: the raw
// bytes), a bin of 16 bytes, or an array of 16 integers 0 to 255.
Read<common::Uuid> read_run_id(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  // Copies without looking at the length, so every use must have made sure of 16 bytes first; more
  // would run past the end of `out`.
  auto raw = [](std::span<const std::uint8_t> bytes) {
    common::Uuid::Bytes out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return common::Uuid(out);
  };
  switch (item->type) {
    case MsgpackType::String: {
      // The UTF-8 test decides between text and raw bytes. A 16-byte string that happens to be
      // valid UTF-8 is therefore parsed as text. to_msgpack writes the id as a bin, so its output
      // takes the Binary case instead.
      if (auto fault = codec::utf8_fault(item->bytes)) {
        if (item->bytes.size() == 16) return raw(item->bytes);
        return std::unexpected(MsgpackError::invalid_utf8(*fault));
      }
      auto parsed = common::Uuid::parse(item->chars());
      if (!parsed)
        return decoding(CodecError::invalid_value(codec::msgpack_describe(*item), "a UUID"));
      return *parsed;
    }
    case MsgpackType::Binary:
      if (item->bytes.size() != 16)
        return decoding(CodecError::invalid_length(item->bytes.size(), "16 bytes"));
      return raw(item->bytes);
    case MsgpackType::Array: {
      // Reads at most 16 elements before judging the count. An array of 20 has its first 16
      // checked and then fails with a length mismatch; one of 10 is read whole and fails as too
      // short. A bad element among those read is reported ahead of the wrong length.
      auto bytes = read_byte_array(r, *item, 16);
      if (!bytes) return std::unexpected(bytes.error());
      if (item->count < 16) return decoding(CodecError::invalid_length(item->count, "16 bytes"));
      if (item->count > 16) return std::unexpected(MsgpackError::length_mismatch(16));
      // Closes the nesting level that next() opened with the array header. Throughout these
      // readers a container is left only after its last entry was read; a failure ends the
      // decoding, so nothing is closed then.
      r.leave();
      return raw(*bytes);
    }
    default:
      return wrong_type(*item, "a UUID");
  }
}

// Accepts the same spellings as the JSON side, because both go through parse_time.
Read<common::UtcTime> read_time(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  constexpr std::string_view kExpected = "an RFC 3339 date-time";
  if (item->type != MsgpackType::String) return wrong_type(*item, kExpected);
  auto text = codec::msgpack_text(*item);
  if (!text) return std::unexpected(text.error());
  auto parsed = parse_time(*text);
  if (!parsed)
    return decoding(CodecError::invalid_value(codec::msgpack_describe(*item), kExpected));
  return *parsed;
}

// Bytes and Native: a bin, a string (its bytes, whatever they are) or an array of integers.
Read<std::vector<std::uint8_t>> read_byte_string(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  switch (item->type) {
    case MsgpackType::Binary:
    case MsgpackType::String:
      // No UTF-8 check here, unlike text_of: the bytes are data, even when they arrive marked as a
      // string.
      return std::vector<std::uint8_t>(item->bytes.begin(), item->bytes.end());
    case MsgpackType::Array: {
      auto bytes = read_byte_array(r, *item, item->count);
      // Here the limit is the array's own count, so on success every element was consumed and the
      // array can be closed.
      if (bytes) r.leave();
      return bytes;
    }
    default:
      return wrong_type(*item, "byte array");
  }
}

// The variant named by a wrapper map's key or a bare value: its name as a string or bin, or
// its index as an unsigned integer.
Read<StateValue::Kind> read_variant(const MsgpackItem& item) {
  switch (item.type) {
    case MsgpackType::String:
    case MsgpackType::Binary: {
      auto name = codec::msgpack_text(item);
      if (!name) return std::unexpected(name.error());
      auto kind = variant_named(*name);
      if (!kind) return decoding(unknown_variant(*name));
      return *kind;
    }
    case MsgpackType::Unsigned:
      // Compared at full width before the cast, so a large index cannot wrap around into a valid
      // kind. Indexes 0, 1 and 2 stand for Json, Bytes and Native.
      if (item.unsigned_value >= std::size(kVariantNames))
        return decoding(
            CodecError::invalid_value(codec::msgpack_describe(item), "variant index 0 <= i < 3"));
      return static_cast<StateValue::Kind>(item.unsigned_value);
    default:
      return wrong_type(item, "variant identifier");
  }
}

// A map of one entry from the variant to its data. The wrapper map is not a nesting level.
Read<StateValue> read_state_value(MsgpackReader& r) {
  // next_flat() reads the header without opening a level, which is why no leave() follows and why
  // kMsgpackNesting counts 2 around a state value, not 3. Switching to next() would need both
  // changed.
  auto item = r.next_flat();
  if (!item) return std::unexpected(item.error());
  if (item->type != MsgpackType::Map) {
    // A bare variant name is a variant without data, which none of them is.
    auto kind = read_variant(*item);
    // An unknown name or index is reported as such; a valid one still fails, for lack of data.
    if (!kind) return std::unexpected(kind.error());
    return decoding(CodecError::invalid_type("unit variant", "newtype variant"));
  }
  if (item->count != 1) return decoding(CodecError::invalid_value("map", "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(key.error());
  auto kind = read_variant(*key);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == StateValue::Kind::Json) {
    auto json = r.read_json();
    if (!json) return std::unexpected(json.error());
    return StateValue::json(std::move(*json));
  }
  auto bytes = read_byte_string(r);
  if (!bytes) return std::unexpected(bytes.error());
  return state_value_of(*kind, std::move(*bytes));
}

// A map with string keys whose values `read_value` reads; a repeated key keeps its last value.
template <class T, class F>
Read<std::map<std::string, T>> read_map(MsgpackReader& r, F&& read_value) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type != MsgpackType::Map) return wrong_type(*item, "a map");
  std::map<std::string, T> out;
  for (std::uint32_t i = 0; i < item->count; ++i) {
    auto key = r.next();
    if (!key) return std::unexpected(key.error());
    auto name = text_of(*key);
    if (!name) return std::unexpected(name.error());
    // Spelled out as Read<T> so that whatever `read_value` returns is converted to the map's value
    // type. The callback must consume exactly one value, or the next key is read from the wrong
    // place.
    Read<T> value = read_value(r);
    if (!value) return std::unexpected(value.error());
    // With the entries "a": 1 and "a": 2 the map ends up holding 2. Record fields are stricter:
    // read_record refuses a repeated one.
    out.insert_or_assign(std::move(*name), std::move(*value));
  }
  r.leave();
  return out;
}

Read<OwnedJson> read_owned_json(MsgpackReader& r) {
  auto json = r.read_json();
  if (!json) return std::unexpected(json.error());
  return OwnedJson(std::move(*json));
}

// Each element is a complete JSON value read by the reader's own read_json, so the list may mix
// types. An empty array gives an empty vector.
Read<std::vector<OwnedJson>> read_json_list(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type != MsgpackType::Array) return wrong_type(*item, "a sequence");
  std::vector<OwnedJson> out;
  out.reserve(ahead<OwnedJson>(r, item->count));
  for (std::uint32_t i = 0; i < item->count; ++i) {
    auto json = read_owned_json(r);
    if (!json) return std::unexpected(json.error());
    out.push_back(std::move(*json));
  }
  r.leave();
  return out;
}

// The largest std::size_t, which no position in a field list can equal, so it is kept apart from
// real positions without a second return value.
constexpr std::size_t kUnknownField = static_cast<std::size_t>(-1);

// The field a record key names: by name as a string or bin (compared byte for byte), or by
// position; kUnknownField for any other name or position.
Read<std::size_t> field_position(const MsgpackItem& key, std::span<const std::string_view> names) {
  switch (key.type) {
    case MsgpackType::String:
    case MsgpackType::Binary:
      // Works on the raw characters without checking UTF-8. A key that is not valid text simply
      // matches no name and is treated as an unknown field, not as an error.
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key.chars()) return i;
      return kUnknownField;
    case MsgpackType::Unsigned:
      return key.unsigned_value < names.size() ? static_cast<std::size_t>(key.unsigned_value)
                                               : kUnknownField;
    default:
      return wrong_type(key, "field identifier");
  }
}

// Reads a record given as a map keyed by field or as an array of its fields in order, calling
// read_field(position) for each field given. Returns which fields were given. A map may leave
// fields out (the caller decides); an array must hold exactly the fields, except that the
// `defaulted_prefix` leading fields may be missing from an empty one.
template <std::size_t N, class F>
Read<std::array<bool, N>> read_record(MsgpackReader& r, std::string_view name,
                                      const std::array<std::string_view, N>& names,
                                      std::size_t defaulted_prefix, F&& read_field) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  std::array<bool, N> seen{};
  if (item->type == MsgpackType::Map) {
    for (std::uint32_t i = 0; i < item->count; ++i) {
      auto key = r.next();
      if (!key) return std::unexpected(key.error());
      auto position = field_position(*key, names);
      if (!position) return std::unexpected(position.error());
      if (*position == kUnknownField) {
        // The value of an unknown field has to be consumed all the same, otherwise it would be
        // taken for the next key.
        if (auto s = r.skip(); !s) return std::unexpected(s.error());
        continue;
      }
      // `seen` is indexed by position, so a field given once by name and once by number also
      // counts as a duplicate.
      if (seen[*position]) return decoding(CodecError::duplicate_field(names[*position]));
      seen[*position] = true;
      if (auto e = read_field(*position); !e) return std::unexpected(e.error());
    }
    r.leave();
    return seen;
  }
  if (item->type == MsgpackType::Array) {
    // With N = 8 and a prefix of 1, an empty array passes over position 0 and fails at 1,
    // reporting length 1. An array of 5 reads five fields and fails with length 5; one of 9 reads
    // all eight and then fails with a length mismatch.
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= item->count) {
        if (i < defaulted_prefix) continue;
        return decoding(
            CodecError::invalid_length(i, fmt::format("struct {} with {} elements", name, N)));
      }
      seen[i] = true;
      if (auto e = read_field(i); !e) return std::unexpected(e.error());
    }
    if (item->count > N) return std::unexpected(MsgpackError::length_mismatch(N));
    r.leave();
    return seen;
  }
  return wrong_type(*item, fmt::format("struct {}", name));
}

// Stores a read value into its field, or passes the failure on.
template <class T, class U>
Read<void> store(Read<U> value, T& field) {
  // The field is touched only on success. This lets the switch in each record callback return the
  // outcome of any reader as the same Read<void>.
  if (!value) return std::unexpected(value.error());
  field = std::move(*value);
  return {};
}

// The order is shared by three places: the positions in read_event's switch, the array form of an
// event, and the entry count in to_msgpack. Change them together.
constexpr std::array<std::string_view, 3> kEventFields = {"event_type", "data", "source_step"};

Read<SerializedEvent> read_event(MsgpackReader& r) {
  SerializedEvent event;
  auto seen = read_record(r, "SerializedEvent", kEventFields, 0, [&](std::size_t position) {
    switch (position) {
      case 0:
        return store(read_string(r), event.event_type);
      case 1:
        return store(read_owned_json(r), event.data);
      default:
        return store(read_optional_string(r), event.source_step);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Covers the map form, where fields may be absent; source_step, at index 2, is exempt. In the
  // array form it cannot be dropped: two elements already fail in read_record, so an event without
  // a step needs a nil there.
  for (std::size_t i = 0; i < 2; ++i)
    if (!(*seen)[i]) return decoding(CodecError::missing_field(kEventFields[i]));
  return event;
}

Read<std::vector<SerializedEvent>> read_events(MsgpackReader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type != MsgpackType::Array) return wrong_type(*item, "a sequence");
  std::vector<SerializedEvent> out;
  out.reserve(ahead<SerializedEvent>(r, item->count));
  for (std::uint32_t i = 0; i < item->count; ++i) {
    auto event = read_event(r);
    if (!event) return std::unexpected(event.error());
    out.push_back(std::move(*event));
  }
  r.leave();
  return out;
}

// The index of each name is its case in read_snapshot, and the length is the entry count
// to_msgpack announces. The version must stay first, because the defaulted prefix of 1 and the
// loop over required fields starting at 1 both rely on it.
constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "version",       "workflow_name",    "run_id",         "timestamp",
    "context_state", "collected_events", "pending_events", "metadata"};

Read<WorkflowSnapshot> read_snapshot(MsgpackReader& r) {
  // If the version is not given, the snapshot keeps the one it was constructed with.
  WorkflowSnapshot s;
  auto seen = read_record(
      r, "WorkflowSnapshot", kSnapshotFields, 1, [&](std::size_t position) -> Read<void> {
        switch (position) {
          case 0:
            return store(read_u32(r), s.version);
          case 1:
            return store(read_string(r), s.workflow_name);
          case 2:
            return store(read_run_id(r), s.run_id);
          case 3:
            return store(read_time(r), s.timestamp);
          case 4:
            return store(read_map<StateValue>(r, read_state_value), s.context_state);
          case 5:
            return store(read_map<std::vector<OwnedJson>>(r, read_json_list), s.collected_events);
          case 6:
            return store(read_events(r), s.pending_events);
          default:
            return store(read_map<OwnedJson>(r, read_owned_json), s.metadata);
        }
      });
  if (!seen) return std::unexpected(seen.error());
  // Every field but the version must be given.
  for (std::size_t i = 1; i < kSnapshotFields.size(); ++i)
    if (!(*seen)[i]) return decoding(CodecError::missing_field(kSnapshotFields[i]));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Equality

bool same_json(const OwnedJson& a, const OwnedJson& b) {
  // Compares the JSON held by the two wrappers, so copies with equal content are equal.
  return a.get() == b.get();
}

bool same_event(const SerializedEvent& a, const SerializedEvent& b) {
  return a.event_type == b.event_type && same_json(a.data, b.data) &&
         a.source_step == b.source_step;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pieces of workflow_snapshot_json.hpp

codec::Result codec_read(std::type_identity<RunIdField>, codec::TextReader& r, RunIdField& out,
                         codec::Token token) {
  // The overloads for the two readers are ordinary functions, declared for other files, that keep
  // the template bodies private to this one.
  return run_id_from(r, out, token);
}
codec::Result codec_read(std::type_identity<RunIdField>, codec::ValueReader& r, RunIdField& out,
                         codec::Token token) {
  return run_id_from(r, out, token);
}
void codec_write_text(std::string& out, const RunIdField& id) {
  codec::append_quoted(out, id.value.to_string());
}
JsonValue codec_write_value(const RunIdField& id) {
  return id.value.to_string();
}

codec::Result codec_read(std::type_identity<TimeField>, codec::TextReader& r, TimeField& out,
                         codec::Token token) {
  return time_from(r, out, token);
}
codec::Result codec_read(std::type_identity<TimeField>, codec::ValueReader& r, TimeField& out,
                         codec::Token token) {
  return time_from(r, out, token);
}
void codec_write_text(std::string& out, const TimeField& time) {
  codec::append_quoted(out, common::format_utc_time(time.value));
}
JsonValue codec_write_value(const TimeField& time) {
  return common::format_utc_time(time.value);
}

codec::Result codec_read(std::type_identity<WorkflowSnapshot>, codec::TextReader& r,
                         WorkflowSnapshot& out, codec::Token) {
  return snapshot_from(r, out);
}
codec::Result codec_read(std::type_identity<WorkflowSnapshot>, codec::ValueReader& r,
                         WorkflowSnapshot& out, codec::Token) {
  return snapshot_from(r, out);
}
void codec_write_text(std::string& out, const WorkflowSnapshot& snapshot) {
  JsonText w(out, false);
  write_json(w, snapshot);
}
JsonValue codec_write_value(const WorkflowSnapshot& snapshot) {
  // Nothing writes a snapshot as a value but through this; the text says it all.
  std::string text;
  // Goes through compact text and back, so the value form has exactly the structure write_json
  // gives it and there is no second description of the fields to maintain.
  codec_write_text(text, snapshot);
  return JsonValue::parse(text);
}

// Checks no depth. A caller that embeds a snapshot in a larger document runs check_json_nesting
// first, passing the levels its own document has open, as json_text does with 0. The member names
// must match codec_record for SnapshotRecord, or from_json will not find the fields.
void write_json(JsonText& w, const WorkflowSnapshot& s) {
  w.open('{');
  w.key("version");
  w.unsigned_int(s.version);
  w.key("workflow_name");
  w.text(s.workflow_name);
  w.key("run_id");
  w.text(s.run_id.to_string());
  w.key("timestamp");
  w.text(common::format_utc_time(s.timestamp));

  w.key("context_state");
  w.open('{');
  for (const auto& [key, value] : s.context_state) {
    w.key(key);
    write_state_value(w, value);
  }
  w.close('}');

  w.key("collected_events");
  w.open('{');
  for (const auto& [key, list] : s.collected_events) {
    w.key(key);
    w.open('[');
    for (const auto& event : list) {
      // Announces the next list item, as key() does for an object member; both have to precede the
      // value they belong to.
      w.element();
      w.json(event.get());
    }
    w.close(']');
  }
  w.close('}');

  w.key("pending_events");
  w.open('[');
  for (const auto& event : s.pending_events) {
    w.element();
    w.open('{');
    w.key("event_type");
    w.text(event.event_type);
    w.key("data");
    w.json(event.data.get());
    w.key("source_step");
    w.optional_text(event.source_step);
    w.close('}');
  }
  w.close(']');

  w.key("metadata");
  w.open('{');
  for (const auto& [key, value] : s.metadata) {
    w.key(key);
    w.json(value.get());
  }
  w.close('}');
  w.close('}');
}

void check_json_nesting(NestingCheck& check, const WorkflowSnapshot& snapshot, std::size_t around,
                        std::string_view where) {
  check_nesting(check, snapshot, kJsonNesting, around, where);
}

bool operator==(const StateValue& a, const StateValue& b) {
  // Comparing kinds first makes the unchecked dereferences of `b` below valid. It also keeps a
  // Bytes and a Native value with identical bytes unequal.
  if (a.kind() != b.kind()) return false;
  if (const auto* json = a.as_json()) return *json == *b.as_json();
  return *a.as_bytes() == *b.as_bytes();
}

bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  // Entries are compared pairwise in the maps' order, so two maps are equal only if the same keys
  // stand at the same places with equal values. The order of events within a list counts too.
  auto same_list = [](const auto& x, const auto& y) {
    return x.first == y.first && std::ranges::equal(x.second, y.second, same_json);
  };
  auto same_entry = [](const auto& x, const auto& y) {
    return x.first == y.first && same_json(x.second, y.second);
  };
  return a.version == b.version && a.workflow_name == b.workflow_name && a.run_id == b.run_id &&
         a.timestamp == b.timestamp && a.context_state == b.context_state &&
         std::ranges::equal(a.collected_events, b.collected_events, same_list) &&
         std::ranges::equal(a.pending_events, b.pending_events, same_event) &&
         std::ranges::equal(a.metadata, b.metadata, same_entry);
}

std::expected<std::string, WorkflowError> WorkflowSnapshot::to_json() const {
  return json_text(*this, false);
}

std::expected<std::string, WorkflowError> WorkflowSnapshot::to_json_pretty() const {
  return json_text(*this, true);
}

std::expected<WorkflowSnapshot, WorkflowError> WorkflowSnapshot::from_json(std::string_view text) {
  auto record = codec::from_text<SnapshotRecord>(text);
  if (!record)
    return std::unexpected(WorkflowError::serialization(AnyError(std::move(record.error()))));
  // Decoding fills the intermediate record first; only a complete one is turned into a snapshot
  // and has its version judged.
  return version_checked(snapshot_of(std::move(*record)));
}

std::expected<std::vector<std::uint8_t>, WorkflowError> WorkflowSnapshot::to_msgpack() const {
  // Uses the MessagePack reader's limit and nesting counts, which differ from JSON's, so a
  // snapshot can be acceptable to one format and refused by the other.
  NestingCheck check(MsgpackReader::kMaxDepth, "the MessagePack reader");
  check_nesting(check, *this, kMsgpackNesting, 0, "");
  if (check.fault()) return std::unexpected(WorkflowError::binary_serialization(*check.fault()));
  codec::MsgpackWriter w;
  // MessagePack headers state the number of entries in advance. Exactly that many key and value
  // pairs must follow, so a new field needs both an entry here and a name in kSnapshotFields.
  w.map_header(kSnapshotFields.size());
  w.string("version");
  w.unsigned_int(version);
  w.string("workflow_name");
  w.string(workflow_name);
  w.string("run_id");
  // The id goes out as its raw 16 bytes, not as the text form used in JSON; read_run_id takes
  // either.
  w.binary(run_id.bytes());
  w.string("timestamp");
  w.string(common::format_utc_time(timestamp));

  w.string("context_state");
  w.map_header(context_state.size());
  for (const auto& [key, value] : context_state) {
    w.string(key);
    // The wrapper map always has one entry, as read_state_value demands. The byte kinds are
    // written as a bin, where JSON goes through w.bytes.
    w.map_header(1);
    w.string(kVariantNames[static_cast<std::size_t>(value.kind())]);
    if (const auto* json = value.as_json())
      w.json(*json);
    else
      w.binary(*value.as_bytes());
  }

  w.string("collected_events");
  w.map_header(collected_events.size());
  for (const auto& [key, list] : collected_events) {
    w.string(key);
    w.array_header(list.size());
    for (const auto& event : list) w.json(event.get());
  }

  w.string("pending_events");
  w.array_header(pending_events.size());
  for (const auto& event : pending_events) {
    w.map_header(kEventFields.size());
    w.string("event_type");
    w.string(event.event_type);
    w.string("data");
    w.json(event.data.get());
    w.string("source_step");
    // An event without a step still writes the key, with nil as its value, because the header
    // above promised three entries.
    if (event.source_step)
      w.string(*event.source_step);
    else
      w.nil();
  }

  w.string("metadata");
  w.map_header(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.string(key);
    w.json(value.get());
  }
  // The writer holds on to its error, so the calls above need no check of their own; the bytes are
  // taken only once this is clear.
  if (w.error()) return std::unexpected(WorkflowError::binary_serialization(*w.error()));
  return std::move(w).take();
}

std::expected<WorkflowSnapshot, WorkflowError> WorkflowSnapshot::from_msgpack(
    std::span<const std::uint8_t> bytes) {
  MsgpackReader reader(bytes);
  auto snapshot = read_snapshot(reader);
  // Only the message of the reader's error is carried on, whereas from_json keeps the codec error
  // itself inside an AnyError.
  if (!snapshot)
    return std::unexpected(WorkflowError::binary_serialization(snapshot.error().message()));
  return version_checked(std::move(*snapshot));
}

}  // namespace vornek::core
