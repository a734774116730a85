/*
 * Builds each kind of control plane error through its factory and compares the kind, the variant
 * index and the printed sentence with literals from one table. A second test reads typed payloads
 * back out of an error. The index has a reader outside C++, since JavaScript picks a class tag by
 * it, so reordering the variants would break callers even if no sentence changed.
 */
#include "controlplane/control_plane_error.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace control_plane_error_test {

namespace {

using vornek::codec::CodecError;
using vornek::codec::CompactError;
using vornek::common::Uuid;
using vornek::controlplane::ControlPlaneError;
using vornek::core::WorkflowError;
using Kind = ControlPlaneError::Kind;

// Byte i is i * 17, which doubles one hex digit: byte 1 is 0x11, byte 10 is 170 = 0xAA, byte 15 is
// 0xFF. A swapped byte would show in the expected text.
Uuid counting_uuid() {
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  return Uuid(bytes);
}

// Takes the error by value so that a factory's temporary can get a position inside the table's
// initializer.
CodecError positioned(CodecError error) {
  error.set_position({3, 7});
  return error;
}

struct Case {
  ControlPlaneError error;
  Kind kind;
  std::size_t index;  // JavaScript picks the class tag by it
  std::string message;
};

TEST(ControlPlaneError, EachVariantKeepsItsIndexAndSentence) {
  // Texts are inserted as given, so an empty `unauthenticated` text leaves the sentence ending in
  // a colon and a space. Tags print as a quoted list in which quotes and backslashes are escaped;
  // no tags print as [].
  const Case cases[] = {
      {ControlPlaneError::encode(CompactError::Kind::BadBool), Kind::Encode, 0,
       "compact encoding failed: Found a bool that wasn't 0 or 1"},
      {ControlPlaneError::encode(CompactError::Kind::TooLarge), Kind::Encode, 0,
       "compact encoding failed: Found collections larger than their message allows"},
      {ControlPlaneError::json(positioned(CodecError::syntax(CodecError::Kind::ExpectedValue))),
       Kind::Json, 1, "json encoding failed: expected value at line 3 column 7"},
      {ControlPlaneError::json(CodecError::missing_field("id")), Kind::Json, 1,
       "json encoding failed: missing field `id`"},
      {ControlPlaneError::transport("connect: transport error"), Kind::Transport, 2,
       "gRPC transport error: connect: transport error"},
      {ControlPlaneError::envelope_version(4, 3), Kind::EnvelopeVersion, 3,
       "envelope version 4 is newer than supported 3"},
      {ControlPlaneError::tls("bad pem"), Kind::Tls, 4, "TLS configuration error: bad pem"},
      {ControlPlaneError::unauthenticated(""), Kind::Unauthenticated, 5, "unauthenticated: "},
      {ControlPlaneError::no_matching_worker("gpu", {"a", "b"}), Kind::NoMatchingWorker, 6,
       R"(no worker matches capability `gpu` (required tags: ["a", "b"]))"},
      {ControlPlaneError::no_matching_worker("gpu", {}), Kind::NoMatchingWorker, 6,
       "no worker matches capability `gpu` (required tags: [])"},
      {ControlPlaneError::no_matching_worker("cpu", {R"(q"x\y)"}), Kind::NoMatchingWorker, 6,
       R"(no worker matches capability `cpu` (required tags: ["q\"x\\y"]))"},
      {ControlPlaneError::missing_vram_hint(), Kind::MissingVramHint, 7,
       "VramBudget worker requires a `resource_hint.vram_mb` estimate on every assignment"},
      {ControlPlaneError::unknown_run(counting_uuid()), Kind::UnknownRun, 8,
       "unknown run id `00112233-4455-6677-8899-aabbccddeeff`"},
      {ControlPlaneError::unknown_worker("w1"), Kind::UnknownWorker, 9, "unknown worker `w1`"},
      {ControlPlaneError::workflow(WorkflowError::context("[x] broke")), Kind::Workflow, 10,
       "workflow error: context error: [x] broke"},
      {ControlPlaneError::workflow(WorkflowError::paused()), Kind::Workflow, 10,
       "workflow error: " + WorkflowError::paused().message()},
      {ControlPlaneError::rpc(14, "down"), Kind::Rpc, 11, "model rpc error (code 14): down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Enum number and variant index must both equal the same literal, so the two orders have to
    // change together.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), c.index);
    EXPECT_EQ(c.error.data().index(), c.index);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // The table ends at index 11; a thirteenth kind fails here until a row is added for it.
  EXPECT_EQ(ControlPlaneError::kKindCount, 12u);
}

TEST(ControlPlaneError, PayloadsReadBack) {
  const auto rpc = ControlPlaneError::rpc(5, "no");
  ASSERT_NE(rpc.get<ControlPlaneError::Rpc>(), nullptr);
  EXPECT_EQ(rpc.get<ControlPlaneError::Rpc>()->code, 5u);
  // Asking for an alternative that isn't held gives null, so callers can probe for a type.
  EXPECT_EQ(rpc.get<ControlPlaneError::Tls>(), nullptr);
  const auto encode = ControlPlaneError::encode(CompactError::Kind::UnexpectedEnd);
  EXPECT_EQ(encode.get<ControlPlaneError::Encode>()->fault, CompactError::Kind::UnexpectedEnd);
}

}  // namespace

}  // namespace control_plane_error_test
