// Registry and status logic that needs no JavaScript environment.
#include <gtest/gtest.h>

#include "napi/class_builder.hpp"
#include "napi/class_id.hpp"
#include "napi/error.hpp"
#include "napi/module_register.hpp"
#include "napi/status.hpp"

namespace registry_test {

using namespace vornek::napi;

// Pins both edges of the known range: 22 is the last code with a name of its own, while 23 and -1
// become Unknown.
TEST(Status, RawCodesMapByNumberAndUnknownBeyond) {
  struct Case {
    // A plain int, so that a row can hold numbers that no status has.
    int raw;
    Status status;
    std::string_view name;
  } cases[] = {
      {0, Status::Ok, "Ok"},
      {9, Status::GenericFailure, "GenericFailure"},
      {10, Status::PendingException, "PendingException"},
      {22, Status::NoExternalBuffersAllowed, "NoExternalBuffersAllowed"},
      {23, Status::Unknown, "Unknown"},
      {-1, Status::Unknown, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(map_status(c.raw), c.status);
    EXPECT_EQ(status_name(map_status(c.raw)), c.name);
  }
  // The same edge for value types, where 9 is the last known one.
  EXPECT_EQ(value_type_name(map_value_type(9)), "BigInt");
  EXPECT_EQ(value_type_name(map_value_type(10)), "Unknown");
}

TEST(ClassProperty, WithNameRejectsANulByteAtItsPosition) {
  auto ok = ClassProperty::with_name(ClassProperty{}, "run");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "run");
  EXPECT_EQ(ok->attributes, kInstanceMember);
  // The explicit length 3 keeps the NUL in the view; built from the literal alone it would end
  // after "a". Positions count from 0, so the NUL is at 1.
  auto bad = ClassProperty::with_name(ClassProperty{}, std::string_view("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, Status::GenericFailure);
  EXPECT_EQ(bad.error().reason, "nul byte found in provided data at position: 1");
}

TEST(Error, DebugTextQuotesAndEscapes) {
  Error e(Status::InvalidArg, "say \"hi\"\n");
  // In the raw string `\n` is a backslash and an n: the newline must come out escaped, like the
  // quotes.
  EXPECT_EQ(e.debug_text(), R"(Error { status: "InvalidArg", reason: "say \"hi\"\n" })");
}

TEST(ClassId, IsStableAndDistinct) {
  constexpr ClassId a = ClassId::of("vornek_node::core::session_ref::JsRegistryKey");
  constexpr ClassId b = ClassId::of("vornek_node::providers::model::JsModel");
  // Holds at compile time, so `ClassId::of` must stay usable in constant expressions.
  static_assert(a == ClassId::of("vornek_node::core::session_ref::JsRegistryKey"));
  EXPECT_NE(a, b);
}

}  // namespace registry_test
