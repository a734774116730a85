// The pipeline snapshot records: capture, the two JSON layouts, and the reader (the record
// codec, with the record's own kinds for identifiers, time stamps and state values).

#include "pipeline/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "codec/float_text.hpp"
#include "codec/record.hpp"
#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "pipeline/run_state.hpp"

namespace vornek::pipeline {

using codec::CodecError;
using codec::JsonValue;
using events::OwnedJson;

namespace {

// The StateValue variants by index, as the JSON form names them.
constexpr std::string_view kVariantNames[] = {"Json", "Bytes", "Native"};

// ---------------------------------------------------------------------------------------------
// Nesting: the writers refuse what the reader would refuse to read back.

// Levels of arrays and objects in `value`, itself included (0 for a scalar). Iterative: the
// value may be nested deeper than the stack allows recursion.
std::size_t nesting_of(const JsonValue& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const JsonValue*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *v) pending.emplace_back(&child, level + 1);
  }
  return deepest;
}

// Levels the reader has open around each JSON value of the record (the snapshot's object, then
// the arrays, objects and maps that hold the value).
constexpr std::size_t kAroundInput = 1;
constexpr std::size_t kAroundSharedState = 2;
constexpr std::size_t kAroundStageOutput = 3;
constexpr std::size_t kAroundWorkflowMetadata = 5;
constexpr std::size_t kAroundWorkflowValue = 6;  // a state value, collected or pending event
constexpr std::size_t kMaxLevels = codec::TextReader::kMaxDepth;

