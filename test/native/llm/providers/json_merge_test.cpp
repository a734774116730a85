#include "llm/providers/json_merge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace json_merge_test {

namespace {

using vornek::codec::JsonValue;
using vornek::llm::merge_json_object;

TEST(JsonMerge, AddsMissingMembersAndReplacesNone) {
  struct Row {
    const char* label;
    const char* target;
    const char* source;
    const char* merged;
  };
  const Row rows[] = {
      {"a missing member is added, a present one kept", R"({"a":0})", R"({"a":1,"b":2})",
       R"({"a":0,"b":2})"},
      {"into an empty object", "{}", R"({"x":{"y":[1,null]},"s":"t"})",
       R"({"s":"t","x":{"y":[1,null]}})"},
      {"a nested object is not merged into", R"({"x":{"a":1}})", R"({"x":{"b":2},"y":3})",
       R"({"x":{"a":1},"y":3})"},
      {"a target member holding null is kept", R"({"a":null})", R"({"a":1})", R"({"a":null})"},
      {"a source member holding null is added", "{}", R"({"n":null})", R"({"n":null})"},
      {"an empty source", R"({"a":1})", "{}", R"({"a":1})"},
      {"a null target", "null", R"({"a":1})", "null"},
      {"an array target", "[1]", R"({"a":1})", "[1]"},
      {"a string target", R"("s")", R"({"a":1})", R"("s")"},
      {"a null source", R"({"a":1})", "null", R"({"a":1})"},
      {"an array source", R"({"a":1})", R"([["b",2]])", R"({"a":1})"},
      {"a number source", "{}", "5", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    JsonValue target = JsonValue::parse(row.target);
    const JsonValue source = JsonValue::parse(row.source);
    merge_json_object(target, source);
    EXPECT_EQ(target.dump(), JsonValue::parse(row.merged).dump());
    EXPECT_EQ(source, JsonValue::parse(row.source));
  }
}

TEST(JsonMerge, TheAddedValuesAreCopies) {
  JsonValue target = JsonValue::object();
  JsonValue source = JsonValue::parse(R"({"x":{"y":[1]}})");
  merge_json_object(target, source);
  source["x"]["y"].push_back(2);
  EXPECT_EQ(target.dump(), R"({"x":{"y":[1]}})");

  // An object merged into itself stays as it is.
  merge_json_object(source, source);
  EXPECT_EQ(source.dump(), R"({"x":{"y":[1,2]}})");
}

}  // namespace

}  // namespace json_merge_test
