/*
 * Pins the MessagePack writer to exact bytes and the reader to exact values, offsets, depths and
 * error messages. The writer tests compare its output with hex literals, and one test sends a
 * whole JSON document through the writer and back. The reader is driven in three ways: read_json
 * builds a value, skip passes over one, and next or next_flat hands out single items. A reader
 * moves forward through its input, so a test that wants a second look at the same bytes builds a
 * new reader.
 */
#include "codec/msgpack_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../hex_bytes.hpp"
#include "codec/msgpack_writer.hpp"

namespace msgpack_test {

namespace {

using vornek::codec::JsonValue;
using vornek::codec::MsgpackError;
using vornek::codec::MsgpackReader;
using vornek::codec::MsgpackType;
using vornek::codec::MsgpackWriter;
using Bytes = std::vector<std::uint8_t>;

using vornek::testing::hex;

// The length is capped at the size of the input, so output that is too short gives a failed
// comparison instead of a read past its end.
Bytes prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

// The rows sit on both sides of each change of form. One byte holds -32 to 127, so 128 needs cc
// and -33 needs d0. Negative numbers are two's complement, high byte first: -129 is ff 7f after
// the d1 marker.
TEST(MsgpackWriter, IntegersTakeTheShortestForm) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {200, "cc c8"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648, "d2 80 00 00 00"},
      {-2147483649, "d3 ff ff ff ff 7f ff ff ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MsgpackWriter w;
    w.signed_int(c.value);
    EXPECT_EQ(w.bytes(), hex(c.bytes));
  }
  // The largest unsigned 64-bit value does not fit the int64_t column of the table, so it is
  // written through unsigned_int on its own.
  MsgpackWriter w;
  w.unsigned_int(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w.bytes(), hex("cf ff ff ff ff ff ff ff ff"));
}

// 2.0 is whole and would fit in one byte as an integer, yet it has to stay a float so that it
// reads back with the same type.
TEST(MsgpackWriter, FloatsAreAlwaysFloat64) {
  MsgpackWriter w;
  w.json(JsonValue(2.0));
  w.json(JsonValue(-0.5));
  EXPECT_EQ(w.bytes(), hex("cb 40 00 00 00 00 00 00 00  cb bf e0 00 00 00 00 00 00"));
}

// Strings have a one-byte header up to length 31, arrays and maps up to 15. Binary has no such
// form, so even an empty one takes two bytes, c4 00.
TEST(MsgpackWriter, HeadersTakeTheShortestForm) {
  struct Case {
    const char* what;
    std::size_t length;
    const char* header;
  } cases[] = {
      {"str", 0, "a0"},
      {"str", 31, "bf"},
      {"str", 32, "d9 20"},
      {"str", 255, "d9 ff"},
      {"str", 256, "da 01 00"},
      {"str", 65536, "db 00 01 00 00"},
      {"bin", 0, "c4 00"},
      {"bin", 255, "c4 ff"},
      {"bin", 256, "c5 01 00"},
      {"bin", 65536, "c6 00 01 00 00"},
      {"array", 15, "9f"},
      {"array", 16, "dc 00 10"},
      {"array", 65536, "dd 00 01 00 00"},
      {"map", 15, "8f"},
      {"map", 16, "de 00 10"},
      {"map", 65536, "df 00 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.length));
    MsgpackWriter w;
    std::string what = c.what;
    if (what == "str") w.string(std::string(c.length, 'x'));
    if (what == "bin") w.binary(Bytes(c.length, 7));
    if (what == "array") w.array_header(c.length);
    if (what == "map") w.map_header(c.length);
    auto header = hex(c.header);
    EXPECT_EQ(prefix(w.bytes(), header.size()), header);
    // Strings and binaries are written with their contents, so the total size shows that nothing
    // else was added. For arrays and maps only the header is written here.
    if (what == "str" || what == "bin") {
      EXPECT_EQ(w.bytes().size(), header.size() + c.length);
    }
  }
}

TEST(MsgpackWriter, JsonObjectsInKeyOrder) {
  MsgpackWriter w;
  w.json(JsonValue::parse(R"({"b":[true,null],"a":"x"})"));
  // 82 opens a map of two entries: a1 61 is "a" with a1 78 for "x", then a1 62 is "b" with 92 c3
  // c0 for the list of true and null. "a" comes first although the input names "b" first.
  EXPECT_EQ(w.bytes(), hex("82 a1 61 a1 78 a1 62 92 c3 c0"));
  EXPECT_FALSE(w.error());
}

TEST(MsgpackReader, JsonRoundTrip) {
  const auto value = JsonValue::parse(R"({
    "ints": [0, 127, 128, 65536, 4294967296, 18446744073709551615, -1, -33, -129, -9223372036854775808],
    "floats": [2.0, -0.5, 1e300],
    "text": ["", "héllo", "\u0000\u007f"],
    "nested": {"a": {"b": [[], {}]}},
    "flags": [true, false, null]
  })");
  MsgpackWriter w;
  w.json(value);
  MsgpackReader r(w.bytes());
  auto back = r.read_json();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
  // Equal values alone would not show bytes left unread or a container left open, so the offset
  // and the depth are checked too.
  EXPECT_EQ(r.offset(), w.bytes().size());
  EXPECT_EQ(r.depth(), 0);
}

TEST(MsgpackReader, NumbersAsRead) {
  struct Case {
    const char* bytes;
    JsonValue expected;
  } cases[] = {
      // Signed encodings of non-negative values are unsigned.
      {"d0 05", JsonValue(std::uint64_t{5})},
      {"d3 00 00 00 00 00 00 00 07", JsonValue(std::uint64_t{7})},
      {"d1 ff 7f", JsonValue(std::int64_t{-129})},
      {"ca 3f c0 00 00", JsonValue(1.5)},
      // Floats that are not finite become null.
      {"ca 7f c0 00 00", JsonValue(nullptr)},
      {"cb 7f f0 00 00 00 00 00 00", JsonValue(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    MsgpackReader r(bytes);
    auto value = r.read_json();
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, c.expected);
    // Numbers of different JSON types can compare equal, as 5 signed and 5 unsigned do, so the
    // type needs a check of its own.
    EXPECT_EQ(value->type(), c.expected.type());
  }
}

// 82 announces two entries and both have the key "a", with the values 1 and 2.
TEST(MsgpackReader, RepeatedMapKeyKeepsTheLastValue) {
  auto bytes = hex("82 a1 61 01 a1 61 02");
  MsgpackReader r(bytes);
  EXPECT_EQ(r.read_json().value(), JsonValue::parse(R"({"a":2})"));
}

TEST(MsgpackReader, Failures) {
  struct Case {
    const char* bytes;
    const char* message;
  } cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"92 01", "IO error while reading marker: failed to fill whole buffer"},
      {"cd 01", "IO error while reading data: failed to fill whole buffer"},
      {"d9", "IO error while reading data: failed to fill whole buffer"},
      {"cb 40 00", "IO error while reading data: failed to fill whole buffer"},
      {"a3 61 62", "IO error while reading data: unexpected end of file"},
      {"d9 05 61", "IO error while reading data: unexpected end of file"},
      {"c7 04 01 00", "IO error while reading data: unexpected end of file"},
      {"c1", "wrong msgpack marker Reserved"},
      {"91 c1", "wrong msgpack marker Reserved"},
      {"a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a4 61 e2 82 61",
       "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"a3 ed a0 80",  // a surrogate
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a2 e2 82", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"c4 01 00", "invalid type: byte array, expected any valid JSON value"},
      {"d4 01 00", "invalid type: extension, expected any valid JSON value"},
      {"81 01 02", "invalid type: integer `1`, expected a string"},
      {"81 c0 02", "invalid type: null, expected a string"},
  };
  // The message tells where the input ran out. A missing marker and a missing fixed-size part both
  // say "failed to fill whole buffer", while a string or extension body cut short says "unexpected
  // end of file": a3 61 62 promises three bytes and has two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    MsgpackReader r(bytes);
    auto value = r.read_json();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.message);
  }
}

