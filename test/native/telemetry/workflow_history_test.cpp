/*
 * Pins down the JSON form of a workflow history, as written and as read. One fixture holds an
 * event of each kind; its compact and indented texts are spelled out in full, and both must read
 * back to an equal value. Two tables then feed the readers accepted variants and malformed input,
 * and compare either the text written back, marked with a leading "=", or the whole error message.
 * A single kind goes through two readers, from text inside a history and from a parsed JsonValue,
 * which differ in a few answers. The last tests cover the nesting limit that the reader and the
 * writers have to agree on.
 */
#include "telemetry/workflow_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace workflow_history_test {

namespace {

using vornek::codec::JsonValue;
using vornek::common::UtcTime;
using vornek::common::Uuid;
using vornek::telemetry::HistoryEvent;
using vornek::telemetry::HistoryEventKind;
using vornek::telemetry::PauseReason;
using vornek::telemetry::WorkflowHistory;
namespace history = vornek::telemetry::history;

// Base of the fixture's time stamps: event i lies i seconds later, so its 15 events run from
// 07:08:09 to 07:08:23.
constexpr std::int64_t kSeconds = 1714979289;  // 2024-05-06T07:08:09Z

// One event of each kind, with the time stamp forms: no fraction, milliseconds, microseconds and
// nanoseconds.
WorkflowHistory fixture() {
  WorkflowHistory h;
  // Given in capitals, but written in lower case, as the expected texts show.
  h.run_id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  h.workflow_name = "greeter";
  // Two entries test more than their fields. The input of WorkflowStarted lists b before a and
  // comes out sorted by key. The error of StepFailed mixes quotes, a newline, a control character,
  // a slash and UTF-8 bytes to cover the string escapes.
  const HistoryEventKind kinds[] = {
      history::WorkflowStarted{JsonValue::parse(R"({"b":[1,2.5,null],"a":"x","c":{}})")},
      history::EventReceived{"Ping", std::nullopt},
      history::StepDispatched{"greet", "Ping"},
      history::StepCompleted{"greet", 12, "Pong"},
      history::StepFailed{"greet", "say \"hi\"\n\x01/\xc3\xa9", 7},
      history::LlmCallStarted{"openai", "gpt-4o"},
      history::LlmCallCompleted{"openai", "gpt-4o", 10, 20, 30, 400},
      history::LlmCallFailed{"openai", "gpt-4o", "rate limited", 5},
      history::WorkflowPaused{PauseReason::InputRequired, 2},
      history::WorkflowResumed{},
      history::InputRequested{"r1", "Name?"},
      history::InputReceived{"r1"},
      history::WorkflowCompleted{1000},
      history::WorkflowFailed{"late", 1001},
      history::WorkflowTimedOut{60000},
  };
  // The writer uses 0, 3, 6 or 9 fraction digits, as few as lose nothing: 120'000'000 becomes .120
  // and 123'456'000 becomes .123456.
  const std::uint32_t nanoseconds[] = {0, 120'000'000, 123'456'000, 123'456'789};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    // The index test keeps nanoseconds[i] within its four elements; the events from 4 on fall on
    // whole seconds.
    UtcTime at{kSeconds + static_cast<std::int64_t>(i), i < 4 ? nanoseconds[i] : 0};
    // The index doubles as the sequence number, so event 3 has sequence 3 and second 12.
    h.events.push_back(HistoryEvent{at, i, kinds[i]});
  }
  return h;
}

