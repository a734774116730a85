/*
 * Checks the text and value forms of the built-in events: type name, JSON, debug text and clones,
 * plus the conversions between a progress kind and its text or byte. Most tests walk a table of
 * cases and compare whole strings, so a renamed key, a changed key order or a different number
 * format fails them. The progress cases are built through one helper whose fixed label and run id
 * reappear literally in the expected strings. The last test separates the type name an event
 * reports from the C++ type it can be cast to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "events/dynamic_event.hpp"
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "events/progress_event.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"

namespace event_test {

using namespace vornek::events;
using vornek::common::Uuid;
using Json = nlohmann::json;

namespace {

// The parse result is dereferenced unchecked, so the literal must stay a valid UUID. The same text
// is repeated in RUN_ID and in the expected debug text below; change all three together.
const Uuid run_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

// Expected strings below depend on these defaults: a case that passes neither `current` nor `kind`
// expects 3 and "Workflow".
ProgressEvent progress(std::optional<std::uint32_t> total, std::optional<float> percent,
                       std::uint32_t current = 3, ProgressKind kind = ProgressKind::Workflow) {
  return ProgressEvent(kind, current, total, percent, "step a", run_id);
}

}  // namespace

// The JSON text is what crosses to JavaScript and into snapshots; keys stand sorted.
TEST(EventJson, BuiltInEventsWriteTheirFieldsByName) {
  struct Case {
    const char* name;
    std::unique_ptr<Event> event;
    const char* type_name;
    const char* json;
  };
  // In "stop null" a default Json is null, and the `result` key is still written with that null
  // rather than left out.
  Case cases[] = {
      {"start", std::make_unique<StartEvent>(Json{{"x", 1}}), "vornek::StartEvent",
       R"({"data":{"x":1}})"},
      {"stop", std::make_unique<StopEvent>(Json("done")), "vornek::StopEvent",
       R"({"result":"done"})"},
      {"stop null", std::make_unique<StopEvent>(Json()), "vornek::StopEvent", R"({"result":null})"},
      {"input request",
       std::make_unique<InputRequestEvent>("r-1", "Name?", Json{{"k", Json::array({1, 2})}}),
       "vornek::InputRequestEvent",
       R"({"metadata":{"k":[1,2]},"prompt":"Name?","request_id":"r-1"})"},
      {"input response", std::make_unique<InputResponseEvent>("r-1", Json("Ada")),
       "vornek::InputResponseEvent", R"({"request_id":"r-1","response":"Ada"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event->event_type(), c.type_name);
    EXPECT_EQ(c.event->to_json().dump(), c.json);
    EXPECT_EQ(c.event->native_ref(), nullptr);
    // A clone must be a separate object that still matches the source in type name, JSON and debug
    // text.
    auto copy = c.event->clone_boxed();
    EXPECT_NE(copy.get(), c.event.get());
    EXPECT_EQ(copy->event_type(), c.type_name);
    EXPECT_EQ(copy->to_json().dump(), c.json);
    EXPECT_EQ(copy->fmt(), c.event->fmt());
  }
}

TEST(EventJson, ProgressEventWritesOptionalsOnlyWhenSetAndPercentWidened) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
// A string literal that the compiler joins to its neighbours. It sits mid-object because sorted
// keys put `run_id` after `percent` but before `total`.
#define RUN_ID R"("run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8")"
  struct Case {
    const char* name;
    ProgressEvent event;
    const char* json;
  };
  // An unset optional leaves its key out, while a set but non-finite percent keeps the key with
  // null. 0.1f has no exact binary form, so widening it to double shows 0.10000000149011612; 0.5f
  // is exact and stays 0.5. 4294967295 is the largest uint32, which a signed 32-bit conversion
  // would turn negative.
  const Case cases[] = {
      {"neither", progress(std::nullopt, std::nullopt),
       R"({"current":3,"kind":"Workflow","label":"step a",)" RUN_ID "}"},
      {"both", progress(10, 0.1f),
       R"({"current":3,"kind":"Workflow","label":"step a","percent":0.10000000149011612,)" RUN_ID
       R"(,"total":10})"},
      {"largest counts", progress(4294967295u, std::nullopt, 4294967295u, ProgressKind::Pipeline),
       R"({"current":4294967295,"kind":"Pipeline","label":"step a",)" RUN_ID
       R"(,"total":4294967295})"},
      {"nan", progress(std::nullopt, nan, 0, ProgressKind::Stage),
       R"({"current":0,"kind":"Stage","label":"step a","percent":null,)" RUN_ID "}"},
      {"infinity", progress(std::nullopt, inf, 1, ProgressKind::SubWorkflow),
       R"({"current":1,"kind":"SubWorkflow","label":"step a","percent":null,)" RUN_ID "}"},
      {"minus infinity", progress(std::nullopt, -inf),
       R"({"current":3,"kind":"Workflow","label":"step a","percent":null,)" RUN_ID "}"},
      {"exact half", progress(std::nullopt, 0.5f),
       R"({"current":3,"kind":"Workflow","label":"step a","percent":0.5,)" RUN_ID "}"},
  };
#undef RUN_ID
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.to_json().dump(), c.json);
    // As a value too: a NaN number would also print as null, but reach JavaScript as NaN.
    EXPECT_EQ(c.event.to_json(), Json::parse(c.json));
    EXPECT_EQ(c.event.event_type(), "vornek::ProgressEvent");
  }
  // The widened value is a double, not the float's shortest text.
  EXPECT_EQ(progress(std::nullopt, 0.1f).to_json()["percent"].get<double>(),
            static_cast<double>(0.1f));
}

TEST(EventJson, ProgressKindTextsAndBytes) {
  // The order matters: each position is the byte expected for that kind, so index 2 must be
  // SubWorkflow.
  const std::pair<ProgressKind, const char*> kinds[] = {
      {ProgressKind::Pipeline, "Pipeline"},
      {ProgressKind::Workflow, "Workflow"},
      {ProgressKind::SubWorkflow, "SubWorkflow"},
      {ProgressKind::Stage, "Stage"},
  };
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto [kind, text] = kinds[i];
    SCOPED_TRACE(text);
    EXPECT_EQ(progress_kind_text(kind), text);
    EXPECT_EQ(progress_kind_from_text(text), kind);
    EXPECT_EQ(progress_kind_from_byte(i), kind);
  }
  // 4 is the first byte past the last kind, and the lower-case text shows that matching is
  // case-sensitive; both answer no value instead of a default kind.
  EXPECT_EQ(progress_kind_from_byte(4), std::nullopt);
  EXPECT_EQ(progress_kind_from_text("pipeline"), std::nullopt);
}

TEST(EventJson, DebugTextNamesTheTypeAndShowsFieldsInOrder) {
  EXPECT_EQ(StopEvent(Json{{"a", 1}}).fmt(), R"(StopEvent { result: {"a":1} })");
  EXPECT_EQ(InputRequestEvent("r\"1", "p", Json()).fmt(),
            R"(InputRequestEvent { request_id: "r\"1", prompt: "p", metadata: null })");
  // An unset optional prints as None and a set one as Some(...). 0.25 is exact in a float, so no
  // rounding digits appear.
  EXPECT_EQ(progress(std::nullopt, 0.25f).fmt(),
            "ProgressEvent { kind: Workflow, current: 3, total: None, percent: Some(0.25), label: "
            "\"step a\", run_id: 67e55044-10b1-426f-9247-bb680e5fe0c8 }");
  // Text that is not UTF-8 must not make the debug text throw.
  EXPECT_NO_THROW(DynamicEvent("x", Json("\xff")).fmt());
}

// A type name and a concrete type are independent.
TEST(EventJson, ConcreteTypeIsNotTheTypeName) {
  // The event borrows StopEvent's type name, yet the cast follows the object's real class and
  // answers null for StopEvent.
  std::unique_ptr<Event> dynamic = std::make_unique<DynamicEvent>("vornek::StopEvent", Json(1));
  EXPECT_EQ(dynamic->as<StopEvent>(), nullptr);
  EXPECT_NE(dynamic->as<DynamicEvent>(), nullptr);
  EXPECT_EQ(dynamic->event_type(), "vornek::StopEvent");

  std::unique_ptr<Event> stop = std::make_unique<StopEvent>(Json(1));
  // ASSERT rather than EXPECT, because the next line dereferences the cast's result.
  ASSERT_NE(stop->as<StopEvent>(), nullptr);
  EXPECT_EQ(stop->as<StopEvent>()->result(), Json(1));
  EXPECT_EQ(stop->as<DynamicEvent>(), nullptr);
}

}  // namespace event_test
