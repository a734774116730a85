/*
 * Reads the JSON map of remote references from text and compares either the entries or the
 * complete failure message with a table. Each row's input is put together by small helpers,
 * parsed, and flattened to one line of text, so successes and failures go through the same
 * comparison. The messages include line and column, which makes the point where the parser stops
 * part of what is tested.
 */
#include "peer/remote_refs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace remote_refs_test {

namespace {

using vornek::peer::read_remote_refs;

// A row's outcome: "=" and each entry as "{key} {origin} {tag} {ms};" in key order, or the whole
// failure message.
struct Case {
  const char* label;
  std::string input;
  const char* outcome;
};

// The leading "=" separates a successful read of an empty map from a failure and from an empty
// message. Entries follow the map's own order, so the order in the input does not matter.
std::string outcome(std::string_view text) {
  auto refs = read_remote_refs(text);
  if (!refs) return refs.error().message();
  std::string out = "=";
  for (const auto& [key, d] : *refs)
    out += key.to_string() + " " + d.origin_node_id + " " + d.type_tag + " " +
           std::to_string(d.created_at_epoch_ms) + ";";
  return out;
}

constexpr const char* kKey = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kN1 = "=67e55044-10b1-426f-9247-bb680e5fe0c8 n1 t 5;";

// The key as a member name, followed by the value text.
std::string member(std::string_view key, std::string_view value) {
  // The key is quoted but not escaped, so it must not contain a quote or a backslash.
  return "\"" + std::string(key) + "\":" + std::string(value);
}
// With a 36-character key the value starts at column 41, after the brace, the quoted key and the
// colon. That is the base for the columns expected below: null fills columns 41 to 44 and is
// reported at 44.
std::string one(std::string_view key, std::string_view value) {
  return "{" + member(key, value) + "}";
}

TEST(RemoteRefs, ReadFromText) {
  const std::string d5 = R"({"origin_node_id":"n1","type_tag":"t","created_at_epoch_ms":5})";
  // Keys are compared as UUIDs and not as text, so two spellings of one key are one entry and the
  // later wins. Member names are case-sensitive, so "Type_tag" is skipped as unknown and its
  // number does no harm. A key is checked once its closing quote is read: 31 digits fill columns 3
  // to 33 and the error is at 34. A wrong container is reported at column 0, before it is entered,
  // but a null only after its four characters.
  const Case cases[] = {
      {"no descriptors", "{}", "="},
      {"object form", one(kKey, d5), kN1},
      {"array form in declaration order", one(kKey, R"(["n1","t",5])"), kN1},
      {"members in any order, unknown ones skipped whatever their value",
       one(kKey, R"({"created_at_epoch_ms":5,"x":{"deep":[1,{"y":null}]},"type_tag":"t",)"
                 R"("origin_node_id":"n1","Type_tag":7})"),
       kN1},
      {"braced key", one("{67e55044-10b1-426f-9247-bb680e5fe0c8}", d5), kN1},
      {"URN key", one("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", d5), kN1},
      {"simple upper-case key", one("67E5504410B1426F9247BB680E5FE0C8", d5), kN1},
      {"lower then upper case of one key keeps the later descriptor",
       "{" + member(kKey, R"(["a","t",1])") + "," +
           member("67E55044-10B1-426F-9247-BB680E5FE0C8", R"(["b","u",2])") + "}",
       "=67e55044-10b1-426f-9247-bb680e5fe0c8 b u 2;"},
      {"two references",
       "{" + member(kKey, R"(["a","t",1])") + "," +
           member("00000000-0000-0000-0000-000000000001", R"(["b","u",2])") + "}",
       "=00000000-0000-0000-0000-000000000001 b u 2;67e55044-10b1-426f-9247-bb680e5fe0c8 a t 1;"},
      {"largest time", one(kKey, R"(["n","t",18446744073709551615])"),
       "=67e55044-10b1-426f-9247-bb680e5fe0c8 n t 18446744073709551615;"},
      {"31 hex digits", one("67e5504410b1426f9247bb680e5fe0c", d5),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31 at "
       "line 1 column 34"},
      {"a bad key fails before its value is read", one("urn:uuid:x", "nul"),
       "UUID parsing failed: invalid character: found `x` at 10 at line 1 column 13"},
      {"hyphens in the wrong places", one("67e5504-410b1-426f-9247-bb680e5fe0c8", d5),
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7 at line 1 "
       "column 39"},
      {"two-element array", one(kKey, R"(["n1","t"])"),
       "invalid length 2, expected struct RemoteRefDescriptor with 3 elements at line 1 column 50"},
      {"four-element array", one(kKey, R"(["n1","t",5,6])"),
       "trailing characters at line 1 column 53"},
      {"without type_tag and origin_node_id the first is named",
       one(kKey, R"({"created_at_epoch_ms":1})"),
       "missing field `origin_node_id` at line 1 column 65"},
      {"without created_at_epoch_ms", one(kKey, R"({"type_tag":"t","origin_node_id":"n"})"),
       "missing field `created_at_epoch_ms` at line 1 column 77"},
      {"negative time", one(kKey, R"(["n","t",-1])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 51"},
      {"fractional time", one(kKey, R"(["n","t",1.5])"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 52"},
      {"descriptor that is a string", one(kKey, R"("x")"),
       "invalid type: string \"x\", expected struct RemoteRefDescriptor at line 1 column 43"},
      {"descriptor that is null", one(kKey, "null"),
       "invalid type: null, expected struct RemoteRefDescriptor at line 1 column 44"},
      {"not an object", "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "null", "invalid type: null, expected a map at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(c.input), c.outcome);
  }
}

}  // namespace

}  // namespace remote_refs_test
