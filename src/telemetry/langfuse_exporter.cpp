/*
 * Turns spans into Langfuse ingestion events. When a span opens, it gets an id and its links to
 * its direct parent, kept in the span's extensions; a child reads its parent's ids there, so the
 * parent must have been handled first. When it closes, those ids and a copy of its fields go into
 * a LangfuseClosedSpan, which is offered to the queue without waiting. JSON is made only later, on
 * one of two paths: langfuse_event builds a JSON value, while append_langfuse_event writes the
 * text directly. Both follow the same rules, so a change to an event's shape must be made in both.
 */
#include "telemetry/langfuse_exporter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "codec/float_text.hpp"
#include "codec/text_writer.hpp"
#include "common/ascii_case.hpp"
#include "common/timestamp.hpp"
#include "common/uuid.hpp"
#include "telemetry/recorded_field.hpp"

namespace vornek::telemetry {

// A named namespace: the engine is a unity build, and these helpers' names are common ones.
namespace langfuse_mapping {

using codec::JsonValue;
using Object = JsonValue::object_t;

// langfuse_event puts the span's id among the fields under this key and id_of reads it back. The
// leading underscore is what keeps it out of the metadata.
constexpr std::string_view kIdKey = "_langfuse_id";
// Written where a trace id, a model or an id is missing.
constexpr std::string_view kUnknown = "unknown";

// What the layer keeps in a span's extensions from its creation to its close. The field values
// themselves stay in the registry, which replaces a recorded value just as the record needs.
struct LangfuseSpanIds {
  // A run's own run_id when it was given as text at creation, otherwise a random UUID.
  std::string id;
  // Absent for a span that is no run and inherited none; the event then says "unknown".
  std::optional<std::string> trace_id;
  // Absent when the parent is missing or has no stored ids.
  std::optional<std::string> parent_observation_id;
  std::chrono::system_clock::time_point start_time;
};

// Runs are the spans that become traces, so a new run name needs adding only in
// langfuse_event_kind.
bool is_run(std::string_view name) {
  return langfuse_event_kind(name) == LangfuseEventKind::Trace;
}

// The notification's time, which is when it was sent also when the layer runs behind a journal.
std::chrono::system_clock::time_point wall_time(const Context& context) {
  // The system clock's tick can be coarser than a nanosecond, so the cast cuts off what does not
  // fit.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(context.wall_ns())));
}

// append_value writes the same mapping as text; a kind handled differently here would make the two
// paths disagree.
JsonValue to_json(const FieldValue& value) {
  switch (value.kind()) {
    case FieldValue::Kind::Bool:
      return value.as_bool();
    case FieldValue::Kind::Int:
      return value.as_int();
    case FieldValue::Kind::UInt:
      return value.as_uint();
    case FieldValue::Kind::Float: {
      double number = value.as_float();
      // JSON has no NaN or infinity, so they become null.
      if (!std::isfinite(number)) return nullptr;
      return number;
    }
    case FieldValue::Kind::Text:
      return std::string(value.as_text());
    // Rendered to a string, so from here on a Display value counts as text, as is_text also has
    // it.
    case FieldValue::Kind::Display: {
      std::string text;
      value.display_to(text);
      return text;
    }
  }
  // The cases above all return; this covers a value outside the enumeration.
  return nullptr;
}

// The text of a field given at creation, when it is text.
std::optional<std::string> text_field(std::span<const Field> fields, std::string_view name) {
  for (const Field& field : fields) {
    if (field.name != name) continue;
    // The first field of that name decides: if it is no text, a later one is not looked at.
    if (field.value.kind() != FieldValue::Kind::Text) return std::nullopt;
    return std::string(field.value.as_text());
  }
  return std::nullopt;
}

// The text of a field recorded on an open span, when it is text. The last value counts.
std::optional<std::string> recorded_text(const SpanRef& span, std::string_view name) {
  return span.with_fields([&](const std::vector<RecordedField>& fields) {
    std::optional<std::string> text;
    for (const RecordedField& field : fields) {
      if (field.name != name) continue;
      FieldValue value = field.value.view();
      if (value.kind() == FieldValue::Kind::Text) {
        text = std::string(value.as_text());
      } else {
        // A later value that is no text cancels an earlier text: "a" followed by 5 gives no text.
        text.reset();
      }
    }
    return text;
  });
}

// Null both for a missing key and for a value that is no string. The pointer leads into `fields`
// and is good only while that entry stays unchanged.
const std::string* string_entry(const Object& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  if (it == fields.end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

std::string id_of(const LangfuseSpanData& span) {
  const std::string* id = string_entry(span.fields, kIdKey);
  return id ? *id : std::string(kUnknown);
}

// The first key's entry when present (its text, or the span's name when it is no text), else
// the second's likewise, else the span's name.
std::string name_by(const LangfuseSpanData& span, std::string_view first, std::string_view second) {
  // The first key that is present decides, even without text: with workflow_name 7 and
  // pipeline_name "p" the result is the span's name, not "p".
  for (std::string_view key : {first, second}) {
    auto it = span.fields.find(std::string(key));
    if (it == span.fields.end()) continue;
    return it->second.is_string() ? it->second.get<std::string>() : span.name;
  }
  return span.name;
}

// The fields whose names do not begin with "_", less `excluded`.
JsonValue metadata_of(const LangfuseSpanData& span,
                      std::initializer_list<std::string_view> excluded = {}) {
  // Starting from an object makes a span without such fields give {} rather than null.
  JsonValue metadata = JsonValue::object();
  for (const auto& [name, value] : span.fields) {
    if (name.starts_with('_')) continue;
    bool skip = false;
    for (std::string_view key : excluded) skip = skip || name == key;
    if (!skip) metadata[name] = value;
  }
  return metadata;
}

// The id made here belongs to the event, not to the observation in the body, and is new on each
// call: building the same span twice gives two event ids. The timestamp is the span's start for
// all three types.
JsonValue envelope(std::string_view type, std::string_view start, JsonValue body) {
  JsonValue event = JsonValue::object();
  event["body"] = std::move(body);
  event["id"] = common::Uuid::new_v4().to_string();
  event["timestamp"] = std::string(start);
  event["type"] = std::string(type);
  return event;
}

// The trace id is written even when unknown, whereas the parent link is left out when there is
// none.
void add_observation_links(const LangfuseSpanData& span, JsonValue& body) {
  body["traceId"] = span.trace_id.value_or(std::string(kUnknown));
  if (span.parent_observation_id) body["parentObservationId"] = *span.parent_observation_id;
}

}  // namespace langfuse_mapping

// Names that give nullopt are not exported: on_close drops them. on_new_span still gives such
// spans ids, so that a trace id passes through them to their children.
std::optional<LangfuseEventKind> langfuse_event_kind(std::string_view name) {
  if (name == "workflow.run" || name == "pipeline.run") return LangfuseEventKind::Trace;
  if (name == "workflow.step" || name == "pipeline.stage" || name == "pipeline.stage.parallel" ||
      name == "pipeline.stage.sequential")
    return LangfuseEventKind::Span;
  if (name == "llm.complete" || name == "llm.stream") return LangfuseEventKind::Generation;
  return std::nullopt;
}

std::string langfuse_time_text(std::chrono::system_clock::time_point time) {
  std::string text = common::format_rfc3339(time);  // "...SS.ffffffZ"
  // Drops the last three of the six fraction digits and keeps the Z: "12:00:00.123456Z" has 16
  // characters, so characters 12 to 14 go and "12:00:00.123Z" is left. This cuts and does not
  // round, so .999999 becomes .999.
  text.erase(text.size() - 4, 3);
  return text;
}

LangfuseExporter::LangfuseExporter(LangfuseEventQueue queue) : queue_(std::move(queue)) {}

// Chooses the span's ids and stores them for on_close and for later children. For example, a root
// workflow.run with run_id "r1" gets id and trace "r1"; a workflow.step under it gets trace "r1",
// parent "r1" and a new id u1; an llm.complete under that step gets trace "r1" and parent u1.
void LangfuseExporter::on_new_span(const NewSpan& span, SpanId id, const Context& context) {
  using namespace langfuse_mapping;
  LangfuseSpanIds ids;
  ids.start_time = wall_time(context);
  std::string_view name = span.metadata.name;

  // Only the direct parent counts. Under a run, the run is both the trace and the parent
  // observation; under anything else the trace is inherited and the parent is the observation.
  if (std::optional<SpanRef> parent = span.parent != 0 ? context.span(span.parent) : std::nullopt) {
    if (is_run(parent->name())) {
      // The run's run_id field comes first; the id stored at its creation fills in when the field
      // holds no text.
      std::optional<std::string> run_id = recorded_text(*parent, "run_id");
      const bool known = parent->with_extensions([&](Extensions& extensions) {
        auto* found = extensions.get<LangfuseSpanIds>();
        if (found && !run_id) run_id = found->id;
        return found != nullptr;
      });
      // A run without stored ids gives no links at all, even if its run_id was found.
      if (known) {
        ids.trace_id = std::move(run_id);
        // Copied from trace_id, because run_id has just been moved from.
        ids.parent_observation_id = ids.trace_id;
      }
    } else {
      // The parent's trace id is taken as it is, so an absent one stays absent further down.
      parent->with_extensions([&](Extensions& extensions) {
        if (auto* found = extensions.get<LangfuseSpanIds>()) {
          ids.trace_id = found->trace_id;
          ids.parent_observation_id = found->id;
        }
      });
    }
  }

  std::optional<std::string> own_run_id =
      is_run(name) ? text_field(span.fields, "run_id") : std::nullopt;
  // Only a run can bring its own id; a run_id field on another kind of span has no effect here.
  ids.id = own_run_id ? std::move(*own_run_id) : common::Uuid::new_v4().to_string();
  // Must follow the choice of ids.id, which it copies. A run that inherited a trace id keeps it,
  // yet its children still take the run's own id as their trace.
  if (is_run(name) && !ids.trace_id) ids.trace_id = ids.id;

  // If the span cannot be found, the ids are lost and on_close, finding none, sends nothing.
  if (std::optional<SpanRef> self = context.span(id)) {
    self->with_extensions([&](Extensions& extensions) { extensions.insert(std::move(ids)); });
  }
}

// Hands the finished span to the flush task. It needs the registry to hold the span still, since
// the name and the fields are read from there.
void LangfuseExporter::on_close(SpanId id, const Context& context) {
  using namespace langfuse_mapping;
  std::optional<SpanRef> closing = context.span(id);
  if (!closing) return;
  const std::optional<LangfuseEventKind> kind = langfuse_event_kind(closing->name());
  // The span is gone after this: its record is taken, not copied.
  std::optional<LangfuseSpanIds> ids =
      closing->with_extensions([](Extensions& extensions) -> std::optional<LangfuseSpanIds> {
        auto* found = extensions.get<LangfuseSpanIds>();
        if (!found) return std::nullopt;
        // Moved out before the removal, which ends the life of what `found` points to.
        std::optional<LangfuseSpanIds> taken(std::move(*found));
        extensions.remove<LangfuseSpanIds>();
        return taken;
      });
  // Checked only after the ids were taken, so they are also removed from spans that are not
  // exported.
  if (!ids || !kind) return;

  LangfuseClosedSpan closed;
  closed.kind = *kind;
  closed.end = wall_time(context);
  closed.start = ids->start_time;
  closed.name = std::string(closing->name());
  closed.id = std::move(ids->id);
  closed.trace_id = std::move(ids->trace_id);
  closed.parent_observation_id = std::move(ids->parent_observation_id);
  // Copied as they are: their JSON values are made by the flush task.
  closing->with_fields([&](const std::vector<RecordedField>& fields) { closed.fields = fields; });
  // A closed queue means the flush task has ended: the span goes unnoticed.
  auto sent = queue_.sender.try_send(std::move(closed));
  // Only a full queue counts as a drop. The flush task swaps this counter for 0 when it reports,
  // so a drop is logged once; the count guards no other data, so relaxed order is enough.
  if (!sent && sent.error().kind() == runtime::Error::Kind::channel_full)
    queue_.dropped->fetch_add(1, std::memory_order_relaxed);
}

// Builds the event as a JSON value. Takes the span by value so that its strings can be moved out.
codec::JsonValue langfuse_event(LangfuseClosedSpan closed) {
  using namespace langfuse_mapping;
  LangfuseSpanData span;
  span.name = std::move(closed.name);
  span.trace_id = std::move(closed.trace_id);
  span.parent_observation_id = std::move(closed.parent_observation_id);
  // Assigning by name in recorded order leaves the last value of a repeated name, as Entries does
  // for the text path.
  for (const RecordedField& field : closed.fields)
    span.fields[field.name] = to_json(field.value.view());
  // Set after the loop, so that a recorded field of the same name cannot replace the real id.
  span.fields[std::string(kIdKey)] = std::move(closed.id);
  const std::string start = langfuse_time_text(closed.start);
  switch (closed.kind) {
    case LangfuseEventKind::Trace:
      return LangfuseExporter::trace_event(span, start);
    case LangfuseEventKind::Span:
      return LangfuseExporter::span_event(span, start, langfuse_time_text(closed.end));
    case LangfuseEventKind::Generation:
      // Generation leaves the switch for the return below, which gives the function a result on
      // every path.
      break;
  }
  return LangfuseExporter::generation_event(span, start, langfuse_time_text(closed.end));
}

// The event's text written straight from the closed span, member by member in the order that
// JSON objects keep (by name), with the builders' rules; for the flush task, which would
// otherwise build each event's JSON value, write it out and throw it away.
namespace langfuse_text {

using langfuse_mapping::kUnknown;

// The last value of each name among the fields (a name recorded again replaces its value),
// sorted by name.
class Entries {
 public:
  // Sorts pointers, not fields. The sort is stable, so equal names stay in recorded order and the
  // last of a group is the newest: b=1, a=2, b=3 sorts to a=2, b=1, b=3 and is cut down to a=2,
  // b=3.
  explicit Entries(const std::vector<RecordedField>& fields) {
    sorted_.reserve(fields.size());
    for (const RecordedField& field : fields) sorted_.push_back(&field);
    std::ranges::stable_sort(sorted_, {}, &RecordedField::name);
    auto kept = sorted_.begin();
    for (auto it = sorted_.begin(); it != sorted_.end();) {
      // The end of the group of equal names that begins at `it`.
      auto next = std::find_if(it, sorted_.end(),
                               [&](const RecordedField* field) { return field->name != (*it)->name; });
      *kept++ = *(next - 1);
      it = next;
    }
    sorted_.erase(kept, sorted_.end());
  }

  const std::vector<const RecordedField*>& sorted() const noexcept { return sorted_; }
  // A binary search, which relies on the constructor's order by name. Null when there is no such
  // field.
  const RecordedField* find(std::string_view name) const {
    auto found = std::ranges::lower_bound(sorted_, name, {},
                                          [](const RecordedField* field) -> std::string_view {
                                            return field->name;
                                          });
    return found != sorted_.end() && (*found)->name == name ? *found : nullptr;
  }

 private:
  // Borrowed from the constructor's vector, which must outlive this object and not change
  // meanwhile.
  std::vector<const RecordedField*> sorted_;
};

// Display counts as text because to_json turns it into a string; without it, a model given as
// Display would be "unknown" on this path only. Accepts null.
bool is_text(const RecordedField* field) {
  return field != nullptr && (field->value.kind() == FieldValue::Kind::Text ||
                              field->value.kind() == FieldValue::Kind::Display);
}

// A field's JSON value, as to_json makes it and append_json writes it.
void append_value(std::string& out, const FieldValue& value) {
  // Room enough for a 64-bit integer, which takes at most 20 characters with its sign, so to_chars
  // does not run out of space.
  char digits[24];
  switch (value.kind()) {
    case FieldValue::Kind::Bool:
      out += value.as_bool() ? "true" : "false";
      return;
    case FieldValue::Kind::Int:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, value.as_int()).ptr);
      return;
    case FieldValue::Kind::UInt:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, value.as_uint()).ptr);
      return;
    case FieldValue::Kind::Float:
      if (std::isfinite(value.as_float())) {
        codec::append_f64(out, value.as_float());
      } else {
        out += "null";
      }
      return;
    case FieldValue::Kind::Text:
      codec::append_quoted(out, value.as_text());
      return;
    case FieldValue::Kind::Display: {
      std::string text;
      value.display_to(text);
      codec::append_quoted(out, text);
      return;
    }
  }
}

