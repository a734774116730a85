/*
 * Pins the text and structure of WorkflowError: its display sentence, debug text, kind, typed
 * fields and chain of causes. A table runs one expectation set over many constructed errors, and
 * smaller tests then look closer at exact bytes, kind numbering, boxing inside AnyError and the
 * quoting used by debug text. The cause checks go through a helper that follows source() pointers
 * until null, so they cover WorkflowError and AnyError working together. The tests share no state
 * and can run in any order.
 */
#include "core/workflow_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace workflow_error_test {

using namespace std::chrono_literals;
using vornek::core::AnyError;
using vornek::core::WorkflowError;
using Kind = WorkflowError::Kind;

namespace {

// An error of another component with a cause of its own, as a pipeline error would be.
struct LayeredError {
  std::string text;
  // Shared ownership keeps this struct copyable even though it holds another error. A null pointer
  // means there is no deeper cause, and source() then returns null, which ends a walk along the
  // chain.
  std::shared_ptr<AnyError> cause;
  std::string message() const { return text; }
  const AnyError* source() const { return cause.get(); }
};

// The messages of `error`'s cause chain, innermost last.
template <class E>
std::vector<std::string> cause_messages(const E& error) {
  std::vector<std::string> out;
  // Starts at error.source(), so the message of `error` itself is left out. For
  // step_failed("parse", io) the result is just "disk full", and an error without a cause gives an
  // empty vector. The pointers are borrowed from `error`, which must outlive the loop; the result
  // holds its own strings.
  for (const AnyError* cause = error.source(); cause != nullptr; cause = cause->source()) {
    out.push_back(cause->message());
  }
  return out;
}

}  // namespace