// A count or length that the input cannot hold fails once the bytes run out, without
// allocating for the count first.
TEST(MsgpackReader, ForgedCountsFailFast) {
  struct Case {
    const char* bytes;
    const char* message;
  } cases[] = {
      {"dd ff ff ff ff 01 02 03 04 05",
       "IO error while reading marker: failed to fill whole buffer"},
      {"df ff ff ff ff a1 61 01 a1 62",
       "IO error while reading marker: failed to fill whole buffer"},
      {"db ff ff ff ff 61 62 63 64 65", "IO error while reading data: unexpected end of file"},
      {"c6 ff ff ff ff 61 62 63 64 65", "IO error while reading data: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    MsgpackReader json(bytes);
    auto value = json.read_json();
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), c.message);
    // skip builds no value but has to notice the same shortage, so it gets a fresh reader over the
    // same bytes and must give the same message.
    MsgpackReader skipping(bytes);
    auto skipped = skipping.skip();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message(), c.message);
  }
}

// Lists nested inside each other, each claiming four billion elements, reserve no more ahead
// than the input has bytes, and 1 MiB for the whole input at most.
TEST(MsgpackReader, NestedForgedCountsShareOneReserveBudget) {
  std::vector<std::uint8_t> nested;
  // Each dd header opens an array inside the one before. After the last header no byte is left, so
  // the marker failure is expected; the depth limit must allow 1000 open arrays for this message
  // to come first.
  for (int i = 0; i < 1000; ++i) nested.insert(nested.end(), {0xdd, 0xff, 0xff, 0xff, 0xff});
  MsgpackReader json(nested);
  auto value = json.read_json();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "IO error while reading marker: failed to fill whole buffer");

  std::vector<std::uint8_t> big(8 << 20);
  MsgpackReader reader(big);
  EXPECT_EQ(reader.reserve_ahead(3, 16), 3u);
  std::size_t reserved = 3 * 16;
  // The first call took 48 bytes of the 1 MiB budget. The later ones share what is left, 1048528
  // bytes or 65533 elements of 16 bytes, and once it is used up they add zero, so the sum lands
  // exactly on 1 MiB.
  for (int i = 0; i < 1000; ++i) reserved += reader.reserve_ahead(0xffffffffu, 16) * 16;
  EXPECT_EQ(reserved, std::size_t{1} << 20);
  MsgpackReader small(std::span<const std::uint8_t>(big.data(), 10));
  // With ten bytes of input the input size is the tighter bound, so ten one-byte elements are
  // granted.
  EXPECT_EQ(small.reserve_ahead(0xffffffffu, 1), 10u);
}