// Leaves a comma after the member. Writers of an object's members keep to this, so that optional
// ones can be skipped freely; close_object then turns the last comma into the brace.
void append_member(std::string& out, std::string_view key, std::string_view text) {
  codec::append_quoted(out, key);
  out += ':';
  codec::append_quoted(out, text);
  out += ',';
}

void append_metadata(std::string& out, const Entries& entries,
                     std::initializer_list<std::string_view> excluded = {}) {
  out += "\"metadata\":{";
  bool first = true;
  for (const RecordedField* field : entries.sorted()) {
    if (field->name.starts_with('_') || std::ranges::find(excluded, field->name) != excluded.end())
      continue;
    // The comma goes before an entry here, because the object may be empty: without fields this
    // writes "metadata":{} and the closing comma.
    if (!first) out += ',';
    first = false;
    codec::append_quoted(out, field->name);
    out += ':';
    append_value(out, field->value.view());
  }
  out += "},";
}

std::string name_by(const Entries& entries, const std::string& span_name, std::string_view first,
                    std::string_view second) {
  for (std::string_view key : {first, second}) {
    const RecordedField* field = entries.find(key);
    if (field == nullptr) continue;
    // As in the other name_by, a key that is present but holds no text gives the span's name and
    // the second key is not tried.
    return is_text(field) ? field->value.text() : span_name;
  }
  return span_name;
}

