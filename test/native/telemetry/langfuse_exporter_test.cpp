// The Langfuse layer: which spans become which events, the ids that tie observations to their
// trace and parent, the bodies' members, the value conversions, and the queue's capacity; and
// spans closing on many threads while the layer in the slot is swapped.
#include "telemetry/langfuse_exporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

#include "codec/text_writer.hpp"
#include "telemetry/display.hpp"
#include "telemetry/global.hpp"
#include "telemetry/langfuse.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace langfuse_exporter_test {

using namespace vornek::telemetry;
using vornek::codec::JsonValue;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

namespace {

constexpr auto kInfo = Level::Info;

// A subscriber at "trace" whose slot holds a Langfuse layer; the test reads its queue, each
// span as the flush task maps it.
struct Exporting {
  // Builds a queue with room for `capacity` closed spans and splits its ends: the layer in the
  // subscriber's slot gets the sender, the fixture keeps the receiver. The default of 1000 is far
  // above what a single test here queues, so only a test that passes its own small capacity sees
  // refusals.
  explicit Exporting(std::size_t capacity = 1000) {
    auto [sender, receiver] = vornek::runtime::channel_with_capacity<LangfuseClosedSpan>(capacity);
    events.emplace(std::move(receiver));
    subscriber = make_subscriber("trace", std::make_shared<Lines>());
    // The layer is given the same counter that `dropped` points to. Default member initializers
    // run before the constructor body, so the counter already exists at this point.
    subscriber->set_exporter_layer(
        std::make_unique<LangfuseExporter>(LangfuseEventQueue{std::move(sender), dropped}));
  }

  // Empties the queue and maps each span with langfuse_event, in the order the spans closed. A
  // second call returns only what was queued since the first, which the capacity test relies on.
  std::vector<JsonValue> take() {
    std::vector<JsonValue> out;
    events->drain([&](LangfuseClosedSpan span) { out.push_back(langfuse_event(span)); });
    return out;
  }
  // For tests that expect exactly one event. A wrong count is reported without ending the test, so
  // an empty queue must still give a value back: a null JsonValue instead of a read past the end.
  JsonValue take_one() {
    auto all = take();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? JsonValue() : all.front();
  }

