/*
 * Checks how a workflow context becomes a WorkflowSnapshot, and how a type tag and payload are
 * packed into one byte frame. The fixture fills a context that belongs to no run, directly or
 * through its session reference registry, and hands it to snapshot_run while the test thread
 * blocks on the result. What comes back is judged in three places: the snapshot's own fields, the
 * entries under two reserved metadata keys, and the log lines written meanwhile. A pause policy
 * has to be set on the context before the snapshot is taken, and the registry is read again
 * afterwards to see which references remain. The frame tests use neither the context nor the
 * runtime.
 */
#include "core/run_snapshot.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "core/type_tagged_frame.hpp"
#include "events/dynamic_event.hpp"

namespace run_snapshot_test {

using vornek::common::Uuid;
using vornek::core::AnyError;
using vornek::core::Context;
using vornek::core::decode_type_tagged_frame;
using vornek::core::encode_type_tagged_frame;
using vornek::core::kDroppedSessionRefsKey;
using vornek::core::kSerializedSessionRefsKey;
using vornek::core::LiveObject;
using vornek::core::RefLifetime;
using vornek::core::RegistryKey;
using vornek::core::RemoteRefDescriptor;
using vornek::core::SessionPausePolicy;
using vornek::core::SessionRefError;
using vornek::core::SessionRefRegistry;
using vornek::core::SessionRefSerializable;
using vornek::core::snapshot_run;
using vornek::core::StateValue;
using vornek::core::StreamEvent;
using vornek::core::WorkflowError;
using vornek::core::WorkflowSnapshot;
using vornek::events::DynamicEvent;
using vornek::events::JsonValue;
using vornek::events::SerializedEvent;
using vornek::runtime::Awaitable;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Does not implement SessionRefSerializable, so the registry can hold it but a snapshot has no way
// to turn it into bytes. The id only tells instances apart.
struct Plain {
  int id = 0;
};

// A reference that serializes to fixed bytes, or fails.
class Blob final : public SessionRefSerializable {
 public:
  explicit Blob(Bytes bytes, bool fails = false) : bytes_(std::move(bytes)), fails_(fails) {}
  std::expected<Bytes, SessionRefError> serialize() const override {
    // The tag and the cause both end up in the error text, "session ref serialization failed for
    // type_tag app::Blob: socket is gone", which the policy test looks for in the log.
    if (fails_)
      return std::unexpected(SessionRefError::serialization_failed(
          "app::Blob", AnyError::from_message("socket is gone")));
    return bytes_;
  }
  std::string type_tag() const override { return "app::Blob"; }

 private:
  Bytes bytes_;
  bool fails_;
};

// A context of no run: what it sends into a loop is dropped.
Context make_context() {
  // Only stream_in lives on inside the context; stream_out is destroyed when this function
  // returns.
  auto [stream_in, stream_out] = vornek::runtime::broadcast<StreamEvent>(16);
  return Context(Context::EventSender{}, std::move(stream_in));
}

class RunSnapshotTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine has finished and hands back its value. When T is
  // itself a std::expected, the error inside it reaches the caller untouched, which the tests of
  // failing snapshots rely on.
  template <class T>
  T run(Awaitable<T> operation) {
    return value_of(*rt_, std::move(operation));
  }
  // There is no value to return here, so completion itself is asserted. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  void run(Awaitable<void> operation) { ASSERT_TRUE(block_on(*rt_, std::move(operation))); }

  // The workflow name and run id are the same for each call within a test, so two snapshots can
  // differ only through the context, the pending events and the time.
  std::expected<WorkflowSnapshot, WorkflowError> snapshot(
      const Context& ctx, std::vector<SerializedEvent> pending = {}) {
    return run(snapshot_run(ctx, "flow", run_id_, std::move(pending)));
  }
  std::shared_ptr<SessionRefRegistry> registry(const Context& ctx) {
    return run(ctx.session_refs());
  }
  // Returns the key the registry chose. A refused insert makes value() throw, which ends the test
  // there instead of letting it continue with a meaningless key. The default lifetime is one that
  // a snapshot does not purge.
  RegistryKey insert(const Context& ctx, LiveObject object,
                     RefLifetime lifetime = RefLifetime::UntilContextDrop) {
    return run(registry(ctx)->insert(std::move(object), lifetime)).value();
  }
  // The payload holds both ends of the byte range, so a signed conversion on the way to JSON would
  // show up as -1 instead of 255.
  RegistryKey insert_blob(const Context& ctx, bool fails = false) {
    return run(registry(ctx)->insert_serializable(std::make_shared<Blob>(Bytes{0, 255}, fails)))
        .value();
  }

