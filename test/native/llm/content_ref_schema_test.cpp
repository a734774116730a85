/*
 * Checks the wire names of content kinds and the input schema built for one content-reference
 * property. The first test walks the kinds by number and sends each name through both the name
 * function and the handle reader. The second feeds a table of inputs to the schema builder and
 * compares the dumped text exactly, so a change in key names or nesting shows up as a failure.
 */
#include "llm/content/content_ref_schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "llm/content/content_handle.hpp"
#include "llm/content/content_kind.hpp"

namespace content_ref_schema_test {

namespace {

using vornek::codec::JsonValue;
using namespace vornek::llm;

// The wire names in declaration order; reading each back through the handle reader gives the
// same kind, so the name function and the reader's table cannot drift apart.
TEST(ContentKindNames, EveryKindInOrder) {
  // The index is cast straight to ContentKind, so position i must equal the enumerator's numeric
  // value: entry 4, three_d_model, stands for the kind numbered 4. Reordering only the enum or
  // only this array breaks both checks in the loop.
  const char* const names[] = {"image",   "audio", "video", "document", "three_d_model", "cad",
                               "archive", "font",  "code",  "data",     "other"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const auto kind = static_cast<ContentKind>(i);
    EXPECT_EQ(content_kind_name(kind), names[i]);
    auto handle = ContentHandle::deserialize(JsonValue{{"id", "h"}, {"kind", names[i]}});
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(handle->kind, kind);
  }
  // The message is compared whole, so adding, renaming or reordering a kind in the reader's list
  // needs an update here, even when the loop above still passes.
  auto pdf = ContentHandle::deserialize(JsonValue{{"id", "h"}, {"kind", "pdf"}});
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message(),
            "unknown variant `pdf`, expected one of `image`, `audio`, `video`, `document`, "
            "`three_d_model`, `cad`, `archive`, `font`, `code`, `data`, `other`");
}

TEST(ContentRefSchema, Table) {
  using Properties = std::map<std::string, JsonValue, std::less<>>;
  struct Case {
    const char* label;
    std::string property;
    ContentRefKind kind;
    std::string description;
    // Properties the schema starts with. The new one is merged into them and wins when names
    // collide: in the last case the integer "img" gives way to the string one.
    Properties base;
    const char* schema;  // compact, keys sorted
  };
  const Case cases[] = {
      {"document, not file",
       "doc",
       ContentRefKind::Document,
       "the contract",
       {},
       R"({"properties":{"doc":{"description":"the contract","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"document"}}},"required":["doc"],"type":"object"})"},
      {"three-D model",
       "mesh",
       ContentRefKind::ThreeDModel,
       "m",
       {},
       R"({"properties":{"mesh":{"description":"m","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"three_d_model"}}},"required":["mesh"],"type":"object"})"},
      {"image, empty description kept",
       "img",
       ContentRefKind::Image,
       "",
       {},
       R"({"properties":{"img":{"description":"","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"image"}}},"required":["img"],"type":"object"})"},
      {"audio",
       "a",
       ContentRefKind::Audio,
       "d",
       {},
       R"({"properties":{"a":{"description":"d","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"audio"}}},"required":["a"],"type":"object"})"},
      {"video",
       "v",
       ContentRefKind::Video,
       "d",
       {},
       R"({"properties":{"v":{"description":"d","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"video"}}},"required":["v"],"type":"object"})"},
      {"cad beside other properties: only the new one is required", "part", ContentRefKind::Cad,
       "d", Properties{{"scale", JsonValue{{"type", "number"}}}},
       R"({"properties":{"part":{"description":"d","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"cad"}},"scale":{"type":"number"}},)"
       R"("required":["part"],"type":"object"})"},
      {"a base property of the same name is replaced", "img", ContentRefKind::Image, "new",
       Properties{{"img", JsonValue{{"type", "integer"}, {"minimum", 0}}}},
       R"({"properties":{"img":{"description":"new","type":"string",)"
       R"("x-vornek-content-ref":{"kind":"image"}}},"required":["img"],"type":"object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Keys come out sorted, so "part" stands before "scale" in the cad case. "required" names only
    // the added property, not those from the base.
    EXPECT_EQ(content_ref_input_schema(c.property, c.kind, c.description, c.base).dump(), c.schema);
  }
}

}  // namespace

}  // namespace content_ref_schema_test
