/*
 * Checks how a Hub model listing is read from JSON: which bodies are accepted, and the exact error
 * text and position for those refused. Each table row's body goes through
 * `HubModelInfo::from_slice`, the result is flattened into one string, and that string is compared
 * with the row's expected one. Success and failure share the string, so a single comparison covers
 * both. The rows share no state and can stand in any order.
 */
#include "model_cache/hub_model_info.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub_model_info_test {

namespace {

using vornek::model_cache::HubModelInfo;

// A row's outcome: "=" and each file as "{path}:{size};" ("-" for no size) in the listing's
// order, then "@{sha}" when the answer names its commit; or the whole failure message.
struct Case {
  const char* label;
  // Becomes a string_view up to its first NUL, so a row cannot hold a body with a NUL byte inside.
  const char* body;
  const char* outcome;
};

// The leading "=" keeps a listing that was read but is empty apart from a failure: `[]` gives "=",
// a refused body gives the message alone.
std::string outcome(std::string_view body) {
  auto info = HubModelInfo::from_slice(body);
  if (!info) return info.error().message();
  std::string out = "=";
  // The size is tested for presence, not value, so a size of 0 prints as "a:0;" and a missing or
  // null one as "a:-;".
  for (const auto& file : info->siblings)
    out += file.rfilename + ":" + (file.size ? std::to_string(*file.size) : "-") + ";";
  if (info->sha) out += "@" + *info->sha;
  return out;
}

// The answer and each file may come as an object or as an array by position, where `[[],"abc123"]`
// holds the files first and the commit second. Columns count from 1: in `{"siblings":null}` the
// key and colon take 12 characters, so null ends at column 16. A repeated key is refused at the
// key, before its second value is read: in the row with the commit twice, the second "sha" ends at
// column 16.
const Case kCases[] = {
    {"no siblings member", R"({"id":"org/model"})", "="},
    {"empty siblings", R"({"siblings":[]})", "="},
    {"empty array form", "[]", "="},
    {"the answer's other members skipped whatever their values",
     R"({"id":"m","cardData":{"tags":[1,{"x":null}]},"siblings":[{"rfilename":"config.json"}],)"
     R"("downloads":-1.5})",
     "=config.json:-;"},
    {"files keep the answer's order",
     R"({"siblings":[{"rfilename":"b.gguf","size":10},{"rfilename":"a.safetensors","size":20}]})",
     "=b.gguf:10;a.safetensors:20;"},
    {"null size is no size", R"({"siblings":[{"rfilename":"a","size":null}]})", "=a:-;"},
    {"size 0 is a size", R"({"siblings":[{"rfilename":"a","size":0}]})", "=a:0;"},
    {"largest size", R"({"siblings":[{"rfilename":"a","size":18446744073709551615}]})",
     "=a:18446744073709551615;"},
    {"other members of a file skipped",
     R"({"siblings":[{"blobId":{"x":[]},"rfilename":"a","lfs":{"size":3}}]})", "=a:-;"},
    {"a file as the path alone", R"({"siblings":[["a"]]})", "=a:-;"},
    {"a file as path and size", R"({"siblings":[["a",512]]})", "=a:512;"},
    {"array form of the answer", R"([[["a",512],{"rfilename":"b"}]])", "=a:512;b:-;"},
    {"siblings null", R"({"siblings":null})",
     "invalid type: null, expected a sequence at line 1 column 16"},
    {"siblings an object", R"({"siblings":{}})",
     "invalid type: map, expected a sequence at line 1 column 12"},
    {"a path and size as the answer's array form", R"(["a", 512])",
     "invalid type: string \"a\", expected a sequence at line 1 column 4"},
    {"answer array form too long", R"([[],"c",1])", "trailing characters at line 1 column 9"},
    {"the commit", R"({"sha":"abc123","siblings":[["a"]]})", "=a:-;@abc123"},
    {"the commit null", R"({"sha":null})", "="},
    {"the commit in the array form", R"([[],"abc123"])", "=@abc123"},
    {"the commit not a text", R"([[],1])",
     "invalid type: integer `1`, expected a string at line 1 column 5"},
    {"the commit twice", R"({"sha":"a","sha":"b"})", "duplicate field `sha` at line 1 column 16"},
    {"a file that is a number", R"({"siblings":[5]})",
     "invalid type: integer `5`, expected struct HubSibling at line 1 column 14"},
    {"a file that is an empty array", R"({"siblings":[[]]})",
     "invalid length 0, expected struct HubSibling with 2 elements at line 1 column 15"},
    {"a file array of three", R"({"siblings":[["a",1,2]]})",
     "trailing characters at line 1 column 21"},
    {"a file without a path", R"({"siblings":[{"size":1}]})",
     "missing field `rfilename` at line 1 column 23"},
    {"a path in other case is unknown", R"({"siblings":[{"Rfilename":"a"}]})",
     "missing field `rfilename` at line 1 column 30"},
    {"negative size", R"({"siblings":[["a",-1]]})",
     "invalid value: integer `-1`, expected u64 at line 1 column 20"},
    {"fractional size", R"({"siblings":[["a",1.5]]})",
     "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
    {"size beyond u64", R"({"siblings":[["a",18446744073709551616]]})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
    {"path twice", R"({"siblings":[{"rfilename":"a","rfilename":"b"}]})",
     "duplicate field `rfilename` at line 1 column 41"},
    {"size twice", R"({"siblings":[{"size":1,"size":2}]})",
     "duplicate field `size` at line 1 column 29"},
    {"siblings twice", R"({"siblings":[],"siblings":[]})",
     "duplicate field `siblings` at line 1 column 25"},
};

TEST(HubModelInfo, ReadFromBody) {
  for (const auto& c : kCases) {
    // Names the row in a failure; EXPECT_EQ below then lets the remaining rows run.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(c.body), c.outcome);
  }
}

}  // namespace

}  // namespace hub_model_info_test