  // Shared with the exporter's queue, so a test can read how many spans were refused while the
  // layer lives inside the subscriber.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Optional because the receiver only comes into being in the constructor body, together with its
  // sender.
  std::optional<vornek::runtime::UnboundedReceiver<LangfuseClosedSpan>> events;
  std::shared_ptr<Subscriber> subscriber;
};

// The fixed 4 opening the third group and the 8, 9, a or b opening the fourth are the version and
// variant marks of a random UUID. Run ids such as "run-1" do not match, so the pattern also tells
// a generated id from a recorded one.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// Exactly three fraction digits and a closing Z. With every part at a fixed width, two such texts
// sort as strings in the same order as the times they stand for.
const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");

// Lists an object's member names in iteration order. The expected lists are written
// alphabetically, the order in which JsonValue walks its members, so comparing them catches both a
// missing member and an extra one.
std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace

// Takes sub-millisecond remainders of different sizes, since cutting and rounding agree when the
// remainder is small.
TEST(LangfuseTimeText, MillisecondsCutNotRounded) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / May / 1} + 12h;
  EXPECT_EQ(langfuse_time_text(base), "2024-05-01T12:00:00.000Z");
  // 999,999 microseconds is 999.999 ms. Rounding would carry into the next second and give
  // 12:00:01.000Z; cutting leaves .999.
  EXPECT_EQ(langfuse_time_text(base + 999'999us), "2024-05-01T12:00:00.999Z");
  EXPECT_EQ(langfuse_time_text(base + 42ms + 999ns), "2024-05-01T12:00:00.042Z");
}

// Follows one run, one step in it and one model call in the step, checking the exact members of
// the trace and the span and the ids that link all three.
TEST(LangfuseExporter, RunStepAndModelCallBecomeTraceSpanAndGeneration) {
  Exporting exporting;
  // Declared after the fixture, so it is destroyed first: the default subscriber is put back
  // before the fixture lets go of its own.
  ScopedDefaultSubscriber guard(exporting.subscriber);
  {
    auto run = VORNEK_SPAN(kInfo, "t", "workflow.run", field("workflow_name", "wf"),
                           field("run_id", "run-1"));
    {
      auto step = VORNEK_SPAN_IN(run, kInfo, "t", "workflow.step", field("step_name", "a"),
                                 field("event_type", "vornek::StartEvent"));
      // Recorded after the step has opened. The values must still reach the event, the status as
      // its level and both of them in the metadata.
      step.record({field("otel.status_code", "ERROR"), field("duration_ms", 5u)});
      auto call = VORNEK_SPAN_IN(step, kInfo, "t", "llm.complete", field("provider", "p"),
                                 field("model", "m"));
    }
  }
  // Locals are destroyed in reverse order, so the call closes first, then the step, then the run.
  // The indexes below depend on that order.
  auto events = exporting.take();
  ASSERT_EQ(events.size(), 3u);
  const JsonValue& generation = events[0];
  const JsonValue& step = events[1];
  const JsonValue& trace = events[2];
  for (const JsonValue* event : {&generation, &step, &trace}) {
    EXPECT_EQ(keys_of(*event), (std::vector<std::string>{"body", "id", "timestamp", "type"}));
    EXPECT_TRUE(std::regex_match(event->at("id").get<std::string>(), kUuid));
    EXPECT_TRUE(std::regex_match(event->at("timestamp").get<std::string>(), kTime));
  }

  EXPECT_EQ(trace["type"], "trace-create");
  // Compares the whole body, so an extra member would fail too. The run's run_id serves as the
  // trace's id, the body repeats the envelope's timestamp, and the two fields that supply id and
  // name stay in the metadata as well.
  EXPECT_EQ(trace["body"],
            (JsonValue{{"id", "run-1"},
                       {"name", "wf"},
                       {"timestamp", trace["timestamp"]},
                       {"metadata", {{"workflow_name", "wf"}, {"run_id", "run-1"}}}}));

  EXPECT_EQ(step["type"], "span-create");
  const JsonValue& step_body = step["body"];
  EXPECT_EQ(keys_of(step_body),
            (std::vector<std::string>{"endTime", "id", "level", "metadata", "name",
                                      "parentObservationId", "startTime", "traceId"}));
  EXPECT_EQ(step_body["traceId"], "run-1");
  // The parent is the run, whose own id is its run_id; trace id and parent id are therefore equal
  // for a direct child of a run.
  EXPECT_EQ(step_body["parentObservationId"], "run-1");
  EXPECT_EQ(step_body["level"], "ERROR");
  EXPECT_EQ(step_body["name"], "a");
  EXPECT_EQ(step_body["startTime"], step["timestamp"]);
  EXPECT_TRUE(std::regex_match(step_body["endTime"].get<std::string>(), kTime));
  // Compares texts, which works because of their fixed width. Equality is allowed, since the step
  // may open and close within the same millisecond.
  EXPECT_GE(step_body["endTime"].get<std::string>(), step_body["startTime"].get<std::string>());
  // step_name and otel.status_code also set the name and the level, yet they are not taken out of
  // the metadata.
  EXPECT_EQ(step_body["metadata"], (JsonValue{{"step_name", "a"},
                                              {"event_type", "vornek::StartEvent"},
                                              {"otel.status_code", "ERROR"},
                                              {"duration_ms", 5u}}));
  EXPECT_TRUE(std::regex_match(step_body["id"].get<std::string>(), kUuid));

  const JsonValue& call = generation["body"];
  EXPECT_EQ(generation["type"], "generation-create");
  EXPECT_EQ(call["traceId"], "run-1");
  // The step has no id field of its own, so it gets a generated one. The call must carry that same
  // id although its event is queued before the step's.
  EXPECT_EQ(call["parentObservationId"], step_body["id"]);
  EXPECT_EQ(call["name"], "p/m");
  EXPECT_EQ(call["model"], "m");
}

// Generations take their name from provider and model, their usage from the token counts, and
// leave those fields out of the metadata. Each case records its fields on an otherwise empty span.
TEST(LangfuseExporter, GenerationNamesUsageAndMetadata) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    const char* name;
    const char* model;
    JsonValue usage;  // null: no "usage" member
  };
  // JSON has no number for NaN, so the cost field is expected as null rather than left out.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A missing or non-text model becomes "unknown", both as the model and within the name, as in
  // "P/unknown". A missing or non-text provider drops the prefix and leaves just "M". Usage holds
  // only the counts that were recorded, so total_tokens alone gives {"total": 7}.
  const std::vector<Case> cases = {
      {"provider and model",
       {field("provider", "P"), field("model", "M"), field("prompt_tokens", 3u),
        field("completion_tokens", 4u), field("total_tokens", 7u)},
       "P/M",
       "M",
       {{"input", 3u}, {"output", 4u}, {"total", 7u}}},
      {"model alone, one count",
       {field("model", "M"), field("total_tokens", 7u)},
       "M",
       "M",
       {{"total", 7u}}},
      {"provider alone", {field("provider", "P")}, "P/unknown", "unknown", nullptr},
      {"provider not text", {field("provider", 5), field("model", "M")}, "M", "M", nullptr},
      {"model not text",
       {field("provider", "P"), field("model", true)},
       "P/unknown",
       "unknown",
       nullptr},
      {"metadata keeps the rest",
       {field("provider", "P"), field("model", "M"), field("duration_ms", 12u),
        field("finish_reason", "stop"), field("gen_ai.system", "P"),
        field("llm.token_count.prompt", 3u), field("cost", nan)},
       "P/M",
       "M",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exporting exporting;
    ScopedDefaultSubscriber guard(exporting.subscriber);
    {
      auto span = VORNEK_SPAN(kInfo, "vornek_telemetry::spans", "llm.complete");
      // The field list is only known at run time, so the fields are recorded one by one after
      // opening. That also shows that name, model and usage are worked out from what the span
      // holds when it closes.
      for (const Field& f : c.fields) span.record(f.name, f.value);
    }
    JsonValue body = exporting.take_one()["body"];
    EXPECT_EQ(body["name"], c.name);
    EXPECT_EQ(body["model"], c.model);
    // With no counts the member must be absent, not null or an empty object.
    EXPECT_EQ(body.contains("usage"), !c.usage.is_null());
    if (!c.usage.is_null()) {
      EXPECT_EQ(body["usage"], c.usage);
    }
    // Outside any run: no trace of its own, no parent.
    EXPECT_EQ(body["traceId"], "unknown");
    EXPECT_FALSE(body.contains("parentObservationId"));
    // Works out the expected metadata from the case's own fields. "llm.token_count.prompt" does
    // not end in "_tokens", so it stays, while a provider or model is left out even when its value
    // is not text.
    JsonValue expected_metadata = JsonValue::object();
    for (const Field& f : c.fields) {
      std::string name(f.name);
      if (name == "provider" || name == "model" || name.ends_with("_tokens")) continue;
      // The only float in the cases is the NaN cost, so this branch can expect null outright. A
      // case with a finite float would need its value here.
      if (f.value.kind() == FieldValue::Kind::Float) {
        expected_metadata[name] = nullptr;  // NaN
      } else if (f.value.kind() == FieldValue::Kind::Text) {
        expected_metadata[name] = std::string(f.value.as_text());
      } else {
        // Only unsigned numbers get this far: duration_ms and llm.token_count.prompt. A case that
        // keeps a bool or a signed number in the metadata needs a branch of its own.
        expected_metadata[name] = f.value.as_uint();
      }
    }
    EXPECT_EQ(body["metadata"], expected_metadata);
  }
}

