/*
 * Checks how two enums are read from JSON by name, both as plain members of a record and as
 * members beside the tag of an internally tagged variant. Each table row supplies one member as
 * JSON text, which the test wraps into an object without and with a tag. It then decodes both
 * objects and compares the outcome, a value's text or an error message, with that row's two
 * expectations. The two ways of reading do not agree on every input, which is why a row states
 * both.
 */
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "llm/content/content_codec.hpp"
#include "llm/pause_reason_codec.hpp"
#include "../codec_outcome.hpp"

namespace enum_names_test {

namespace test_records {

using vornek::llm::ContentKind;
using vornek::llm::PauseReason;

// A record that holds each name, read on its own and as the members beside a tag, which are
// set aside and read after it (as the history's event kinds and content handles are).
struct Named {
  std::optional<PauseReason> reason;
  std::optional<ContentKind> kind;
};
// The unnamed parameter only selects the overload for Named. Its template argument makes
// test_records an associated namespace, so an unqualified call can find this function by
// argument-dependent lookup. Both members are optional, so a row can give one and the other shows
// as null.
constexpr auto codec_record(std::type_identity<Named>) {
  using namespace vornek::codec::fields;
  return record("Named", optional("reason", &Named::reason), optional("kind", &Named::kind));
}
// Deriving from std::variant, rather than using an alias, makes a distinct type of this namespace
// that codec_enum can be overloaded for.
struct Tagged : std::variant<Named> {
  using variant::variant;
};
constexpr auto codec_enum(std::type_identity<Tagged>) {
  using namespace vornek::codec::fields;
  return internally_tagged("Tagged", "type", struct_variant<Named>("named", "Named"));
}

}  // namespace test_records

namespace {

using vornek::codec::JsonValue;

struct Row {
  const char* label;
  const char* member;     //!< one member of Named, as JSON text
  const char* alone;      //!< read as a record: "=" and the record's text, or the message
  const char* set_aside;  //!< read beside a tag
};

// Stands in for $K in the table. The order of the names is part of the expected message.
constexpr const char* kKinds =
    "one of `image`, `audio`, `video`, `document`, `three_d_model`, `cad`, `archive`, `font`, "
    "`code`, `data`, `other`";

// A name may be a string or the key of a one-key object whose value must be a unit. As that value
// null passes in both readings and 1 in neither, while {} passes only when the member was set
// aside beside a tag.
const Row kRows[] = {
    {"pause reason", R"("reason":"InputRequired")", R"(={"reason":"InputRequired","kind":null})",
     R"(={"type":"named","reason":"InputRequired","kind":null})"},
    {"pause reason in another case", R"("reason":"manual")",
     "unknown variant `manual`, expected `Manual` or `InputRequired`",
     "unknown variant `manual`, expected `Manual` or `InputRequired`"},
    {"pause reason as a one-key object holding null", R"("reason":{"Manual":null})",
     R"(={"reason":"Manual","kind":null})", R"(={"type":"named","reason":"Manual","kind":null})"},
    {"pause reason as a one-key object holding {}", R"("reason":{"Manual":{}})",
     "invalid type: map, expected unit", R"(={"type":"named","reason":"Manual","kind":null})"},
    {"pause reason as an empty object", R"("reason":{})",
     "invalid value: map, expected map with a single key",
     "invalid value: map, expected map with a single key"},
    {"pause reason as an index", R"("reason":1)",
     "invalid type: integer `1`, expected string or map",
     "invalid type: integer `1`, expected string or map"},
    {"content kind", R"("kind":"three_d_model")", R"(={"reason":null,"kind":"three_d_model"})",
     R"(={"type":"named","reason":null,"kind":"three_d_model"})"},
    {"content kind with a capital", R"("kind":"Image")", "unknown variant `Image`, expected $K",
     "unknown variant `Image`, expected $K"},
    {"content kind holding a value", R"("kind":{"image":1})",
     "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
    {"content kind holding {}", R"("kind":{"image":{}})", "invalid type: map, expected unit",
     R"(={"type":"named","reason":null,"kind":"image"})"},
};

using codec_test_support::outcome;

// Replaces the first $K only, and returns text without one unchanged.
std::string with_kinds(std::string text) {
  if (auto at = text.find("$K"); at != std::string::npos) text.replace(at, 2, kKinds);
  return text;
}

TEST(EnumNames, PauseReasonAndContentKindTable) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    const std::string alone = std::string("{") + row.member + "}";
    // For the member "reason":"manual" this gives {"type":"named","reason":"manual"}.
    const std::string beside = std::string(R"({"type":"named",)") + row.member + "}";
    EXPECT_EQ(outcome(vornek::codec::from_value<test_records::Named>(JsonValue::parse(alone))),
              with_kinds(row.alone));
    EXPECT_EQ(outcome(vornek::codec::from_value<test_records::Tagged>(JsonValue::parse(beside))),
              with_kinds(row.set_aside));
  }
}

}  // namespace

}  // namespace enum_names_test