  std::shared_ptr<Runtime> rt_ = make_runtime(2);
  Uuid run_id_ = Uuid::new_v4();
};

// Returns nullptr for an absent key, which keeps "not written" distinct from a JSON null. The
// pointer leads into the snapshot's metadata and must not outlive the snapshot.
const JsonValue* member(const WorkflowSnapshot& snapshot, std::string_view key) {
  auto found = snapshot.metadata.find(std::string(key));
  return found == snapshot.metadata.end() ? nullptr : &found->second.get();
}

// The parts must all occur in the same line, in whatever order; parts spread over several lines do
// not count. With no lines the answer is false.
bool any_line_has(const std::vector<std::string>& lines, std::initializer_list<std::string> parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& part) { return line.find(part) != line.npos; });
  });
}

}  // namespace

TEST_F(RunSnapshotTest, CopiesTheRunAndCarriesThePendingEvents) {
  Context ctx = make_context();
  run(ctx.set("count", JsonValue(3)));
  run(ctx.set_bytes("raw", Bytes{1, 2}));
  // The two app::A events are collected on either side of app::B. They must end up together under
  // their own type in the order of arrival, so index 1 of app::A holds 2.
  run(ctx.collect_event(std::make_unique<DynamicEvent>("app::A", 1)));
  run(ctx.collect_event(std::make_unique<DynamicEvent>("app::B", "b")));
  run(ctx.collect_event(std::make_unique<DynamicEvent>("app::A", 2)));
  run(ctx.store_json_entry("run_id", JsonValue(run_id_.to_string())));
  // A value an earlier restore left under a reserved key is carried while no walk replaces it.
  run(ctx.store_json_entry(std::string(kDroppedSessionRefsKey), JsonValue::array({"old"})));

  // One event names the step it came from and the other has none, so both forms of source_step
  // have to survive the copy.
  std::vector<SerializedEvent> pending{
      {"app::Queued", JsonValue{{"n", 1}}, "parse"},
      {"vornek::StopEvent", JsonValue{{"result", 2}}, std::nullopt},
  };
  // The snapshot stamps itself, so its exact time cannot be known here; the readings before and
  // after give the bounds.
  const auto before = vornek::common::UtcTime::now();
  auto first = snapshot(ctx, pending);
  const auto after = vornek::common::UtcTime::now();
  ASSERT_TRUE(first) << first.error().message();

  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->workflow_name, "flow");
  EXPECT_EQ(first->run_id, run_id_);
  // Asserted rather than expected, because the loop below indexes both entries.
  ASSERT_EQ(first->pending_events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(first->pending_events[i].event_type, pending[i].event_type);
    EXPECT_EQ(first->pending_events[i].data.get(), pending[i].data.get());
    EXPECT_EQ(first->pending_events[i].source_step, pending[i].source_step);
  }
  EXPECT_LE(before, first->timestamp);
  EXPECT_LE(first->timestamp, after);
  EXPECT_EQ(first->context_state.at("count"), StateValue::json(JsonValue(3)));
  EXPECT_EQ(first->context_state.at("raw"), StateValue::bytes({1, 2}));
  ASSERT_EQ(first->collected_events.at("app::A").size(), 2u);
  EXPECT_EQ(first->collected_events.at("app::A")[1].get(), JsonValue(2));
  EXPECT_EQ(first->collected_events.at("app::B")[0].get(), JsonValue("b"));
  EXPECT_EQ(*member(*first, "run_id"), JsonValue(run_id_.to_string()));
  EXPECT_EQ(*member(*first, kDroppedSessionRefsKey), JsonValue::array({"old"}));
  // The registry is empty, so this key is left out altogether instead of being written as an empty
  // object.
  EXPECT_EQ(member(*first, kSerializedSessionRefsKey), nullptr);

  // Nothing changed in between: equal apart from the time stamp.
  auto second = snapshot(ctx, pending);
  ASSERT_TRUE(second);
  // The second snapshot is taken later, so its stamp is overwritten to let operator== compare all
  // the other fields.
  second->timestamp = first->timestamp;
  EXPECT_EQ(*second, *first);
}

