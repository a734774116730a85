#include "telemetry/otlp_layer.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "common/ascii_case.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/recorded_field.hpp"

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

// What the bridge keeps with each span, in the span's extensions.
struct OtlpSpanRecord {
  OtlpFinishedSpan span;
  bool sampled = true;
  std::uint32_t entered = 0;        // how many enters are not yet matched by an exit
  std::int64_t last_change_ns = 0;  // steady clock: the last enter, exit or creation
  std::int64_t busy_ns = 0;
  std::int64_t idle_ns = 0;
};

std::uint64_t otlp_wall_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::int64_t otlp_steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// The thread's id and name, read once per thread: both are system calls, and the name is set
// when a thread starts, before it records spans.
struct OtlpThread {
  std::int64_t id;
  std::string name;  // empty for a thread without a name
};

const OtlpThread& otlp_this_thread() {
  thread_local const OtlpThread thread = [] {
    OtlpThread read{static_cast<std::int64_t>(::syscall(SYS_gettid)), {}};
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) == 0) read.name = name;
    return read;
  }();
  return thread;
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
void otlp_set_attribute(std::vector<OtlpAttribute>& attributes, std::uint32_t& dropped,
                        std::size_t limit, std::string_view key, OtlpValue value) {
  for (auto& attribute : attributes) {
    if (attribute.key == key) {
      attribute.value = std::move(value);
      return;
    }
  }
  if (attributes.size() >= limit) {
    ++dropped;
    return;
  }
  attributes.push_back(OtlpAttribute{std::string(key), std::move(value)});
}