// The exact bytes expected from serialize_json(), and the reference for the single kinds further
// down. Quotes, the newline and the control character are escaped, while the slash and the é stay
// as they are. An absent source_step is written as null, not left out.
constexpr const char* kFixtureCompact =
    R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"greeter","events":[)"
    R"({"timestamp":"2024-05-06T07:08:09Z","sequence":0)"
    R"(,"kind":{"type":"WorkflowStarted","input":{"a":"x","b":[1,2.5,null],"c":{}}}})"
    R"(,{"timestamp":"2024-05-06T07:08:10.120Z","sequence":1)"
    R"(,"kind":{"type":"EventReceived","event_type":"Ping","source_step":null}})"
    R"(,{"timestamp":"2024-05-06T07:08:11.123456Z","sequence":2)"
    R"(,"kind":{"type":"StepDispatched","step_name":"greet","event_type":"Ping"}})"
    R"(,{"timestamp":"2024-05-06T07:08:12.123456789Z","sequence":3)"
    R"(,"kind":{"type":"StepCompleted","step_name":"greet","duration_ms":12)"
    R"(,"output_type":"Pong"}})"
    R"(,{"timestamp":"2024-05-06T07:08:13Z","sequence":4)"
    R"(,"kind":{"type":"StepFailed","step_name":"greet","error":"say \"hi\"\n\u0001/é")"
    R"(,"duration_ms":7}})"
    R"(,{"timestamp":"2024-05-06T07:08:14Z","sequence":5)"
    R"(,"kind":{"type":"LlmCallStarted","provider":"openai","model":"gpt-4o"}})"
    R"(,{"timestamp":"2024-05-06T07:08:15Z","sequence":6)"
    R"(,"kind":{"type":"LlmCallCompleted","provider":"openai","model":"gpt-4o")"
    R"(,"prompt_tokens":10,"completion_tokens":20,"total_tokens":30,"duration_ms":400}})"
    R"(,{"timestamp":"2024-05-06T07:08:16Z","sequence":7)"
    R"(,"kind":{"type":"LlmCallFailed","provider":"openai","model":"gpt-4o")"
    R"(,"error":"rate limited","duration_ms":5}})"
    R"(,{"timestamp":"2024-05-06T07:08:17Z","sequence":8)"
    R"(,"kind":{"type":"WorkflowPaused","reason":"InputRequired","pending_count":2}})"
    R"(,{"timestamp":"2024-05-06T07:08:18Z","sequence":9)"
    R"(,"kind":{"type":"WorkflowResumed"}})"
    R"(,{"timestamp":"2024-05-06T07:08:19Z","sequence":10)"
    R"(,"kind":{"type":"InputRequested","request_id":"r1","prompt":"Name?"}})"
    R"(,{"timestamp":"2024-05-06T07:08:20Z","sequence":11)"
    R"(,"kind":{"type":"InputReceived","request_id":"r1"}})"
    R"(,{"timestamp":"2024-05-06T07:08:21Z","sequence":12)"
    R"(,"kind":{"type":"WorkflowCompleted","duration_ms":1000}})"
    R"(,{"timestamp":"2024-05-06T07:08:22Z","sequence":13)"
    R"(,"kind":{"type":"WorkflowFailed","error":"late","duration_ms":1001}})"
    R"(,{"timestamp":"2024-05-06T07:08:23Z","sequence":14)"
    R"(,"kind":{"type":"WorkflowTimedOut","elapsed_ms":60000}}]})";

// The same content with two spaces per level. Members and array elements get a line of their own,
// but an empty object stays {} on one line. A field added to a kind has to be entered in both
// texts, at the same place.
constexpr const char* kFixturePretty = R"({
  "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "workflow_name": "greeter",
  "events": [
    {
      "timestamp": "2024-05-06T07:08:09Z",
      "sequence": 0,
      "kind": {
        "type": "WorkflowStarted",
        "input": {
          "a": "x",
          "b": [
            1,
            2.5,
            null
          ],
          "c": {}
        }
      }
    },
    {
      "timestamp": "2024-05-06T07:08:10.120Z",
      "sequence": 1,
      "kind": {
        "type": "EventReceived",
        "event_type": "Ping",
        "source_step": null
      }
    },
    {
      "timestamp": "2024-05-06T07:08:11.123456Z",
      "sequence": 2,
      "kind": {
        "type": "StepDispatched",
        "step_name": "greet",
        "event_type": "Ping"
      }
    },
    {
      "timestamp": "2024-05-06T07:08:12.123456789Z",
      "sequence": 3,
      "kind": {
        "type": "StepCompleted",
        "step_name": "greet",
        "duration_ms": 12,
        "output_type": "Pong"
      }
    },
    {
      "timestamp": "2024-05-06T07:08:13Z",
      "sequence": 4,
      "kind": {
        "type": "StepFailed",
        "step_name": "greet",
        "error": "say \"hi\"\n\u0001/é",
        "duration_ms": 7
      }
    },
    {
      "timestamp": "2024-05-06T07:08:14Z",
      "sequence": 5,
      "kind": {
        "type": "LlmCallStarted",
        "provider": "openai",
        "model": "gpt-4o"
      }
    },
    {
      "timestamp": "2024-05-06T07:08:15Z",
      "sequence": 6,
      "kind": {
        "type": "LlmCallCompleted",
        "provider": "openai",
        "model": "gpt-4o",
        "prompt_tokens": 10,
        "completion_tokens": 20,
        "total_tokens": 30,
        "duration_ms": 400
      }
    },
    {
      "timestamp": "2024-05-06T07:08:16Z",
      "sequence": 7,
      "kind": {
        "type": "LlmCallFailed",
        "provider": "openai",
        "model": "gpt-4o",
        "error": "rate limited",
        "duration_ms": 5
      }
    },
    {
      "timestamp": "2024-05-06T07:08:17Z",
      "sequence": 8,
      "kind": {
        "type": "WorkflowPaused",
        "reason": "InputRequired",
        "pending_count": 2
      }
    },
    {
      "timestamp": "2024-05-06T07:08:18Z",
      "sequence": 9,
      "kind": {
        "type": "WorkflowResumed"
      }
    },
    {
      "timestamp": "2024-05-06T07:08:19Z",
      "sequence": 10,
      "kind": {
        "type": "InputRequested",
        "request_id": "r1",
        "prompt": "Name?"
      }
    },
    {
      "timestamp": "2024-05-06T07:08:20Z",
      "sequence": 11,
      "kind": {
        "type": "InputReceived",
        "request_id": "r1"
      }
    },
    {
      "timestamp": "2024-05-06T07:08:21Z",
      "sequence": 12,
      "kind": {
        "type": "WorkflowCompleted",
        "duration_ms": 1000
      }
    },
    {
      "timestamp": "2024-05-06T07:08:22Z",
      "sequence": 13,
      "kind": {
        "type": "WorkflowFailed",
        "error": "late",
        "duration_ms": 1001
      }
    },
    {
      "timestamp": "2024-05-06T07:08:23Z",
      "sequence": 14,
      "kind": {
        "type": "WorkflowTimedOut",
        "elapsed_ms": 60000
      }
    }
  ]
})";

