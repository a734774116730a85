// The OTLP pipeline: the settings read from the standard variables, the bridge layer and batch
// processor (with a sink that keeps what it is sent), and the gRPC exporter against an
// in-process collector on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "telemetry/global.hpp"
#include "telemetry/otlp.hpp"
#include "telemetry/otlp_exporter.hpp"
#include "telemetry/otlp_layer.hpp"
#include "telemetry/otlp_settings.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace otlp_test {

using namespace vornek::telemetry;
using namespace std::chrono_literals;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

namespace {

EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// ---- settings --------------------------------------------------------------------------------

TEST(OtlpSettings, EndpointsParseOrNameTheReason) {
  struct Case {
    std::string uri;
    std::string target;  // empty: refused
    bool tls;
    std::string reason;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317", "127.0.0.1:4317", false, ""},
      {"https://collector.example:443/", "collector.example:443", true, ""},
      {"HTTP://host", "host:80", false, ""},
      {"https://host", "host:443", true, ""},
      {"http://[::1]:9000", "[::1]:9000", false, ""},
      {"not a uri", "", false, "invalid format"},
      {"localhost:4317", "", false, "invalid format"},
      {"ftp://host:21", "", false, "unsupported scheme"},
      {"http://:4317", "", false, "empty host"},
      {"http://host:", "", false, "invalid port"},
      {"http://host:70000", "", false, "invalid port"},
      {"http://host:12ab", "", false, "invalid port"},
      {"http://user:secret@host:1", "", false, "invalid authority"},
      {"", "", false, "invalid format"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_otlp_endpoint(c.uri);
    if (c.target.empty()) {
      ASSERT_FALSE(parsed) << c.uri;
      EXPECT_EQ(parsed.error(), c.reason) << c.uri;
    } else {
      ASSERT_TRUE(parsed) << c.uri << ": " << parsed.error();
      EXPECT_EQ(parsed->target(), c.target) << c.uri;
      EXPECT_EQ(parsed->tls, c.tls) << c.uri;
    }
  }
}

TEST(OtlpSettings, FailuresCarryTheirExactTexts) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {"not a uri", {}, "invalid URI not a uri. Reason invalid format"},
      {"", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "bad"}}, "invalid URI bad. Reason invalid format"},
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}},
       "feature 'gzip-grpc' is required to use the compression algorithm 'gzip'"},
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "zstd"}},
       "feature 'zstd-grpc' is required to use the compression algorithm 'zstd'"},
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}},
       "unsupported compression algorithm 'none'"},
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", ""}},
       "unsupported compression algorithm ''"},
      // The traces variable comes first, even when the general one is harmless.
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "br"}, {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}},
       "unsupported compression algorithm 'br'"},
  };
  for (const auto& c : cases) {
    auto settings = read_otlp_settings(c.endpoint, env_of(c.env));
    ASSERT_FALSE(settings) << c.message;
    EXPECT_EQ(settings.error().message(), c.message);
  }
  EXPECT_EQ(OtlpError(OtlpError::Kind::HttpTransport).message(),
            "Vornek was built without the `otlp-http` feature; rebuild with --features otlp-http "
            "or set protocol = grpc");
}