TEST(WorkflowError, EveryVariantWritesItsSentenceDebugTextAndCauses) {
  const AnyError io = AnyError::from_message("disk full");
  const AnyError parse = AnyError::from_message("expected value at line 1 column 5");
  // Two levels deep, so that the row for Other can show the chain continuing past the wrapped
  // error: first the stage message, then "disk full".
  const AnyError layered(LayeredError{"stage 'ingest' failed", std::make_shared<AnyError>(io)});
  struct Case {
    WorkflowError error;
    Kind kind;
    const char* message;
    // In the raw literals a backslash stands for itself. The key "a\nb" therefore goes in with one
    // newline character, and the expected text holds a backslash followed by the letter n.
    const char* debug;
    // Outermost cause first, as cause_messages returns them. Variants built from an AnyError list
    // that error here even when the sentence already includes its message; those built from plain
    // text, such as binary_serialization, have none.
    std::vector<std::string> causes;
  };
  // The timeout rows fix how a duration picks its unit: the largest one in which the value reaches
  // 1, with a fraction if needed. So 1500ms reads 1.5s, 250ms stays in milliseconds and zero falls
  // through to 0ns. step_timeout takes a bare millisecond count instead and prints it unscaled;
  // its rows cover 0 and 18446744073709551615, the largest unsigned 64-bit value, which a signed
  // conversion would turn negative.
  const Case cases[] = {
      {WorkflowError::event_downcast_failed("app::Order", "vornek::StartEvent"),
       Kind::EventDowncastFailed,
       "event downcast failed: expected app::Order, got vornek::StartEvent",
       R"(EventDowncastFailed { expected: "app::Order", got: "vornek::StartEvent" })",
       {}},
      {WorkflowError::no_handler("app::Orphan"),
       Kind::NoHandler,
       "no handler for event type: app::Orphan",
       R"(NoHandler { event_type: "app::Orphan" })",
       {}},
      {WorkflowError::timeout(30s),
       Kind::Timeout,
       "workflow timed out after 30s",
       "Timeout { elapsed: 30s }",
       {}},
      {WorkflowError::timeout(1500ms),
       Kind::Timeout,
       "workflow timed out after 1.5s",
       "Timeout { elapsed: 1.5s }",
       {}},
      {WorkflowError::timeout(250ms),
       Kind::Timeout,
       "workflow timed out after 250ms",
       "Timeout { elapsed: 250ms }",
       {}},
      {WorkflowError::timeout(1us),
       Kind::Timeout,
       "workflow timed out after 1\u00b5s",
       "Timeout { elapsed: 1\u00b5s }",
       {}},
      {WorkflowError::timeout(0ns),
       Kind::Timeout,
       "workflow timed out after 0ns",
       "Timeout { elapsed: 0ns }",
       {}},
      {WorkflowError::step_failed("parse", io),
       Kind::StepFailed,
       "step 'parse' failed: disk full",
       R"(StepFailed { step_name: "parse", source: "disk full" })",
       {"disk full"}},
      {WorkflowError::channel_closed(),
       Kind::ChannelClosed,
       "internal channel closed",
       "ChannelClosed",
       {}},
      {WorkflowError::validation_failed("workflow must have at least one step"),
       Kind::ValidationFailed,
       "workflow validation failed: workflow must have at least one step",
       R"(ValidationFailed("workflow must have at least one step"))",
       {}},
      {WorkflowError::context("input request unreadable"),
       Kind::Context,
       "context error: input request unreadable",
       R"(Context("input request unreadable"))",
       {}},
      {WorkflowError::serialization(parse),
       Kind::Serialization,
       "serialization error: expected value at line 1 column 5",
       R"(Serialization("expected value at line 1 column 5"))",
       {"expected value at line 1 column 5"}},
      {WorkflowError::binary_serialization("invalid marker"),
       Kind::BinarySerialization,
       "binary serialization error: invalid marker",
       R"(BinarySerialization("invalid marker"))",
       {}},
      {WorkflowError::snapshot_version_mismatch(7, 1),
       Kind::SnapshotVersionMismatch,
       "snapshot version 7 is newer than supported version 1",
       "SnapshotVersionMismatch { snapshot: 7, supported: 1 }",
       {}},
      {WorkflowError::paused(), Kind::Paused, "workflow paused", "Paused", {}},
      {WorkflowError::input_required("req-1", "Approve?", {{"risk", 2}}),
       Kind::InputRequired,
       "workflow paused for input: request_id=req-1",
       R"(InputRequired { request_id: "req-1", prompt: "Approve?", metadata: {"risk":2} })",
       {}},
      {WorkflowError::input_required("", "", nullptr),
       Kind::InputRequired,
       "workflow paused for input: request_id=",
       R"(InputRequired { request_id: "", prompt: "", metadata: null })",
       {}},
      {WorkflowError::session_refs_not_serializable({"a", "b"}),
       Kind::SessionRefsNotSerializable,
       R"(session refs cannot be serialized for snapshot: ["a", "b"])",
       R"(SessionRefsNotSerializable { keys: ["a", "b"] })",
       {}},
      {WorkflowError::session_refs_not_serializable({}),
       Kind::SessionRefsNotSerializable,
       "session refs cannot be serialized for snapshot: []",
       "SessionRefsNotSerializable { keys: [] }",
       {}},
      {WorkflowError::session_refs_not_serializable({R"(say "hi")", R"(C:\tmp)", "a\nb"}),
       Kind::SessionRefsNotSerializable,
       R"(session refs cannot be serialized for snapshot: ["say \"hi\"", "C:\\tmp", "a\nb"])",
       R"(SessionRefsNotSerializable { keys: ["say \"hi\"", "C:\\tmp", "a\nb"] })",
       {}},
      {WorkflowError::unknown_step("summarise"),
       Kind::UnknownStep,
       "unknown step id `summarise` \u2014 not found in step deserializer registry",
       R"(UnknownStep { step_id: "summarise" })",
       {}},
      {WorkflowError::other(layered),
       Kind::Other,
       "stage 'ingest' failed",
       R"(Other("stage 'ingest' failed"))",
       {"stage 'ingest' failed", "disk full"}},
      {WorkflowError::step_timeout("fetch", 0),
       Kind::StepTimeout,
       "step 'fetch' timed out after 0ms",
       R"(StepTimeout { step_name: "fetch", elapsed_ms: 0 })",
       {}},
      {WorkflowError::step_timeout("fetch", 18446744073709551615u),
       Kind::StepTimeout,
       "step 'fetch' timed out after 18446744073709551615ms",
       R"(StepTimeout { step_name: "fetch", elapsed_ms: 18446744073709551615 })",
       {}},
      {WorkflowError::sub_workflow_failed("child", "workflow paused"),
       Kind::SubWorkflowFailed,
       "sub-workflow 'child' failed: workflow paused",
       R"(SubWorkflowFailed { step_name: "child", message: "workflow paused" })",
       {}},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so the expected sentence is attached to the failure
    // output to tell which row broke.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_text(), c.debug);
    EXPECT_EQ(cause_messages(c.error), c.causes);
  }
}

// Spells out the non-ASCII characters as UTF-8 bytes, where the table above uses universal
// character names whose encoding depends on the compiler's execution character set.
TEST(WorkflowError, SentencesKeepTheirExactCharacters) {
  // The em dash is U+2014 with one space each side; the step id sits between grave accents.
  EXPECT_EQ(WorkflowError::unknown_step("x").message(),
            "unknown step id \x60x\x60 \xe2\x80\x94 not found in step deserializer registry");
  // The two bytes c2 b5 encode U+00B5. The hex escape ends at the letter s because that is not a
  // hex digit.
  EXPECT_EQ(WorkflowError::timeout(1us).message(), "workflow timed out after 1\xc2\xb5s");
  // Field texts are written as they are: braces in them are not format directives.
  EXPECT_EQ(WorkflowError::no_handler("{0} {}").message(), "no handler for event type: {0} {}");
  // Other adds nothing around the wrapped message, whitespace and all.
  EXPECT_EQ(WorkflowError::other(AnyError::from_message("  spaced\n")).message(), "  spaced\n");
}

