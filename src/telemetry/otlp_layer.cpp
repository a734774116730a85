#include "telemetry/otlp_layer.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "common/ascii_case.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/recorded_field.hpp"
#include "telemetry/span_journal.hpp"

namespace vornek::telemetry {

OtlpPipeline::OtlpPipeline(std::unique_ptr<OtlpSpanSink> sink, const OtlpSettings& settings)
    : processor(std::move(sink),
                BatchSettings{settings.max_queue_size, settings.max_export_batch_size,
                              settings.schedule_delay, settings.export_timeout}),
      sampler(settings.sampler),
      attribute_count_limit(settings.attribute_count_limit),
      event_count_limit(settings.event_count_limit),
      event_attribute_count_limit(settings.event_attribute_count_limit) {}

namespace {

// What the bridge keeps with each span, in the span's extensions: the span as it goes to the
// batch processor, which makes its attributes (finish_otlp_span).
struct OtlpSpanRecord {
  OtlpPendingSpan pending;
  bool sampled = true;
};

template <std::size_t N>
void otlp_random_id(std::array<std::uint8_t, N>& id) {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(::syscall(SYS_gettid));
  }()};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = generator();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
}

OtlpValue otlp_value(const FieldValue& value) {
  switch (value.kind()) {
    case FieldValue::Kind::Bool:
      return value.as_bool();
    case FieldValue::Kind::Int:
      return value.as_int();
    case FieldValue::Kind::UInt:
      if (value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.as_uint());
      return std::to_string(value.as_uint());
    case FieldValue::Kind::Float:
      return value.as_float();
    case FieldValue::Kind::Text:
    case FieldValue::Kind::Display:
      break;
  }
  std::string text;
  append_value_text(value, text);
  return text;
}

std::string otlp_field_text(const FieldValue& value) {
  std::string text;
  append_value_text(value, text);
  return text;
}

// Sets an attribute: a known key takes the new value; a new key counts against the limit.
// `may_be_set` false says that the key is new (the caller knows its keys to be distinct).
void otlp_set_attribute(std::vector<OtlpAttribute>& attributes, std::uint32_t& dropped,
                        std::size_t limit, std::string_view key, OtlpValue value,
                        bool may_be_set = true) {
  if (may_be_set) {
    auto known = std::ranges::find(attributes, key, &OtlpAttribute::key);
    if (known != attributes.end()) {
      known->value = std::move(value);
      return;
    }
  }
  if (attributes.size() >= limit) {
    ++dropped;
    return;
  }
  attributes.push_back(OtlpAttribute{std::string(key), std::move(value)});
}

// The attributes finish_otlp_span sets itself.
constexpr std::array<std::string_view, 7> kFixedAttributes = {
    "code.file.path", "code.line.number", "thread.id", "thread.name",
    "target",         "busy_ns",          "idle_ns"};

bool is_fixed_attribute(std::string_view name) {
  return std::ranges::find(kFixedAttributes, name) != kFixedAttributes.end();
}

// The values of "otel.kind" and "otel.status_code", compared without regard to ASCII case.
constexpr std::pair<std::string_view, OtlpSpanKind> kSpanKinds[] = {
    {"client", OtlpSpanKind::Client},     {"server", OtlpSpanKind::Server},
    {"producer", OtlpSpanKind::Producer}, {"consumer", OtlpSpanKind::Consumer},
    {"internal", OtlpSpanKind::Internal}};
constexpr std::pair<std::string_view, OtlpStatusCode> kStatusCodes[] = {
    {"error", OtlpStatusCode::Error}, {"ok", OtlpStatusCode::Ok}};

template <class T, std::size_t N>
std::optional<T> otlp_named(const std::pair<std::string_view, T> (&table)[N],
                            std::string_view text) {
  for (const auto& [name, value] : table)
    if (common::equals_ascii_nocase(text, name)) return value;
  return std::nullopt;
}

// Sets the span's name, kind, status or description when the field is one of "otel.name",
// "otel.kind" (an unknown kind changes nothing), "otel.status_code" (an unknown code is unset)
// or "otel.status_description"; answers whether it was.
bool otlp_apply_special(OtlpFinishedSpan& out, std::string_view name, const FieldValue& value) {
  if (name == "otel.name") {
    out.name = otlp_field_text(value);
  } else if (name == "otel.kind") {
    out.kind = otlp_named(kSpanKinds, otlp_field_text(value)).value_or(out.kind);
  } else if (name == "otel.status_code") {
    out.status = otlp_named(kStatusCodes, otlp_field_text(value)).value_or(OtlpStatusCode::Unset);
  } else if (name == "otel.status_description") {
    out.status_message = otlp_field_text(value);
  } else {
    return false;
  }
  return true;
}