// Compares bytes first and values second: the texts fix the format, and reading them back shows
// that nothing is lost, down to single nanoseconds.
TEST(WorkflowHistory, FixtureWritesCompactAndPrettyAndReadsBack) {
  const WorkflowHistory h = fixture();
  auto compact = h.serialize_json();
  ASSERT_TRUE(compact) << compact.error().message();
  EXPECT_EQ(*compact, kFixtureCompact);
  auto pretty = h.serialize_json_pretty();
  ASSERT_TRUE(pretty) << pretty.error().message();
  EXPECT_EQ(*pretty, kFixturePretty);
  // Both forms go through the same deserialize(), to which the indentation must make no
  // difference.
  for (const std::string* text : {&*compact, &*pretty}) {
    auto again = WorkflowHistory::deserialize(*text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, h);
  }
}

// An empty list is written as [] in both forms, without a line break between the brackets even in
// the indented one.
TEST(WorkflowHistory, EmptyHistory) {
  WorkflowHistory h{Uuid(), "w", {}};
  EXPECT_EQ(h.serialize_json().value(),
            R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[]})");
  EXPECT_EQ(h.serialize_json_pretty().value(),
            "{\n  \"run_id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"workflow_name\": \"w\",\n  \"events\": []\n}");
  auto again = WorkflowHistory::deserialize(h.serialize_json().value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, h);
}

// Each kind as a JsonValue object holds the same members as its text, and reads back.
TEST(WorkflowHistory, KindsToAndFromJsonValue) {
  const WorkflowHistory h = fixture();
  // The expected text, parsed once, is the reference here. Each kind is thus held to a known form
  // and not merely to what its own reader accepts.
  const auto whole = JsonValue::parse(kFixtureCompact);
  for (std::size_t i = 0; i < h.events.size(); ++i) {
    SCOPED_TRACE(i);
    const JsonValue value = h.events[i].kind.to_json_value();
    EXPECT_EQ(value, whole["events"][i]["kind"]);
    // name() and the type tag must be the same string; changing one alone fails here.
    EXPECT_EQ(h.events[i].kind.name(), value["type"].get<std::string>());
    auto again = HistoryEventKind::deserialize(value);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, h.events[i].kind);
  }
}

// The kind rows: the kind stands on a line of its own inside a history (so that a position in it
// reads line 2, column within the kind), and is read on its own from the JsonValue the same text
// parses to. "=" and the kind's compact text for a success; else the whole message (nullptr:
// that form is not tried).
constexpr std::string_view kKindHead =
    R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","events":[)"
    R"({"timestamp":"2024-05-06T07:08:09Z","sequence":0,"kind":)";

// Writes the kind through a whole history and cuts it out again. The search string "kind": has 7
// characters, so start is the first character of the kind, and the 3 characters dropped at the end
// close the event, the list and the history. The kind WorkflowResumed gives
// {"type":"WorkflowResumed"}.
std::string kind_text(const HistoryEventKind& kind) {
  WorkflowHistory h{Uuid(), "w", {HistoryEvent{UtcTime{kSeconds, 0}, 0, kind}}};
  const std::string text = h.serialize_json().value();
  const std::size_t start = text.find(R"("kind":)") + 7;
  return text.substr(start, text.size() - start - 3);  // up to "}]}"
}