TEST(OtlpSettings, DefaultsAndVariables) {
  auto defaults = read_otlp_settings("", env_of({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->endpoint, "http://localhost:4317");
  EXPECT_EQ(defaults->parsed.target(), "localhost:4317");
  EXPECT_EQ(defaults->export_timeout, 10s);
  EXPECT_EQ(defaults->max_queue_size, 2048u);
  EXPECT_EQ(defaults->max_export_batch_size, 512u);
  EXPECT_EQ(defaults->schedule_delay, 5000ms);
  EXPECT_EQ(defaults->sampler.kind, SamplerKind::ParentBasedAlwaysOn);
  EXPECT_EQ(defaults->attribute_count_limit, 128u);
  EXPECT_EQ(defaults->event_count_limit, 128u);

  auto set = read_otlp_settings(
      "", env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://traces:1"},
                  {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:2"},
                  {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                  {"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                  {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "400"},
                  {"OTEL_BSP_SCHEDULE_DELAY", "100"},
                  {"OTEL_TRACES_SAMPLER", "traceidratio"},
                  {"OTEL_TRACES_SAMPLER_ARG", "0.25"},
                  {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "3"},
                  {"OTEL_SERVICE_NAME", "ignored"}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->endpoint, "http://traces:1");
  EXPECT_EQ(set->export_timeout, 2500ms);
  EXPECT_EQ(set->max_queue_size, 100u);
  EXPECT_EQ(set->max_export_batch_size, 100u);  // never more than the queue
  EXPECT_EQ(set->schedule_delay, 100ms);
  EXPECT_EQ(set->sampler.kind, SamplerKind::TraceIdRatio);
  EXPECT_EQ(set->sampler.ratio, 0.25);
  EXPECT_EQ(set->attribute_count_limit, 3u);

  // A given endpoint wins over the variables; unusable numbers keep their defaults.
  auto given = read_otlp_settings("http://given:3", env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "x"},
                                                            {"OTEL_BSP_MAX_QUEUE_SIZE", "0"},
                                                            {"OTEL_BSP_SCHEDULE_DELAY", "soon"},
                                                            {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "7"},
                                                            {"OTEL_EXPORTER_OTLP_TIMEOUT", "9"}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->endpoint, "http://given:3");
  EXPECT_EQ(given->max_queue_size, 2048u);
  EXPECT_EQ(given->schedule_delay, 5000ms);
  EXPECT_EQ(given->export_timeout, 7ms);
}

TEST(OtlpSettings, HeaderVariablesBecomeCheckedMetadata) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}, {}},
      {" Api-Key = s%20e%2Ccret , ,x=%zz", {{"api-key", "s e,cret"}, {"x", "%zz"}}, {}},
      {"bad key=1,ok=2", {{"ok", "2"}}, {"bad key"}},
      {"ctl=a%0Ab,ok=1", {{"ok", "1"}}, {"ctl"}},
      {"grpc-timeout=1", {}, {"grpc-timeout"}},
      {"novalue", {}, {""}},
      {"=v", {}, {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<std::string> skipped;
    parse_otlp_headers(c.text, metadata, skipped);
    EXPECT_EQ(metadata, c.metadata) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
  // The traces variable replaces the general one.
  auto settings = read_otlp_settings("", env_of({{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "t=1"},
                                                 {"OTEL_EXPORTER_OTLP_HEADERS", "g=2"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->metadata, (std::vector<std::pair<std::string, std::string>>{{"t", "1"}}));
}

TEST(OtlpSettings, SamplersFollowTheirParentsOrTheRatio) {
  OtlpSampler parent_based;
  EXPECT_TRUE(parent_based.sample(std::nullopt, 0));
  EXPECT_FALSE(parent_based.sample(false, 0));
  OtlpSampler off{SamplerKind::ParentBasedAlwaysOff, 1.0};
  EXPECT_FALSE(off.sample(std::nullopt, 0));
  EXPECT_TRUE(off.sample(true, 0));
  OtlpSampler half{SamplerKind::TraceIdRatio, 0.5};
  EXPECT_TRUE(half.sample(false, 0));                       // ratio samplers ignore the parent
  EXPECT_TRUE(half.sample(std::nullopt, 0x7fffffffffffffffULL));  // low half of the range
  EXPECT_FALSE(half.sample(std::nullopt, 0xffffffffffffffffULL));
  OtlpSampler never{SamplerKind::AlwaysOff, 1.0};
  EXPECT_FALSE(never.sample(true, 0));
}

// ---- bridge layer and batch processor ----------------------------------------------------------

// Keeps every batch; can be made to hold each export until released.
struct SinkState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<OtlpFinishedSpan> spans;
  std::size_t batches = 0;
  bool hold = false;
  bool in_export = false;

  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return spans.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

class KeepingSink final : public OtlpSpanSink {
 public:
  explicit KeepingSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
  std::expected<void, std::string> export_batch(std::vector<OtlpFinishedSpan> spans) override {
    std::unique_lock lock(state_->mutex);
    state_->in_export = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold; });
    state_->in_export = false;
    ++state_->batches;
    for (auto& span : spans) state_->spans.push_back(std::move(span));
    state_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<SinkState> state_;
};

OtlpSettings quick_settings() {
  auto settings = read_otlp_settings("http://127.0.0.1:1", env_of({{"OTEL_BSP_SCHEDULE_DELAY", "20"}}));
  return *settings;
}

OtlpFinishedSpan named_span(std::string name) {
  OtlpFinishedSpan span;
  span.name = std::move(name);
  return span;
}

const OtlpAttribute* find_attribute(const std::vector<OtlpAttribute>& attributes,
                                    std::string_view key) {
  for (const auto& attribute : attributes)
    if (attribute.key == key) return &attribute;
  return nullptr;
}

const OtlpFinishedSpan* find_span(const std::vector<OtlpFinishedSpan>& spans, std::string_view name) {
  for (const auto& span : spans)
    if (span.name == name) return &span;
  return nullptr;
}

TEST(OtlpBridge, SpansEventsAndStatusReachTheSink) {
  auto lines = std::make_shared<Lines>();
  auto subscriber = make_subscriber("info", lines);
  auto sink = std::make_shared<SinkState>();
  subscriber->set_exporter_layer(make_otlp_layer(
      std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(sink), quick_settings())));
  ScopedDefaultSubscriber guard(subscriber);
  int run_line = 0;
  {
    run_line = __LINE__ + 1;
    auto run = VORNEK_SPAN(Level::Info, "vornek_core::event_loop", "workflow.run",
                           field("run_id", "r1"), field("count", std::uint64_t{3}));
    auto entered = run.enter();
    {
      auto ok = VORNEK_SPAN(Level::Info, "vornek_core::event_loop", "workflow.step",
                            field("step_name", "first"));
      auto in_ok = ok.enter();
      VORNEK_INFO("vornek_core::step", "step says hello", field("n", 7), field("log.file", "x"));
      ok.record({field("otel.status_code", "OK")});
    }
    {
      auto failed = VORNEK_SPAN(Level::Info, "vornek_core::event_loop", "workflow.step",
                                field("step_name", "second"), field("otel.kind", "Client"));
      failed.record({field("otel.status_code", "ERROR"), field("duration_ms", 1.5)});
    }
    {
      auto logged = VORNEK_SPAN(Level::Info, "t", "with.error.event", field("otel.name", "renamed"));
      auto in_logged = logged.enter();
      VORNEK_ERROR("t", "went wrong");
    }
    VORNEK_INFO("t", "outside any step");
    auto hidden = VORNEK_SPAN(Level::Debug, "t", "filtered.out");
  }
  VORNEK_INFO("t", "outside every span");
  ASSERT_TRUE(sink->wait_for(4));
  std::this_thread::sleep_for(50ms);  // nothing more arrives
  std::lock_guard lock(sink->mutex);
  ASSERT_EQ(sink->spans.size(), 4u);
  const auto* run = find_span(sink->spans, "workflow.run");
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->has_parent);
  EXPECT_EQ(std::get<std::string>(find_attribute(run->attributes, "run_id")->value), "r1");
  EXPECT_EQ(std::get<std::int64_t>(find_attribute(run->attributes, "count")->value), 3);
  EXPECT_EQ(std::get<std::string>(find_attribute(run->attributes, "target")->value),
            "vornek_core::event_loop");
  EXPECT_EQ(std::get<std::int64_t>(find_attribute(run->attributes, "code.line.number")->value),
            run_line);
  EXPECT_NE(find_attribute(run->attributes, "code.file.path"), nullptr);
  EXPECT_NE(find_attribute(run->attributes, "thread.id"), nullptr);
  EXPECT_NE(find_attribute(run->attributes, "thread.name"), nullptr);
  EXPECT_EQ(find_attribute(run->attributes, "code.module.name"), nullptr);
  EXPECT_EQ(find_attribute(run->attributes, "level"), nullptr);
  EXPECT_GT(std::get<std::int64_t>(find_attribute(run->attributes, "busy_ns")->value), 0);
  EXPECT_NE(find_attribute(run->attributes, "idle_ns"), nullptr);
  EXPECT_LE(run->start_unix_nano, run->end_unix_nano);
  // The event outside any step belongs to the run.
  ASSERT_EQ(run->events.size(), 1u);
  EXPECT_EQ(run->events[0].name, "outside any step");

  std::vector<const OtlpFinishedSpan*> steps;
  for (const auto& span : sink->spans)
    if (span.name == "workflow.step") steps.push_back(&span);
  ASSERT_EQ(steps.size(), 2u);
  for (const auto* step : steps) {
    EXPECT_TRUE(step->has_parent);
    EXPECT_EQ(step->parent_span_id, run->span_id);
    EXPECT_EQ(step->trace_id, run->trace_id);
  }
  const auto* first = std::get<std::string>(find_attribute(steps[0]->attributes, "step_name")->value) == "first"
                          ? steps[0] : steps[1];
  const auto* second = first == steps[0] ? steps[1] : steps[0];
  EXPECT_EQ(first->status, OtlpStatusCode::Ok);
  EXPECT_EQ(second->status, OtlpStatusCode::Error);
  EXPECT_EQ(second->kind, OtlpSpanKind::Client);
  EXPECT_EQ(first->kind, OtlpSpanKind::Internal);
  EXPECT_EQ(find_attribute(second->attributes, "otel.status_code"), nullptr);
  EXPECT_EQ(std::get<double>(find_attribute(second->attributes, "duration_ms")->value), 1.5);
  // Never entered: all of its life was idle.
  EXPECT_EQ(std::get<std::int64_t>(find_attribute(second->attributes, "busy_ns")->value), 0);
  ASSERT_EQ(first->events.size(), 1u);
  const auto& event = first->events[0];
  EXPECT_EQ(event.name, "step says hello");
  EXPECT_EQ(std::get<std::int64_t>(find_attribute(event.attributes, "n")->value), 7);
  EXPECT_EQ(std::get<std::string>(find_attribute(event.attributes, "level")->value), "INFO");
  EXPECT_EQ(std::get<std::string>(find_attribute(event.attributes, "target")->value), "vornek_core::step");
  EXPECT_NE(find_attribute(event.attributes, "code.line.number"), nullptr);
  EXPECT_EQ(find_attribute(event.attributes, "log.file"), nullptr);

  const auto* renamed = find_span(sink->spans, "renamed");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->status, OtlpStatusCode::Error);  // from the ERROR event
  EXPECT_EQ(renamed->events.at(0).name, "went wrong");
  EXPECT_EQ(std::get<std::string>(find_attribute(renamed->events[0].attributes, "level")->value),
            "ERROR");
}

TEST(OtlpBridge, LimitsAndSamplingApply) {
  auto subscriber = make_subscriber("info", std::make_shared<Lines>());
  auto sink = std::make_shared<SinkState>();
  auto settings = quick_settings();
  settings.attribute_count_limit = 2;
  settings.event_count_limit = 1;
  subscriber->set_exporter_layer(make_otlp_layer(
      std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(sink), settings)));
  ScopedDefaultSubscriber guard(subscriber);
  {
    auto span = VORNEK_SPAN(Level::Info, "t", "limited", field("a", 1), field("b", 2), field("c", 3));
    auto entered = span.enter();
    VORNEK_INFO("t", "one");
    VORNEK_INFO("t", "two");
  }
  {
    // Each time a field beyond the limit is set counts, as does each one kept to its last value.
    auto span =
        VORNEK_SPAN(Level::Info, "t", "set.again", field("a", 1), field("b", 2), field("c", 3));
    span.record({field("c", 4), field("a", 5)});
    span.record({field("c", 6)});
  }
  ASSERT_TRUE(sink->wait_for(2));
  std::lock_guard lock(sink->mutex);
  const auto& span = *find_span(sink->spans, "limited");
  EXPECT_EQ(span.attributes.size(), 2u);
  EXPECT_GT(span.dropped_attributes, 0u);
  EXPECT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.dropped_events, 1u);
  const auto& again = *find_span(sink->spans, "set.again");
  EXPECT_EQ(again.dropped_attributes, span.dropped_attributes + 2);
  EXPECT_EQ(std::get<std::int64_t>(find_attribute(again.attributes, "a")->value), 5);
}