TEST(WorkflowError, KindFollowsTheVariantOrderAndNamesIt) {
  const std::pair<WorkflowError, std::string_view> cases[] = {
      {WorkflowError::event_downcast_failed("a", "b"), "EventDowncastFailed"},
      {WorkflowError::channel_closed(), "ChannelClosed"},
      {WorkflowError::other(AnyError::from_message("x")), "Other"},
      {WorkflowError::sub_workflow_failed("a", "b"), "SubWorkflowFailed"},
  };
  for (const auto& [error, name] : cases) {
    EXPECT_EQ(vornek::core::workflow_error_kind_name(error.kind()), name);
  }
  // Checks the first, a middle and the last of the kinds used in these tests. With implicit
  // numbering, a kind inserted before Paused shifts both 10 and 16, and one inserted between
  // Paused and SubWorkflowFailed shifts only 16.
  EXPECT_EQ(static_cast<int>(Kind::EventDowncastFailed), 0);
  EXPECT_EQ(static_cast<int>(Kind::Paused), 10);
  EXPECT_EQ(static_cast<int>(Kind::SubWorkflowFailed), 16);
}

TEST(WorkflowError, BoxedAsAnotherErrorsSourceKeepsItsChain) {
  // The handler step boxes a step's WorkflowError as the source of StepFailed; a parent embeds
  // the whole sentence and the binding walks the chain down to the innermost cause.
  const WorkflowError inner =
      WorkflowError::step_failed("load", AnyError::from_message("file not found"));
  // `inner` is const, so it is copied into the box. The resulting chain has three levels: outer,
  // the boxed WorkflowError, then the "file not found" message.
  const WorkflowError outer = WorkflowError::step_failed("parent", AnyError(inner));
  EXPECT_EQ(outer.message(), "step 'parent' failed: step 'load' failed: file not found");
  EXPECT_EQ(cause_messages(outer),
            (std::vector<std::string>{"step 'load' failed: file not found", "file not found"}));
  // A boxed WorkflowError appears in its own debug form, nested and unquoted, whereas an error
  // made by from_message appears as a quoted string.
  EXPECT_EQ(outer.debug_text(),
            R"(StepFailed { step_name: "parent", source: StepFailed { step_name: "load", )"
            R"(source: "file not found" } })");

  // downcast succeeds only for the type actually boxed. One level down it finds the WorkflowError;
  // two levels down lies the plain message error, so the same request gives null.
  const WorkflowError* boxed = outer.source()->downcast<WorkflowError>();
  ASSERT_NE(boxed, nullptr);
  EXPECT_EQ(boxed->kind(), Kind::StepFailed);
  EXPECT_EQ(boxed->get<WorkflowError::StepFailed>()->step_name, "load");
  EXPECT_EQ(outer.source()->source()->downcast<WorkflowError>(), nullptr);

  // Errors that cannot be copied are boxed by moving them in.
  struct MoveOnly {
    // The unique_ptr removes the copy constructor, so this type can enter an AnyError only by
    // move. It also has no source(), which shows that a boxed type may leave that method out.
    std::unique_ptr<int> code;
    std::string message() const { return "exit code " + std::to_string(*code); }
  };
  const WorkflowError moved = WorkflowError::other(AnyError(MoveOnly{std::make_unique<int>(7)}));
  EXPECT_EQ(moved.message(), "exit code 7");
  ASSERT_NE(moved.source()->downcast<MoveOnly>(), nullptr);
  // Reads the value through the box, proving that the pointer itself arrived with its 7 and not
  // just a message rendered beforehand.
  EXPECT_EQ(*moved.source()->downcast<MoveOnly>()->code, 7);

  // The cause points into the box, not into the error the box was made from.
  const AnyError alone(WorkflowError::step_failed("x", AnyError::from_message("gone")));
  // The temporary WorkflowError that `alone` was built from is destroyed by now, so a cause
  // pointer still aimed at it would dangle. The copy must reach a cause that lives as long as the
  // copy does.
  const AnyError copy = alone;
  ASSERT_NE(copy.source(), nullptr);
  EXPECT_EQ(copy.source()->message(), "gone");
}

TEST(WorkflowError, InputRequiredKeepsItsPromptAndMetadata) {
  // nlohmann::json reads a braced list of pairs with string keys as an object and other lists as
  // arrays, so this metadata is {"choices":["a","b"]}.
  const WorkflowError error =
      WorkflowError::input_required("r1", "Pick one", {{"choices", {"a", "b"}}});
  // get returns a pointer to the fields when the error holds that variant and null otherwise, as
  // the request for Paused below confirms. The fields belong to `error`, so the pointer must not
  // outlive it.
  const auto* fields = error.get<WorkflowError::InputRequired>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->prompt, "Pick one");
  // The dereference makes this a comparison of JSON values.
  EXPECT_EQ(*fields->metadata, (nlohmann::json{{"choices", {"a", "b"}}}));
  EXPECT_EQ(error.get<WorkflowError::Paused>(), nullptr);
}

TEST(WorkflowError, QuotedTextsEscapeQuotesBackslashesAndControls) {
  // The NUL row passes an explicit length of 4, because building a string from the bare literal
  // would stop at the NUL and drop the character under test.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},         {"it's", R"("it's")"},
      {"tab\tcr\r", R"("tab\tcr\r")"}, {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},   {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},     {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(vornek::core::quote_text(text), quoted);
  }
}

}  // namespace workflow_error_test