// The kind is pasted in unchecked, so a row may hold broken JSON. As it starts a line, error
// columns can be counted in the row itself: in {"type":5} eight characters precede the 5, and the
// error is at column 9.
std::string text_outcome(std::string_view kind) {
  std::string text(kKindHead);
  text += '\n';
  text += kind;
  text += "\n}]}";
  auto h = WorkflowHistory::deserialize(text);
  if (!h) return h.error().message();
  // Guards the access to events[0] below, which needs at least one event.
  if (h->events.size() != 1) return "wrong event count";
  return "=" + kind_text(h->events[0].kind);
}

// A parsed value has no text behind it, so its errors must carry no position, which is checked for
// each failing row. The kind must be valid JSON here, as the parse comes before the reader under
// test; a row with broken JSON has no outcome for this form.
std::string value_outcome(std::string_view kind) {
  auto read = HistoryEventKind::deserialize(JsonValue::parse(kind));
  if (!read) {
    EXPECT_FALSE(read.error().position());
    return read.error().message();
  }
  return "=" + kind_text(*read);
}

struct KindCase {
  const char* label;
  // The JSON of the kind alone, without the event around it.
  const char* kind;
  // Expected from text_outcome(); an error message ends with its line and column.
  const char* from_text;
  // Expected from value_outcome(), where a message has no position. A repeated key is already
  // merged by the time a value exists, so no duplicate error can be expected in this column.
  const char* from_value;
};

// A macro and not a constant, because neighbouring string literals join only at compile time, and
// some messages go on with a position after the names. The names stand in the order the error
// lists them, so a new kind has to be added here too.
#define ALL_NAMES                                                                                \
  "one of `WorkflowStarted`, `EventReceived`, `StepDispatched`, `StepCompleted`, `StepFailed`, " \
  "`LlmCallStarted`, `LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, `WorkflowResumed`, " \
  "`InputRequested`, `InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, `WorkflowTimedOut`"
// Shared by the rows that leave source_step out, set it to null or pass null as an array element:
// all three are written back with an explicit null.
constexpr const char* kReceivedNull =
    R"(={"type":"EventReceived","event_type":"e","source_step":null})";
// Expected for a WorkflowResumed in object or array form; an extra key in the object leaves no
// trace.
constexpr const char* kResumed = R"(={"type":"WorkflowResumed"})";
// The reason may come as a name, or as a map with that one key to null or to an empty map. It goes
// out as the plain name each time.
constexpr const char* kPausedInput =
    R"(={"type":"WorkflowPaused","reason":"InputRequired","pending_count":1})";
// 4294967295 is 2^32 - 1, the largest u32. The row after the one that uses this tries 4294967296
// and expects a range error.
constexpr const char* kMaxTokens =
    R"(={"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967295,)"
    R"("completion_tokens":0,"total_tokens":0,"duration_ms":0})";