// The worker makes a span's attributes and status after it closed: from what happened in the
// order it happened, as if they had been set at the time.
TEST(OtlpBridge, StatusAndAttributesFollowTheOrderOfRecordsAndEvents) {
  auto subscriber = make_subscriber("info", std::make_shared<Lines>());
  auto sink = std::make_shared<SinkState>();
  subscriber->set_exporter_layer(make_otlp_layer(
      std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(sink), quick_settings())));
  ScopedDefaultSubscriber guard(subscriber);
  {
    auto span = VORNEK_SPAN(Level::Info, "t", "error.then.unset");
    auto entered = span.enter();
    VORNEK_ERROR("t", "failed");
    span.record({field("otel.status_code", "neither")});
  }
  {
    auto span = VORNEK_SPAN(Level::Info, "t", "unset.then.error", field("a", 1));
    auto entered = span.enter();
    span.record({field("otel.status_code", "neither"), field("a", 2), field("late", true)});
    VORNEK_ERROR("t", "failed");
  }
  {
    // The callsite's target replaces one given at creation; one recorded after that wins.
    auto given = VORNEK_SPAN(Level::Info, "t", "target.given", field("target", "given"));
    auto recorded = VORNEK_SPAN(Level::Info, "t", "target.recorded", field("target", "given"));
    recorded.record({field("target", "recorded")});
  }
  ASSERT_TRUE(sink->wait_for(4));
  std::lock_guard lock(sink->mutex);
  const auto* first = find_span(sink->spans, "error.then.unset");
  const auto* second = find_span(sink->spans, "unset.then.error");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->status, OtlpStatusCode::Unset);
  EXPECT_EQ(second->status, OtlpStatusCode::Error);
  // A field given at creation keeps its place ahead of the location, and takes its last value;
  // one recorded later comes after the target.
  std::vector<std::string> keys;
  for (const auto& attribute : second->attributes) keys.push_back(attribute.key);
  EXPECT_EQ(keys.front(), "a");
  EXPECT_EQ(std::get<std::int64_t>(second->attributes.front().value), 2);
  auto at = [&](std::string_view key) { return std::ranges::find(keys, key) - keys.begin(); };
  EXPECT_LT(at("target"), at("late"));
  EXPECT_LT(at("late"), at("busy_ns"));
  auto target_of = [&](std::string_view span) {
    const auto* target = find_attribute(find_span(sink->spans, span)->attributes, "target");
    return std::get<std::string>(target->value);
  };
  EXPECT_EQ(target_of("target.given"), "t");
  EXPECT_EQ(target_of("target.recorded"), "recorded");
}