// Every pause policy against every kind of registry content.
TEST_F(RunSnapshotTest, PausePolicyDecidesWhatHappensToSessionRefs) {
  // The order matters: the check at the end of the loop uses >= Refs::Live to pick the kinds held
  // as live objects. A new kind without a live object belongs before Live.
  enum class Refs { None, RemoteOnly, Live, Serializable, Failing };
  // Nothing means success with neither reserved key present. Dropped and Serialized mean success
  // with just the matching key, and Fails means no snapshot at all.
  enum class Outcome { Nothing, Dropped, Serialized, Fails };
  using P = SessionPausePolicy;
  const std::string warn_drop = "dropping live session refs from snapshot (WarnDrop policy)";
  const std::string pickle_or_error =
      "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)";
  const std::string pickle_or_serialize =
      "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not "
      "implement SessionRefSerializable)";
  struct Case {
    P policy;
    Refs refs;
    Outcome outcome;
    // Empty when no warning about dropped references is expected.
    std::string warning;
  };
  std::vector<Case> cases;
  // With no references, or only remote ones, each policy gives the same result. That makes 4 x 2 =
  // 8 cases, and the 12 listed below bring the table to 20.
  for (P policy : {P::PickleOrError, P::PickleOrSerialize, P::WarnDrop, P::HardError}) {
    cases.push_back({policy, Refs::None, Outcome::Nothing, ""});
    cases.push_back({policy, Refs::RemoteOnly, Outcome::Nothing, ""});
  }
  // Being serializable helps under PickleOrSerialize alone: HardError still fails on such a
  // reference, and the other two policies still drop it.
  cases.insert(cases.end(),
               {
                   {P::HardError, Refs::Live, Outcome::Fails, ""},
                   {P::HardError, Refs::Serializable, Outcome::Fails, ""},
                   {P::HardError, Refs::Failing, Outcome::Fails, ""},
                   {P::WarnDrop, Refs::Live, Outcome::Dropped, warn_drop},
                   {P::WarnDrop, Refs::Serializable, Outcome::Dropped, warn_drop},
                   {P::WarnDrop, Refs::Failing, Outcome::Dropped, warn_drop},
                   {P::PickleOrError, Refs::Live, Outcome::Dropped, pickle_or_error},
                   {P::PickleOrError, Refs::Serializable, Outcome::Dropped, pickle_or_error},
                   {P::PickleOrError, Refs::Failing, Outcome::Dropped, pickle_or_error},
                   {P::PickleOrSerialize, Refs::Live, Outcome::Dropped, pickle_or_serialize},
                   {P::PickleOrSerialize, Refs::Serializable, Outcome::Serialized, ""},
                   {P::PickleOrSerialize, Refs::Failing, Outcome::Dropped, pickle_or_serialize},
               });

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "policy " << static_cast<int>(c.policy) << ", refs "
                                      << static_cast<int>(c.refs));
    // Each case gets its own context and so its own registry; a reference left from an earlier
    // case would change the keys and the count.
    Context ctx = make_context();
    run(ctx.set_session_pause_policy(c.policy));
    auto reg = registry(ctx);
    std::optional<RegistryKey> key;
    switch (c.refs) {
      case Refs::None:
        break;
      case Refs::RemoteOnly:
        // A remote reference is registered under a key the caller supplies, whereas inserting a
        // live object returns one.
        key = Uuid::new_v4();
        ASSERT_TRUE(run(reg->insert_remote(*key, RemoteRefDescriptor{"node-b", "app::Model", 1})));
        break;
      case Refs::Live:
        key = insert(ctx, std::make_shared<Plain>());
        break;
      case Refs::Serializable:
        key = insert_blob(ctx);
        break;
      case Refs::Failing:
        key = insert_blob(ctx, /*fails=*/true);
        break;
    }
    // Stays empty only for Refs::None, whose case expects neither a key nor a warning and so does
    // not use the text.
    const std::string text = key ? key->to_string() : "";

    // Declared outside the lambda because the logging helper returns the captured lines, leaving
    // the snapshot to be passed out by assignment.
    std::expected<WorkflowSnapshot, WorkflowError> got;
    const auto logged = vornek::telemetry::testing::lines_logged_during(
        "vornek_core::event_loop=debug", [&] { got = snapshot(ctx); });

    if (c.outcome == Outcome::Fails) {
      ASSERT_FALSE(got);
      ASSERT_EQ(got.error().kind(), WorkflowError::Kind::SessionRefsNotSerializable);
      EXPECT_EQ(got.error().message(),
                "session refs cannot be serialized for snapshot: [\"" + text + "\"]");
      // The refusal is reported through the error alone, with no log line beside it.
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      const JsonValue* dropped = member(*got, kDroppedSessionRefsKey);
      const JsonValue* serialized = member(*got, kSerializedSessionRefsKey);
      if (c.outcome == Outcome::Dropped) {
        ASSERT_NE(dropped, nullptr);
        EXPECT_EQ(*dropped, JsonValue::array({text}));
      } else {
        EXPECT_EQ(dropped, nullptr);
      }
      if (c.outcome == Outcome::Serialized) {
        ASSERT_NE(serialized, nullptr);
        // In nlohmann's initializer lists, a list made up of pairs that start with a string
        // becomes an object, while {0, 255} stays an array. The extra parentheses keep the commas
        // from splitting the macro's arguments.
        EXPECT_EQ(*serialized,
                  (JsonValue{{text, {{"data", {0, 255}}, {"type_tag", "app::Blob"}}}}));
      } else {
        EXPECT_EQ(serialized, nullptr);
      }
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(any_line_has(logged, {c.warning, "count=1", text}))
          << ::testing::PrintToString(logged);
    } else if (c.refs != Refs::Failing) {
      // A failing reference without an expected warning occurs only under HardError, where the
      // empty log was already checked above.
      EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
    }
    // A failed serialization does not fail the snapshot. It leaves two records: this one with the
    // cause for the entry, and the summary warning checked above.
    if (c.policy == P::PickleOrSerialize && c.refs == Refs::Failing) {
      EXPECT_TRUE(any_line_has(
          logged, {"session ref serialization failed; dropping entry from snapshot", text,
                   "session ref serialization failed for type_tag app::Blob: socket is gone"}))
          << ::testing::PrintToString(logged);
    }

    // Apart from the purge the walk changes nothing: the reference stays as it was.
    if (c.refs == Refs::RemoteOnly) {
      EXPECT_TRUE(run(reg->is_remote(*key)));
    }
    // This holds for HardError too: a refused snapshot leaves the reference usable.
    if (c.refs >= Refs::Live) {
      EXPECT_TRUE(run(reg->get(*key)));
    }
  }
}