// Columns follow how far the reader got. In {"type":"workflowStarted","input":1} eight characters
// precede the name, whose 17 with quotes end at column 25; a missing field is reported at the
// closing brace. The array form holds the tag, then the fields in declaration order, and lengths
// in messages leave the tag out, so ["WorkflowResumed",1] has length 1. The two readers part ways
// on a repeated request_id, which text refuses while a value keeps the last, and on the duration
// 5.0, which text refuses while a value takes it as 5.
const KindCase kKindCases[] = {
    // The tag.
    {"type first", R"({"type":"EventReceived","event_type":"e","source_step":"s"})",
     R"(={"type":"EventReceived","event_type":"e","source_step":"s"})",
     R"(={"type":"EventReceived","event_type":"e","source_step":"s"})"},
    {"type last reads the same", R"({"event_type":"e","type":"EventReceived"})", kReceivedNull,
     kReceivedNull},
    {"lower camel case tag", R"({"type":"workflowStarted","input":1})",
     "unknown variant `workflowStarted`, expected " ALL_NAMES " at line 2 column 25",
     "unknown variant `workflowStarted`, expected " ALL_NAMES},
    {"capitals with underscores", R"({"type":"WORKFLOW_STARTED"})",
     "unknown variant `WORKFLOW_STARTED`, expected " ALL_NAMES " at line 2 column 26",
     "unknown variant `WORKFLOW_STARTED`, expected " ALL_NAMES},
    {"an unknown tag fails before the fields are read", R"({"step_name":5,"type":"Nope"})",
     "unknown variant `Nope`, expected " ALL_NAMES " at line 2 column 28",
     "unknown variant `Nope`, expected " ALL_NAMES},
    {"type twice, even naming one variant",
     R"({"type":"WorkflowResumed","type":"WorkflowResumed"})",
     "duplicate field `type` at line 2 column 32", nullptr},
    {"without a tag, the whole object is read first", R"({"input":1,"x":[}]})",
     "expected value at line 2 column 17", nullptr},
    {"no type", R"({"input":1})", "missing field `type` at line 2 column 11",
     "missing field `type`"},
    {"empty array", "[]", "missing field `type` at line 2 column 2", "missing field `type`"},
    {"number", "5",
     "invalid type: integer `5`, expected internally tagged enum HistoryEventKind at line 2 "
     "column 1",
     "invalid type: integer `5`, expected internally tagged enum HistoryEventKind"},
    {"type not a string", R"({"type":5})",
     "invalid type: integer `5`, expected variant identifier at line 2 column 9",
     "invalid type: integer `5`, expected variant identifier"},
    // Fields.
    {"unknown key dropped",
     R"({"type":"StepDispatched","step_name":"s","x":[1,{}],"event_type":"e"})",
     R"(={"type":"StepDispatched","step_name":"s","event_type":"e"})",
     R"(={"type":"StepDispatched","step_name":"s","event_type":"e"})"},
    {"source step null", R"({"type":"EventReceived","event_type":"e","source_step":null})",
     kReceivedNull, kReceivedNull},
    {"wrong type for text", R"({"type":"StepDispatched","step_name":5,"event_type":"e"})",
     "invalid type: integer `5`, expected a string at line 2 column 38",
     "invalid type: integer `5`, expected a string"},
    {"missing field, named in declaration order", R"({"type":"StepCompleted","output_type":"o"})",
     "missing field `step_name` at line 2 column 42", "missing field `step_name`"},
    {"duration between name and output type",
     R"({"type":"StepCompleted","output_type":"o","step_name":"s"})",
     "missing field `duration_ms` at line 2 column 58", "missing field `duration_ms`"},
    {"field twice", R"({"type":"InputReceived","request_id":"a","request_id":"b"})",
     "duplicate field `request_id` at line 2 column 53",
     R"(={"type":"InputReceived","request_id":"b"})"},
    {"WorkflowResumed takes any other key", R"({"type":"WorkflowResumed","x":1})", kResumed,
     kResumed},
    {"input null", R"({"type":"WorkflowStarted","input":null})",
     R"(={"type":"WorkflowStarted","input":null})", R"(={"type":"WorkflowStarted","input":null})"},
    {"input missing", R"({"type":"WorkflowStarted"})", "missing field `input` at line 2 column 26",
     "missing field `input`"},
    // Array form.
    {"WorkflowResumed alone", R"(["WorkflowResumed"])", kResumed, kResumed},
    {"WorkflowResumed with an element", R"(["WorkflowResumed",1])",
     "invalid length 1, expected 0 elements in sequence at line 2 column 21",
     "invalid length 1, expected 0 elements in sequence"},
    {"source step element still required", R"(["EventReceived","e"])",
     "invalid length 1, expected struct variant HistoryEventKind::EventReceived with 2 elements "
     "at line 2 column 21",
     "invalid length 1, expected struct variant HistoryEventKind::EventReceived with 2 elements"},
    {"source step element null", R"(["EventReceived","e",null])", kReceivedNull, kReceivedNull},
    {"StepCompleted in declaration order", R"(["StepCompleted","s",5,"o"])",
     R"(={"type":"StepCompleted","step_name":"s","duration_ms":5,"output_type":"o"})",
     R"(={"type":"StepCompleted","step_name":"s","duration_ms":5,"output_type":"o"})"},
    {"too many elements", R"(["StepCompleted","s",5,"o",1])",
     "invalid length 4, expected 3 elements in sequence at line 2 column 29",
     "invalid length 4, expected 3 elements in sequence"},
    {"one field, too many", R"(["WorkflowTimedOut",1,2])",
     "invalid length 2, expected 1 element in sequence at line 2 column 24",
     "invalid length 2, expected 1 element in sequence"},
    {"one field, none", R"(["WorkflowTimedOut"])",
     "invalid length 0, expected struct variant HistoryEventKind::WorkflowTimedOut with 1 "
     "element at line 2 column 20",
     "invalid length 0, expected struct variant HistoryEventKind::WorkflowTimedOut with 1 "
     "element"},
    // Numbers.
    {"u32 maximum",
     R"({"type":"LlmCallCompleted","provider":"p","model":"m","prompt_tokens":4294967295,)"
     R"("completion_tokens":0,"total_tokens":0,"duration_ms":0})",
     kMaxTokens, kMaxTokens},
    {"u32 above range", R"(["LlmCallCompleted","p","m",4294967296,0,0,0])",
     "invalid value: integer `4294967296`, expected u32 at line 2 column 38",
     "invalid value: integer `4294967296`, expected u32"},
    {"negative duration", R"({"type":"WorkflowCompleted","duration_ms":-1})",
     "invalid value: integer `-1`, expected u64 at line 2 column 44",
     "invalid value: integer `-1`, expected u64"},
    {"duration with a zero fraction", R"({"type":"WorkflowCompleted","duration_ms":5.0})",
     "invalid type: floating point `5.0`, expected u64 at line 2 column 45",
     // Numbers from JavaScript arrive as doubles: a JsonValue's whole double is a count.
     R"(={"type":"WorkflowCompleted","duration_ms":5})"},
    {"pending count negative", R"({"type":"WorkflowPaused","reason":"Manual","pending_count":-1})",
     "invalid value: integer `-1`, expected usize at line 2 column 61",
     "invalid value: integer `-1`, expected usize"},
    {"pending count a string", R"(["WorkflowPaused","Manual","1"])",
     "invalid type: string \"1\", expected usize at line 2 column 30",
     "invalid type: string \"1\", expected usize"},
    // The pause reason.
    {"reason by name", R"(["WorkflowPaused","InputRequired",1])", kPausedInput, kPausedInput},
    {"reason in lower case", R"(["WorkflowPaused","manual",1])",
     "unknown variant `manual`, expected `Manual` or `InputRequired` at line 2 column 26",
     "unknown variant `manual`, expected `Manual` or `InputRequired`"},
    {"reason as a map to null", R"(["WorkflowPaused",{"InputRequired":null},1])", kPausedInput,
     kPausedInput},
    {"reason as a map to an empty map", R"(["WorkflowPaused",{"InputRequired":{}},1])",
     kPausedInput, kPausedInput},
    {"reason as a map to a value", R"(["WorkflowPaused",{"Manual":1},1])",
     "invalid type: integer `1`, expected unit at line 2 column 29",
     "invalid type: integer `1`, expected unit"},
    {"reason as an empty map", R"(["WorkflowPaused",{},1])",
     "invalid value: map, expected map with a single key at line 2 column 18",
     "invalid value: map, expected map with a single key"},
    {"reason as a map of two keys", R"(["WorkflowPaused",{"Manual":null,"x":null},1])",
     "invalid value: map, expected map with a single key at line 2 column 18",
     "invalid value: map, expected map with a single key"},
    {"reason as a number", R"(["WorkflowPaused",5,1])",
     "invalid type: integer `5`, expected string or map at line 2 column 19",
     "invalid type: integer `5`, expected string or map"},
};

