/*
 * Checks the JSON form of a stored entry in both directions: entries are written and compared byte
 * for byte with a fixed text, and texts are read and compared with an entry or with the exact
 * refusal. plain_entry is the common value that the alternative forms must read back to. The
 * nesting test runs the same metadata depths through the writer, the reader and the nesting check,
 * so that the three are held to one limit.
 */
#include "memory/stored_entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace stored_entry_test {

namespace {

using vornek::memory::check_entry_nesting;
using vornek::memory::entry_from_json;
using vornek::memory::entry_to_json;
using vornek::memory::MemoryError;
using vornek::memory::StoredEntry;
using Json = nlohmann::json;

// `levels` arrays inside each other: [[...[]...]].
Json nested_arrays(int levels) {
  // The empty array is level 1 and each pass wraps it once more, so 3 levels take two passes and
  // give [[[]]].
  Json value = Json::array();
  for (int i = 1; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// The same shape as nested_arrays, but made as plain text, so a depth can be tried on the reader
// without the writer taking part.
std::string nested_array_text(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The fields left out here are written as null for zarn and simhash_hex and as [] for bands. The
// whole text is then 96 characters long, and the trailing-characters refusal below counts on that
// length.
StoredEntry plain_entry() {
  return StoredEntry{.id = "a", .text = "t", .text_simhash = 7, .metadata = Json(nullptr)};
}

// A failed write is reported without stopping the test, because a gtest ASSERT cannot be used in a
// function that returns a value. The caller then goes on with an empty text.
std::string written(const StoredEntry& entry) {
  auto text = entry_to_json(entry);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(StoredEntryJson, WritesEveryKeyInFieldOrderAndReadsItBack) {
  struct Case {
    const char* name;
    StoredEntry entry;
    const char* text;
  };
  // The second case uses 18446744073709551615, the largest 64-bit value, which would lose digits
  // if it passed through a double. Its metadata is given with z before a, and the expected text
  // has a first.
  const Case cases[] = {
      {"absent encodings are null, no bands an empty array", plain_entry(),
       R"({"id":"a","text":"t","zarn":null,"simhash_hex":null,"text_simhash":7,"bands":[],)"
       R"("metadata":null})"},
      {"encodings, bands and metadata keys in sorted order",
       StoredEntry{.id = "id-1",
                   .text = "hello",
                   .zarn = "04ABC",
                   .simhash_hex = "0123456789abcdef0123456789abcdef",
                   .text_simhash = 18446744073709551615ULL,
                   .bands = {"b0", "b1"},
                   .metadata = Json::parse(R"({"z":[1,-2,1.5,true],"a":{"k":"v"}})")},
       R"({"id":"id-1","text":"hello","zarn":"04ABC","simhash_hex":)"
       R"("0123456789abcdef0123456789abcdef","text_simhash":18446744073709551615,)"
       R"("bands":["b0","b1"],"metadata":{"a":{"k":"v"},"z":[1,-2,1.5,true]}})"},
      {"only quote, backslash, control bytes escaped; solidus, DEL and UTF-8 as they are",
       StoredEntry{.id = "q\"b\\",
                   .text = "\t\x01\b\f\n\r\x1f/\x7f\xc3\xa9",
                   .text_simhash = 0,
                   .metadata = Json("\x02")},
       R"({"id":"q\"b\\","text":"\t\u0001\b\f\n\r\u001f/)"
       "\x7f\xc3\xa9"
       R"(","zarn":null,"simhash_hex":null,"text_simhash":0,"bands":[],"metadata":"\u0002"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.entry), c.text);
    // Reads the expected text and not the writer's output, so a wrong writer cannot hide a wrong
    // reader.
    auto back = entry_from_json(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(StoredEntryJson, ReaderAcceptsTheOtherFormsOfAnEntry) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"zarn and simhash_hex missing",
       R"({"id":"a","text":"t","text_simhash":7,"bands":[],"metadata":null})"},
      {"keys in another order, white space around",
       " \t\r\n{ \"metadata\" : null , \"bands\":[], "
       "\"text_simhash\":7,\"text\":\"t\",\"id\":\"a\"}"
       " \n"},
      {"an unknown key skipped with its value",
       R"({"id":"a","extra":{"deep":[1,{"x":null}]},"text":"t","text_simhash":7,"bands":[],)"
       R"("metadata":null})"},
      {"the seven-element array in field order", R"(["a","t",null,null,7,[],null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = entry_from_json(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // All forms must give the same entry, so a missing zarn or simhash_hex has to mean the same as
    // an explicit null.
    EXPECT_EQ(*read, plain_entry());
  }
}

TEST(StoredEntryJson, ReaderRefusalsCarryTheReadersMessageAndPosition) {
  const std::string head = R"({"id":"a","text":"t",)";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Columns count from 1 and mark where the reader stopped. head is 21 characters and the
  // text_simhash key with its colon brings that to 36, so 1.0 ends at column 39 and -1 at column
  // 38. A repeated id is refused right after the second key, at column 14, before its value is
  // read. A missing field is noticed at the closing brace, such as column 49 in the first case.
  const Case cases[] = {
      {"metadata missing", head + R"("text_simhash":7,"bands":[]})",
       "missing field `metadata` at line 1 column 49"},
      {"the first missing field in field order", R"({"metadata":null,"bands":[]})",
       "missing field `id` at line 1 column 28"},
      {"text_simhash with a fraction", head + R"("text_simhash":1.0,"bands":[],"metadata":1})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 39"},
      {"text_simhash negative", head + R"("text_simhash":-1,"bands":[],"metadata":1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {"text_simhash past 64 bits",
       head + R"("text_simhash":18446744073709551616,"bands":[],"metadata":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 56"},
      {"bands null", head + R"("text_simhash":7,"bands":null,"metadata":1})",
       "invalid type: null, expected a sequence at line 1 column 50"},
      {"zarn not a string", head + R"("zarn":5,"text_simhash":7,"bands":[],"metadata":1})",
       "invalid type: integer `5`, expected a string at line 1 column 29"},
      {"id twice", R"({"id":"a","id":"b","text":"t","text_simhash":7,"bands":[],"metadata":1})",
       "duplicate field `id` at line 1 column 14"},
      {"characters after the value", written(plain_entry()) + " x",
       "trailing characters at line 1 column 98"},
      {"a six-element array", R"(["a","t",null,null,7,[]])",
       "invalid length 6, expected struct StoredEntry with 7 elements at line 1 column 24"},
      {"an eight-element array", R"(["a","t",null,null,7,[],null,1])",
       "trailing characters at line 1 column 30"},
      {"not JSON", "not json", "expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = entry_from_json(c.text);
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), MemoryError::Kind::Serialization);
    EXPECT_EQ(read.error().text(), c.message);
  }
}

// The reader stops at 127 levels counting the entry; the writer has no limit, so the check that
// back-ends run before storing must draw the line exactly where the reader does.
TEST(StoredEntryJson, NestingCheckRefusesExactlyWhatTheReaderCannotReadBack) {
  for (int levels : {1, 125, 126, 127, 128}) {
    SCOPED_TRACE(levels);
    StoredEntry entry = plain_entry();
    entry.metadata = nested_arrays(levels);
    // The entry's own object counts as one level: 126 arrays make 127 and can be read, 127 arrays
    // make 128 and cannot.
    const bool readable = levels <= 126;

    auto read = entry_from_json(written(entry));
    EXPECT_EQ(read.has_value(), readable);
    if (read) {
      EXPECT_EQ(*read, entry);
    }

    auto checked = check_entry_nesting(entry);
    EXPECT_EQ(checked.has_value(), readable);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "serialization error: recursion limit exceeded");
    }
  }
  // The text before the metadata value is 60 characters, so the 127th opening bracket stands at
  // column 187. The reader gives up at that bracket, before it meets a closing one.
  auto deep = entry_from_json(R"({"id":"a","text":"t","text_simhash":7,"bands":[],"metadata":)" +
                              nested_array_text(127) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 187");
}

}  // namespace

}  // namespace stored_entry_test