std::string text_or_unknown(const RecordedField* field) {
  return is_text(field) ? field->value.text() : std::string(kUnknown);
}

// The members a span and a generation share, up to the metadata: their times, id and links.
void append_observation_head(std::string& out, const LangfuseClosedSpan& closed,
                             std::string_view end) {
  // endTime and id sort before level, metadata and name, so this part has to be written first.
  append_member(out, "endTime", end);
  append_member(out, "id", closed.id);
}

void append_observation_tail(std::string& out, const LangfuseClosedSpan& closed,
                             std::string_view start) {
  // parentObservationId, startTime and traceId sort after name and before usage, so this part
  // follows the name.
  if (closed.parent_observation_id)
    append_member(out, "parentObservationId", *closed.parent_observation_id);
  append_member(out, "startTime", start);
  append_member(out, "traceId", closed.trace_id.value_or(std::string(kUnknown)));
}

// Needs a member written just before: it overwrites the last character, whatever that is, and on
// an empty object it would replace the opening brace.
void close_object(std::string& out) {
  out.back() = '}';  // in place of the last member's comma
}

}  // namespace langfuse_text

// Appends one whole event to `out` without clearing it; separators between events are the caller's
// task. The body comes first because the envelope's keys are in name order too: body, id,
// timestamp, type. Apart from the random event id, the result should match langfuse_event for the
// same span.
void append_langfuse_event(std::string& out, const LangfuseClosedSpan& closed) {
  using namespace langfuse_text;
  // Points into closed.fields, which stays unchanged during this call.
  const Entries entries(closed.fields);
  const std::string start = langfuse_time_text(closed.start);
  // Chosen in the switch but written last, as "type" is the last key by name.
  std::string_view type;
  out += "{\"body\":{";
  switch (closed.kind) {
    case LangfuseEventKind::Trace:
      // A trace has neither an end time nor links to other observations, so only its start is
      // written, as "timestamp".
      type = "trace-create";
      append_member(out, "id", closed.id);
      append_metadata(out, entries);
      append_member(out, "name", name_by(entries, closed.name, "workflow_name", "pipeline_name"));
      append_member(out, "timestamp", start);
      break;
    case LangfuseEventKind::Span: {
      type = "span-create";
      append_observation_head(out, closed, langfuse_time_text(closed.end));
      const RecordedField* status = entries.find("otel.status_code");
      // Case does not matter, so "ERROR" and "Error" both count. A missing status, or one that is
      // no text, gives DEFAULT.
      const bool error = is_text(status) && common::equals_ascii_nocase(status->value.text(), "error");
      append_member(out, "level", error ? "ERROR" : "DEFAULT");
      append_metadata(out, entries);
      append_member(out, "name", name_by(entries, closed.name, "step_name", "stage_name"));
      append_observation_tail(out, closed, start);
      break;
    }
    case LangfuseEventKind::Generation: {
      type = "generation-create";
      append_observation_head(out, closed, langfuse_time_text(closed.end));
      // The excluded fields have places of their own: the token counts in usage, the model in its
      // own member and the provider in the name.
      append_metadata(out, entries,
                      {"prompt_tokens", "completion_tokens", "total_tokens", "model", "provider"});
      const std::string model = text_or_unknown(entries.find("model"));
      const RecordedField* provider = entries.find("provider");
      append_member(out, "model", model);
      // Provider "p" and model "m" give "p/m"; without a provider it is "m", and without a model
      // "p/unknown".
      append_member(out, "name", is_text(provider) ? provider->value.text() + "/" + model : model);
      append_observation_tail(out, closed, start);
      bool usage = false;
      for (auto [member, field] : {std::pair<std::string_view, std::string_view>{"input", "prompt_tokens"},
                                   {"output", "completion_tokens"},
                                   {"total", "total_tokens"}}) {
        const RecordedField* count = entries.find(field);
        if (count == nullptr) continue;
        // The first count that is present opens the object and later ones only add a comma. With
        // total_tokens 7 alone this gives "usage":{"total":7}, and with no counts no usage is
        // written.
        out += usage ? "," : "\"usage\":{";
        usage = true;
        codec::append_quoted(out, member);
        out += ':';
        append_value(out, count->value.view());
      }
      if (usage) out += "},";
      break;
    }
  }
  // Closing the body uses up its trailing comma, so the one between the body and the event's id is
  // added separately.
  close_object(out);
  out += ',';
  append_member(out, "id", common::Uuid::new_v4().to_string());
  append_member(out, "timestamp", start);
  append_member(out, "type", type);
  close_object(out);
}

