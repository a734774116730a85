// The JSON text of pipeline snapshots: what the writers put out (member order, left-out optional
// members, encodings, the pretty layout), what the reader accepts and refuses, and that nothing
// is written that cannot be read back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "pipeline/run_state.hpp"
#include "pipeline/snapshot.hpp"

namespace vornek::pipeline {
namespace snapshot_test {

using events::JsonValue;

// Builds pipeline snapshots in memory, writes them as JSON, reads text back with from_json, and
// compares exact texts, members or error messages. fresh gives a minimal snapshot and full one
// with its lists and maps filled; both use this fixed run id and time, so expected texts can be
// literals. Some tests make their inputs by replacing pieces of the text fresh writes, so they
// depend on its values. The last two tests leave the text aside and check capturing from a run
// state and the order of stage outputs.
const common::Uuid kRunId = *common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const common::UtcTime kTime{1714564800, 0};  // 2024-05-01T12:00:00Z

PipelineSnapshot fresh() {
  PipelineSnapshot s;
  s.pipeline_name = "p";
  s.run_id = kRunId;
  s.timestamp = kTime;
  s.input = JsonValue("in");
  return s;
}

// The three stage results cover the optional members: neither usage nor cost, usage alone, cost
// alone. Some objects get their keys out of order, b before a and z before a, and the written text
// has them sorted.
PipelineSnapshot full() {
  PipelineSnapshot s = fresh();
  s.current_stage_index = 3;
  s.completed_stages.push_back(StageResult{"skipped", JsonValue(nullptr), true, 0, {}, {}});
  s.completed_stages.push_back(
      StageResult{"tokens",
                  JsonValue{{"b", 1}, {"a", "x\n\"y\""}},
                  false,
                  12,
                  llm::TokenUsage{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3},
                  {}});
  s.completed_stages.push_back(StageResult{"priced", JsonValue(2.5), false, 7, {}, 0.25});
  core::WorkflowSnapshot w;
  w.workflow_name = "wf";
  w.run_id = kRunId;
  // 1'500'000 nanoseconds are 1.5 ms, which the writer puts out as .001500, six digits; a time on
  // the full second gets no fraction.
  w.timestamp = common::UtcTime{1714564800, 1'500'000};
  w.context_state.emplace("bytes", core::StateValue::bytes({0, 255}));
  w.context_state.emplace("json", core::StateValue::json(JsonValue{{"k", true}}));
  w.context_state.emplace("native", core::StateValue::native({7}));
  w.collected_events["E"] = {JsonValue(1), JsonValue("two")};
  w.pending_events.push_back(events::SerializedEvent{"E", JsonValue{{"d", 1}}, std::nullopt});
  w.metadata.emplace("run_id", JsonValue("r"));
  s.active_snapshots.push_back(ActiveWorkflowSnapshot{"stage", std::nullopt, std::move(w)});
  s.shared_state.emplace("k", JsonValue{{"z", 1}, {"a", 2}});
  s.input = JsonValue{{"q", nullptr}};
  s.current_iteration = 2;
  return s;
}

std::string message_of(const std::expected<PipelineSnapshot, PipelineError>& read) {
  return read ? std::string("read") : read.error().message();
}

TEST(PipelineSnapshotText, TheCompactTextHasEveryMemberInOrderAndLeavesOutAbsentOnes) {
  auto text = full().to_json();
  ASSERT_TRUE(text);
  // Absent members are treated in two ways: usage and cost_usd are left out, while branch_name and
  // source_step are written as null. A null stage output is a value and is written too. version
  // appears as 1 although full never sets it.
  EXPECT_EQ(
      *text,
      R"({"pipeline_name":"p","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("timestamp":"2024-05-01T12:00:00Z","current_stage_index":3,"completed_stages":[)"
      R"({"name":"skipped","output":null,"skipped":true,"duration_ms":0},)"
      R"({"name":"tokens","output":{"a":"x\n\"y\"","b":1},"skipped":false,"duration_ms":12,)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
      R"("reasoning_tokens":0,"cached_input_tokens":0,"audio_input_tokens":0,)"
      R"("audio_output_tokens":0}},)"
      R"({"name":"priced","output":2.5,"skipped":false,"duration_ms":7,"cost_usd":0.25}],)"
      R"("active_snapshots":[{"stage_name":"stage","branch_name":null,"workflow_snapshot":)"
      R"({"version":1,"workflow_name":"wf","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("timestamp":"2024-05-01T12:00:00.001500Z","context_state":{"bytes":{"Bytes":[0,255]},)"
      R"("json":{"Json":{"k":true}},"native":{"Native":[7]}},"collected_events":{"E":[1,"two"]},)"
      R"("pending_events":[{"event_type":"E","data":{"d":1},"source_step":null}],)"
      R"("metadata":{"run_id":"r"}}}],"shared_state":{"k":{"a":2,"z":1}},)"
      R"("input":{"q":null},"current_iteration":2})");
}

TEST(PipelineSnapshotText, ThePrettyTextHasAMemberPerLineAndEmptyContainersAsBrackets) {
  PipelineSnapshot s = fresh();
  s.completed_stages.push_back(
      StageResult{"a", JsonValue::array({1, JsonValue::object()}), false, 5, {}, {}});
  auto text = s.to_json_pretty();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "pipeline_name": "p",
  "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "timestamp": "2024-05-01T12:00:00Z",
  "current_stage_index": 0,
  "completed_stages": [
    {
      "name": "a",
      "output": [
        1,
        {}
      ],
      "skipped": false,
      "duration_ms": 5
    }
  ],
  "active_snapshots": [],
  "shared_state": {},
  "input": "in",
  "current_iteration": 0
})");
  auto read = PipelineSnapshot::from_json(*text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->to_json().value(), s.to_json().value());
}