TEST(OtlpBridge, UnsampledTracesSendNothing) {
  auto subscriber = make_subscriber("info", std::make_shared<Lines>());
  auto sink = std::make_shared<SinkState>();
  auto settings = quick_settings();
  settings.sampler = OtlpSampler{SamplerKind::ParentBasedAlwaysOff, 1.0};
  subscriber->set_exporter_layer(make_otlp_layer(
      std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(sink), settings)));
  ScopedDefaultSubscriber guard(subscriber);
  {
    auto root = VORNEK_SPAN(Level::Info, "t", "root");
    auto entered = root.enter();
    auto child = VORNEK_SPAN(Level::Info, "t", "child");
  }
  EXPECT_FALSE(sink->wait_for(1, 200ms));
}

// A pipeline that takes over the slot while a run is open exports the run, and the steps made
// under it after the change, in the run's trace: the spans' records live with the spans.
TEST(OtlpBridge, ASpanOpenWhenTheLayerIsReplacedIsExportedByTheNewOne) {
  auto subscriber = make_subscriber("info", std::make_shared<Lines>());
  ScopedDefaultSubscriber guard(subscriber);
  auto first = std::make_shared<SinkState>();
  auto second = std::make_shared<SinkState>();
  subscriber->set_exporter_layer(make_otlp_layer(
      std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(first), quick_settings())));
  {
    auto run = VORNEK_SPAN(Level::Info, "t", "workflow.run");
    subscriber->set_exporter_layer(make_otlp_layer(
        std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(second), quick_settings())));
    auto step = VORNEK_SPAN_IN(run, Level::Info, "t", "workflow.step");
  }
  ASSERT_TRUE(second->wait_for(2, 2s));
  std::lock_guard lock(second->mutex);
  const auto* run = find_span(second->spans, "workflow.run");
  const auto* step = find_span(second->spans, "workflow.step");
  ASSERT_NE(run, nullptr);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->trace_id, run->trace_id);
  EXPECT_EQ(step->parent_span_id, run->span_id);
}

