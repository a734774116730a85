/*
 * Pins down the exact text and bytes of workflow snapshots in compact JSON, indented JSON and
 * MessagePack, and of the UTC time stamps inside them. Most tests start from one small record
 * whose JSON and MessagePack forms are kept as constants; helpers replace, cut or splice parts of
 * these, and the readers must return an equal record or an exact error message. MessagePack input
 * is written as hex digits and quoted text, which one helper turns into bytes. The last tests
 * cover truncated input, false element counts and nesting limits, where writer and reader have to
 * agree on the deepest value.
 */
#include "core/workflow_snapshot.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace workflow_snapshot_test {

namespace {

using vornek::common::format_utc_time;
using vornek::common::parse_utc_time;
using vornek::common::UtcTime;
using vornek::common::Uuid;
using vornek::core::StateValue;
using vornek::core::WorkflowError;
using vornek::core::WorkflowSnapshot;
using vornek::events::SerializedEvent;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Builds byte strings from hex digits ("cc c8") and quoted text ("'version'"); spaces ignored.
Bytes bytes(std::string_view spec) {
  Bytes out;
  // Holds the high digit of a byte until its low digit arrives, and is -1 in between. Spaces do
  // not reset it, and a lone digit at the end of the input yields no byte.
  int half = -1;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == '\'') {
      // Quoted text is copied as it stands, so the length marker in front must be written by hand,
      // as in "a1'w'". Each opening quote needs a closing one, and the text cannot contain a
      // quote.
      const std::size_t end = spec.find('\'', i + 1);
      out.insert(out.end(), spec.begin() + i + 1, spec.begin() + end);
      // Leaves `i` on the closing quote, which the loop's increment then steps over; otherwise it
      // would be taken for an opening quote.
      i = end;
      continue;
    }
    // Just lowercase digits count. An uppercase one gives -1 and is skipped like a space, without
    // an error.
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (half < 0) {
      half = v;
    } else {
      // For "c8" this is 12 * 16 + 8 = 200, the byte 0xc8.
      out.push_back(static_cast<std::uint8_t>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

// Matches at any offset, whether or not a MessagePack value starts there. The needles therefore
// include the key or marker bytes before the value they check.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

UtcTime at(std::string_view text) {
  return parse_utc_time(text).value();
}

const Uuid kRunId = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();

// Leaves the version at its default, which the constants below show as 1, and the four containers
// empty.
WorkflowSnapshot basic() {
  WorkflowSnapshot s;
  s.workflow_name = "w";
  s.run_id = kRunId;
  s.timestamp = at("2024-01-02T03:04:05Z");
  return s;
}

// Tests depend on this layout: the version member with its comma is the first 13 characters, and
// the total of 191 fixes the column of an error found just after the record.
constexpr std::string_view kBasicJson =
    R"({"version":1,"workflow_name":"w","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
    R"("timestamp":"2024-01-02T03:04:05Z","context_state":{},"collected_events":{},)"
    R"("pending_events":[],"metadata":{}})";

// 0x88 opens a map of eight entries and 0xa7 a string of seven bytes, so the version value sits at
// index 9, where the version test swaps it. The run id is a bin of 16 raw bytes here (c4 10), but
// hyphenated text in JSON.
const Bytes kBasicMsgpack = bytes(
    "88 a7'version' 01 ad'workflow_name' a1'w' a6'run_id' c4 10 00112233445566778899aabbccddeeff"
    " a9'timestamp' b4'2024-01-02T03:04:05Z' ad'context_state' 80 b0'collected_events' 80"
    " ae'pending_events' 90 a8'metadata' 80");

// Every kind of content the record holds.
WorkflowSnapshot full() {
  WorkflowSnapshot s = basic();
  // The quotes and the line break need escaping in JSON, while the non-ASCII letter must pass
  // through unescaped.
  s.workflow_name = "flow \"ü\"\n";
  s.timestamp.nanoseconds = 123'456'789;
  s.context_state.emplace("n", StateValue::json(Json(5)));
  s.context_state.emplace("doc", StateValue::json(Json::parse(R"({"a":[1,-2,2.5,null],"b":{}})")));
  s.context_state.emplace("b", StateValue::bytes({1, 2}));
  s.context_state.emplace("empty", StateValue::bytes({}));
  s.context_state.emplace("native", StateValue::native({0, 255}));
  s.collected_events["k"] = {Json::parse(R"({"x":true})"), Json(2.0)};
  // An empty list under a key is different from a missing key and has to survive the round trip.
  s.collected_events["none"] = {};
  s.pending_events.push_back(
      SerializedEvent{"vornek::StartEvent", Json::parse(R"({"q":1})"), "step"});
  // Null data is a real value for an event, while an absent source step is an empty optional. Both
  // are written as null, and the reader must tell them apart by field.
  s.pending_events.push_back(SerializedEvent{"custom", Json(), std::nullopt});
  // Uses the name of a top-level member as a metadata key, so nested keys must not be mistaken for
  // the record's own.
  s.metadata["run_id"] = Json("00112233-4455-6677-8899-aabbccddeeff");
  s.metadata["ctl"] = Json(std::string("\x01\x7f\t", 3));
  return s;
}

// Returns "read" for accepted input, so one table can list successes and failures side by side.
// The kind check suits malformed input alone: a version that is too new has another kind and must
// be tested separately.
std::string json_error(std::string_view text) {
  auto read = WorkflowSnapshot::from_json(text);
  if (read) return "read";
  EXPECT_EQ(read.error().kind(), WorkflowError::Kind::Serialization);
  return read.error().message();
}

std::string msgpack_error(const Bytes& input) {
  auto read = WorkflowSnapshot::from_msgpack(input);
  if (read) return "read";
  EXPECT_EQ(read.error().kind(), WorkflowError::Kind::BinarySerialization);
  return read.error().message();
}

// The message without the " at line L column C" suffix.
std::string without_position(std::string message) {
  // If the suffix is absent, rfind gives npos and substr returns the whole text, so "read" passes
  // through unchanged.
  return message.substr(0, message.rfind(" at line "));
}

TEST(WorkflowSnapshot, BasicRecordInAllThreeForms) {
  const WorkflowSnapshot s = basic();
  EXPECT_EQ(s.to_json().value(), kBasicJson);
  EXPECT_EQ(kBasicJson.size(), 191u);
  EXPECT_EQ(s.to_msgpack().value(), kBasicMsgpack);
  EXPECT_EQ(kBasicMsgpack.size(), 141u);
  EXPECT_EQ(s.to_json_pretty().value(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"workflow_name\": \"w\",\n"
            "  \"run_id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n"
            "  \"timestamp\": \"2024-01-02T03:04:05Z\",\n"
            "  \"context_state\": {},\n"
            "  \"collected_events\": {},\n"
            "  \"pending_events\": [],\n"
            "  \"metadata\": {}\n"
            "}");
  EXPECT_EQ(WorkflowSnapshot::from_json(kBasicJson).value(), s);
  EXPECT_EQ(WorkflowSnapshot::from_json(s.to_json_pretty().value()).value(), s);
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(kBasicMsgpack).value(), s);
}

TEST(WorkflowSnapshot, EveryKindOfContentReadsBackEqual) {
  const WorkflowSnapshot s = full();
  auto compact = s.to_json();
  auto pretty = s.to_json_pretty();
  auto packed = s.to_msgpack();
  ASSERT_TRUE(compact && pretty && packed);
  // Both JSON forms go through the same reader, so indentation must make no difference to the
  // record.
  for (const auto& read :
       {WorkflowSnapshot::from_json(*compact), WorkflowSnapshot::from_json(*pretty),
        WorkflowSnapshot::from_msgpack(*packed)}) {
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, s);
  }
  // Escapes as JSON requires and no more: U+007F and non-ASCII stay raw.
  EXPECT_NE(compact->find(R"("workflow_name":"flow \"ü\"\n")"), std::string::npos);
  EXPECT_NE(compact->find("\"ctl\":\"\\u0001\x7f\\t\""), std::string::npos);
  EXPECT_NE(compact->find(R"("timestamp":"2024-01-02T03:04:05.123456789Z")"), std::string::npos);
}

TEST(WorkflowSnapshot, EntriesAndEventsInBothForms) {
  WorkflowSnapshot s = basic();
  s.context_state.emplace("n", StateValue::json(Json(5)));
  s.pending_events.push_back(SerializedEvent{"e", Json(nullptr), std::nullopt});
  // A state value is an object with a single key that names its kind, here {"Json":5}. In
  // MessagePack the same shape is a map of one entry, 81.
  EXPECT_NE(s.to_json()->find(R"("context_state":{"n":{"Json":5}})"), std::string::npos);
  EXPECT_NE(
      s.to_json()->find(R"("pending_events":[{"event_type":"e","data":null,"source_step":null}])"),
      std::string::npos);
  EXPECT_TRUE(contains(*s.to_msgpack(), bytes("ad'context_state' 81 a1'n' 81 a4'Json' 05")));
  // 83 announces three entries: an absent source step is still written, as nil (c0), and not left
  // out.
  EXPECT_TRUE(contains(
      *s.to_msgpack(),
      bytes("ae'pending_events' 91 83 aa'event_type' a1'e' a4'data' c0 ab'source_step' c0")));

  s = basic();
  s.context_state.emplace("b", StateValue::bytes({1, 2}));
  EXPECT_NE(s.to_json()->find(R"("context_state":{"b":{"Bytes":[1,2]}})"), std::string::npos);
  // The two forms differ for bytes: JSON lists them as numbers, while MessagePack packs them as a
  // bin with its length, c4 02.
  EXPECT_TRUE(contains(*s.to_msgpack(), bytes("81 a1'b' 81 a5'Bytes' c4 02 01 02")));
}

TEST(WorkflowSnapshot, NumbersInMessagePack) {
  // Integers take the shortest encoding that holds them. 200 is above 127, the largest single-byte
  // positive, and needs cc; -1 fits in one byte, but -33 is just below the single-byte minimum of
  // -32 and needs d0. The float 2.0 stays a float (cb) and does not shrink to an integer.
  struct Case {
    Json value;
    const char* bytes;
  } cases[] = {
      {Json(2.0), "cb 40 00 00 00 00 00 00 00"},
      {Json(200), "cc c8"},
      {Json(-1), "ff"},
      {Json(-33), "d0 df"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    WorkflowSnapshot s = basic();
    s.context_state.emplace("v", StateValue::json(c.value));
    auto packed = s.to_msgpack().value();
    // The key is part of the needle because a short encoding such as "ff" alone could match
    // elsewhere in the record.
    EXPECT_TRUE(contains(packed, bytes(std::string("a4'Json' ") + c.bytes)));
    auto back = WorkflowSnapshot::from_msgpack(packed).value();
    EXPECT_EQ(back, s);
  }
}

// Filled containers put each element on its own line, even the numbers of a byte list, while empty
// ones stay closed up as [] or {} at any depth.
TEST(WorkflowSnapshot, PrettyFormOfNestedValues) {
  WorkflowSnapshot s = basic();
  s.context_state.emplace("b", StateValue::bytes({1, 2}));
  s.collected_events["k"] = {Json(1)};
  s.pending_events.push_back(SerializedEvent{"e", Json::parse(R"({"x":[]})"), "s"});
  s.metadata["m"] = Json::parse(R"({"a":[1,{}],"e":{}})");
  EXPECT_EQ(s.to_json_pretty().value(),
            R"({
  "version": 1,
  "workflow_name": "w",
  "run_id": "00112233-4455-6677-8899-aabbccddeeff",
  "timestamp": "2024-01-02T03:04:05Z",
  "context_state": {
    "b": {
      "Bytes": [
        1,
        2
      ]
    }
  },
  "collected_events": {
    "k": [
      1
    ]
  },
  "pending_events": [
    {
      "event_type": "e",
      "data": {
        "x": []
      },
      "source_step": "s"
    }
  ],
  "metadata": {
    "m": {
      "a": [
        1,
        {}
      ],
      "e": {}
    }
  }
})");
}

TEST(UtcTime, TextForms) {
  struct Case {
    // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'000 ns
    // needs six and gives .000120. Nanoseconds count forward from the second even before 1970, so
    // {-1, 999'000'000} is one millisecond before the epoch.
    UtcTime time;
    const char* text;
  } cases[] = {
      {{1704164645, 0}, "2024-01-02T03:04:05Z"},
      {{1704164645, 120'000'000}, "2024-01-02T03:04:05.120Z"},
      {{1704164645, 120'000}, "2024-01-02T03:04:05.000120Z"},
      {{1704164645, 1}, "2024-01-02T03:04:05.000000001Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999Z"},
      {{-14831751600, 0}, "1500-01-01T05:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      // Outside four digits: with the sign.
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_utc_time(c.time), c.text);
    // Signed years are checked as output alone; the forms with a four-digit year must also read
    // back to the same time.
    if (c.text[0] != '+' && c.text[0] != '-') {
      EXPECT_EQ(parse_utc_time(c.text).value(), c.time);
    }
  }
}

TEST(UtcTime, Reading) {
  const UtcTime base = at("2024-01-02T03:04:05Z");
  struct Case {
    const char* text;
    // Offsets are taken off to reach UTC: 05:04:05+02:00 is 03:04:05, and 22:34:05-04:30 is
    // 03:04:05 on the next day. A tenth fraction digit is dropped. Second 60 runs on into the next
    // minute, 55 seconds after :05. The last row lands 1800 seconds before year 0, since one hour
    // is taken from 00:30.
    UtcTime time;
  } cases[] = {
      {"2024-01-02T05:04:05+02:00", base},
      {"2024-01-01T22:34:05-04:30", base},
      {"2024-01-02t03:04:05z", base},
      {"2024-01-02 03:04:05.1234567891Z", {base.seconds, 123'456'789}},
      {"2024-01-02T03:04:59.5Z", {base.seconds + 54, 500'000'000}},
      {"2024-01-02T03:04:60Z", {base.seconds + 55, 0}},
      {"0000-01-01T00:30:00+01:00", {-62167219200 - 1800, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_time(c.text).value(), c.time);
  }
  // Each text breaks one rule: no leap day in 2023, month 13, hour 24, no zone, a point without
  // digits, a character after the zone, an offset of a whole day, and a two-digit year.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-02T24:00:00Z",
                          "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05Zx",
                          "2024-01-02T03:04:05+24:00", "24-01-02T03:04:05Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_utc_time(bad));
  }
}

TEST(WorkflowSnapshot, VersionRules) {
  auto with_version = [](std::string_view version) {
    std::string text(kBasicJson);
    // Replaces the leading {"version":1, of 13 characters. An empty argument leaves the member out
    // altogether, which must read as version 1.
    return text.replace(0, 13,
                        version.empty() ? "{" : "{\"version\":" + std::string(version) + ",");
  };
  EXPECT_EQ(WorkflowSnapshot::from_json(with_version("")).value().version, 1u);
  // An older version is accepted and kept as read, not raised to the current one.
  EXPECT_EQ(WorkflowSnapshot::from_json(with_version("0")).value().version, 0u);

  // The rest of this record is well formed, so the version is the sole reason for refusal and the
  // error carries both numbers.
  auto too_new = WorkflowSnapshot::from_json(with_version("2"));
  ASSERT_FALSE(too_new);
  const auto* mismatch = too_new.error().get<WorkflowError::SnapshotVersionMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->snapshot, 2u);
  EXPECT_EQ(mismatch->supported, 1u);
  EXPECT_EQ(too_new.error().message(), "snapshot version 2 is newer than supported version 1");

  // The column is that of the number's last character: {"version": has 11 characters and 1.0 adds
  // three, giving 14.
  EXPECT_EQ(json_error(with_version("1.0")),
            "serialization error: invalid type: floating point `1.0`, expected u32 at line 1 "
            "column 14");
  EXPECT_EQ(without_position(json_error(with_version("-1"))),
            "serialization error: invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one more than the largest 32-bit value, so it must be refused and not wrap
  // to 0.
  EXPECT_EQ(without_position(json_error(with_version("4294967296"))),
            "serialization error: invalid value: integer `4294967296`, expected u32");
  // A malformed record reports its fault even when its version is too new.
  EXPECT_EQ(without_position(json_error(R"({"version":7})")),
            "serialization error: missing field `workflow_name`");

  // MessagePack: any integer encoding in range.
  auto packed = [](std::string_view version) {
    Bytes out = kBasicMsgpack;
    auto value = bytes(version);
    // Index 9 follows the map marker, the key's marker and the seven letters of "version". The new
    // value may be longer than the single byte it replaces.
    out.erase(out.begin() + 9);
    out.insert(out.begin() + 9, value.begin(), value.end());
    return out;
  };
  // The width of an integer does not matter, just its value: 0 as a signed byte and 1 in eight
  // bytes are both accepted.
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(packed("d0 00")).value().version, 0u);
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(packed("cf 00 00 00 00 00 00 00 01")).value().version,
            1u);
  // Checked directly, not through msgpack_error, because a version that is too new is not a
  // serialization error.
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(packed("02")).error().kind(),
            WorkflowError::Kind::SnapshotVersionMismatch);
  // The byte ff is the single-byte encoding of -1, and cb 3f f0 ... below is the 64-bit float 1.0.
  // Even a whole-numbered float does not count as an integer.
  EXPECT_EQ(msgpack_error(packed("ff")),
            "binary serialization error: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(msgpack_error(packed("cb 3f f0 00 00 00 00 00 00")),
            "binary serialization error: invalid type: floating point `1.0`, expected u32");
}

// Replaces the first `from` in kBasicJson with `to`.
std::string basic_json_with(std::string_view from, std::string_view to) {
  std::string text(kBasicJson);
  // `from` must occur in the text: otherwise find returns npos and replace throws
  // std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

TEST(WorkflowSnapshot, JsonReading) {
  // The record may also be an array of its eight members in order. "[]" is reported as length 1,
  // not 0, because a missing version has a default and the name is the first element that cannot
  // be done without. Unknown members are skipped with their values, but a repeated known member is
  // an error.
  struct Case {
    std::string text;
    const char* outcome;  //!< "read", or the message without its position
  } cases[] = {
      {basic_json_with("\"metadata\":{}", R"("metadata":{},"note":[{"deep":[1]}])"), "read"},
      {basic_json_with("\"metadata\":{}", R"("metadata":{},"metadata":{})"),
       "serialization error: duplicate field `metadata`"},
      {basic_json_with(R"("run_id":"00112233-4455-6677-8899-aabbccddeeff",)", ""),
       "serialization error: missing field `run_id`"},
      {R"({"metadata":{}})", "serialization error: missing field `workflow_name`"},
      {R"([1,"w","00112233-4455-6677-8899-aabbccddeeff","2024-01-02T03:04:05Z",{},{},[],{}])",
       "read"},
      {R"([1,"w","00112233-4455-6677-8899-aabbccddeeff","2024-01-02T03:04:05Z",{},{},[],{},0])",
       "serialization error: trailing characters"},
      {"[]",
       "serialization error: invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {R"([1,"w","00112233-4455-6677-8899-aabbccddeeff","2024-01-02T03:04:05Z",{},{},[]])",
       "serialization error: invalid length 7, expected struct WorkflowSnapshot with 8 elements"},
      {"5", "serialization error: invalid type: integer `5`, expected struct WorkflowSnapshot"},
      {std::string(kBasicJson) + "\n", "read"},
      {std::string(kBasicJson) + "x", "serialization error: trailing characters"},
      {"", "serialization error: EOF while parsing a value"},
      // run_id: the four text forms, either case.
      {basic_json_with("00112233-4455-6677-8899-aabbccddeeff", "00112233445566778899AABBCCDDEEFF"),
       "read"},
      {basic_json_with("00112233-4455-6677-8899-aabbccddeeff",
                       "{00112233-4455-6677-8899-aabbccddeeff}"),
       "read"},
      {basic_json_with("00112233-4455-6677-8899-aabbccddeeff",
                       "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"),
       "read"},
      {basic_json_with("\"00112233-4455-6677-8899-aabbccddeeff\"", "\"nope\""),
       R"(serialization error: invalid value: string "nope", expected a UUID)"},
      {basic_json_with("\"00112233-4455-6677-8899-aabbccddeeff\"", "[0]"),
       "serialization error: invalid type: sequence, expected a UUID"},
      {basic_json_with("\"2024-01-02T03:04:05Z\"", "\"2024-01-02\""),
       R"(serialization error: invalid value: string "2024-01-02", expected an RFC 3339 date-time)"},
      // State values.
      {basic_json_with("\"context_state\":{}", R"("context_state":{"b":{"Bytes":[256]}})"),
       "serialization error: invalid value: integer `256`, expected u8"},
      {basic_json_with("\"context_state\":{}", R"("context_state":{"b":{"Bytes":{}}})"),
       "serialization error: invalid type: map, expected byte array"},
      {basic_json_with("\"context_state\":{}", R"("context_state":{"j":"Json"})"),
       "serialization error: invalid type: unit variant, expected newtype variant"},
      {basic_json_with("\"context_state\":{}", R"("context_state":{"j":{"Blob":1}})"),
       "serialization error: unknown variant `Blob`, expected one of `Json`, `Bytes`, `Native`"},
      {basic_json_with("\"context_state\":{}", R"("context_state":{"j":{"Json":1,"Bytes":[]}})"),
       "serialization error: expected value"},
      {basic_json_with("\"context_state\":{}", R"("context_state":{"j":{}})"),
       "serialization error: expected value"},
      {basic_json_with("\"context_state\":{}", R"("context_state":{"j":5})"),
       "serialization error: expected value"},
      {R"({"context_state":{"j":{"Json":1)", "serialization error: EOF while parsing an object"},
      // Pending events.
      {basic_json_with("\"pending_events\":[]", R"("pending_events":[{"event_type":"e"}])"),
       "serialization error: missing field `data`"},
      {basic_json_with("\"pending_events\":[]", R"("pending_events":[["e",1]])"),
       "serialization error: invalid length 2, expected struct SerializedEvent with 3 elements"},
      {basic_json_with("\"pending_events\":[]", R"("pending_events":[["e",1,null,2]])"),
       "serialization error: trailing characters"},
      {basic_json_with("\"pending_events\":[]", R"("pending_events":[["e",1,5]])"),
       "serialization error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Positions are cut off here because they shift with each edited text; the check after the
    // loop covers one of them in full.
    const std::string outcome = without_position(json_error(c.text));
    EXPECT_EQ(outcome, c.outcome);
  }
  // The record has 191 characters, so the stray one is at column 192.
  EXPECT_EQ(json_error(std::string(kBasicJson) + "x"),
            "serialization error: trailing characters at line 1 column 192");
}

// Both readers take the time stamp forms that a pipeline snapshot's reader takes for the
// workflow snapshots it embeds.
TEST(WorkflowSnapshot, TimeStampsReadLeniently) {
  const UtcTime expected = at("2024-01-02T03:04:05Z");
  // The forms vary the zone name, the case, the separator and the offset. The fourth uses U+2212,
  // the typographic minus sign, in place of a hyphen: 01:04:05 with two hours added gives
  // 03:04:05.
  for (std::string_view form :
       {"2024-01-02T03:04:05UTC", "2024-01-02t03:04:05utc", "2024-01-02T05:04:05+0200",
        "2024-01-02T01:04:05\u221202:00", "2024-01-02T03:04:05Z  ", "2024-01-02 03:04:05z"}) {
    SCOPED_TRACE(form);
    auto from_json = WorkflowSnapshot::from_json(
        basic_json_with("\"2024-01-02T03:04:05Z\"", '"' + std::string(form) + '"'));
    ASSERT_TRUE(from_json) << from_json.error().message();
    EXPECT_EQ(from_json->timestamp, expected);

    Bytes packed = kBasicMsgpack;
    const Bytes original = bytes("b4'2024-01-02T03:04:05Z'");
    // A string of up to 31 bytes has its length in the marker itself, so marker and text are
    // replaced together. size() counts bytes: the form with U+2212, which takes three, has 27,
    // giving 0xa0 | 0x1b = 0xbb.
    Bytes replacement{static_cast<std::uint8_t>(0xa0 | form.size())};
    replacement.insert(replacement.end(), form.begin(), form.end());
    const auto at_time =
        std::search(packed.begin(), packed.end(), original.begin(), original.end());
    // erase returns the place where the old value stood, and the new one is inserted there. The
    // other entries of the map do not change.
    packed.insert(packed.erase(at_time, at_time + static_cast<std::ptrdiff_t>(original.size())),
                  replacement.begin(), replacement.end());
    auto from_msgpack = WorkflowSnapshot::from_msgpack(packed);
    ASSERT_TRUE(from_msgpack) << from_msgpack.error().message();
    EXPECT_EQ(from_msgpack->timestamp, expected);
  }
  // The leniency has a limit: a zone name may follow the seconds directly, but not after a space.
  EXPECT_EQ(without_position(json_error(basic_json_with("03:04:05Z", "03:04:05 UTC"))),
            R"(serialization error: invalid value: string "2024-01-02T03:04:05 UTC", expected )"
            R"(an RFC 3339 date-time)");
}

TEST(WorkflowSnapshot, JsonReadingFillsTheRecord) {
  // Mixes the accepted shapes in one record: a keyed event without a source step next to a
  // positional one, and the key `a` given twice with different kinds of value.
  auto s = WorkflowSnapshot::from_json(basic_json_with(
      R"("context_state":{},"collected_events":{},"pending_events":[])",
      R"("context_state":{"a":{"Bytes":"AB"},"b":{"Native":[1]},"a":{"Json":{"z":1,"y":[]}}},)"
      R"("collected_events":{"k":[1,"x"]},)"
      R"("pending_events":[{"event_type":"e","data":{"q":1}},["f",null,"s"]])"));
  ASSERT_TRUE(s) << s.error().message();
  WorkflowSnapshot expected = basic();
  // A repeated key keeps its last value.
  expected.context_state.emplace("a", StateValue::json(Json::parse(R"({"y":[],"z":1})")));
  expected.context_state.emplace("b", StateValue::native({1}));
  expected.collected_events["k"] = {Json(1), Json("x")};
  expected.pending_events.push_back(SerializedEvent{"e", Json::parse(R"({"q":1})"), std::nullopt});
  expected.pending_events.push_back(SerializedEvent{"f", Json(nullptr), "s"});
  EXPECT_EQ(*s, expected);

  auto text_bytes = WorkflowSnapshot::from_json(
      basic_json_with("\"context_state\":{}", R"("context_state":{"a":{"Bytes":"AB"}})"));
  // In the record above, the later `a` replaced this value. Standing alone, it shows that text
  // given for Bytes is read as its characters' bytes, so "AB" gives 0x41 and 0x42.
  EXPECT_EQ(*text_bytes.value().context_state.at("a").as_bytes(), (Bytes{0x41, 0x42}));
}

// kBasicMsgpack with the value of one member (its key's bytes given) replaced.
Bytes basic_msgpack_with(std::string_view key, std::size_t old_size, const Bytes& value) {
  Bytes out = kBasicMsgpack;
  auto key_bytes = bytes(key);
  // `at` points just past the key, where its value starts. The key must be given with its length
  // marker and must occur in the record.
  auto at = std::search(out.begin(), out.end(), key_bytes.begin(), key_bytes.end()) +
            static_cast<std::ptrdiff_t>(key_bytes.size());
  // `old_size` covers the whole encoded value, marker included: 1 for an empty map or array, 2 for
  // the one-letter name, and 18 for the run id.
  at = out.erase(at, at + static_cast<std::ptrdiff_t>(old_size));
  out.insert(at, value.begin(), value.end());
  return out;
}

// kBasicMsgpack up to the key given, then `rest`.
Bytes basic_msgpack_cut(std::string_view key, std::string_view rest) {
  auto key_bytes = bytes(key);
  auto end =
      std::search(kBasicMsgpack.begin(), kBasicMsgpack.end(), key_bytes.begin(), key_bytes.end()) +
      static_cast<std::ptrdiff_t>(key_bytes.size());
  // The map marker in front still promises eight entries, so the reader carries on into `rest` and
  // runs out of input there.
  Bytes out(kBasicMsgpack.begin(), end);
  auto tail = bytes(rest);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

const char* const kRunIdKey = "a6'run_id'";

TEST(WorkflowSnapshot, MessagePackReading) {
  const WorkflowSnapshot s = basic();
  // Keys by position, and an unknown position skipped with its value.
  Bytes by_position = bytes(
      "89 00 01 01 a1'w' 02 c4 10 00112233445566778899aabbccddeeff 03 b4'2024-01-02T03:04:05Z'"
      " 04 80 05 80 06 90 08 81 a1'x' 92 c4 01 00 d4 01 00 07 80");
  // The nine entries come out of order. The value under the unknown position 8 is a map holding an
  // array with a bin and an extension value, and it has to be skipped to its exact end for the
  // entry after it to be found.
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(by_position).value(), s);
  // Keys as bins, and an unknown key that is not UTF-8.
  Bytes by_bin = bytes(
      "88 c4 0d'workflow_name' a1'w' c4 06'run_id' c4 10 00112233445566778899aabbccddeeff"
      " c4 09'timestamp' b4'2024-01-02T03:04:05Z' a2 ff fe c0 c4 0d'context_state' 80"
      " c4 10'collected_events' 80 c4 0e'pending_events' 90 c4 08'metadata' 80");
  // Here the unknown key takes the place of the version, so the version also has to fall back to 1
  // for the records to be equal.
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(by_bin).value(), s);
  // The positional form, with bytes after the record ignored.
  Bytes positional = bytes(
      "98 01 a1'w' c4 10 00112233445566778899aabbccddeeff b4'2024-01-02T03:04:05Z' 80 80 90 80"
      " c1 c1");
  // c1 is a marker that MessagePack reserves and the reader rejects, so success shows that nothing
  // after the record was looked at. The JSON reader, by contrast, refuses trailing characters.
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(positional).value(), s);
  Bytes trailing = kBasicMsgpack;
  trailing.insert(trailing.end(), {0xc1, 0x00});
  EXPECT_EQ(WorkflowSnapshot::from_msgpack(trailing).value(), s);

  // run_id: text, a bin of 16 bytes, 16 small integers, or a 16-byte string that is not UTF-8.
  const std::size_t kRunIdSize = 18;
  // The lengths 0x24 and 0x26 are 36 and 38 characters, without and with braces. In the array
  // form, numbers above 0x7f need the cc prefix, as a bare byte in that range would be a marker or
  // a negative number.
  for (const char* run_id : {"d9 24'00112233-4455-6677-8899-aabbccddeeff'",
                             "d9 26'{00112233-4455-6677-8899-aabbccddeeff}'",
                             "dc 00 10 00 11 22 33 44 55 66 77 cc 88 cc 99 cc aa cc bb cc cc cc dd "
                             "cc ee cc ff"}) {
    SCOPED_TRACE(run_id);
    auto read =
        WorkflowSnapshot::from_msgpack(basic_msgpack_with(kRunIdKey, kRunIdSize, bytes(run_id)));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->run_id, kRunId);
  }
  // The string is 16 bytes long but starts with ff, which cannot occur in UTF-8, so it is taken as
  // the raw id. A shorter string of that sort fails, as the table of failures shows.
  auto raw = WorkflowSnapshot::from_msgpack(basic_msgpack_with(
      kRunIdKey, kRunIdSize, bytes("b0 ff 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff")));
  EXPECT_EQ(raw.value().run_id.bytes()[0], 0xff);

  // State values: by variant name, bin name or index; bytes as bin, string or integers.
  auto state = [](const char* value) {
    // The old value is the single byte 80, an empty map. It is replaced by a map with one entry,
    // `k`, whose value the caller gives.
    return basic_msgpack_with("ad'context_state'", 1, bytes(std::string("81 a1'k' ") + value));
  };
  // The indexes 0, 1 and 2 stand for Json, Bytes and Native. The one-byte string ff is not valid
  // text, yet Native accepts it because just its bytes matter; ca introduces a 32-bit float, here
  // 1.5.
  struct Read {
    const char* value;
    StateValue expected;
  } reads[] = {
      {"81 a4'Json' 92 01 c0", StateValue::json(Json::parse("[1,null]"))},
      {"81 00 ca 3f c0 00 00", StateValue::json(Json(1.5))},
      {"81 c4 05'Bytes' a2'AB'", StateValue::bytes({0x41, 0x42})},
      {"81 01 92 01 02", StateValue::bytes({1, 2})},
      {"81 a6'Native' a1 ff", StateValue::native({0xff})},
      {"81 02 c4 00", StateValue::native({})},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.value);
    auto read = WorkflowSnapshot::from_msgpack(state(r.value));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->context_state.at("k"), r.expected);
  }

  // Events: keyed (source_step absent or nil), by position or bin key, and positional.
  auto events = [](const char* value) {
    // Wraps the given event in an array of one, in place of the empty array 90.
    return basic_msgpack_with("ae'pending_events'", 1, bytes(std::string("91 ") + value));
  };
  for (const char* event : {"82 aa'event_type' a1'e' a4'data' 01", "83 00 a1'e' 01 01 02 c0",
                            "82 c4 0a'event_type' a1'e' c4 04'data' 01", "93 a1'e' 01 c0"}) {
    SCOPED_TRACE(event);
    auto read = WorkflowSnapshot::from_msgpack(events(event));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->pending_events.size(), 1u);
    EXPECT_EQ(read->pending_events[0].event_type, "e");
    EXPECT_EQ(read->pending_events[0].data.get(), Json(1));
    EXPECT_FALSE(read->pending_events[0].source_step);
  }

  // Several rows mark the edges of what the reader accepts. Position 7 and the name "metadata" are
  // the same field, so giving both is a duplicate. The value of an unknown key must still be valid
  // MessagePack. A bin may serve as a key but not as the workflow name, and it has no JSON
  // equivalent. A ninth array element is an error, unlike bytes after the record.
  struct Failure {
    Bytes input;
    const char* message;
  } failures[] = {
      {basic_msgpack_with(kRunIdKey, kRunIdSize, bytes("c4 0f 00112233445566778899aabbccddee")),
       "invalid length 15, expected 16 bytes"},
      {basic_msgpack_with(kRunIdKey, kRunIdSize, bytes("92 01 02")),
       "invalid length 2, expected 16 bytes"},
      {basic_msgpack_with(kRunIdKey, kRunIdSize, bytes("a4'nope'")),
       R"(invalid value: string "nope", expected a UUID)"},
      {basic_msgpack_with(kRunIdKey, kRunIdSize, bytes("a2 ff fe")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {bytes("99 01 a1'w' c4 10 00112233445566778899aabbccddeeff b4'2024-01-02T03:04:05Z' 80 80 "
             "90 80 c0"),
       "array had incorrect length, expected 8"},
      {bytes("90"), "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {bytes("92 01 a1'w'"), "invalid length 2, expected struct WorkflowSnapshot with 8 elements"},
      {bytes("a1'x'"), R"(invalid type: string "x", expected struct WorkflowSnapshot)"},
      {bytes("81 c0 00"), "invalid type: null, expected field identifier"},
      {bytes("82 07 80 a8'metadata' 80"), "duplicate field `metadata`"},
      {bytes("81 07 80"), "missing field `workflow_name`"},
      {bytes("81 a5'wrong' c1"), "wrong msgpack marker Reserved"},
      {basic_msgpack_with("ad'workflow_name'", 2, bytes("a1 ff")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {basic_msgpack_with("ad'workflow_name'", 2, bytes("c4 01'w'")),
       "invalid type: byte array, expected a string"},
      {state("a4'Json'"), "invalid type: unit variant, expected newtype variant"},
      {state("81 03 c0"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {state("81 a4'Blob' c0"),
       "unknown variant `Blob`, expected one of `Json`, `Bytes`, `Native`"},
      {state("82 00 01 01 c4 00"), "invalid value: map, expected map with a single key"},
      {state("81 01 91 cd 01 00"), "invalid value: integer `256`, expected u8"},
      {state("81 00 c4 01 00"), "invalid type: byte array, expected any valid JSON value"},
      {basic_msgpack_with("ad'context_state'", 1, bytes("81 01 80")),
       "invalid type: integer `1`, expected a string"},
      {events("81 aa'event_type' a1'e'"), "missing field `data`"},
      {events("92 a1'e' 01"), "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {events("94 a1'e' 01 c0 c0"), "array had incorrect length, expected 3"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    EXPECT_EQ(msgpack_error(f.input), std::string("binary serialization error: ") + f.message);
  }
}

TEST(WorkflowSnapshot, TruncatedMessagePack) {
  // Every cut of a record fails, naming what was cut.
  const Bytes packed = full().to_msgpack().value();
  // Stops one short of the full size, because the complete record would be read. The full record
  // is used so that the cuts also fall inside nested values, bins and events.
  for (std::size_t n = 0; n < packed.size(); ++n) {
    const std::string message = msgpack_error(Bytes(packed.begin(), packed.begin() + n));
    EXPECT_TRUE(message.starts_with("binary serialization error: IO error while reading "))
        << n << ": " << message;
  }
  struct Case {
    // Offsets into kBasicMsgpack: byte 9 is the version value, so keeping 9 bytes ends before its
    // marker; byte 24 is the marker of the name's text, and byte 33 that of the run id. With 40
    // bytes kept, 5 of the 16 id bytes are present.
    std::size_t keep;
    const char* message;
  } cases[] = {
      {0, "IO error while reading marker: failed to fill whole buffer"},
      {9, "IO error while reading marker: failed to fill whole buffer"},
      {25, "IO error while reading data: unexpected end of file"},       // inside "workflow_name"
      {34, "IO error while reading data: failed to fill whole buffer"},  // bin 8 without length
      {40, "IO error while reading data: unexpected end of file"},       // inside the run id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    EXPECT_EQ(msgpack_error(Bytes(kBasicMsgpack.begin(), kBasicMsgpack.begin() + c.keep)),
              std::string("binary serialization error: ") + c.message);
  }
}

// Counts and lengths that the input cannot hold fail as soon as the bytes run out, without
// reserving room for what they claim.
TEST(WorkflowSnapshot, ForgedCountsFailFast) {
  struct Case {
    // dd, df and c6 introduce an array, a map and a bin with a 32-bit length, here the maximum of
    // 4294967295. The message depends on where the input stops: "marker" when the next element is
    // missing, "data" when a string or bin has begun but is not complete.
    Bytes input;
    const char* message;
  } cases[] = {
      {bytes("dd ff ff ff ff 01 a1'w' c4 10"),
       "IO error while reading data: unexpected end of file"},
      {bytes("df ff ff ff ff 00 01 01 a1"), "IO error while reading data: unexpected end of file"},
      {basic_msgpack_cut("ad'context_state'", "df ff ff ff ff a1'k' 81 00 01"),
       "IO error while reading marker: failed to fill whole buffer"},
      {basic_msgpack_cut("ae'pending_events'", "dd ff ff ff ff 93 a1'e' 01 c0"),
       "IO error while reading marker: failed to fill whole buffer"},
      {basic_msgpack_cut("b0'collected_events'", "81 a1'k' dd ff ff ff ff 01 02"),
       "IO error while reading marker: failed to fill whole buffer"},
      {basic_msgpack_cut("ad'context_state'", "81 a1'k' 81 01 dd ff ff ff ff 01 02"),
       "IO error while reading marker: failed to fill whole buffer"},
      {basic_msgpack_cut("ad'context_state'", "81 a1'k' 81 01 c6 ff ff ff ff 01 02"),
       "IO error while reading data: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(msgpack_error(c.input), std::string("binary serialization error: ") + c.message);
  }
}

// `levels` counts the innermost empty array too: 1 gives [], 2 gives [[]] and 3 gives [[[]]].
Json nested_arrays(int levels) {
  Json value = Json::array();
  for (int i = 1; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// The writers refuse a value nested deeper than their reader accepts; all else reads back.
TEST(WorkflowSnapshot, NestingDepth) {
  {
    WorkflowSnapshot s = basic();
    s.context_state.emplace("deep", StateValue::json(nested_arrays(130)));
    auto json = s.to_json();
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().kind(), WorkflowError::Kind::Serialization);
    // 130 levels of arrays plus three around them: the record, context_state and the object that
    // names the kind, which makes 133.
    EXPECT_EQ(json.error().message(),
              "serialization error: context_state \"deep\" nests 133 levels deep, more than the "
              "127 levels the JSON reader accepts");
    EXPECT_FALSE(s.to_json_pretty());
    // The same record is far below the MessagePack limit, so one form may refuse what the other
    // can hold.
    auto packed = s.to_msgpack();
    ASSERT_TRUE(packed);
    EXPECT_EQ(WorkflowSnapshot::from_msgpack(*packed).value(), s);
  }

  enum Place { State, Collected, Pending, Metadata };
  auto record = [](Place place, int levels) {
    WorkflowSnapshot s = basic();
    Json value = nested_arrays(levels);
    if (place == State) s.context_state.emplace("k", StateValue::json(std::move(value)));
    // The deep value is put second, so the error has to name the element as well as the key, as in
    // collected_events "k"[1].
    if (place == Collected) s.collected_events["k"] = {Json(1), std::move(value)};
    if (place == Pending) s.pending_events.push_back(SerializedEvent{"e", std::move(value), {}});
    if (place == Metadata) s.metadata["k"] = std::move(value);
    return s;
  };
  // The deepest value each place takes in each form.
  struct Case {
    Place place;
    // JSON allows 127 levels. Three are used around the value in the first three places (124 + 3)
    // and two in metadata (125 + 2). MessagePack allows 1023, and there the map naming a state
    // value's kind does not count, so state takes 1021 like metadata, while the other two take
    // 1020.
    int json;
    int msgpack;
    const char* where;
  } cases[] = {
      {State, 124, 1021, "context_state \"k\""},
      {Collected, 124, 1020, "collected_events \"k\"[1]"},
      {Pending, 124, 1020, "pending_events[0].data"},
      {Metadata, 125, 1021, "metadata \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const WorkflowSnapshot fits = record(c.place, c.json);
    EXPECT_EQ(WorkflowSnapshot::from_json(fits.to_json().value()).value(), fits);
    const WorkflowSnapshot packs = record(c.place, c.msgpack);
    EXPECT_EQ(WorkflowSnapshot::from_msgpack(packs.to_msgpack().value()).value(), packs);

    // One level more: the writer refuses it, and the reader would have too.
    const WorkflowSnapshot deeper = record(c.place, c.json + 1);
    // The message must name the place of the deep value, so that its source can be found in a
    // large record.
    EXPECT_NE(deeper.to_json().error().message().find(c.where), std::string::npos);
    std::string text = fits.to_json().value();
    // Four opening brackets in a row occur just in the deep value, so the first "[]" after them is
    // its innermost array. A search from the start could hit the empty pending_events instead.
    const std::size_t inner = text.find("[]", text.find("[[[["));
    // Adds the level by editing the text, since the writer will not produce such a record. This
    // shows that the reader's limit is the same as the writer's.
    text.replace(inner, 2, "[[]]");
    EXPECT_EQ(without_position(json_error(text)), "serialization error: recursion limit exceeded");

    const WorkflowSnapshot packs_deeper = record(c.place, c.msgpack + 1);
    auto refused = packs_deeper.to_msgpack();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), WorkflowError::Kind::BinarySerialization);
    EXPECT_NE(refused.error().message().find("the 1023 levels the MessagePack reader accepts"),
              std::string::npos);
    Bytes packed = packs.to_msgpack().value();
    // 0x91 is an array of one element, so four in a row mark the deep value, just as the brackets
    // do in the JSON text.
    const Bytes run(4, 0x91);
    // 0x90 is the empty array, and the first one after the run is the innermost. It becomes an
    // array of one, and a new empty array inserted behind it forms the extra level.
    const auto empty = std::find(std::search(packed.begin(), packed.end(), run.begin(), run.end()),
                                 packed.end(), 0x90);
    *empty = 0x91;
    packed.insert(empty + 1, 0x90);
    EXPECT_EQ(msgpack_error(packed), "binary serialization error: depth limit exceeded");
  }
}

}  // namespace

}  // namespace workflow_snapshot_test