// One field for each way a value can turn into JSON, read back from the metadata of a run.
TEST(LangfuseExporter, FieldValuesBecomeJsonValues) {
  Exporting exporting;
  ScopedDefaultSubscriber guard(exporting.subscriber);
  const std::string shown = "shown";
  {
    // 2^63 is one above the largest signed 64-bit number, so `big` survives only if it is kept
    // unsigned. `infinite` has no JSON number and becomes null, `displayed` arrives as the text
    // "42", and `_hidden`, with its leading underscore, must not appear at all.
    auto span = VORNEK_SPAN(kInfo, "t", "workflow.run", field("flag", true), field("negative", -3),
                            field("big", std::uint64_t{1} << 63), field("ratio", 0.25),
                            field("infinite", HUGE_VAL), field("displayed", display(42)),
                            field("_hidden", "x"));
    span.record("ratio", -0.5);  // a value recorded again replaces the first
  }
  JsonValue metadata = exporting.take_one()["body"]["metadata"];
  EXPECT_EQ(metadata, (JsonValue{{"flag", true},
                                 {"negative", -3},
                                 {"big", std::uint64_t{1} << 63},
                                 {"ratio", -0.5},
                                 {"infinite", nullptr},
                                 {"displayed", "42"}}));
  // Checks the stored number kinds as well as the values, so that neither integer has passed
  // through a floating-point number on its way.
  EXPECT_TRUE(metadata["negative"].is_number_integer());
  EXPECT_TRUE(metadata["big"].is_number_unsigned());
}