class OtlpLayer final : public Layer {
 public:
  explicit OtlpLayer(std::shared_ptr<OtlpPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  void on_new_span(const NewSpan& created, SpanId id, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    OtlpSpanRecord record;
    OtlpFinishedSpan& ids = record.pending.span;
    std::optional<bool> parent_sampled;
    if (created.parent != 0) {
      if (auto parent = context.span(created.parent)) {
        parent->with_extensions([&](Extensions& extensions) {
          if (auto* parent_record = extensions.get<OtlpSpanRecord>()) {
            ids.trace_id = parent_record->pending.span.trace_id;
            ids.parent_span_id = parent_record->pending.span.span_id;
            ids.has_parent = true;
            parent_sampled = parent_record->sampled;
          }
        });
      }
    }
    if (!ids.has_parent) otlp_random_id(ids.trace_id);
    otlp_random_id(ids.span_id);
    std::uint64_t low = 0;
    for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | ids.trace_id[i];
    record.sampled = pipeline_->sampler.sample(parent_sampled, low);
    if (record.sampled) {
      OtlpPendingSpan& pending = record.pending;
      pending.span.name = std::string(created.metadata.name);
      pending.span.start_unix_nano = context.wall_ns();
      pending.metadata = &created.metadata;
      const NotifyingThread thread = context.thread();
      pending.thread_id = thread.id;
      pending.thread_name = std::string(thread.name);
      pending.attribute_count_limit = pipeline_->attribute_count_limit;
      pending.event_attribute_count_limit = pipeline_->event_attribute_count_limit;
      note_fields(pending, created.fields);
      pending.given_at_creation = pending.changes.size();
    }
    span->with_extensions(
        [&](Extensions& extensions) { extensions.insert<OtlpSpanRecord>(std::move(record)); });
  }

  void on_record(SpanId id, std::span<const Field> values, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (record && record->sampled) note_fields(record->pending, values);
    });
  }

  void on_event(const Event& event, const Context& context) override {
    if (event.span == 0) return;
    auto span = context.span(event.span);
    if (!span) return;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (!record || !record->sampled) return;
      OtlpFinishedSpan& out = record->pending.span;
      if (event.metadata.level == Level::Error && out.status == OtlpStatusCode::Unset) {
        out.status = OtlpStatusCode::Error;
        out.status_message.clear();
      }
      if (record->pending.events.size() >= pipeline_->event_count_limit) {
        ++out.dropped_events;
        return;
      }
      OtlpPendingSpan::Event& added = record->pending.events.emplace_back();
      added.time_unix_nano = context.wall_ns();
      added.message = std::string(event.message);
      added.metadata = &event.metadata;
      added.fields.reserve(event.fields.size());
      for (const Field& field : event.fields) {
        if (field.name.starts_with("log.")) continue;
        added.fields.push_back(
            OtlpPendingSpan::Change{std::string(field.name), RecordedValue(field.value)});
      }
    });
  }

  void on_close(SpanId id, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    std::optional<OtlpPendingSpan> closed;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (!record) return;
      if (record->sampled) {
        OtlpPendingSpan& pending = record->pending;
        // The journal sums every span's times as its enters and exits are sent.
        if (const std::optional<SpanTimes> times = context.span_times()) {
          pending.busy_ns = times->busy_ns;
          pending.idle_ns = times->idle_ns;
        }
        pending.span.end_unix_nano = context.wall_ns();
        closed = std::move(pending);
      }
      extensions.remove<OtlpSpanRecord>();
    });
    if (closed) pipeline_->processor.on_end(std::move(*closed));
  }

 private:
  // Sets the span's name, kind, status or description from an "otel." field; copies any other
  // field for finish_otlp_span, one change per name, which keeps a span that records the same
  // field again and again at the size of its distinct fields. Once the changes fill the limit, a
  // new name other than a fixed attribute's would be dropped at finish: it is only counted.
  static void note_fields(OtlpPendingSpan& pending, std::span<const Field> fields) {
    for (const Field& field : fields) {
      if (otlp_apply_special(pending.span, field.name, field.value)) continue;
      auto same = std::ranges::find(pending.changes, field.name, &OtlpPendingSpan::Change::name);
      if (same != pending.changes.end()) {
        same->value = RecordedValue(field.value);
        ++same->times;
        // During creation given_at_creation is still 0.
        if (static_cast<std::size_t>(same - pending.changes.begin()) < pending.given_at_creation)
          same->recorded_later = true;
      } else if (pending.changes.size() >= pending.attribute_count_limit &&
                 !is_fixed_attribute(field.name)) {
        ++pending.dropped_unkept;
      } else {
        pending.changes.push_back(
            OtlpPendingSpan::Change{std::string(field.name), RecordedValue(field.value)});
      }
    }
  }

  std::shared_ptr<OtlpPipeline> pipeline_;
};