// The order of assignments in this builder and the next two does not show in the output, since the
// JSON object sorts its keys by name.
codec::JsonValue LangfuseExporter::trace_event(const LangfuseSpanData& span,
                                               std::string_view start) {
  using namespace langfuse_mapping;
  JsonValue body = JsonValue::object();
  body["id"] = id_of(span);
  body["name"] = name_by(span, "workflow_name", "pipeline_name");
  body["timestamp"] = std::string(start);
  body["metadata"] = metadata_of(span);
  return envelope("trace-create", start, std::move(body));
}

// Differs from a trace in having links, an end time and a level; its name comes from step_name or
// stage_name.
codec::JsonValue LangfuseExporter::span_event(const LangfuseSpanData& span, std::string_view start,
                                              std::string_view end) {
  using namespace langfuse_mapping;
  JsonValue body = JsonValue::object();
  body["id"] = id_of(span);
  add_observation_links(span, body);
  body["name"] = name_by(span, "step_name", "stage_name");
  body["startTime"] = std::string(start);
  body["endTime"] = std::string(end);
  const std::string* status = string_entry(span.fields, "otel.status_code");
  body["level"] = status && common::equals_ascii_nocase(*status, "error") ? "ERROR" : "DEFAULT";
  body["metadata"] = metadata_of(span);
  return envelope("span-create", start, std::move(body));
}