#undef ALL_NAMES

TEST(WorkflowHistory, KindReaderTable) {
  for (const auto& c : kKindCases) {
    // All rows share the same lines of code, so the label is what tells them apart in a failure.
    SCOPED_TRACE(c.label);
    // nullptr switches a form off for the row. It must not reach EXPECT_EQ, since comparing a
    // std::string with a null pointer is undefined.
    if (c.from_text) {
      EXPECT_EQ(text_outcome(c.kind), c.from_text);
    }
    if (c.from_value) {
      EXPECT_EQ(value_outcome(c.kind), c.from_value);
    }
  }
}

// Whole texts: "=" and the text written back, or the whole message.
struct HistoryCase {
  const char* label;
  const char* text;
  // The text written back is compact and in one standard form, so it often differs from the text
  // read: white space, unknown keys, array forms and other spellings of the run id are gone.
  const char* outcome;
};

// The lower-case form with hyphens is also the one written, so the rows with braces and capitals,
// a URN prefix or no hyphens all come out with this id.
#define RUN_ID "67e55044-10b1-426f-9247-bb680e5fe0c8"
// HEAD is 79 characters long, which helps to check the columns below: in HEAD "]} {}" the second
// value starts after 79 + 2 characters and a space, at column 83.
#define HEAD R"({"run_id":")" RUN_ID R"(","workflow_name":"w","events":[)"
// The argument is pasted as it stands and must bring its own JSON quotes, which lets a row pass a
// bare number. After HEAD the value starts at column 79 + 13 + 1 = 93, so the number 5 fails at
// 93, and month 13, 22 characters with its quotes, at 114.
#define EVENT_AT(time) R"({"timestamp":)" time R"(,"sequence":0,"kind":["WorkflowResumed"]})"
// Any accepted spelling of a history without events must be written back as this.
constexpr const char* kEmpty = "=" HEAD "]}";
// The kind goes in as an array and comes out as an object. An event given as an array and one with
// a +02:00 offset end in this same text.
constexpr const char* kResumedAt0 =
    "=" HEAD
    R"({"timestamp":"2024-05-06T07:08:09Z","sequence":0,"kind":{"type":"WorkflowResumed"}}]})";

