/*
 * Reads the two JSON shapes a checkpoint holds, the list of pending events and the maps of state
 * or metadata, and compares the result with a table. What was read is written back as compact
 * text, so a row shows both what was accepted and how it was normalised. Failures are compared as
 * whole messages with their position. Much of the table concerns the nesting limit and which
 * members are skipped, refused or overwritten.
 */
#include "persist/checkpoint_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "persist/serialized_event_codec.hpp"
#include "../codec_outcome.hpp"

namespace checkpoint_json_test {

namespace {

using namespace vornek::persist;

// A row's outcome: "=" and what was read as compact text, or the whole failure message.
struct Case {
  const char* label;
  std::string input;
  std::string outcome;
};

using codec_test_support::outcome;

// Nests arrays around the given text: depth 2 around 1 gives [[1]].
std::string nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(CheckpointJson, PendingEvents) {
  // The list and the event object take the first two levels, so 125 arrays in the payload reach
  // level 127 and 126 reach the refused 128th. That last bracket is at column 152, after 26
  // characters of prefix. A skipped member is not held to this limit, which is why 200 levels
  // pass, but its syntax is still checked.
  const Case cases[] = {
      {"no events", "[]", "=[]"},
      {"null is a payload", R"([{"event_type":"vornek::StopEvent","data":null}])",
       R"(=[{"event_type":"vornek::StopEvent","data":null}])"},
      {"an unregistered type and any payload, in order",
       R"([{"data":{"b":[1,2.5]},"event_type":"no::Such"},["a",-3]])",
       R"(=[{"event_type":"no::Such","data":{"b":[1,2.5]}},{"event_type":"a","data":-3}])"},
      {"the snapshot form's source_step is skipped",
       R"([{"event_type":"a","data":1,"source_step":"s"}])", R"(=[{"event_type":"a","data":1}])"},
      {"an unknown member is skipped however deep it nests",
       R"([{"event_type":"a","source_step":)" + nested(200) + R"(,"data":1}])",
       R"(=[{"event_type":"a","data":1}])"},
      {"a payload at the 127th level", R"([{"event_type":"a","data":)" + nested(125) + "}]",
       "=[{\"event_type\":\"a\",\"data\":" + nested(125) + "}]"},
      {"a payload reaching the 128th level", R"([{"event_type":"a","data":)" + nested(126) + "}]",
       "recursion limit exceeded at line 1 column 152"},
      {"a skipped member is still checked as JSON",
       R"([{"event_type":"a","source_step":[1,],"data":1}])", "trailing comma at line 1 column 37"},
      {"without data", R"([{"event_type":"vornek::StopEvent"}])",
       "missing field `data` at line 1 column 35"},
      {"without either member", R"([{"source_step":null}])",
       "missing field `event_type` at line 1 column 21"},
      {"event type twice", R"([{"event_type":"a","event_type":"b","data":1}])",
       "duplicate field `event_type` at line 1 column 31"},
      {"event type not a string", R"([{"event_type":5,"data":1}])",
       "invalid type: integer `5`, expected a string at line 1 column 16"},
      {"one-element array", R"([["go"]])",
       "invalid length 1, expected struct SerializedEvent with 2 elements at line 1 column 7"},
      {"three-element array", R"([["go",null,1]])", "trailing characters at line 1 column 13"},
      {"an event that is a number", "[5]",
       "invalid type: integer `5`, expected struct SerializedEvent at line 1 column 2"},
      {"not an array", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(read_pending_events(c.input)), c.outcome);
  }
}

TEST(CheckpointJson, StateAndMetadataMaps) {
  // A repeated key overwrites the earlier value here, whereas a repeated event_type in an event is
  // an error. Integers and floating-point numbers stay distinct, and -0 comes back as -0.0 because
  // an integer zero has no sign. The map is the first level, so 127 arrays inside it reach the
  // 128th, at column 5 + 127 = 132.
  const Case cases[] = {
      {"empty", "{}", "={}"},
      {"a repeated key keeps the later value", R"({"k":1,"k":2})", R"(={"k":2})"},
      {"inside a value too", R"({"a":{"x":1,"x":[true]}})", R"(={"a":{"x":[true]}})"},
      {"number forms are kept", R"({"a":1.0,"b":5,"c":-5,"d":-0,"e":null})",
       R"(={"a":1.0,"b":5,"c":-5,"d":-0.0,"e":null})"},
      {"an array", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "null", "invalid type: null, expected a map at line 1 column 4"},
      {"a value at the 128th level", R"({"a":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(read_json_map(c.input)), c.outcome);
  }
}

}  // namespace

}  // namespace checkpoint_json_test