TEST_F(RunSnapshotTest, PickleOrSerializeSplitsSerializableFromPlainRefs) {
  Context ctx = make_context();
  run(ctx.set_session_pause_policy(SessionPausePolicy::PickleOrSerialize));
  const RegistryKey blob = insert_blob(ctx);
  const RegistryKey plain = insert(ctx, std::make_shared<Plain>());

  auto got = snapshot(ctx);
  ASSERT_TRUE(got);
  // The whole array is compared, so this also shows that the serialized reference is not listed as
  // dropped as well.
  EXPECT_EQ(*member(*got, kDroppedSessionRefsKey), JsonValue::array({plain.to_string()}));
  // "data" before "type_tag", the bytes as integers.
  EXPECT_NE(
      got->to_json().value().find("\"__vornek_serialized_session_refs\":{\"" + blob.to_string() +
                                  "\":{\"data\":[0,255],\"type_tag\":\"app::Blob\"}}"),
      std::string::npos);
  // The run's own metadata does not get the reserved keys.
  EXPECT_TRUE(run(ctx.metadata_snapshot()).empty());
}

TEST_F(RunSnapshotTest, WarnDropListsEveryLiveKeyAndKeepsThemUsable) {
  Context ctx = make_context();
  run(ctx.set_session_pause_policy(SessionPausePolicy::WarnDrop));
  // Kept by the test so that the pointer read back later can be compared with it.
  auto first = std::make_shared<Plain>(Plain{1});
  const RegistryKey a = insert(ctx, first);
  const RegistryKey b = insert(ctx, std::make_shared<Plain>(Plain{2}));

  auto got = snapshot(ctx);
  ASSERT_TRUE(got);
  const JsonValue& dropped = *member(*got, kDroppedSessionRefsKey);
  ASSERT_EQ(dropped.size(), 2u);
  std::vector<std::string> texts{dropped[0].get<std::string>(), dropped[1].get<std::string>()};
  // Both lists are sorted because the order in which the registry is walked is not part of what is
  // tested.
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected{a.to_string(), b.to_string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
  // A UUID in hyphenated form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(texts[0].size(), 36u);
  // Comparing shared pointers compares addresses, so this asks for the same object and not an
  // equal copy.
  EXPECT_EQ(run(registry(ctx)->get_as<Plain>(a)), first);
  EXPECT_TRUE(run(registry(ctx)->get_as<Plain>(b)));
}

TEST_F(RunSnapshotTest, UntilSnapshotRefsArePurgedFromTheRunUnderEveryPolicy) {
  for (SessionPausePolicy policy :
       {SessionPausePolicy::PickleOrError, SessionPausePolicy::PickleOrSerialize,
        SessionPausePolicy::WarnDrop, SessionPausePolicy::HardError}) {
    SCOPED_TRACE(static_cast<int>(policy));
    Context ctx = make_context();
    run(ctx.set_session_pause_policy(policy));
    auto released = std::make_shared<Plain>();
    // The registry receives the only owning pointer by move, so the watch expires exactly when the
    // purge lets the object go.
    std::weak_ptr<Plain> watch = released;
    const RegistryKey gone = insert(ctx, std::move(released), RefLifetime::UntilSnapshot);

    std::expected<WorkflowSnapshot, WorkflowError> got;
    const auto logged = vornek::telemetry::testing::lines_logged_during(
        "vornek_core::event_loop=debug", [&] { got = snapshot(ctx); });
    // Even HardError succeeds: nothing live is left after the purge.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(member(*got, kDroppedSessionRefsKey), nullptr);
    EXPECT_EQ(member(*got, kSerializedSessionRefsKey), nullptr);
    // No lifetime means that the key itself is gone from the registry, not merely the object
    // behind it.
    EXPECT_EQ(run(registry(ctx)->lifetime_of(gone)), std::nullopt);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(
        any_line_has(logged, {"purged UntilSnapshot session ref before snapshot walk", gone.to_string()}));

    // Next to a live reference, only the live one is listed.
    insert(ctx, std::make_shared<Plain>(), RefLifetime::UntilSnapshot);
    const RegistryKey kept = insert(ctx, std::make_shared<Plain>(), RefLifetime::UntilExplicitDrop);
    // This is the second snapshot of the same context, so the purge is shown to happen on each
    // snapshot and not just the first.
    got = snapshot(ctx);
    if (policy == SessionPausePolicy::HardError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().get<WorkflowError::SessionRefsNotSerializable>()->keys,
                std::vector<std::string>{kept.to_string()});
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*member(*got, kDroppedSessionRefsKey), JsonValue::array({kept.to_string()}));
    }
    // Two references were added and one is left, under HardError as well: the purge comes before
    // the policy is applied and is not undone when the snapshot fails.
    EXPECT_EQ(run(registry(ctx)->len()), 1u);
  }
}