// When several members are missing, the first in written order is named. An offset is applied and
// then dropped, so 09:08:09+02:00 becomes 07:08:09Z, and .5 is padded to .500. An event array that
// is too long fails with "trailing characters", while a kind array that is too long reports its
// length. Sequence numbers are not compared with each other: 5, 5, 1 stay in array order.
const HistoryCase kHistoryCases[] = {
    {"empty events", HEAD "]}", kEmpty},
    {"white space and other keys",
     " {\n\"x\":{\"y\":[]},\"events\" : [ ] ,\"workflow_name\":\"w\",\"run_id\":\"" RUN_ID
     "\"}\r\n",
     kEmpty},
    {"array form", R"([")" RUN_ID R"(","w",[]])", kEmpty},
    {"array form too short", R"([")" RUN_ID R"(","w"])",
     "invalid length 2, expected struct WorkflowHistory with 3 elements at line 1 column 44"},
    {"missing workflow_name and events", R"({"run_id":")" RUN_ID R"("})",
     "missing field `workflow_name` at line 1 column 49"},
    {"run id twice", R"({"run_id":")" RUN_ID R"(","run_id":")" RUN_ID R"("})",
     "duplicate field `run_id` at line 1 column 57"},
    {"a second value", HEAD "]} {}", "trailing characters at line 1 column 83"},
    {"events not a list", R"({"run_id":")" RUN_ID R"(","workflow_name":"w","events":{}})",
     "invalid type: map, expected a sequence at line 1 column 78"},
    // The run id.
    {"braced upper-case run id",
     R"({"run_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","workflow_name":"w","events":[]})",
     kEmpty},
    {"URN run id", R"({"run_id":"urn:uuid:)" RUN_ID R"(","workflow_name":"w","events":[]})",
     kEmpty},
    {"simple run id",
     R"({"run_id":"67e5504410b1426f9247bb680e5fe0c8","workflow_name":"w","events":[]})", kEmpty},
    {"run id too short", R"({"run_id":"67e5504410b1","workflow_name":"w","events":[]})",
     "UUID parsing failed: invalid length: expected length 32 for simple format, found 12 at "
     "line 1 column 24"},
    {"run id with a bad character", R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0cx"})",
     "UUID parsing failed: invalid character: found `x` at 36 at line 1 column 48"},
    {"run id a number", R"({"run_id":1})",
     "invalid type: integer `1`, expected a formatted UUID string at line 1 column 11"},
    // Events and their time stamps.
    {"offset converted to UTC", HEAD EVENT_AT(R"("2024-05-06T09:08:09+02:00")") "]}", kResumedAt0},
    {"half a second written with three digits", HEAD EVENT_AT(R"("2024-05-06t07:08:09.5z")") "]}",
     "=" HEAD
     R"({"timestamp":"2024-05-06T07:08:09.500Z","sequence":0,"kind":{"type":"WorkflowResumed"}}]})"},
    {"time stamp a number", HEAD EVENT_AT("5") "]}",
     "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
     "column 93"},
    {"date without a time", HEAD EVENT_AT(R"("2024-05-06")") "]}",
     "premature end of input at line 1 column 104"},
    {"month 13", HEAD EVENT_AT(R"("2024-13-06T07:08:09Z")") "]}",
     "input is out of range at line 1 column 114"},
    {"words", HEAD EVENT_AT(R"("yesterday")") "]}",
     "input contains invalid characters at line 1 column 103"},
    {"text after the zone", HEAD EVENT_AT(R"("2024-05-06T07:08:09Zx")") "]}",
     "trailing input at line 1 column 115"},
    {"event as an array", HEAD R"(["2024-05-06T07:08:09Z",0,["WorkflowResumed"]]]})", kResumedAt0},
    {"event array too short", HEAD R"(["2024-05-06T07:08:09Z",0]]})",
     "invalid length 2, expected struct HistoryEvent with 3 elements at line 1 column 105"},
    {"event array too long", HEAD R"(["2024-05-06T07:08:09Z",0,["WorkflowResumed"],1]]})",
     "trailing characters at line 1 column 126"},
    {"event without sequence and kind", HEAD R"({"timestamp":"2024-05-06T07:08:09Z"}]})",
     "missing field `sequence` at line 1 column 115"},
    {"negative sequence", HEAD R"(["2024-05-06T07:08:09Z",-1,[]]]})",
     "invalid value: integer `-1`, expected u64 at line 1 column 105"},
    {"sequences repeat and run backwards, kept in array order",
     HEAD R"(["2024-05-06T07:08:09Z",5,["WorkflowResumed"]],)"
          R"(["2024-05-06T07:08:08Z",5,["WorkflowResumed"]],)"
          R"(["2024-05-06T07:08:07Z",1,["WorkflowResumed"]]]})",
     "=" HEAD
     R"({"timestamp":"2024-05-06T07:08:09Z","sequence":5,"kind":{"type":"WorkflowResumed"}},)"
     R"({"timestamp":"2024-05-06T07:08:08Z","sequence":5,"kind":{"type":"WorkflowResumed"}},)"
     R"({"timestamp":"2024-05-06T07:08:07Z","sequence":1,"kind":{"type":"WorkflowResumed"}}]})"},
};