// Two branches under one pipeline run: a stage below an unmapped loop, and a run with its own
// run_id whose step sits below an unmapped event span. Unmapped spans send nothing, but they still
// hand the trace id on.
TEST(LangfuseExporter, TraceIdsFollowTheDirectParent) {
  Exporting exporting;
  ScopedDefaultSubscriber guard(exporting.subscriber);
  std::string pipeline_id;
  {
    // A pipeline run has no run_id: its id is a new one, and its stages carry it.
    auto run = VORNEK_SPAN(kInfo, "t", "pipeline.run", field("pipeline_name", "pl"));
    {
      // The loop yields no event, yet the stage below it must still end up with the pipeline's
      // trace id.
      auto loop = VORNEK_SPAN_IN(run, kInfo, "t", "pipeline.stage.loop");
      auto stage = VORNEK_SPAN_IN(loop, kInfo, "t", "pipeline.stage", field("stage_name", "s"));
    }
    {
      // Under an unmapped span the parent observation is that span, never sent.
      auto wf = VORNEK_SPAN_IN(run, kInfo, "t", "workflow.run", field("run_id", "r"));
      auto event = VORNEK_SPAN_IN(wf, kInfo, "t", "workflow.event");
      auto step = VORNEK_SPAN_IN(event, kInfo, "t", "workflow.step", field("step_name", "x"),
                                 field("otel.status_code", "ok"));
    }
  }
  // Closing order again: the first block ends with stage and loop, the second with step, event
  // span and inner run, and the pipeline run comes last.
  auto events = exporting.take();
  ASSERT_EQ(events.size(), 4u);  // stage, step, the inner run, the pipeline run; no loop
  const JsonValue& stage = events[0]["body"];
  const JsonValue& step = events[1]["body"];
  const JsonValue& inner = events[2]["body"];
  const JsonValue& pipeline = events[3]["body"];
  EXPECT_EQ(events[3]["type"], "trace-create");
  EXPECT_EQ(pipeline["name"], "pl");
  pipeline_id = pipeline["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(pipeline_id, kUuid));
  // The id generated for the pipeline run has come down through the loop to the stage.
  EXPECT_EQ(stage["traceId"], pipeline_id);
  EXPECT_NE(stage["parentObservationId"], pipeline_id);  // the loop's id
  EXPECT_TRUE(std::regex_match(stage["parentObservationId"].get<std::string>(), kUuid));
  EXPECT_EQ(stage["level"], "DEFAULT");
  // A run inside a run keeps its own run id, but belongs to the outer trace.
  EXPECT_EQ(inner["id"], "r");
  // The event span under the inner run took the run's run_id as its trace, and the step that.
  EXPECT_EQ(step["traceId"], "r");
  // The parent is the event span's own generated id, not the run_id, because the parent is the
  // direct one even when it is never sent.
  EXPECT_NE(step["parentObservationId"], "r");
  EXPECT_TRUE(std::regex_match(step["parentObservationId"].get<std::string>(), kUuid));
  EXPECT_EQ(step["level"], "DEFAULT");
}

// The level is ERROR when otel.status_code is the text "error" in any letter case, and DEFAULT
// otherwise. The name comes from step_name, then stage_name, then the span itself.
TEST(LangfuseExporter, LevelAndNameRules) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    const char* level;
    const char* name;
  };
  // The last case fixes how the fallback works: the first key that is present decides. With
  // step_name 1 and stage_name "s" the result is "workflow.step", not "s", because a step_name
  // that is no text ends the search.
  const std::vector<Case> cases = {
      {"ERROR", {field("otel.status_code", "ERROR"), field("step_name", "a")}, "ERROR", "a"},
      {"error in any case", {field("otel.status_code", "eRRor")}, "ERROR", "workflow.step"},
      {"OK", {field("otel.status_code", "OK")}, "DEFAULT", "workflow.step"},
      {"not text", {field("otel.status_code", 2)}, "DEFAULT", "workflow.step"},
      {"near miss", {field("otel.status_code", "errors")}, "DEFAULT", "workflow.step"},
      {"stage name second", {field("stage_name", "s")}, "DEFAULT", "s"},
      {"first key not text is not passed over",
       {field("step_name", 1), field("stage_name", "s")},
       "DEFAULT",
       "workflow.step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exporting exporting;
    ScopedDefaultSubscriber guard(exporting.subscriber);
    {
      auto span = VORNEK_SPAN(kInfo, "t", "workflow.step");
      for (const Field& f : c.fields) span.record(f.name, f.value);
    }
    JsonValue body = exporting.take_one()["body"];
    EXPECT_EQ(body["level"], c.level);
    EXPECT_EQ(body["name"], c.name);
  }
  // Runs: workflow_name, then pipeline_name, else the span's name; a late run_id changes no id.
  Exporting exporting;
  // The fixtures of the loop are gone by now, so this queue holds only the run and the step below.
  ScopedDefaultSubscriber guard(exporting.subscriber);
  {
    // The same rule for runs: workflow_name is present but is the number 3, so the name is the
    // span's own and not "pl".
    auto run = VORNEK_SPAN(kInfo, "t", "workflow.run", field("workflow_name", 3),
                           field("pipeline_name", "pl"));
    // Recorded before the step opens, so the step can find it. The run's own id was settled
    // without it and stays as it was.
    run.record("run_id", "late");
    auto step = VORNEK_SPAN_IN(run, kInfo, "t", "workflow.step");
  }
  auto events = exporting.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["body"]["name"], "workflow.run");
  EXPECT_NE(events[1]["body"]["id"], "late");
  EXPECT_EQ(events[0]["body"]["traceId"], "late");  // the run's run_id as recorded by then
}

