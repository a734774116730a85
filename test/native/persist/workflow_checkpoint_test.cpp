/*
 * Pins down how a workflow checkpoint is written to and read from MessagePack and JSON, down to
 * single bytes, error texts and column numbers. Small helpers build records as hex text, so a test
 * can swap one piece of a valid record for a malformed or unusual one and see whether the decoder
 * still accepts it. Most tests are tables of labelled cases run through one loop, with the label
 * put into the failure trace. The last test covers the stored form, where the same decoder takes
 * either encoding and wraps failures in a persistence error.
 */
#include "persist/workflow_checkpoint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../hex_bytes.hpp"
#include "codec/msgpack_writer.hpp"

namespace workflow_checkpoint_test {

namespace {

using vornek::codec::JsonValue;
using vornek::codec::MsgpackWriter;
using vornek::common::UtcTime;
using vornek::common::Uuid;
using vornek::persist::decode_stored_checkpoint;
using vornek::persist::PersistError;
using vornek::persist::SerializedEvent;
using vornek::persist::WorkflowCheckpoint;
using Bytes = std::vector<std::uint8_t>;

using vornek::testing::hex;

// Gives upper-case pairs with one space between bytes and none at the ends, so {0x0A, 0xFF}
// becomes "0A FF". The tests search this text with find, so their expected strings have to use
// exactly this spacing and letter case.
std::string hex_of(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A failed encoding is recorded as a test failure but does not stop the test. The caller then gets
// an empty vector, so its own comparisons fail too instead of reading a missing value.
Bytes encode(const WorkflowCheckpoint& c) {
  auto bytes = c.to_msgpack();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Only the name is set. The rest stays at its defaults, which the golden bytes show to be a nil
// run id, the epoch as timestamp, and empty state, events and metadata.
WorkflowCheckpoint base() {
  WorkflowCheckpoint c;
  c.workflow_name = "wf";
  return c;
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace

// The record is a map of six entries with text keys in a fixed order, and the run id is a 16-byte
// bin rather than text. A change in key order, key spelling or number width shows up here first.
TEST(WorkflowCheckpointMsgpack, GoldenBytes) {
  // The run of blanks stands where the 16 id bytes belong. The hex reader passes over blanks, so
  // the parsed vector is 16 bytes short until the insert below fills the gap.
  const std::string record_hex =
      "86 AD 77 6F 72 6B 66 6C 6F 77 5F 6E 61 6D 65 A2 77 66 A6 72 75 6E 5F 69 64 C4 10 " +
      std::string(16 * 3, ' ') +
      "A9 74 69 6D 65 73 74 61 6D 70 B4 31 39 37 30 2D 30 31 2D 30 31 54 30 30 3A 30 30 3A 30 30 "
      "5A A5 73 74 61 74 65 80 AE 70 65 6E 64 69 6E 67 5F 65 76 65 6E 74 73 90 A8 6D 65 74 61 "
      "64 61 74 61 80";
  Bytes expected = hex(record_hex);
  // Offset 27 is the first byte after the bin header: 1 for the map header, 14 for the
  // workflow_name key, 3 for "wf", 7 for the run_id key and 2 for C4 10.
  expected.insert(expected.begin() + 27, 16, 0);  // the nil UUID
  const Bytes bytes = encode(base());
  // The 27 bytes before the id, 16 for the id, 10 + 21 for the timestamp key and text, 7 for
  // state, 16 for pending_events and 10 for metadata make 107.
  EXPECT_EQ(bytes.size(), 107u);
  EXPECT_EQ(hex_of(bytes), hex_of(expected));

  // One event with type go and null data: the event list replaces 90 in place.
  WorkflowCheckpoint one = base();
  // An event is written as a map of two, event_type before data, and null data is still written as
  // C0 rather than left out. The closing A8 in the pattern is the header of the metadata key, so
  // nothing may come between.
  one.pending_events.push_back(SerializedEvent{"go", JsonValue(nullptr)});
  const std::string one_hex = hex_of(encode(one));
  EXPECT_NE(one_hex.find("70 65 6E 64 69 6E 67 5F 65 76 65 6E 74 73 91 82 AA 65 76 65 6E 74 5F "
                         "74 79 70 65 A2 67 6F A4 64 61 74 61 C0 A8"),
            std::string::npos)
      << one_hex;
}

// Integers take the narrowest form that holds them, and a non-negative integer is written as
// unsigned whatever its C++ type. Doubles stay nine bytes long even when they hold a whole number,
// which is what lets 2.0 come back as a double.
TEST(WorkflowCheckpointMsgpack, ValuesAndTimestampsAsWritten) {
  // Each value alone under state key "k" ("A1 6B"): the bytes after the key up to metadata.
  struct Case {
    const char* label;
    JsonValue value;
    const char* bytes;
  };
  // The pairs sit on either side of a width change. For example, -32 still fits the one-byte form
  // E0, while -33 needs D0 and the byte 256 - 33 = 223 = DF.
  const Case cases[] = {
      {"127", JsonValue(127u), "7F"},
      {"128", JsonValue(128u), "CC 80"},
      {"256", JsonValue(256u), "CD 01 00"},
      {"65536", JsonValue(65536u), "CE 00 01 00 00"},
      {"2^32", JsonValue(4294967296u), "CF 00 00 00 01 00 00 00 00"},
      {"-1", JsonValue(-1), "FF"},
      {"-32", JsonValue(-32), "E0"},
      {"-33", JsonValue(-33), "D0 DF"},
      {"-129", JsonValue(-129), "D1 FF 7F"},
      {"-32768", JsonValue(-32768), "D1 80 00"},
      {"-32769", JsonValue(-32769), "D2 FF FF 7F FF"},
      {"signed 5 is unsigned", JsonValue(std::int64_t{5}), "05"},
      {"0.5", JsonValue(0.5), "CB 3F E0 00 00 00 00 00 00"},
      {"2.0 stays a double", JsonValue(2.0), "CB 40 00 00 00 00 00 00 00"},
      {"1.0", JsonValue(1.0), "CB 3F F0 00 00 00 00 00 00"},
      {"object keys sorted", JsonValue::parse(R"({"b":1,"a":2})"), "82 A1 61 02 A1 62 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WorkflowCheckpoint r = base();
    r.state.emplace("k", c.value);
    const std::string all = hex_of(encode(r));
    // The key before and the AE after, which is the header of the 14-letter pending_events key,
    // fence the value in. A form that is too long or too short therefore cannot match by accident.
    const std::string expected = "A5 73 74 61 74 65 81 A1 6B " + std::string(c.bytes) + " AE";
    EXPECT_NE(all.find(expected), std::string::npos) << all;
  }

  struct Time {
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses
  // nothing. 1'500'000 ns is 1.5 ms, which three digits cannot hold, so it becomes .001500.
  const Time times[] = {
      {123'000'000, "1970-01-01T00:00:00.123Z"},
      {123'456'000, "1970-01-01T00:00:00.123456Z"},
      {123'456'789, "1970-01-01T00:00:00.123456789Z"},
      {1'500'000, "1970-01-01T00:00:00.001500Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const Time& t : times) {
    SCOPED_TRACE(t.text);
    WorkflowCheckpoint r = base();
    r.timestamp = UtcTime{0, t.nanos};
    const Bytes bytes = encode(r);
    const std::string text(t.text);
    // The timestamp text follows its key and its one-byte str header.
    const std::string all(bytes.begin(), bytes.end());
    // The first hit is the key itself, because neither the name "wf" nor the nil id in front of it
    // can contain this word.
    const auto at = all.find("timestamp");
    ASSERT_NE(at, std::string::npos);
    // The key is 9 letters long, so its value's header is at +9 and the text at +10. A one-byte
    // header reaches 31 characters, and the longest text here, with nine fraction digits, has 30.
    EXPECT_EQ(static_cast<std::uint8_t>(all[at + 9]), 0xA0 + text.size());
    EXPECT_EQ(all.substr(at + 10, text.size()), text);
  }
}

// Sends one record through both encodings. It holds the three number kinds, a nested value, an
// event with an empty type and a leap second, so a loss in either direction breaks the equality.
TEST(WorkflowCheckpointMsgpack, RoundTripKeepsNumberKindsAndLeapSeconds) {
  WorkflowCheckpoint r;
  r.workflow_name = "flow";
  r.run_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // 2016-12-31T23:59:60.5Z: second 59 with 1.5 s of nanoseconds.
  r.timestamp = UtcTime{1483228799, 1'500'000'000};
  r.state.emplace("u", JsonValue(5u));
  r.state.emplace("n", JsonValue(-5));
  r.state.emplace("d", JsonValue(1.0));
  r.state.emplace("o", JsonValue::parse(R"({"z":[1,-2,3.5,"x",null,true]})"));
  r.pending_events.push_back(SerializedEvent{"a", JsonValue::parse(R"({"b":1})")});
  r.pending_events.push_back(SerializedEvent{"", JsonValue(nullptr)});
  r.metadata.emplace("m", JsonValue("v"));
  const Bytes bytes = encode(r);
  auto back = WorkflowCheckpoint::from_msgpack(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // The number kinds are checked one by one because nlohmann compares numbers by value: 1.0 equals
  // 1 there, so equality by itself need not notice a double that came back as an integer.
  EXPECT_TRUE(back->state.at("u").get().is_number_unsigned());
  EXPECT_TRUE(back->state.at("n").get().is_number_integer() &&
              !back->state.at("n").get().is_number_unsigned());
  EXPECT_TRUE(back->state.at("d").get().is_number_float());
  // Nanoseconds of one second or more mark the leap second: 59 s plus 1.5 s is written as second
  // 60 with fraction .500, not as the first half second of 2017.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("2016-12-31T23:59:60.500Z"),
            std::string::npos);
  // The JSON form reads back the same record.
  auto json = WorkflowCheckpoint::from_json(r.to_json());
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, r);
}

namespace {

// Hex pieces of a record.
std::string str_hex(std::string_view text) {
  // The one-byte header holds lengths up to 31 only. A 32-letter text would give A0 + 20 = C0,
  // which is nil, so longer texts such as a run id need their D9 header written by hand.
  std::string out = hex_of(Bytes{static_cast<std::uint8_t>(0xA0 + text.size())});
  if (!text.empty()) out += " " + hex_of(text_bytes(text));
  return out;
}

const std::string kName = str_hex("wf");
// The bin header C4 10 announces 16 bytes, and the 16 zero bytes after it are the nil id that
// base() carries.
const std::string kId =
    "C4 10" + std::string(" 00") + " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
const std::string kTime = str_hex("1970-01-01T00:00:00Z");

// The six-element array with the given pieces.
Bytes array_of(const std::string& name, const std::string& id, const std::string& time,
               const std::string& state, const std::string& events, const std::string& metadata,
               const std::string& head = "96") {
  // The head is a separate piece so that a case can make the count agree with a wrong number of
  // elements: "95" with empty metadata is a well-formed array of five, "97" with "80 C0" one of
  // seven. These test the record's shape, not broken MessagePack.
  return hex(head + " " + name + " " + id + " " + time + " " + state + " " + events + " " +
             metadata);
}
// Keeps name, id and time at the values of base(), so a decoded record differs from it only in the
// pieces given here.
Bytes array_with(const std::string& state, const std::string& events = "90",
                 const std::string& metadata = "80") {
  return array_of(kName, kId, kTime, state, events, metadata);
}

// The map with the six keys as `key(i)` gives them, then `extra` (its entry count added).
Bytes map_of(const std::function<std::string(int)>& key, const std::string& extra = "",
             int extra_entries = 0, int fields = 6) {
  const std::string values[] = {kName, kId, kTime, "80", "90", "80"};
  // The header is a one-byte map header, so fields and extra entries together must stay at 15 or
  // fewer. Six fields and one extra give 87. The caller has to pass the entry count along with the
  // extra bytes, or the two disagree.
  std::string out = hex_of(Bytes{static_cast<std::uint8_t>(0x80 + fields + extra_entries)});
  // With fields set to 5 the loop stops before metadata, which leaves a well-formed map that lacks
  // one required key.
  for (int i = 0; i < fields; ++i) out += " " + key(i) + " " + values[i];
  return hex(out + " " + extra);
}

// The order matches the element order of the array form, so the index is also the numeric position
// that may stand in for the name.
std::string named(int i) {
  static constexpr const char* kNames[] = {"workflow_name", "run_id",         "timestamp",
                                           "state",         "pending_events", "metadata"};
  return str_hex(kNames[i]);
}

// Each 91 opens an array of one element, so the result is a nil inside exactly `depth` containers.
std::string nested_arrays(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "91 ";
  return out + "C0";
}

}  // namespace

// Shows which spellings of a record the decoder takes. Whatever decodes must equal base(), so a
// lenient reading may not change the content.
TEST(WorkflowCheckpointMsgpack, DecoderCases) {
  const WorkflowCheckpoint expected = base();
  const Bytes golden = encode(expected);
  Bytes trailing = golden;
  // C1 is the one byte MessagePack never assigns. Decoding still succeeds, which shows that
  // reading stops at the end of the record and does not look at what follows.
  trailing.push_back(0xC1);

  struct Case {
    const char* label;
    Bytes bytes;
    bool decodes;
  };
  // Keys may be names, unsigned positions or bins, and unknown ones are skipped with their value,
  // even values that are refused inside state. Signed and nil keys, repeats and missing fields
  // fail. An empty bin passes as the event list, yet an empty array does not pass as a map.
  // Headers that claim billions of entries must fail once the few real bytes run out.
  const Case cases[] = {
      {"the encoder's own bytes", golden, true},
      {"array form", array_with("80"), true},
      {"array of five", array_of(kName, kId, kTime, "80", "90", "", "95"), false},
      {"array of seven", array_of(kName, kId, kTime, "80", "90", "80 C0", "97"), false},
      {"keys are positions 0 to 5", map_of([](int i) { return hex_of({std::uint8_t(i)}); }), true},
      {"positions in the uint 8 form",
       map_of([](int i) { return "CC " + hex_of({std::uint8_t(i)}); }), true},
      {"fields in reverse order",
       hex("86 " + named(5) + " 80 " + named(4) + " 90 " + named(3) + " 80 " + named(2) + " " +
           kTime + " " + named(1) + " " + kId + " " + named(0) + " " + kName),
       true},
      {"note is skipped whole", map_of(named, str_hex("note") + " 92 81 A1 78 C4 00 D4 01 00", 1),
       true},
      {"position 6 is an unknown key", map_of(named, "06 C0", 1), true},
      {"an unknown bin key", map_of(named, "C4 01 78 C0", 1), true},
      {"signed key D0 01", map_of([](int i) { return i == 1 ? std::string("D0 01") : named(i); }),
       false},
      {"negative fixint key", map_of([](int i) { return i == 1 ? std::string("FF") : named(i); }),
       false},
      {"nil key", map_of([](int i) { return i == 1 ? std::string("C0") : named(i); }), false},
      {"a field twice", map_of(named, named(3) + " 80", 1), false},
      {"a position twice", map_of(named, "03 80", 1), false},
      {"metadata missing", map_of(named, "", 0, 5), false},
      {"run_id as its text",
       array_of(kName, "D9 24 " + hex_of(text_bytes(Uuid().to_string())), kTime, "80", "90", "80"),
       false},
      {"run_id of 15 bytes",
       array_of(kName, "C4 0F" + hex_of(Bytes(15, 0)), kTime, "80", "90", "80"), false},
      {"a date alone", array_of(kName, kId, str_hex("1970-01-01"), "80", "90", "80"), false},
      {"a day that does not exist",
       array_of(kName, kId, str_hex("1970-02-30T00:00:00Z"), "80", "90", "80"), false},
      {"workflow_name as a bin of UTF-8", array_of("C4 02 77 66", kId, kTime, "80", "90", "80"),
       true},
      {"workflow_name not UTF-8", array_of("A1 FF", kId, kTime, "80", "90", "80"), false},
      {"an empty bin as the event list", array_with("80", "C4 00"), true},
      {"a bin of one byte as the event list", array_with("80", "C4 01 01"), false},
      {"an empty array as state", array_with("90"), false},
      {"an empty array as metadata", array_with("80", "90", "90"), false},
      {"an event missing data", array_with("80", "91 81 " + str_hex("event_type") + " A1 65"),
       false},
      {"an event array of three", array_with("80", "91 93 A1 65 C0 C0"), false},
      {"an event as a bin", array_with("80", "91 C4 00"), false},
      {"trailing bytes ignored", trailing, true},
      {"empty input", {}, false},
      {"a JSON text", text_bytes("{}"), false},
      {"a bin as the record", hex("C4 00"), false},
      {"cut short", Bytes(golden.begin(), golden.end() - 1), false},
      {"a map claiming 4 billion entries in 10 bytes", hex("DF FF FF FF FF 00 A2 77 66 C0"), false},
      {"an event list claiming 4 billion events", array_with("80", "DD FF FF FF FF"), false},
      {"a state map claiming 4 billion entries", array_with("DF FF FF FF FF"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = WorkflowCheckpoint::from_msgpack(c.bytes);
    EXPECT_EQ(r.has_value(), c.decodes);
    // Compares only where decoding was both expected and achieved. A case that decodes against
    // expectation has already been reported by the line above.
    if (r && c.decodes) {
      EXPECT_EQ(*r, expected);
    }
  }
}

TEST(WorkflowCheckpointMsgpack, ValuesAsRead) {
  // `state` as given; the outcome is the state as JSON text, or "fails".
  struct Case {
    const char* label;
    std::string state;
    // A null pointer means the case must decode but its state is too deep to be worth writing out
    // as text.
    const char* outcome;
  };
  const std::string k = str_hex("k");
  // Non-finite floats become null, since JSON has no way to write them. Bins and extensions are
  // refused as values even though a bin of UTF-8 is accepted as a key. For the depth cases, the
  // record and the state map are containers 1 and 2, so 1021 arrays reach 1023 and one more is
  // refused.
  const Case cases[] = {
      {"float32 NaN is null", "81 " + k + " CA 7F C0 00 00", R"({"k":null})"},
      {"float64 infinity is null", "81 " + k + " CB 7F F0 00 00 00 00 00 00", R"({"k":null})"},
      {"float32 widened", "81 " + k + " CA 3F C0 00 00", R"({"k":1.5})"},
      {"D0 05 is 5", "81 " + k + " D0 05", R"({"k":5})"},
      {"a repeated key keeps the later value", "82 " + k + " 01 " + k + " 02", R"({"k":2})"},
      {"an object's keys sorted", "81 " + k + " 82 A1 62 01 A1 61 02", R"({"k":{"a":2,"b":1}})"},
      {"a bin key of UTF-8", "81 C4 01 6B 01", R"({"k":1})"},
      {"a bin value", "81 " + k + " C4 00", "fails"},
      {"an extension value", "81 " + k + " D4 01 00", "fails"},
      {"an integer key inside a value", "81 " + k + " 81 01 02", "fails"},
      {"a key that is not UTF-8", "81 A1 FF 01", "fails"},
      {"the reserved byte C1", "81 " + k + " C1", "fails"},
      {"1021 levels under state", "81 " + k + " " + nested_arrays(1021),
       nullptr},  // decodes: checked below
      {"1022 levels under state (the 1024th container)", "81 " + k + " " + nested_arrays(1022),
       "fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = WorkflowCheckpoint::from_msgpack(array_with(c.state));
    // This has to come before the comparison below, because a string_view must not be built from a
    // null pointer.
    if (c.outcome == nullptr) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    // Wrapping in a string_view compares the characters; comparing the two const char pointers
    // would compare addresses.
    if (std::string_view(c.outcome) == "fails") {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    // The state is gathered into one JSON object before dumping, because nlohmann keeps object
    // keys sorted and the text is then the same whatever order the state itself iterates in.
    JsonValue state = JsonValue::object();
    for (const auto& [key, value] : r->state) state[key] = value.get();
    EXPECT_EQ(state.dump(), c.outcome);
  }
  // An event's data sits one level deeper than a state value.
  EXPECT_TRUE(
      WorkflowCheckpoint::from_msgpack(array_with("80", "91 92 A1 65 " + nested_arrays(1020))));
  // Here the record, the event list and the event take containers 1 to 3, so 1020 arrays reach
  // 1023 and the 1021st is one too many.
  EXPECT_FALSE(
      WorkflowCheckpoint::from_msgpack(array_with("80", "91 92 A1 65 " + nested_arrays(1021))));
  // A 16-byte string that is not UTF-8 is read as a bin: a run id.
  auto odd_id = WorkflowCheckpoint::from_msgpack(array_of(
      kName,
      "B0" + std::string(16, ' ') +
          [] {
            // FF never occurs in UTF-8, so 16 of them behind the string header B0 (A0 + 16) cannot
            // be text.
            std::string s;
            for (int i = 0; i < 16; ++i) s += " FF";
            return s;
          }(),
      kTime, "80", "90", "80"));
  ASSERT_TRUE(odd_id);
  EXPECT_EQ(odd_id->run_id.to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

// Reads timestamps through the JSON form and writes them back in UTC. Offsets are applied, so
// 02:00 at +02:00 becomes 00:00Z, and a leap second is recognised after that shift: 00:59:60+01:00
// is 23:59:60Z on the day before.
TEST(WorkflowCheckpointTime, LeapSecondsAndRelaxedZones) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: fails with `error`
    const char* error;
  };
  // The letters T and Z may be lower case, UTC may be spelled out, and blanks may surround the
  // zone, but the zone itself is required. A missing time or zone counts as input that ended
  // early, while a day or offset that cannot exist is out of range.
  const Case cases[] = {
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", nullptr},
      {"2016-12-31T23:59:60.999999999Z", "2016-12-31T23:59:60.999999999Z", nullptr},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z", nullptr},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z", nullptr},
      {"2024-01-01T00:00:00 UTC", "2024-01-01T00:00:00Z", nullptr},
      {"2024-01-01T00:00:00utc", "2024-01-01T00:00:00Z", nullptr},
      {"2024-01-01T00:00:00.5 z \n", "2024-01-01T00:00:00.500Z", nullptr},
      {"2024-01-01t00:00:00 -00:30", "2024-01-01T00:30:00Z", nullptr},
      {"2024-01-01", nullptr, "premature end of input"},
      {"2024-01-01T00:00:00", nullptr, "premature end of input"},
      {"2024-01-01T00:00:00Zx", nullptr, "trailing input"},
      {"2024-01-01T00:00:00+24:00", nullptr, "input is out of range"},
      {"2024-02-30T00:00:00Z", nullptr, "input is out of range"},
      {"2024-01-01X00:00:00Z", nullptr, "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text before the timestamp already ends with the opening quote, so the first character of
    // the dumped string is cut off. Dumping is what turns the real line break in one case into a
    // valid JSON escape.
    const std::string json = R"({"workflow_name":"","run_id":"00000000000000000000000000000000",)"
                             R"("timestamp":")" +
                             vornek::codec::JsonValue(c.text).dump().substr(1) +
                             R"(,"state":{},"pending_events":[],"metadata":{}})";
    auto r = WorkflowCheckpoint::from_json(json);
    if (c.written) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(vornek::common::format_utc_time(r->timestamp), c.written);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the full message goes on with a line and column.
      EXPECT_EQ(r.error().message().substr(0, std::string_view(c.error).size()), c.error);
    }
  }
}

// Fixes the whole error message, including the place. Columns count from 1, and the full object is
// 149 characters long, which makes the expected numbers easy to recompute after an edit.
TEST(WorkflowCheckpointJson, MessagesAndPositions) {
  const std::string id = R"("run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  const std::string rest = R"("timestamp":"2024-01-01T00:00:00Z","state":{},)"
                           R"("pending_events":[],"metadata":{})";
  const std::string full = R"({"workflow_name":"w",)" + id + "," + rest + "}";
  // Changes the first match only, and the piece must occur in the full text: replacing at npos
  // throws. Passing "{" therefore puts a new member at the very front of the record.
  const auto with = [&](const std::string& replaced, const std::string& by) {
    std::string t = full;
    t.replace(t.find(replaced), replaced.size(), by);
    return t;
  };
  const std::string arr6 =
      R"(["w","67e55044-10b1-426f-9247-bb680e5fe0c8","2024-01-01T00:00:00Z",{},[],{}])";
  struct Case {
    const char* label;
    std::string text;
    const char* outcome;  // "=" for a record equal to the full one
  };
  // The column depends on how far the reader had got. `"state":` ends at column 112; a wrong `[`
  // is reported there, before it is consumed, while a wrong null is reported at 116, after its
  // four letters. A repeated field is reported at the end of its second key, and a missing one at
  // the closing brace.
  const Case cases[] = {
      {"the full object", full, "="},
      {"the six-element array", arr6, "="},
      {"reverse member order",
       R"({"metadata":{},"pending_events":[],"state":{},"timestamp":"2024-01-01T00:00:00Z",)" + id +
           R"(,"workflow_name":"w"})",
       "="},
      {"an unknown member", with("{", R"({"note":[[{"a":1}]],)"), "="},
      {"trailing white space", full + " \n\t\r\n", "="},
      {"simple run id",
       with("67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"), "="},
      {"braced run id",
       with("67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"), "="},
      {"URN run id",
       with("67e55044-10b1-426f-9247-bb680e5fe0c8",
            "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"),
       "="},
      {"upper-case run id",
       with("67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8"), "="},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"two bytes", "{}", "missing field `workflow_name` at line 1 column 2"},
      {"a number", "5",
       "invalid type: integer `5`, expected struct WorkflowCheckpoint at line 1 column 1"},
      {"misspelled literal", "nulx", "expected ident at line 1 column 4"},
      {"array of five",
       R"(["w","67e55044-10b1-426f-9247-bb680e5fe0c8","2024-01-01T00:00:00Z",{},[]])",
       "invalid length 5, expected struct WorkflowCheckpoint with 6 elements at line 1 column 73"},
      {"array of seven", arr6.substr(0, arr6.size() - 1) + ",1]",
       "trailing characters at line 1 column 77"},
      {"state twice", with("\"state\":{},", R"("state":{},"state":{},)"),
       "duplicate field `state` at line 1 column 122"},
      {"state as an array", with("\"state\":{}", "\"state\":[]"),
       "invalid type: sequence, expected a map at line 1 column 112"},
      {"run id a number", with(id, R"("run_id":5)"),
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 31"},
      {"URN prefix upper case",
       with("67e55044-10b1-426f-9247-bb680e5fe0c8",
            "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"),
       "UUID parsing failed: invalid character: found `U` at 1 at line 1 column 77"},
      {"31 digits", with("67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31 at "
       "line 1 column 63"},
      {"groups of 3 and 5", with("67e55044-10b1-426f", "67e55044-10b-1426f"),
       "UUID parsing failed: invalid group length in group 1: expected 4, found 3 at line 1 column "
       "68"},
      {"a timestamp without offset", with("2024-01-01T00:00:00Z", "2024-01-01T00:00:00"),
       "premature end of input at line 1 column 102"},
      {"no run id", R"({"workflow_name":"w",)" + rest + "}",
       "missing field `run_id` at line 1 column 101"},
      {"null state", with("\"state\":{}", "\"state\":null"),
       "invalid type: null, expected a map at line 1 column 116"},
      {"trailing characters", full + " x", "trailing characters at line 1 column 151"},
      {"a trailing comma", with("{}}", "{},}"), "trailing comma at line 1 column 150"},
  };
  // The reference is itself decoded, so the "=" cases show that the different spellings agree with
  // each other, not what the fields hold.
  const WorkflowCheckpoint expected = *WorkflowCheckpoint::from_json(full);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = WorkflowCheckpoint::from_json(c.text);
    if (std::string_view(c.outcome) == "=") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.outcome);
    }
  }
}

TEST(WorkflowCheckpointJson, EventsNumbersAndDepth) {
  // Both arguments are raw JSON text pasted in unquoted, so a caller can pass repeated keys, which
  // a JSON object built in memory could not hold.
  const auto record = [](const std::string& state, const std::string& events) {
    return R"({"workflow_name":"w","run_id":"00000000-0000-0000-0000-000000000000",)"
           R"("timestamp":"1970-01-01T00:00:00Z","state":)" +
           state + R"(,"pending_events":)" + events + R"(,"metadata":{}})";
  };
  // An event may be a pair of type and data or an object with its members in either order.
  auto events =
      WorkflowCheckpoint::from_json(record("{}", R"([["go",null],{"data":1,"event_type":"x"}])"));
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->pending_events.size(), 2u);
  EXPECT_EQ(events->pending_events[0], (SerializedEvent{"go", JsonValue(nullptr)}));
  EXPECT_EQ(events->pending_events[1], (SerializedEvent{"x", JsonValue(1u)}));

  // A repeated key inside state keeps the later value, unlike a repeated field of the record
  // itself, which is an error.
  auto numbers =
      WorkflowCheckpoint::from_json(record(R"({"d":1.0,"u":5,"n":-5,"z":-0,"k":1,"k":2})", "[]"));
  ASSERT_TRUE(numbers) << numbers.error().message();
  EXPECT_TRUE(numbers->state.at("d").get().is_number_float());
  EXPECT_TRUE(numbers->state.at("u").get().is_number_unsigned());
  EXPECT_TRUE(numbers->state.at("n").get().is_number_integer() &&
              !numbers->state.at("n").get().is_number_unsigned());
  // A minus zero is read as a double, since an integer has no way to keep the sign.
  EXPECT_TRUE(numbers->state.at("z").get().is_number_float());
  EXPECT_EQ(numbers->state.at("k").get(), JsonValue(2));

  // The record is level 1, the state object 2, a value in it from 3: 125 more levels fit.
  EXPECT_TRUE(WorkflowCheckpoint::from_json(
      record(R"({"k":)" + std::string(125, '[') + std::string(125, ']') + "}", "[]")));
  // With the record and the state object as levels 1 and 2, 126 arrays would need level 128, one
  // more than the 127 that fit.
  auto deep = WorkflowCheckpoint::from_json(
      record(R"({"k":)" + std::string(126, '[') + std::string(126, ']') + "}", "[]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message().substr(0, 24), "recursion limit exceeded");
  // An unknown member may nest deeper: it is only checked.
  EXPECT_TRUE(WorkflowCheckpoint::from_json("{\"note\":" + std::string(200, '[') +
                                            std::string(200, ']') +
                                            record("{}", "[]").substr(1).insert(0, ",")));
}

// Stored bytes may be MessagePack or JSON text, and one function reads both. No marker is needed
// to tell them apart here: the opening brace of a JSON record is 7B, which in MessagePack is just
// the integer 123 and so no record.
TEST(WorkflowCheckpointStored, DecodingRuleAndErrorTexts) {
  const WorkflowCheckpoint r = base();
  // An expected equals a plain value only if it holds one, so this also fails when decoding
  // returns an error.
  EXPECT_EQ(decode_stored_checkpoint(encode(r)), r);
  EXPECT_EQ(decode_stored_checkpoint(text_bytes(r.to_json())), r);
  struct Case {
    const char* label;
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "serialization error: EOF while parsing a value at line 1 column 0"},
      {"MessagePack with a text run id",
       array_of(kName, "D9 24 " + hex_of(text_bytes(Uuid().to_string())), kTime, "80", "90", "80"),
       "serialization error: expected value at line 1 column 1"},
      {"JSON that is no record", text_bytes("[1]"),
       "serialization error: invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = decode_stored_checkpoint(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PersistError::Kind::Serialization);
    EXPECT_EQ(result.error().message(), c.message);
  }

  // Parsed from upper case on purpose of the not_found text below, which prints the id in lower
  // case.
  const Uuid id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  struct Text {
    PersistError error;
    const char* message;
  };
  const Text texts[] = {
      {PersistError::storage("s"), "storage error: s"},
      {PersistError::not_found(id), "checkpoint not found: 67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {PersistError::database("Database already open. Cannot acquire lock."),
       "database error: Database already open. Cannot acquire lock."},
      {PersistError::binary_serialization("b"), "binary serialization error: b"},
      {PersistError::redis("r"), "redis error: r"},
      // A JSON error without a position shows its message alone.
      {PersistError::serialization(vornek::codec::CodecError::missing_field("x")),
       "serialization error: missing field `x`"},
  };
  // The text is a fixed prefix for the kind followed by the detail unchanged.
  for (const Text& t : texts) EXPECT_EQ(t.error.message(), t.message);
}

}  // namespace workflow_checkpoint_test