#undef EVENT_AT
#undef HEAD
#undef RUN_ID

TEST(WorkflowHistory, HistoryReaderTable) {
  for (const auto& c : kHistoryCases) {
    SCOPED_TRACE(c.label);
    auto h = WorkflowHistory::deserialize(c.text);
    if (!h) {
      // A history is read from text, so each of its errors must have a position, unlike those in
      // value_outcome().
      EXPECT_TRUE(h.error().position());
      EXPECT_EQ(h.error().message(), c.outcome);
    } else {
      // Writing the result back checks all of its fields with a single comparison.
      EXPECT_EQ("=" + h->serialize_json().value(), c.outcome);
    }
  }
}

// A text in which 128 arrays or objects are open at once fails, also inside a skipped value.
TEST(WorkflowHistory, ReaderNestingLimit) {
  // The extra value stands under x, a key the reader does not know and skips; its depth must count
  // all the same.
  auto history_with = [](std::string_view extra) {
    return R"({"run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","workflow_name":"w","x":)" +
           std::string(extra) + R"(,"events":[]})";
  };
  // nested(2) gives [[]]: depth arrays inside each other, the innermost empty.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The history object is a level itself, so 126 arrays make 127 open at once and pass, while 127
  // arrays make 128 and fail.
  EXPECT_TRUE(WorkflowHistory::deserialize(history_with(nested(126))));
  auto deep = WorkflowHistory::deserialize(history_with(nested(127)));
  ASSERT_FALSE(deep);
  // 73 characters stand before the extra value. Its 127th bracket, the one that opens level 128,
  // is therefore at column 73 + 127 = 200.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 200");
}

// Parses the brackets straight into a value, apart from the history reader and its limit, so an
// input too deep for a history can be made as well.
JsonValue nested_input(int depth) {
  return JsonValue::parse(std::string(depth, '[') + std::string(depth, ']'));
}

// A run's input sits four levels deep in the history's text, so the reader takes it only 123
// levels deep, while JavaScript may hand over one of up to 128. The writers refuse what would not
// read back, naming the event.
TEST(WorkflowHistory, WritersRefuseAnInputTheReaderCannotTake) {
  WorkflowHistory h{Uuid(), "w", {}};
  // A plain event at index 0 puts the failing one at index 1, so the "events[1]" in the message
  // shows that the index is really worked out.
  h.events.push_back(HistoryEvent{UtcTime{kSeconds, 0}, 0, history::WorkflowResumed{}});
  // The history object, its list, the event and the kind are the 4 levels around the input: 4 +
  // 123 = 127, the deepest that still reads back.
  h.events.push_back(
      HistoryEvent{UtcTime{kSeconds, 0}, 1, history::WorkflowStarted{nested_input(123)}});
  // Indentation adds characters but no levels, so both writers must draw the line at the same
  // depth.
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    auto text = pretty ? h.serialize_json_pretty() : h.serialize_json();
    ASSERT_TRUE(text) << text.error().message();
    auto again = WorkflowHistory::deserialize(*text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, h);
  }

  // One level more: 4 + 124 = 128, the depth the message reports.
  h.events[1].kind = history::WorkflowStarted{nested_input(124)};
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    auto text = pretty ? h.serialize_json_pretty() : h.serialize_json();
    ASSERT_FALSE(text);
    // The kind lets a caller tell this refusal from others without reading the message.
    EXPECT_EQ(text.error().kind(), vornek::telemetry::TelemetryError::Kind::HistoryTooDeep);
    EXPECT_EQ(text.error().message(),
              "events[1].kind.input nests 128 levels deep, more than the 127 levels the JSON "
              "reader accepts");
  }
  // Such a text would indeed not read back.
  std::string text = R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w",)"
                     R"("events":[{"timestamp":"2024-05-06T07:08:09Z","sequence":0,"kind":)"
                     R"({"type":"WorkflowStarted","input":)";
  // Put together by hand, because the writers refuse this depth. The last four characters close
  // the kind, the event, the list and the history, so the depth is the text's only flaw.
  text += nested_input(124).dump() + "}}]}";
  auto refused = WorkflowHistory::deserialize(text);
  ASSERT_FALSE(refused);
  // The reader reports the codec's own error kind, where the writers gave HistoryTooDeep of
  // TelemetryError for the same depth.
  EXPECT_EQ(refused.error().kind(), vornek::codec::CodecError::Kind::RecursionLimitExceeded);
  // The kind on its own reads it from a value, as JavaScript hands it over.
  EXPECT_TRUE(HistoryEventKind::deserialize(
      JsonValue{{"type", "WorkflowStarted"}, {"input", nested_input(124)}}));
}

}  // namespace

}  // namespace workflow_history_test