// An event's attributes: its fields, then its level, target and source location.
OtlpSpanEvent otlp_span_event(OtlpPendingSpan::Event event, std::size_t limit) {
  OtlpSpanEvent out;
  out.time_unix_nano = event.time_unix_nano;
  out.name = std::move(event.message);
  auto set = [&](std::string_view key, OtlpValue value) {
    otlp_set_attribute(out.attributes, out.dropped_attributes, limit, key, std::move(value));
  };
  for (const OtlpPendingSpan::Change& field : event.fields)
    set(field.name, otlp_value(field.value.view()));
  const Metadata& metadata = *event.metadata;
  set("level", std::string(level_name(metadata.level)));
  set("target", std::string(metadata.target));
  if (!metadata.file.empty()) set("code.file.path", std::string(metadata.file));
  if (metadata.line != 0) set("code.line.number", std::int64_t{metadata.line});
  return out;
}

}  // namespace

OtlpFinishedSpan finish_otlp_span(OtlpPendingSpan pending) {
  OtlpFinishedSpan out = std::move(pending.span);
  const Metadata* metadata = pending.metadata;
  if (!metadata) return out;
  const std::size_t limit = pending.attribute_count_limit;
  // The changes have distinct names, and so have the fixed attributes: a key comes twice only
  // where a change is named like a fixed attribute, and only then must a set look for it.
  const bool may_repeat = std::ranges::any_of(
      pending.changes, [](const OtlpPendingSpan::Change& c) { return is_fixed_attribute(c.name); });
  auto set = [&](std::string_view key, OtlpValue value) {
    otlp_set_attribute(out.attributes, out.dropped_attributes, limit, key, std::move(value),
                       may_repeat);
  };
  // A name set again replaced its value where it stood, or, beyond the limit, was dropped again.
  auto apply = [&](const OtlpPendingSpan::Change& change) {
    set(change.name, otlp_value(change.value.view()));
    if (change.times > 1 &&
        std::ranges::find(out.attributes, change.name, &OtlpAttribute::key) == out.attributes.end())
      out.dropped_attributes += change.times - 1;
  };
  // The fields, the source location, the thread, the target, busy_ns and idle_ns.
  out.attributes.reserve(std::min(pending.changes.size() + 8, limit));
  const std::size_t given = std::min(pending.given_at_creation, pending.changes.size());
  for (std::size_t i = 0; i < given; ++i) apply(pending.changes[i]);
  if (!metadata->file.empty()) set("code.file.path", std::string(metadata->file));
  if (metadata->line != 0) set("code.line.number", std::int64_t{metadata->line});
  set("thread.id", pending.thread_id);
  if (!pending.thread_name.empty()) set("thread.name", std::move(pending.thread_name));
  set("target", std::string(metadata->target));
  // A field given at creation and recorded again after it was set after these: its value wins
  // where the fixed attribute of its name took its place.
  for (std::size_t i = 0; i < given; ++i) {
    const OtlpPendingSpan::Change& change = pending.changes[i];
    if (!change.recorded_later || !is_fixed_attribute(change.name)) continue;
    auto kept = std::ranges::find(out.attributes, change.name, &OtlpAttribute::key);
    if (kept != out.attributes.end()) kept->value = otlp_value(change.value.view());
  }
  for (std::size_t i = given; i < pending.changes.size(); ++i) apply(pending.changes[i]);
  out.dropped_attributes += pending.dropped_unkept;
  set("busy_ns", pending.busy_ns);
  set("idle_ns", pending.idle_ns);
  out.events.reserve(pending.events.size());
  for (OtlpPendingSpan::Event& event : pending.events)
    out.events.push_back(otlp_span_event(std::move(event), pending.event_attribute_count_limit));
  return out;
}

std::unique_ptr<Layer> make_otlp_layer(std::shared_ptr<OtlpPipeline> pipeline) {
  JournalSettings settings;
  // The bridge makes nothing of a follows-from: the journal does not write one down.
  settings.passes.follows_from = false;
  // Of the enters and exits it needs only each span's busy and idle time at its close.
  settings.passes.enter_exit = false;
  settings.passes.span_times = true;
  // A full batch wakes the replay as it wakes the processor's worker.
  settings.replay_after_closes = pipeline->processor.max_export_batch_size();
  // The processor lives as long as the layer that the journal defers, and the journal tells of
  // lost spans only while that layer lives. A lost span counts as dropped only when the sampler
  // would have let it out, since the processor never sees the others: the sampler decides by the
  // trace, which a lost span may never have had, so it decides as for a new trace. That is its
  // decision for every span under the samplers that ignore the trace id, and under a ratio it
  // counts as many lost spans, on the whole, as it would have let out.
  settings.lost = [processor = &pipeline->processor, sampler = pipeline->sampler](const Metadata&) {
    std::array<std::uint8_t, 8> trace_low;
    otlp_random_id(trace_low);
    std::uint64_t low = 0;
    for (std::uint8_t byte : trace_low) low = (low << 8) | byte;
    if (sampler.sample(std::nullopt, low)) processor->count_dropped();
  };
  settings.thread_name = "otlp.journal";
  BatchSpanProcessor& processor = pipeline->processor;
  DeferredLayer deferred =
      defer_layer(std::make_unique<OtlpLayer>(std::move(pipeline)), std::move(settings));
  processor.set_feeder(std::move(deferred.replay));
  return std::move(deferred.layer);
}

}  // namespace vornek::telemetry