// The first value that would take the reader past its limit, as a message; none if all fit.
std::optional<std::string> too_deep(const PipelineSnapshot& s) {
  std::optional<std::string> fault;
  auto check = [&](const JsonValue& value, std::size_t around, auto&& where) {
    if (fault || !value.is_structured()) return;
    const std::size_t levels = around + nesting_of(value);
    if (levels > kMaxLevels)
      fault = fmt::format("{} nests {} levels deep, more than the {} levels the reader accepts",
                          where(), levels, kMaxLevels);
  };
  check(s.input.get(), kAroundInput, [] { return std::string("input"); });
  for (const auto& [key, value] : s.shared_state)
    check(value.get(), kAroundSharedState, [&] { return "shared_state " + core::quote_text(key); });
  for (std::size_t i = 0; i < s.completed_stages.size(); ++i)
    check(s.completed_stages[i].output.get(), kAroundStageOutput,
          [&] { return fmt::format("completed_stages[{}].output", i); });
  for (std::size_t a = 0; a < s.active_snapshots.size(); ++a) {
    const core::WorkflowSnapshot& w = s.active_snapshots[a].workflow_snapshot;
    const auto where = [&](std::string_view member, const std::string& key) {
      return fmt::format("active_snapshots[{}].workflow_snapshot.{} {}", a, member,
                         core::quote_text(key));
    };
    for (const auto& [key, value] : w.context_state)
      if (const auto* json = value.as_json())
        check(*json, kAroundWorkflowValue, [&] { return where("context_state", key); });
    for (const auto& [key, list] : w.collected_events)
      for (const auto& event : list)
        check(event.get(), kAroundWorkflowValue, [&] { return where("collected_events", key); });
    for (std::size_t i = 0; i < w.pending_events.size(); ++i)
      check(w.pending_events[i].data.get(), kAroundWorkflowValue, [&] {
        return fmt::format("active_snapshots[{}].workflow_snapshot.pending_events[{}].data", a, i);
      });
    for (const auto& [key, value] : w.metadata)
      check(value.get(), kAroundWorkflowMetadata, [&] { return where("metadata", key); });
  }
  return fault;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Lays out JSON text compactly or pretty-printed: in the pretty form each member and element
// starts a new line indented by two spaces per open container, and a non-empty container's
// closing bracket gets a line of its own.
class JsonText {
 public:
  JsonText(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void open(char bracket) {
    out_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline();
    out_ += bracket;
  }
  //! Before each array element.
  void element() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (pretty_) newline();
  }
  void key(std::string_view name) {
    element();
    codec::append_quoted(out_, name);
    out_ += pretty_ ? ": " : ":";
  }
  void text(std::string_view value) { codec::append_quoted(out_, value); }
  void optional_text(const std::optional<std::string>& value) {
    if (value)
      text(*value);
    else
      raw("null");
  }
  void raw(std::string_view token) { out_ += token; }
  void unsigned_int(std::uint64_t value) { out_ += std::to_string(value); }
  //! Within the nesting the snapshot was checked for, so the recursion is bounded.
  void json(const JsonValue& value) {
    if (!pretty_ || !value.is_structured() || value.empty()) return codec::append_json(out_, value);
    if (value.is_array()) {
      open('[');
      for (const auto& e : value) {
        element();
        json(e);
      }
      close(']');
    } else {
      open('{');
      for (const auto& [name, member] : value.items()) {
        key(name);
        json(member);
      }
      close('}');
    }
  }
  void bytes(const std::vector<std::uint8_t>& bytes) {
    open('[');
    for (std::uint8_t b : bytes) {
      element();
      unsigned_int(b);
    }
    close(']');
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }

  std::string& out_;
  std::vector<bool> first_;  //!< per open container: nothing written in it yet
  bool pretty_;
};

void write_usage(JsonText& w, const llm::TokenUsage& u) {
  w.open('{');
  w.key("prompt_tokens");
  w.unsigned_int(u.prompt_tokens);
  w.key("completion_tokens");
  w.unsigned_int(u.completion_tokens);
  w.key("total_tokens");
  w.unsigned_int(u.total_tokens);
  w.key("reasoning_tokens");
  w.unsigned_int(u.reasoning_tokens);
  w.key("cached_input_tokens");
  w.unsigned_int(u.cached_input_tokens);
  w.key("audio_input_tokens");
  w.unsigned_int(u.audio_input_tokens);
  w.key("audio_output_tokens");
  w.unsigned_int(u.audio_output_tokens);
  w.close('}');
}

void write_stage_result(JsonText& w, const StageResult& r) {
  w.open('{');
  w.key("name");
  w.text(r.name);
  w.key("output");
  w.json(r.output.get());
  w.key("skipped");
  w.raw(r.skipped ? "true" : "false");
  w.key("duration_ms");
  w.unsigned_int(r.duration_ms);
  if (r.usage) {
    w.key("usage");
    write_usage(w, *r.usage);
  }
  if (r.cost_usd) {
    w.key("cost_usd");
    w.raw(codec::format_f64(*r.cost_usd));  // null when not finite
  }
  w.close('}');
}

void write_workflow_snapshot(JsonText& w, const core::WorkflowSnapshot& s) {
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
    w.open('{');
    w.key(kVariantNames[static_cast<std::size_t>(value.kind())]);
    if (const auto* json = value.as_json())
      w.json(*json);
    else
      w.bytes(*value.as_bytes());
    w.close('}');
  }
  w.close('}');
  w.key("collected_events");
  w.open('{');
  for (const auto& [key, list] : s.collected_events) {
    w.key(key);
    w.open('[');
    for (const auto& event : list) {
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

std::expected<void, PipelineError> write_snapshot(const PipelineSnapshot& s, std::string& out,
                                                  bool pretty) {
  if (auto fault = too_deep(s)) return std::unexpected(PipelineError::serialization(*fault));
  JsonText w(out, pretty);
  w.open('{');
  w.key("pipeline_name");
  w.text(s.pipeline_name);
  w.key("run_id");
  w.text(s.run_id.to_string());
  w.key("timestamp");
  w.text(common::format_utc_time(s.timestamp));
  w.key("current_stage_index");
  w.unsigned_int(s.current_stage_index);
  w.key("completed_stages");
  w.open('[');
  for (const auto& result : s.completed_stages) {
    w.element();
    write_stage_result(w, result);
  }
  w.close(']');
  w.key("active_snapshots");
  w.open('[');
  for (const auto& active : s.active_snapshots) {
    w.element();
    w.open('{');
    w.key("stage_name");
    w.text(active.stage_name);
    w.key("branch_name");
    w.optional_text(active.branch_name);
    w.key("workflow_snapshot");
    write_workflow_snapshot(w, active.workflow_snapshot);
    w.close('}');
  }
  w.close(']');
  w.key("shared_state");
  w.open('{');
  for (const auto& [key, value] : s.shared_state) {
    w.key(key);
    w.json(value.get());
  }
  w.close('}');
  w.key("input");
  w.json(s.input.get());
  w.key("current_iteration");
  w.unsigned_int(s.current_iteration);
  w.close('}');
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading: the record codec, with the record's own kinds below. They are wrappers of this file,
// so that their readers cannot meet another reading of the same types elsewhere.

struct UuidField {
  common::Uuid value;
};
struct TimeField {
  common::UtcTime value;
};
struct StateField {
  core::StateValue value;
};

template <class R>
codec::Result codec_read(std::type_identity<UuidField>, R& r, UuidField& out, codec::Token token) {
  if (token != codec::Token::String) return codec::wrong_type(r, token, "a UUID");
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  auto parsed = common::Uuid::parse(value->text);
  if (!parsed)
    return codec::failure(r.locate(CodecError::invalid_value(codec::describe(*value), "a UUID")));
  out.value = *parsed;
  return {};
}
[[maybe_unused]] void codec_write_text(std::string& out, const UuidField& id) {
  codec::append_quoted(out, id.value.to_string());
}
[[maybe_unused]] JsonValue codec_write_value(const UuidField& id) {
  return id.value.to_string();
}

// The offset forms the RFC 3339 reader does not take itself, rewritten into ones it does: the
// letters UTC for Z, the Unicode minus sign for '-', "+HHMM" for "+HH:MM"; blanks after the
// time stamp are dropped. Built by appending only (g++ 12 reports false overlaps in
// std::string::replace and insert at -O3).
std::string lenient_time_text(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string_view zone;
  if (text.size() >= 3) {
    const std::string_view tail = text.substr(text.size() - 3);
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
  if (minus != std::string_view::npos && minus + kMinus.size() + 5 >= text.size()) {
    t.append(text.substr(0, minus));
    t += '-';
    t.append(text.substr(minus + kMinus.size()));
  } else {
    t.append(text);
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (zone.empty() && t.size() >= 5) {
    const std::size_t sign = t.size() - 5;
    if ((t[sign] == '+' || t[sign] == '-') &&
        std::all_of(t.begin() + static_cast<std::ptrdiff_t>(sign) + 1, t.end(), is_digit)) {
      std::string with_colon;
      with_colon.reserve(t.size() + 1);
      with_colon.append(t, 0, sign + 3);
      with_colon += ':';
      with_colon.append(t, sign + 3, std::string::npos);
      return with_colon;
    }
  }
  t.append(zone);
  return t;
}

template <class R>
codec::Result codec_read(std::type_identity<TimeField>, R& r, TimeField& out, codec::Token token) {
  constexpr std::string_view kExpected = "an RFC 3339 date-time";
  if (token != codec::Token::String) return codec::wrong_type(r, token, kExpected);
  auto value = r.scalar();
  if (!value) return codec::failure(value.error());
  auto parsed = common::parse_utc_time(lenient_time_text(value->text));
  if (!parsed)
    return codec::failure(r.locate(CodecError::invalid_value(codec::describe(*value), kExpected)));
  out.value = *parsed;
  return {};
}
[[maybe_unused]] void codec_write_text(std::string& out, const TimeField& time) {
  codec::append_quoted(out, common::format_utc_time(time.value));
}
[[maybe_unused]] JsonValue codec_write_value(const TimeField& time) {
  return common::format_utc_time(time.value);
}

std::optional<core::StateValue::Kind> variant_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kVariantNames); ++i)
    if (kVariantNames[i] == name) return static_cast<core::StateValue::Kind>(i);
  return std::nullopt;
}

CodecError unknown_variant(std::string_view name) {
  return CodecError::unknown_variant(
      name, codec::join_variant_names(kVariantNames, std::size(kVariantNames)));
}

// Bytes and Native: an array of integers 0 to 255, or a string whose UTF-8 bytes are taken.
template <class R>
codec::Result read_byte_string(R& r, std::vector<std::uint8_t>& out) {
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

// {"Json": value}, {"Bytes": bytes} or {"Native": bytes}: exactly one member.
template <class R>
codec::Result codec_read(std::type_identity<StateField>, R& r, StateField& out,
                         codec::Token token) {
  const CodecError single_key = CodecError::invalid_value("map", "map with a single key");
  if (token == codec::Token::String) {
    // A bare name is a variant without data, which none of them is.
    auto value = r.scalar();
    if (!value) return codec::failure(value.error());
    if (!variant_named(value->text)) return codec::failure(r.locate(unknown_variant(value->text)));
    return codec::failure(r.locate(CodecError::invalid_type("unit variant", "newtype variant")));
  }
  if (token != codec::Token::Object) {
    if constexpr (R::kFromText)
      return codec::failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    else
      return codec::wrong_type(r, token, "string or map");
  }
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
  if (*kind == core::StateValue::Kind::Json) {
    JsonValue value;
    if (auto e = codec::read(r, value); !e) return e;
    out.value = core::StateValue::json(std::move(value));
  } else {
    std::vector<std::uint8_t> bytes;
    if (auto e = read_byte_string(r, bytes); !e) return e;
    out.value = *kind == core::StateValue::Kind::Native ? core::StateValue::native(std::move(bytes))
                                                        : core::StateValue::bytes(std::move(bytes));
  }
  auto end = r.end_object();
  if constexpr (R::kFromText) {
    // Anything but the closing brace (a second key included) is no value the variant takes.
    if (!end && end.error().kind() != CodecError::Kind::EofWhileParsingObject)
      return codec::failure(r.syntax_here(CodecError::Kind::ExpectedValue));
  }
  return end;
}
[[maybe_unused]] void codec_write_text(std::string& out, const StateField& field) {
  JsonText w(out, false);
  w.open('{');
  w.key(kVariantNames[static_cast<std::size_t>(field.value.kind())]);
  if (const auto* json = field.value.as_json())
    w.json(*json);
  else
    w.bytes(*field.value.as_bytes());
  w.close('}');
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

struct UsageRecord {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;
};
constexpr auto codec_record(std::type_identity<UsageRecord>) {
  using namespace codec::fields;
  return record("TokenUsage", field("prompt_tokens", &UsageRecord::prompt_tokens),
                field("completion_tokens", &UsageRecord::completion_tokens),
                field("total_tokens", &UsageRecord::total_tokens),
                defaulted("reasoning_tokens", &UsageRecord::reasoning_tokens),
                defaulted("cached_input_tokens", &UsageRecord::cached_input_tokens),
                defaulted("audio_input_tokens", &UsageRecord::audio_input_tokens),
                defaulted("audio_output_tokens", &UsageRecord::audio_output_tokens));
}

struct StageResultRecord {
  std::string name;
  JsonValue output;
  bool skipped = false;
  std::uint64_t duration_ms = 0;
  std::optional<UsageRecord> usage;
  std::optional<double> cost_usd;
};
constexpr auto codec_record(std::type_identity<StageResultRecord>) {
  using namespace codec::fields;
  // usage and cost_usd may also be left off the end of the array form.
  return record("StageResult", field("name", &StageResultRecord::name),
                field("output", &StageResultRecord::output),
                field("skipped", &StageResultRecord::skipped),
                field("duration_ms", &StageResultRecord::duration_ms),
                defaulted("usage", &StageResultRecord::usage),
                defaulted("cost_usd", &StageResultRecord::cost_usd));
}

struct EventRecord {
  std::string event_type;
  JsonValue data;
  std::optional<std::string> source_step;
};
constexpr auto codec_record(std::type_identity<EventRecord>) {
  using namespace codec::fields;
  return record("SerializedEvent", field("event_type", &EventRecord::event_type),
                field("data", &EventRecord::data),
                optional("source_step", &EventRecord::source_step));
}

struct WorkflowSnapshotRecord {
  std::uint32_t version = core::kSnapshotVersion;
  std::string workflow_name;
  UuidField run_id;
  TimeField timestamp;
  std::map<std::string, StateField> context_state;
  std::map<std::string, std::vector<JsonValue>> collected_events;
  std::vector<EventRecord> pending_events;
  std::map<std::string, JsonValue> metadata;
};
constexpr auto codec_record(std::type_identity<WorkflowSnapshotRecord>) {
  using namespace codec::fields;
  using W = WorkflowSnapshotRecord;
  return record("WorkflowSnapshot", defaulted("version", &W::version, core::kSnapshotVersion),
                field("workflow_name", &W::workflow_name), field("run_id", &W::run_id),
                field("timestamp", &W::timestamp), field("context_state", &W::context_state),
                field("collected_events", &W::collected_events),
                field("pending_events", &W::pending_events), field("metadata", &W::metadata));
}

struct ActiveRecord {
  std::string stage_name;
  std::optional<std::string> branch_name;
  WorkflowSnapshotRecord workflow_snapshot;
};
constexpr auto codec_record(std::type_identity<ActiveRecord>) {
  using namespace codec::fields;
  return record("ActiveWorkflowSnapshot", field("stage_name", &ActiveRecord::stage_name),
                optional("branch_name", &ActiveRecord::branch_name),
                field("workflow_snapshot", &ActiveRecord::workflow_snapshot));
}

struct SnapshotRecord {
  std::string pipeline_name;
  UuidField run_id;
  TimeField timestamp;
  std::uint64_t current_stage_index = 0;
  std::vector<StageResultRecord> completed_stages;
  std::vector<ActiveRecord> active_snapshots;
  std::map<std::string, JsonValue> shared_state;
  JsonValue input;
  std::uint32_t current_iteration = 0;
};
constexpr auto codec_record(std::type_identity<SnapshotRecord>) {
  using namespace codec::fields;
  using S = SnapshotRecord;
  return record("PipelineSnapshot", field("pipeline_name", &S::pipeline_name),
                field("run_id", &S::run_id), field("timestamp", &S::timestamp),
                field("current_stage_index", &S::current_stage_index),
                field("completed_stages", &S::completed_stages),
                field("active_snapshots", &S::active_snapshots),
                field("shared_state", &S::shared_state), field("input", &S::input),
                defaulted("current_iteration", &S::current_iteration, std::uint32_t{0}));
}

llm::TokenUsage usage_of(const UsageRecord& u) {
  return {u.prompt_tokens,       u.completion_tokens,  u.total_tokens,       u.reasoning_tokens,
          u.cached_input_tokens, u.audio_input_tokens, u.audio_output_tokens};
}

core::WorkflowSnapshot workflow_snapshot_of(WorkflowSnapshotRecord&& record) {
  core::WorkflowSnapshot s;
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
    s.pending_events.push_back(events::SerializedEvent{
        std::move(event.event_type), std::move(event.data), std::move(event.source_step)});
  for (auto& [key, value] : record.metadata) s.metadata.emplace(key, std::move(value));
  return s;
}

PipelineSnapshot snapshot_of(SnapshotRecord&& record) {
  PipelineSnapshot s;
  s.pipeline_name = std::move(record.pipeline_name);
  s.run_id = record.run_id.value;
  s.timestamp = record.timestamp.value;
  s.current_stage_index = record.current_stage_index;
  s.completed_stages.reserve(record.completed_stages.size());
  for (auto& r : record.completed_stages) {
    StageResult result{std::move(r.name), std::move(r.output), r.skipped,
                       r.duration_ms,     std::nullopt,        r.cost_usd};
    if (r.usage) result.usage = usage_of(*r.usage);
    s.completed_stages.push_back(std::move(result));
  }
  s.active_snapshots.reserve(record.active_snapshots.size());
  for (auto& a : record.active_snapshots)
    s.active_snapshots.push_back(
        ActiveWorkflowSnapshot{std::move(a.stage_name), std::move(a.branch_name),
                               workflow_snapshot_of(std::move(a.workflow_snapshot))});
  for (auto& [key, value] : record.shared_state) s.shared_state.emplace(key, std::move(value));
  s.input = std::move(record.input);
  s.current_iteration = record.current_iteration;
  return s;
}

}  // namespace

std::map<std::string, OwnedJson> shared_state_map(const PipelineRunState& state) {
  std::map<std::string, OwnedJson> out;
  const JsonValue& shared = state.shared_state.get();
  if (shared.is_object())
    for (const auto& [key, value] : shared.items()) out.emplace(key, value);
  return out;
}

PipelineSnapshot PipelineSnapshot::capture(std::string pipeline_name, common::Uuid run_id,
                                           std::uint64_t current_stage_index,
                                           const std::vector<StageResult>& completed,
                                           const PipelineRunState& state,
                                           std::uint32_t current_iteration) {
  PipelineSnapshot s;
  s.pipeline_name = std::move(pipeline_name);
  s.run_id = run_id;
  s.timestamp = common::UtcTime::now();
  s.current_stage_index = current_stage_index;
  s.completed_stages = completed;
  s.shared_state = shared_state_map(state);
  s.input = state.input;
  s.current_iteration = current_iteration;
  return s;
}

std::expected<void, PipelineError> PipelineSnapshot::write_json(std::string& out) const {
  std::string text;
  text.reserve(128);
  if (auto written = write_snapshot(*this, text, false); !written) return written;
  out += text;
  return {};
}

std::expected<std::string, PipelineError> PipelineSnapshot::to_json() const {
  std::string text;
  if (auto written = write_snapshot(*this, text, false); !written)
    return std::unexpected(std::move(written.error()));
  return text;
}

std::expected<std::string, PipelineError> PipelineSnapshot::to_json_pretty() const {
  std::string text;
  if (auto written = write_snapshot(*this, text, true); !written)
    return std::unexpected(std::move(written.error()));
  return text;
}

std::expected<PipelineSnapshot, PipelineError> PipelineSnapshot::from_json(std::string_view text) {
  auto record = codec::from_text<SnapshotRecord>(text);
  if (!record) return std::unexpected(PipelineError::serialization(record.error().message()));
  return snapshot_of(std::move(*record));
}

}  // namespace vornek::pipeline