// Spans closed just before the layer leaves the slot are still exported by its pipeline, at
// once, without waiting for a scheduled export: the layer's last notifications reach its
// pipeline before the pipeline goes.
TEST(OtlpBridge, AReplacedLayerExportsTheSpansClosedBeforeItLeft) {
  auto subscriber = make_subscriber("info", std::make_shared<Lines>());
  ScopedDefaultSubscriber guard(subscriber);
  auto sink = std::make_shared<SinkState>();
  auto settings = quick_settings();
  settings.schedule_delay = 60s;
  subscriber->set_exporter_layer(make_otlp_layer(
      std::make_shared<OtlpPipeline>(std::make_unique<KeepingSink>(sink), settings)));
  for (int i = 0; i < 10; ++i) {
    auto run = VORNEK_SPAN(Level::Info, "t", "workflow.run", field("i", i));
    auto step = VORNEK_SPAN_IN(run, Level::Info, "t", "workflow.step");
  }
  subscriber->set_exporter_layer(nullptr);
  ASSERT_TRUE(sink->wait_for(20, 5s));
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->spans.size(), 20u);
}

TEST(OtlpBatch, FullQueueDropsAndOneWarningCountsThem) {
  auto lines = std::make_shared<Lines>();
  auto subscriber = make_subscriber("warn", lines);
  ScopedDefaultSubscriber guard(subscriber);
  auto sink = std::make_shared<SinkState>();
  sink->hold = true;
  BatchSettings settings{3, 1, 5ms, 1s};
  auto processor = std::make_unique<BatchSpanProcessor>(std::make_unique<KeepingSink>(sink), settings);
  processor->on_end(named_span("s0"));
  {
    std::unique_lock lock(sink->mutex);
    ASSERT_TRUE(sink->changed.wait_for(lock, 10s, [&] { return sink->in_export; }));
  }
  // One batch is out, held; three fit into the queue, the other four are dropped.
  for (int i = 1; i <= 7; ++i) processor->on_end(named_span("s" + std::to_string(i)));
  sink->release();
  ASSERT_TRUE(sink->wait_for(4));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->spans.size(), 4u);
    EXPECT_EQ(sink->spans[3].name, "s3");
  }
  auto written = lines->take();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("otlp: spans dropped because the export queue is full"), std::string::npos);
  EXPECT_NE(written[0].find("dropped=4"), std::string::npos) << written[0];
}

TEST(OtlpBatch, ADroppedProcessorSendsWhatItHoldsWithoutBlocking) {
  auto sink = std::make_shared<SinkState>();
  sink->hold = true;
  auto processor = std::make_unique<BatchSpanProcessor>(std::make_unique<KeepingSink>(sink),
                                                        BatchSettings{100, 1, 5ms, 5s});
  processor->on_end(named_span("a"));
  {
    std::unique_lock lock(sink->mutex);
    ASSERT_TRUE(sink->changed.wait_for(lock, 10s, [&] { return sink->in_export; }));
  }
  processor->on_end(named_span("b"));
  processor->on_end(named_span("c"));
  auto before = std::chrono::steady_clock::now();
  processor.reset();  // the worker is inside a held export: this must not wait for it
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  sink->release();
  ASSERT_TRUE(sink->wait_for(3));
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->spans[2].name, "c");
}

}  // namespace
}  // namespace otlp_test