// The flush task writes each event's text straight from the closed span: it is the text of the
// event's JSON value, for every kind of span and field.
TEST(LangfuseExporter, EventTextIsTheTextOfTheEventsJsonValue) {
  using namespace std::chrono;
  // 42 ms and 7 µs past noon: the 7 µs make both ways of writing the event cut the same remainder.
  // With the 1500 ms added below, the span ends at 12:00:01.542.
  const auto start = sys_days{year{2024} / May / 1} + 12h + 42ms + 7us;
  // Copies the case's fields into the form a closed span holds, keeping their order and any
  // repeated names, so the cases need no subscriber or open span.
  auto recorded = [](std::vector<Field> fields) {
    std::vector<RecordedField> out;
    for (const Field& f : fields) out.push_back(RecordedField{std::string(f.name), RecordedValue(f.value)});
    return out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    LangfuseEventKind kind;
    std::string name;
    std::optional<std::string> trace_id, parent;
    std::vector<RecordedField> fields;
  };
  // Built by hand, so they reach states the span macros rarely give: the same name twice with
  // different kinds, a field called "_langfuse_id", control characters and quotes in names and
  // values, and a token count that is a fraction.
  const std::vector<Case> cases = {
      {"run with every kind of value", LangfuseEventKind::Trace, "workflow.run", "r", std::nullopt,
       recorded({field("workflow_name", "wf"), field("run_id", "r"), field("flag", false),
                 field("negative", -3), field("big", std::uint64_t{1} << 63), field("whole", 2.0),
                 field("ratio", 0.1), field("tiny", 1e-7), field("infinite", HUGE_VAL),
                 field("nan", nan), field("shown", display(42)), field("_hidden", "x"),
                 field("quote\"d\n", "tab\there \u00e9\x01")})},
      {"run named by its pipeline, a name set twice", LangfuseEventKind::Trace, "pipeline.run",
       std::nullopt, std::nullopt,
       recorded({field("ratio", 1), field("pipeline_name", "pl"), field("ratio", -0.5),
                 field("_langfuse_id", "not the id")})},
      {"run whose name is no text", LangfuseEventKind::Trace, "workflow.run", "r", std::nullopt,
       recorded({field("workflow_name", 3), field("pipeline_name", "pl")})},
      {"failed step under a run", LangfuseEventKind::Span, "workflow.step", "r", "r",
       recorded({field("step_name", "a"), field("event_type", "vornek::StartEvent"),
                 field("otel.status_code", "eRRor"), field("duration_ms", 5u)})},
      {"stage outside any trace", LangfuseEventKind::Span, "pipeline.stage", std::nullopt,
       std::nullopt, recorded({field("stage_name", "s"), field("otel.status_code", 2)})},
      {"step without fields", LangfuseEventKind::Span, "workflow.step", "t", "p", {}},
      {"generation with usage", LangfuseEventKind::Generation, "llm.complete", "r", "s",
       recorded({field("provider", "P"), field("model", "M"), field("prompt_tokens", 3u),
                 field("completion_tokens", 4u), field("total_tokens", 7u),
                 field("finish_reason", "stop"), field("cost", nan)})},
      {"generation with a partial usage and no provider", LangfuseEventKind::Generation,
       "llm.stream", std::nullopt, std::nullopt,
       recorded({field("model", "M"), field("total_tokens", 1.5), field("zeta", true),
                 field("alpha", "a")})},
      {"generation whose model is no text", LangfuseEventKind::Generation, "llm.complete", "r",
       std::nullopt, recorded({field("provider", "P"), field("model", true)})},
  };
  // Envelope ids are new each time an event is made.
  const std::regex envelope_id(R"(\},"id":"[0-9a-f-]{36}","timestamp":)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LangfuseClosedSpan closed;
    closed.kind = c.kind;
    closed.name = c.name;
    closed.id = "0b9f5c1e-1111-4222-8333-444455556666";
    closed.trace_id = c.trace_id;
    closed.parent_observation_id = c.parent;
    closed.fields = c.fields;
    closed.start = start;
    closed.end = start + 1500ms;
    // Both texts start with a bracket already in place, so a writer that replaced its target
    // instead of adding to it would be noticed.
    std::string written = "[";
    append_langfuse_event(written, closed);
    written += "]";
    std::string expected = "[";
    vornek::codec::append_json(expected, langfuse_event(closed));
    expected += "]";
    // Shows that an envelope id of the expected form was written, and prints the text if not; the
    // comparison below replaces the ids and could not say this by itself.
    EXPECT_TRUE(std::regex_search(written, envelope_id)) << written;
    EXPECT_EQ(std::regex_replace(written, envelope_id, "},\"id\":\"-\",\"timestamp\":"),
              std::regex_replace(expected, envelope_id, "},\"id\":\"-\",\"timestamp\":"));
  }
}