TEST(TypeTaggedFrame, RoundTripsTagAndPayload) {
  for (const std::string tag : {"app::Model", ""}) {
    SCOPED_TRACE(tag);
    auto framed = encode_type_tagged_frame(tag, Bytes{9, 0, 255});
    ASSERT_TRUE(framed);
    // The frame starts with the tag length in four bytes, high byte first. "app::Model" gives 0,
    // 0, 0, 10, then 10 tag bytes and 3 payload bytes, 17 in all; the empty tag gives 7.
    Bytes expected{0, 0, 0, static_cast<std::uint8_t>(tag.size())};
    expected.insert(expected.end(), tag.begin(), tag.end());
    expected.insert(expected.end(), {9, 0, 255});
    EXPECT_EQ(*framed, expected);

    auto decoded = decode_type_tagged_frame(*framed);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)->type_tag(), tag);
    EXPECT_EQ((*decoded)->payload(), (Bytes{9, 0, 255}));
    // The decoded object can be serialized again and must yield the very same frame, so repeated
    // saving does not wrap it a second time.
    EXPECT_EQ((*decoded)->serialize().value(), *framed);
  }
}

TEST(TypeTaggedFrame, DecodeFailuresNameTheirCause) {
  struct Case {
    Bytes bytes;
    std::string cause;
  };
  // The first input lacks one of the four length bytes. The second declares 3 tag bytes and has 2.
  // The third has a complete tag of 2 bytes, but 0xff can never occur in UTF-8; its index 1 counts
  // from the start of the tag, not of the frame, where it is byte 5.
  const Case cases[] = {
      {{0, 0, 0}, "payload too short to contain type tag prefix"},
      {{0, 0, 0, 3, 'a', 'b'}, "payload shorter than declared type tag length"},
      {{0, 0, 0, 2, 'a', 0xff, 1}, "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    auto got = decode_type_tagged_frame(c.bytes);
    ASSERT_FALSE(got) << c.cause;
    // None of these inputs yields a readable tag, so the message carries a placeholder in its
    // place.
    EXPECT_EQ(got.error().message(),
              "session ref serialization failed for type_tag <unknown>: " + c.cause);
  }
}

}  // namespace run_snapshot_test