// 0x91 opens an array of one element; `levels` of them around an empty array.
Bytes nested_arrays(int levels) {
  // The closing empty array is a level too, so levels - 1 openers go before it: 3 gives 91 91 90.
  // levels must be at least 1.
  Bytes out(static_cast<std::size_t>(levels - 1), 0x91);
  out.push_back(0x90);
  return out;
}

TEST(MsgpackReader, DepthLimit) {
  // Both ways of consuming a value must stop at the same depth, and both must come back to depth 0
  // after the deepest value that is allowed.
  for (bool skipping : {false, true}) {
    SCOPED_TRACE(skipping ? "skip" : "read_json");
    auto deepest = nested_arrays(MsgpackReader::kMaxDepth);
    MsgpackReader ok(deepest);
    EXPECT_TRUE(skipping ? ok.skip().has_value() : ok.read_json().has_value());
    EXPECT_EQ(ok.depth(), 0);
    EXPECT_EQ(ok.offset(), deepest.size());

    auto too_deep = nested_arrays(MsgpackReader::kMaxDepth + 1);
    MsgpackReader r(too_deep);
    auto message = skipping ? r.skip().error().message() : r.read_json().error().message();
    EXPECT_EQ(message, "depth limit exceeded");
  }
  // A wrapper read flat does not count.
  auto bytes = nested_arrays(MsgpackReader::kMaxDepth);
  // 81 a1 61 is a map of one entry with the key "a", which makes the arrays its value. They
  // already use the whole depth, so the map must not be counted if they are to be read.
  bytes.insert(bytes.begin(), {0x81, 0xa1, 0x61});
  MsgpackReader r(bytes);
  auto wrapper = r.next_flat();
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->type, MsgpackType::Map);
  // This skip passes over the key, which leaves the reader at the nested arrays.
  ASSERT_TRUE(r.skip());
  EXPECT_TRUE(r.read_json());
}

TEST(MsgpackReader, SkipPassesOverAnyValue) {
  // A map holding a bin, an extension, a nested array and a float; then the value 5.
  auto bytes =
      hex("84 01 c4 02 aa bb 02 d5 07 01 02 03 92 91 90 a1 78 04 cb 00 00 00 00 00 00 00 00  05");
  MsgpackReader r(bytes);
  // The keys are integers, which read_json refuses, but skip takes them. Reading 5 next proves
  // that it stopped exactly at the end of the map.
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(r.depth(), 0);
  auto item = r.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->type, MsgpackType::Unsigned);
  EXPECT_EQ(item->unsigned_value, 5u);
}

TEST(MsgpackReader, ItemsCarryTheirPayload) {
  auto bytes = hex("c7 02 05 aa bb  a2 68 69  dc 00 03");
  MsgpackReader r(bytes);
  auto ext = r.next().value();
  EXPECT_EQ(ext.type, MsgpackType::Extension);
  EXPECT_EQ(ext.extension_type, 5);
  EXPECT_EQ(Bytes(ext.bytes.begin(), ext.bytes.end()), hex("aa bb"));
  auto str = r.next().value();
  EXPECT_EQ(str.type, MsgpackType::String);
  EXPECT_EQ(str.chars(), "hi");
  auto array = r.next().value();
  EXPECT_EQ(array.type, MsgpackType::Array);
  EXPECT_EQ(array.count, 3u);
  // The array header opened a container whose three elements have not been read, so the depth
  // stays at 1.
  EXPECT_EQ(r.depth(), 1);
}

}  // namespace

}  // namespace msgpack_test