// Covers the two ways a closed span yields no event: its name is not one that is mapped, or the
// queue is full. Only the second adds to the counter.
TEST(LangfuseExporter, OtherSpansSendNothingAndAFullQueueCountsWhatItRefuses) {
  Exporting exporting(2);
  ScopedDefaultSubscriber guard(exporting.subscriber);
  { auto other = VORNEK_SPAN(kInfo, "t", "workflow.subworkflow"); }
  EXPECT_TRUE(exporting.take().empty());
  // Each span closes at the end of its own turn. The queue holds two, so the first two are queued
  // and the other three are counted as dropped.
  for (int i = 0; i < 5; ++i) auto span = VORNEK_SPAN(kInfo, "t", "llm.stream");
  EXPECT_EQ(exporting.events->size(), 2u);
  EXPECT_EQ(exporting.dropped->load(), 3u);
  EXPECT_EQ(exporting.take().size(), 2u);
  { auto span = VORNEK_SPAN(kInfo, "t", "llm.stream"); }
  // Draining made room, so a later span is queued again. The counter is a running total and stays
  // at 3.
  EXPECT_EQ(exporting.take().size(), 1u);
  EXPECT_EQ(exporting.dropped->load(), 3u);
}

// Both keys are set, so the null runtime is the only thing left to refuse. The call must return an
// error, not a layer that has nothing to run on.
TEST(LangfuseExporter, WithoutRuntimeNothingStarts) {
  LangfuseConfig config;
  config.public_key = "pk";
  config.secret_key = vornek::common::SecretString("sk");
  auto started = init_langfuse(std::move(config), nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "langfuse error: no asynchronous runtime is available: the module's task runtime has "
            "shut down");
}