codec::JsonValue LangfuseExporter::generation_event(const LangfuseSpanData& span,
                                                    std::string_view start, std::string_view end) {
  using namespace langfuse_mapping;
  JsonValue body = JsonValue::object();
  body["id"] = id_of(span);
  add_observation_links(span, body);
  const std::string* model_field = string_entry(span.fields, "model");
  std::string model = model_field ? *model_field : std::string(kUnknown);
  const std::string* provider = string_entry(span.fields, "provider");
  body["name"] = provider ? *provider + "/" + model : model;
  body["startTime"] = std::string(start);
  body["endTime"] = std::string(end);
  // Moved only now, because the name above is still made from it.
  body["model"] = std::move(model);
  body["metadata"] = metadata_of(
      span, {"prompt_tokens", "completion_tokens", "total_tokens", "model", "provider"});
  JsonValue usage = JsonValue::object();
  for (auto [member, field] : {std::pair<const char*, const char*>{"input", "prompt_tokens"},
                               {"output", "completion_tokens"},
                               {"total", "total_tokens"}}) {
    // The count is passed on as it was recorded, with no check that it is a number.
    auto it = span.fields.find(field);
    if (it != span.fields.end()) usage[member] = it->second;
  }
  // Left out rather than sent empty, as on the text path.
  if (!usage.empty()) body["usage"] = std::move(usage);
  return envelope("generation-create", start, std::move(body));
}

}  // namespace vornek::telemetry