class OtlpLayer final : public Layer {
 public:
  explicit OtlpLayer(std::shared_ptr<OtlpPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  void on_new_span(const NewSpan& created, SpanId id, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    OtlpSpanRecord record;
    std::optional<bool> parent_sampled;
    if (created.parent != 0) {
      if (auto parent = context.span(created.parent)) {
        parent->with_extensions([&](Extensions& extensions) {
          if (auto* parent_record = extensions.get<OtlpSpanRecord>()) {
            record.span.trace_id = parent_record->span.trace_id;
            record.span.parent_span_id = parent_record->span.span_id;
            record.span.has_parent = true;
            parent_sampled = parent_record->sampled;
          }
        });
      }
    }
    if (!record.span.has_parent) otlp_random_id(record.span.trace_id);
    otlp_random_id(record.span.span_id);
    std::uint64_t low = 0;
    for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | record.span.trace_id[i];
    record.sampled = pipeline_->sampler.sample(parent_sampled, low);
    record.last_change_ns = otlp_steady_ns();
    if (record.sampled) {
      OtlpFinishedSpan& out = record.span;
      // The fields, the source location, the thread, the target, busy_ns and idle_ns.
      out.attributes.reserve(std::min(created.fields.size() + 8, pipeline_->attribute_count_limit));
      out.name = std::string(created.metadata.name);
      out.start_unix_nano = otlp_wall_ns();
      apply_fields(out, created.fields);
      const Metadata& metadata = created.metadata;
      if (!metadata.file.empty()) set(out, "code.file.path", std::string(metadata.file));
      if (metadata.line != 0) set(out, "code.line.number", std::int64_t{metadata.line});
      const OtlpThread& thread = otlp_this_thread();
      set(out, "thread.id", thread.id);
      if (!thread.name.empty()) set(out, "thread.name", thread.name);
      set(out, "target", std::string(metadata.target));
    }
    span->with_extensions(
        [&](Extensions& extensions) { extensions.insert<OtlpSpanRecord>(std::move(record)); });
  }

  void on_record(SpanId id, std::span<const Field> values, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (record && record->sampled) apply_fields(record->span, values);
    });
  }

  void on_event(const Event& event, const Context& context) override {
    if (event.span == 0) return;
    auto span = context.span(event.span);
    if (!span) return;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (!record || !record->sampled) return;
      OtlpFinishedSpan& out = record->span;
      if (event.metadata.level == Level::Error && out.status == OtlpStatusCode::Unset) {
        out.status = OtlpStatusCode::Error;
        out.status_message.clear();
      }
      if (out.events.size() >= pipeline_->event_count_limit) {
        ++out.dropped_events;
        return;
      }
      OtlpSpanEvent added;
      added.time_unix_nano = otlp_wall_ns();
      added.name = std::string(event.message);
      std::size_t limit = pipeline_->event_attribute_count_limit;
      for (const Field& field : event.fields) {
        if (field.name.starts_with("log.")) continue;
        otlp_set_attribute(added.attributes, added.dropped_attributes, limit, field.name,
                           otlp_value(field.value));
      }
      const Metadata& metadata = event.metadata;
      otlp_set_attribute(added.attributes, added.dropped_attributes, limit, "level",
                         std::string(level_name(metadata.level)));
      otlp_set_attribute(added.attributes, added.dropped_attributes, limit, "target",
                         std::string(metadata.target));
      if (!metadata.file.empty())
        otlp_set_attribute(added.attributes, added.dropped_attributes, limit, "code.file.path",
                           std::string(metadata.file));
      if (metadata.line != 0)
        otlp_set_attribute(added.attributes, added.dropped_attributes, limit, "code.line.number",
                           std::int64_t{metadata.line});
      out.events.push_back(std::move(added));
    });
  }

  void on_enter(SpanId id, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (!record || record->entered++ > 0) return;
      std::int64_t now = otlp_steady_ns();
      record->idle_ns += now - record->last_change_ns;
      record->last_change_ns = now;
    });
  }

  void on_exit(SpanId id, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (!record || record->entered == 0 || --record->entered > 0) return;
      std::int64_t now = otlp_steady_ns();
      record->busy_ns += now - record->last_change_ns;
      record->last_change_ns = now;
    });
  }

  void on_close(SpanId id, const Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    std::optional<OtlpFinishedSpan> finished;
    span->with_extensions([&](Extensions& extensions) {
      auto* record = extensions.get<OtlpSpanRecord>();
      if (!record) return;
      if (record->sampled) {
        std::int64_t now = otlp_steady_ns();
        if (record->entered == 0)
          record->idle_ns += now - record->last_change_ns;
        else
          record->busy_ns += now - record->last_change_ns;
        OtlpFinishedSpan& out = record->span;
        out.end_unix_nano = otlp_wall_ns();
        set(out, "busy_ns", record->busy_ns);
        set(out, "idle_ns", record->idle_ns);
        finished = std::move(out);
      }
      extensions.remove<OtlpSpanRecord>();
    });
    if (finished) pipeline_->processor.on_end(std::move(*finished));
  }

 private:
  void set(OtlpFinishedSpan& out, std::string_view key, OtlpValue value) {
    otlp_set_attribute(out.attributes, out.dropped_attributes, pipeline_->attribute_count_limit,
                       key, std::move(value));
  }

  void apply_fields(OtlpFinishedSpan& out, std::span<const Field> fields) {
    for (const Field& field : fields) {
      if (field.name == "otel.name") {
        out.name = otlp_field_text(field.value);
      } else if (field.name == "otel.kind") {
        std::string kind = otlp_field_text(field.value);
        if (common::equals_ascii_nocase(kind, "client"))
          out.kind = OtlpSpanKind::Client;
        else if (common::equals_ascii_nocase(kind, "server"))
          out.kind = OtlpSpanKind::Server;
        else if (common::equals_ascii_nocase(kind, "producer"))
          out.kind = OtlpSpanKind::Producer;
        else if (common::equals_ascii_nocase(kind, "consumer"))
          out.kind = OtlpSpanKind::Consumer;
        else if (common::equals_ascii_nocase(kind, "internal"))
          out.kind = OtlpSpanKind::Internal;
      } else if (field.name == "otel.status_code") {
        std::string code = otlp_field_text(field.value);
        if (common::equals_ascii_nocase(code, "error"))
          out.status = OtlpStatusCode::Error;
        else if (common::equals_ascii_nocase(code, "ok"))
          out.status = OtlpStatusCode::Ok;
        else
          out.status = OtlpStatusCode::Unset;
      } else if (field.name == "otel.status_description") {
        out.status_message = otlp_field_text(field.value);
      } else {
        set(out, field.name, otlp_value(field.value));
      }
    }
  }

  std::shared_ptr<OtlpPipeline> pipeline_;
};

}  // namespace

std::unique_ptr<Layer> make_otlp_layer(std::shared_ptr<OtlpPipeline> pipeline) {
  return std::make_unique<OtlpLayer>(std::move(pipeline));
}

}  // namespace vornek::telemetry