// Spans open and close on eight threads while the slot's layer is swapped between Langfuse
// layers (each with its queue) and an empty slot: no notification may reach a destroyed layer,
// every span closes, and every event that was queued is whole.
TEST(LangfuseExporter, SpansCloseOnManyThreadsWhileLayersAreSwapped) {
  auto subscriber = make_subscriber("trace", std::make_shared<Lines>());
  ScopedDefaultSubscriber guard(subscriber);
  // Keeps the receiver of every layer ever installed, since events queued by a layer that has been
  // swapped out are still checked at the end.
  std::vector<vornek::runtime::UnboundedReceiver<LangfuseClosedSpan>> queues;
  std::mutex queues_lock;
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, because the loop variable changes while the threads are running;
    // the flag and the counter are shared by reference.
    threads.emplace_back([&stop, &runs, t] {
      while (!stop.load()) {
        auto run =
            VORNEK_SPAN(kInfo, "t", "workflow.run", field("run_id", "r"), field("thread", t));
        auto step = VORNEK_SPAN_IN(run, kInfo, "t", "workflow.step", field("step_name", "s"));
        auto call = VORNEK_SPAN_IN(step, kInfo, "t", "llm.complete", field("model", "m"));
        step.record("otel.status_code", "OK");
        run = Span();  // the children keep it open; it closes with the last of them
        ++runs;
        // On a machine with fewer cores than threads, the swapping thread gets its turn at
        // once rather than after every span thread's time slice.
        std::this_thread::yield();
      }
    });
  }
  // Installs a fresh layer with a fresh queue. The capacity is set very high so that refusals do
  // not get in the way, and its drop counter is not read.
  auto install_langfuse = [&] {
    auto [sender, receiver] =
        vornek::runtime::channel_with_capacity<LangfuseClosedSpan>(1'000'000);
    {
      std::lock_guard lock(queues_lock);
      // The receiver is stored before the layer goes into the slot, so the queue already has its
      // keeper when the first span arrives.
      queues.push_back(std::move(receiver));
    }
    subscriber->set_exporter_layer(std::make_unique<LangfuseExporter>(LangfuseEventQueue{
        std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0)}));
  };
  // Every thread is making spans before the swaps begin, and goes on after them under a last
  // Langfuse layer.
  auto wait_for_runs = [&](int more) {
    const int target = runs.load() + more;
    while (runs.load() < target) std::this_thread::yield();
  };
  wait_for_runs(800);
  // Two turns in three install a layer and the third empties the slot: 200 installs and 100
  // removals. This covers layer to layer, layer to empty and empty to layer, all while spans are
  // open.
  for (int swap = 0; swap < 300; ++swap) {
    if (swap % 3 == 2) {
      subscriber->set_exporter_layer(nullptr);
    } else {
      install_langfuse();
    }
    std::this_thread::yield();
  }
  install_langfuse();
  wait_for_runs(800);
  stop = true;
  // Must come before the slot is emptied and the queues are read: once the threads have ended, no
  // span can still open, close or send.
  for (auto& thread : threads) thread.join();
  // Removes the last layer and with it the last sender. Without this the final queue would still
  // be open and the closed-channel check below would fail.
  subscriber->set_exporter_layer(nullptr);
  // No span may be left open, whichever layers came and went during its life.
  EXPECT_EQ(subscriber->registry().open_count(), 0u);
  std::size_t total = 0;
  for (auto& queue : queues) {
    queue.drain([&](LangfuseClosedSpan span) {
      JsonValue event = langfuse_event(span);
      ++total;
      const std::string type = event["type"];
      EXPECT_TRUE(type == "trace-create" || type == "span-create" || type == "generation-create");
      EXPECT_TRUE(event["body"].contains("id"));
    });
    // A drained queue whose sender still existed would not report itself closed, so this shows
    // that each replaced layer was really destroyed.
    EXPECT_EQ(queue.try_recv().error(), vornek::runtime::Error::channel_closed());
  }
  // How many events arrive depends on timing, so only a lower bound is checked. Without it the
  // test would pass even if no span had reached a queue.
  EXPECT_GT(total, 0u);
}

}  // namespace langfuse_exporter_test