TEST(PipelineSnapshotText, WrittenTextReadsBackToTheSameText) {
  PipelineSnapshot s = full();
  // JSON has no NaN, so the writer puts null for it. That makes this one member the exception to
  // the round trip.
  s.completed_stages.push_back(
      StageResult{"nan", JsonValue(1), false, 1, {}, std::numeric_limits<double>::quiet_NaN()});
  auto text = s.to_json();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("cost_usd":null)"), std::string::npos);
  auto read = PipelineSnapshot::from_json(*text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->completed_stages.back().cost_usd);  // null reads as absent
  // Puts the NaN back before the texts are compared. Without it the cost would be absent, the
  // second text would leave cost_usd out, and the comparison would fail.
  read->completed_stages.back().cost_usd = s.completed_stages.back().cost_usd;
  EXPECT_EQ(read->to_json().value(), *text);
  EXPECT_EQ(read->to_json_pretty().value(), s.to_json_pretty().value());
}

TEST(PipelineSnapshotText, TheReaderTakesEveryFormTheRecordsAllow) {
  constexpr const char* kHead = R"("pipeline_name":"p","timestamp":"2024-05-01T12:00:00Z",)";
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const PipelineSnapshot&)> check;
  };
  const Case cases[] = {
      {"array forms, trailing defaults left off, unknown members skipped",
       R"(["p","67E55044-10B1-426F-9247-BB680E5FE0C8","2024-05-01t12:00:00Z",1,)"
       R"([["a",null,false,3],{"name":"b","output":1,"skipped":false,"duration_ms":4,)"
       R"("usage":null,"cost_usd":null,"extra":[1]}],[],{},null])",
       [](const PipelineSnapshot& s) {
         EXPECT_EQ(s.run_id, kRunId);
         // The array gives eight of the nine members by position, so current_iteration, the last,
         // falls back to 0. The first stage likewise stops after its duration.
         EXPECT_EQ(s.current_iteration, 0u);
         ASSERT_EQ(s.completed_stages.size(), 2u);
         EXPECT_FALSE(s.completed_stages[0].usage);
         EXPECT_FALSE(s.completed_stages[1].usage);
         EXPECT_FALSE(s.completed_stages[1].cost_usd);
         EXPECT_TRUE(s.input.get().is_null());
       }},
      {"identifier forms, a repeated shared-state key, an embedded snapshot without version",
       std::string("{") + kHead +
           R"("run_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","current_stage_index":0,)"
           R"("completed_stages":[],"shared_state":{"k":1,"k":2},"input":1,"active_snapshots":[)"
           R"({"stage_name":"s","workflow_snapshot":{"workflow_name":"w",)"
           R"("run_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","timestamp":"2024-05-01T12:00:00Z",)"
           R"("context_state":{"b":{"Bytes":"hi"}},"collected_events":{},"pending_events":[],)"
           R"("metadata":{}}}]})",
       [](const PipelineSnapshot& s) {
         // Among the free keys of the shared state the later value wins, unlike a repeated member
         // of the record itself, which is refused as a duplicate field.
         EXPECT_EQ(s.shared_state.at("k").get(), 2);
         const auto& w = s.active_snapshots.at(0);
         EXPECT_FALSE(w.branch_name);
         EXPECT_EQ(w.workflow_snapshot.version, 1u);
         EXPECT_EQ(w.workflow_snapshot.run_id, kRunId);
         EXPECT_EQ(*w.workflow_snapshot.context_state.at("b").as_bytes(),
                   (std::vector<std::uint8_t>{'h', 'i'}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = PipelineSnapshot::from_json(c.text);
    ASSERT_TRUE(read) << read.error().message();
    c.check(*read);
  }
}

TEST(PipelineSnapshotText, LenientTimeStampsReadAsTheSameInstant) {
  // The offset forms name the same instant by another clock: 13:00 at +0100 and 11:00 at -01:00
  // are both 12:00 UTC. The first of them has no colon, the second uses the Unicode minus sign.
  // Blanks after the whole time stamp are accepted.
  const char* forms[] = {"2024-05-01T12:00:00Z",     "2024-05-01 12:00:00.000z",
                         "2024-05-01T12:00:00UTC",   "2024-05-01T12:00:00 utc",
                         "2024-05-01T13:00:00+0100", "2024-05-01T11:00:00\u221201:00",
                         "2024-05-01T12:00:00Z  "};
  // The embedded workflow snapshot's time stamp too.
  PipelineSnapshot s = fresh();
  core::WorkflowSnapshot w;
  w.timestamp = kTime;
  s.active_snapshots.push_back(ActiveWorkflowSnapshot{"stage", std::nullopt, std::move(w)});
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    std::string text = s.to_json().value();
    const std::string quoted = '"' + std::string(form) + '"';
    // The 22 characters are the 20 of the time stamp and its two quotes. Stepping past the
    // inserted text is needed because the first form equals the text searched for and would
    // otherwise be found again without end.
    for (std::size_t at = 0; (at = text.find("\"2024-05-01T12:00:00Z\"", at)) != std::string::npos;
         at += quoted.size())
      text.replace(at, 22, quoted);
    auto read = PipelineSnapshot::from_json(text);
    if (std::string_view(form) == "2024-05-01T12:00:00 utc") {
      EXPECT_FALSE(read);  // a blank before the zone is not a time stamp
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->timestamp, kTime);
    EXPECT_EQ(read->active_snapshots.at(0).workflow_snapshot.timestamp, kTime);
  }
}

TEST(PipelineSnapshotText, TheReaderNamesWhatIsWrong) {
  const std::string good = fresh().to_json().value();
  // Changes the first match only. The searched text has to occur in good: a failed find gives
  // npos, and replace then throws std::out_of_range while the case table is still being built.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* message;
  };
  // Several values sit just outside what is allowed: 1.0 is whole but written as a float, -1 is
  // below zero, and 4294967296 is one more than the largest u32. February 30 has the right shape
  // but is no date. A missing output is an error even though a null output is read.
  const Case cases[] = {
      {with(R"(,"input":"in")", ""), "missing field `input`"},
      {with(R"("completed_stages":[])",
            R"("completed_stages":[{"name":"a","skipped":false,"duration_ms":1}])"),
       "missing field `output`"},
      {with(R"("pipeline_name":"p")", R"("pipeline_name":"p","pipeline_name":"q")"),
       "duplicate field `pipeline_name`"},
      {with(R"("current_stage_index":0)", R"("current_stage_index":1.0)"),
       "invalid type: floating point `1.0`, expected u64"},
      {with(R"("completed_stages":[])", R"("completed_stages":[["a",1,false,-1]])"),
       "invalid value: integer `-1`, expected u64"},
      {with(R"("completed_stages":[])", R"("completed_stages":[["a",1,false,1,[4294967296,0,0]]])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8")", R"("run_id":"67e55044")"),
       "expected a UUID"},
      {with(R"("timestamp":"2024-05-01T12:00:00Z")", R"("timestamp":"2024-02-30T12:00:00Z")"),
       "expected an RFC 3339 date-time"},
      {good + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = message_of(PipelineSnapshot::from_json(c.text));
    EXPECT_EQ(message.rfind("serialization error: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

TEST(PipelineSnapshotText, StateValuesNameExactlyOneKind) {
  // Prefix and suffix enclose one state value in an otherwise complete snapshot. The accepted
  // value at the end proves that, so each refusal comes from the value itself.
  const std::string prefix =
      R"({"pipeline_name":"p","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("timestamp":"2024-05-01T12:00:00Z","current_stage_index":0,"completed_stages":[],)"
      R"("active_snapshots":[{"stage_name":"s","branch_name":null,"workflow_snapshot":{)"
      R"("workflow_name":"w","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("timestamp":"2024-05-01T12:00:00Z","context_state":{"v":)";
  const std::string suffix =
      R"(},"collected_events":{},"pending_events":[],"metadata":{}}}],"shared_state":{},"input":1})";
  // In turn: a kind without a value, two kinds at once, a number that does not fit a byte, and a
  // kind in lower case.
  const char* refused[] = {R"("Json")", R"({"Json":1,"Bytes":[1]})", R"({"Bytes":[256]})",
                           R"({"json":1})"};
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(PipelineSnapshot::from_json(prefix + value + suffix));
  }
  auto read = PipelineSnapshot::from_json(prefix + R"({"Native":[1,2]})" + suffix);
  ASSERT_TRUE(read) << read.error().message();
  const auto& value = read->active_snapshots[0].workflow_snapshot.context_state.at("v");
  EXPECT_EQ(value.kind(), core::StateValue::Kind::Native);
}

// Wraps the number 0 in the given number of arrays: nested(0) is 0 and nested(2) is [[0]]. The
// number itself adds no level, so levels is exactly the depth the tests count with.
JsonValue nested(std::size_t levels) {
  JsonValue value = 0;
  for (std::size_t i = 0; i < levels; ++i) value = JsonValue::array({std::move(value)});
  return value;
}

TEST(PipelineSnapshotText, NothingIsWrittenThatTheReaderWouldRefuse) {
  // The snapshot's own object is one level: an input of 126 levels is the deepest that fits.
  PipelineSnapshot s = fresh();
  s.input = nested(126);
  auto text = s.to_json();
  ASSERT_TRUE(text);
  EXPECT_TRUE(PipelineSnapshot::from_json(*text));

  s.input = nested(127);
  auto refused = s.to_json();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "serialization error: input nests 128 levels deep, more than the 127 levels the "
            "reader accepts");
  // A refused write leaves the caller's string as it was, so no half-written text can end up in
  // it.
  std::string out = "kept";
  EXPECT_FALSE(s.write_json(out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(s.to_json_pretty());

  // A stage output stands inside the pipeline's object, the list and the stage's object. 125
  // levels plus these 3 make 128 and are refused; 124 make 127 and fit.
  PipelineSnapshot deep_output = fresh();
  deep_output.completed_stages.push_back(StageResult{"a", nested(125), false, 0, {}, {}});
  EXPECT_FALSE(deep_output.to_json());
  deep_output.completed_stages.back().output = nested(124);
  EXPECT_TRUE(PipelineSnapshot::from_json(deep_output.to_json().value()));
}

TEST(PipelineSnapshotText, AnEmbeddedWorkflowSnapshotIsCheckedWithTheLevelsAroundIt) {
  enum Place { State, Collected, Pending, Metadata };
  // Puts the value in one place and leaves the others empty, so an error can only come from that
  // place. In collected_events a 1 goes before it, which is why the reported position is [1].
  auto with = [](Place place, std::size_t levels) {
    core::WorkflowSnapshot w;
    JsonValue value = nested(levels);
    if (place == State) w.context_state.emplace("k", core::StateValue::json(std::move(value)));
    if (place == Collected) w.collected_events["k"] = {JsonValue(1), std::move(value)};
    if (place == Pending) w.pending_events.push_back({"e", std::move(value), std::nullopt});
    if (place == Metadata) w.metadata.emplace("k", std::move(value));
    PipelineSnapshot s = fresh();
    s.active_snapshots.push_back(ActiveWorkflowSnapshot{"stage", "b", std::move(w)});
    return s;
  };
  // The deepest value each place takes: the pipeline's object, the list and the active
  // record's object stand around the workflow snapshot's own levels.
  struct Case {
    Place place;
    // Four levels enclose every place: the three around the workflow snapshot and its own object.
    // A context value adds the map and its kind object, a collected event the map and its list, a
    // pending event the list and its record, so 121 + 6 = 127. Metadata adds only the map, so 122
    // + 5 fits.
    std::size_t deepest;
    const char* where;
  } cases[] = {
      {State, 121, "context_state \"k\""},
      {Collected, 121, "collected_events \"k\"[1]"},
      {Pending, 121, "pending_events[0].data"},
      {Metadata, 122, "metadata \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string text = with(c.place, c.deepest).to_json().value();
    ASSERT_TRUE(PipelineSnapshot::from_json(text));

    auto refused = with(c.place, c.deepest + 1).to_json_pretty();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("serialization error: active_snapshots[0].workflow_snapshot.{} nests "
                          "128 levels deep, more than the 127 levels the reader accepts",
                          c.where));
    // The reader would have refused it too.
    std::string deeper = text;
    // The first [0] is the innermost array, so this deepens the accepted text by one level without
    // the writer, which would refuse to produce it.
    deeper.replace(deeper.find("[0]"), 3, "[[0]]");
    EXPECT_NE(message_of(PipelineSnapshot::from_json(deeper)).find("recursion limit exceeded"),
              std::string::npos);
  }
}

TEST(PipelineSnapshotCapture, TheSharedStateIsItsObjectsMembersAndNothingElse) {
  PipelineRunState state;
  state.input = JsonValue("in");
  // A shared state that is not an object has no members to take over, so null and a plain number
  // both give an empty map.
  for (const JsonValue& shared : {JsonValue(nullptr), JsonValue(3)}) {
    state.shared_state = shared;
    EXPECT_TRUE(PipelineSnapshot::capture("p", kRunId, 2, {}, state, 1).shared_state.empty());
  }
  state.shared_state = JsonValue{{"a", 1}};
  PipelineSnapshot s = PipelineSnapshot::capture("p", kRunId, 2, {}, state, 1);
  EXPECT_EQ(s.shared_state.at("a").get(), 1);
  EXPECT_EQ(s.current_stage_index, 2u);
  EXPECT_EQ(s.current_iteration, 1u);
  EXPECT_EQ(s.input.get(), "in");
  EXPECT_TRUE(s.active_snapshots.empty());
}

TEST(StageOutputs, ARepeatedNameKeepsItsFirstPlaceAndTheNewestValue) {
  PipelineRunState state;
  state.input = JsonValue("in");
  EXPECT_EQ(state.latest_output(), "in");
  state.stage_outputs.insert("a", 1);
  state.stage_outputs.insert("b", 2);
  // Inserting a again overwrites 1 with 3 in the first place, so b with 2 is still the last entry
  // and the size stays 2.
  state.stage_outputs.insert("a", 3);
  EXPECT_EQ(state.latest_output(), 2);  // insertion order, not recency
  EXPECT_EQ(*state.stage_outputs.find("a"), 3);
  EXPECT_EQ(state.stage_outputs.size(), 2u);
}

}  // namespace snapshot_test
}  // namespace vornek::pipeline
