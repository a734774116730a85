#include "core/resume.hpp"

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
#include "core/run_snapshot.hpp"
#include "core/type_tagged_frame.hpp"
#include "events/deserializer_registry.hpp"
#include "events/dynamic_event.hpp"

using vornek::common::Uuid;
using vornek::core::AnyError;
using vornek::core::Context;
using vornek::core::JoinStrategy;
using vornek::core::kDroppedSessionRefsKey;
using vornek::core::kSerializedSessionRefsKey;
using vornek::core::ParallelSubWorkflowsStep;
using vornek::core::RefLifetime;
using vornek::core::RegistryKey;
using vornek::core::restore_context;
using vornek::core::routing_table_of;
using vornek::core::SessionPausePolicy;
using vornek::core::SessionRefDeserializers;
using vornek::core::SessionRefError;
using vornek::core::SessionRefRegistry;
using vornek::core::SessionRefSerializable;
using vornek::core::snapshot_run;
using vornek::core::StateValue;
using vornek::core::StepKind;
using vornek::core::StepRegistration;
using vornek::core::StreamEvent;
using vornek::core::SubPipelineStep;
using vornek::core::SubWorkflowStep;
using vornek::core::TypeTaggedValue;
using vornek::core::WorkflowError;
using vornek::core::WorkflowSnapshot;
using vornek::events::JsonValue;
using vornek::runtime::Awaitable;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::make_runtime;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A reference rebuilt from its bytes, which it serializes to again.
class Blob final : public SessionRefSerializable {
 public:
  explicit Blob(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<Bytes, SessionRefError> serialize() const override { return bytes_; }
  std::string type_tag() const override { return "app::Blob"; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

SessionRefDeserializers blob_deserializers() {
  SessionRefDeserializers out;
  out["app::Blob"] = [](std::span<const std::uint8_t> bytes)
      -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
    return std::make_shared<Blob>(Bytes(bytes.begin(), bytes.end()));
  };
  out["app::Broken"] = [](std::span<const std::uint8_t>)
      -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
    return std::unexpected(
        SessionRefError::serialization_failed("app::Broken", AnyError::from_message("bad bytes")));
  };
  out["app::Null"] = [](std::span<const std::uint8_t>)
      -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
    return nullptr;
  };
  return out;
}

JsonValue record(JsonValue data, std::string tag = "app::Blob") {
  return JsonValue{{"data", std::move(data)}, {"type_tag", std::move(tag)}};
}

Context make_context() {
  auto [stream_in, stream_out] = vornek::runtime::broadcast<StreamEvent>(16);
  return Context(Context::EventSender{}, std::move(stream_in));
}

WorkflowSnapshot snapshot_with_refs(JsonValue serialized) {
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "flow";
  snapshot.run_id = Uuid::new_v4();
  snapshot.metadata.emplace(std::string(kSerializedSessionRefsKey), std::move(serialized));
  return snapshot;
}

class ResumeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Awaitable<T> operation) {
    auto result = block_on(*rt_, std::move(operation));
    if (!result)
      throw std::runtime_error("operation did not complete: " + result.error().message());
    return std::move(*result);
  }
  void run(Awaitable<void> operation) { ASSERT_TRUE(block_on(*rt_, std::move(operation))); }

  std::expected<void, WorkflowError> restore(const Context& ctx, WorkflowSnapshot snapshot,
                                             SessionRefDeserializers deserializers) {
    return run(restore_context(ctx, std::move(snapshot), std::move(deserializers)));
  }
  std::shared_ptr<SessionRefRegistry> registry(const Context& ctx) {
    return run(ctx.session_refs());
  }

  std::shared_ptr<Runtime> rt_ = make_runtime(2);
};

}  // namespace

TEST_F(ResumeTest, ContextComesBackWithStateEventsAndMetadata) {
  vornek::events::ensure_stop_event_deserializer();
  WorkflowSnapshot snapshot =
      snapshot_with_refs(JsonValue{{"67e55044-10b1-426f-9247-bb680e5fe0c8", record({1, 2})}});
  snapshot.context_state.emplace("j", StateValue::json(JsonValue{{"a", 1}}));
  snapshot.context_state.emplace("b", StateValue::bytes({1, 2}));
  snapshot.context_state.emplace("n", StateValue::native({9}));
  // One type with a registered reader, one without.
  snapshot.collected_events["vornek::StopEvent"] = {JsonValue{{"result", 1}}};
  snapshot.collected_events["app::Unknown"] = {JsonValue(1), JsonValue{{"x", "y"}}};
  snapshot.metadata.emplace("workflow_name", JsonValue("flow"));
  snapshot.metadata.emplace(std::string(kDroppedSessionRefsKey), JsonValue::array({"k"}));

  Context ctx = make_context();
  // No deserializers: the serialized reference is not rebuilt, and that is no failure.
  ASSERT_TRUE(restore(ctx, snapshot, {}));

  auto state = run(ctx.state_snapshot());
  EXPECT_EQ(state.size(), 3u);
  EXPECT_EQ(state.at("n"), StateValue::native({9}));
  EXPECT_EQ(state.at("b"), StateValue::bytes({1, 2}));
  auto collected = run(ctx.collected_events_json());
  ASSERT_EQ(collected.at("app::Unknown").size(), 2u);
  EXPECT_EQ(collected.at("app::Unknown")[1].get(), (JsonValue{{"x", "y"}}));
  EXPECT_EQ(collected.at("vornek::StopEvent")[0].get(), (JsonValue{{"result", 1}}));
  // Metadata whole, reserved keys included; the restored context has no run id to give.
  auto metadata = run(ctx.metadata_snapshot());
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_TRUE(metadata.contains(std::string(kSerializedSessionRefsKey)));
  EXPECT_EQ(run(ctx.run_id()).error().message(), "run_id must be set in workflow metadata");
  EXPECT_TRUE(run(registry(ctx)->is_empty()));
  EXPECT_EQ(run(ctx.session_pause_policy()), SessionPausePolicy::PickleOrError);
}

TEST_F(ResumeTest, SerializedRefsAreRebuiltUnderTheirKeys) {
  const RegistryKey key = Uuid::new_v4();
  // Written in the 32-digit form, upper case: still the same key.
  std::string simple = key.to_simple();
  std::transform(simple.begin(), simple.end(), simple.begin(), ::toupper);
  Context ctx = make_context();
  ASSERT_TRUE(restore(ctx, snapshot_with_refs(JsonValue{{simple, record({0, 255})}}),
                      blob_deserializers()));

  auto reg = registry(ctx);
  auto blob = run(reg->get_as<Blob>(key));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->bytes(), (Bytes{0, 255}));
  EXPECT_EQ(run(reg->lifetime_of(key)), RefLifetime::UntilContextDrop);
  EXPECT_FALSE(run(reg->is_remote(key)));

  // A PickleOrSerialize snapshot of the restored run writes it again under its key.
  run(ctx.set_session_pause_policy(SessionPausePolicy::PickleOrSerialize));
  auto again = run(snapshot_run(ctx, "flow", Uuid::new_v4(), {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->metadata.at(std::string(kSerializedSessionRefsKey)).get(),
            (JsonValue{{key.to_string(), record({0, 255})}}));
}

TEST_F(ResumeTest, EveryBadRefAddsItsSentenceInKeyOrder) {
  auto name = [](int n) { return "00000000-0000-4000-8000-0000000000" + std::to_string(10 + n); };
  struct Case {
    std::string name;
    JsonValue record;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {name(0), JsonValue::array({1}), "record for key " + name(0) + " is not an object"},
      {name(1), JsonValue{{"data", {1}}}, "record for key " + name(1) + " missing type_tag"},
      {name(2), JsonValue{{"data", {1}}, {"type_tag", 5}},
       "record for key " + name(2) + " missing type_tag"},
      {name(3), JsonValue{{"type_tag", "app::Blob"}},
       "record for key " + name(3) + " missing data"},
      {name(4), record({1, 256}),
       "failed to decode data bytes for " + name(4) +
           ": invalid value: integer `256`, expected u8"},
      {name(5), record("ab"),
       "failed to decode data bytes for " + name(5) +
           ": invalid type: string \"ab\", expected a sequence"},
      {name(6), record({1}, "app::Nobody"),
       "no registered deserializer for type_tag 'app::Nobody' (key " + name(6) + ")"},
      {name(7), record({1}, "app::Broken"),
       "deserializer for type_tag 'app::Broken' failed on key " + name(7) +
           ": session ref serialization failed for type_tag app::Broken: bad bytes"},
      {name(8), record({1}, "app::Null"),
       "deserializer for type_tag 'app::Null' failed on key " + name(8) + ": no object"},
      {"not-a-key", record({1}), "invalid RegistryKey 'not-a-key'"},
  };
  JsonValue serialized = JsonValue::object();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    serialized[c.name] = c.record;
    expected.push_back(c.sentence);
  }
  const RegistryKey good = Uuid::new_v4();
  serialized[good.to_string()] = record({7});

  Context ctx = make_context();
  auto got = restore(ctx, snapshot_with_refs(serialized), blob_deserializers());
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind(), WorkflowError::Kind::SessionRefsNotSerializable);
  EXPECT_EQ(got.error().get<WorkflowError::SessionRefsNotSerializable>()->keys, expected);
  // The good member was rebuilt, and still the restore fails.
  EXPECT_TRUE(run(registry(ctx)->get_as<Blob>(good)));

  got = restore(make_context(), snapshot_with_refs(JsonValue::array()), blob_deserializers());
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().get<WorkflowError::SessionRefsNotSerializable>()->keys,
      std::vector<std::string>{"__vornek_serialized_session_refs metadata is not a JSON object"});
}

TEST_F(ResumeTest, RefsBeyondTheRegistryCapacityFailOneByOne) {
  JsonValue serialized = JsonValue::object();
  for (std::uint64_t i = 0; i < vornek::core::kSessionRefCapacity + 2; ++i)
    serialized[Uuid::new_v4().to_string()] = record({1});
  auto got = restore(make_context(), snapshot_with_refs(serialized), blob_deserializers());
  ASSERT_FALSE(got);
  const auto& sentences = got.error().get<WorkflowError::SessionRefsNotSerializable>()->keys;
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_TRUE(sentences[0].starts_with("registry insert failed for "));
  EXPECT_TRUE(sentences[1].ends_with(
      ": session ref registry capacity exceeded (10000 entries) \u2014 too many live references "
      "in this workflow run"));
}

TEST_F(ResumeTest, FrameDecodersRestoreTheBindingsValues) {
  Context source = make_context();
  run(source.set_session_pause_policy(SessionPausePolicy::PickleOrSerialize));
  auto key = run(registry(source)->insert_serializable(
                     std::make_shared<TypeTaggedValue>("js::Thing", Bytes{4, 5})))
                 .value();
  auto snapshot = run(snapshot_run(source, "flow", Uuid::new_v4(), {})).value();
  // Records that are not objects with a text tag give no decoder.
  auto& refs = snapshot.metadata.at(std::string(kSerializedSessionRefsKey)).get();
  refs["00000000-0000-4000-8000-000000000001"] = JsonValue{{"data", {1}}, {"type_tag", 3}};
  refs["00000000-0000-4000-8000-000000000002"] = JsonValue("x");

  auto deserializers = vornek::core::type_tagged_frame_deserializers(snapshot);
  ASSERT_EQ(deserializers.size(), 1u);
  EXPECT_TRUE(deserializers.contains("js::Thing"));
  refs.erase("00000000-0000-4000-8000-000000000001");
  refs.erase("00000000-0000-4000-8000-000000000002");

  Context ctx = make_context();
  ASSERT_TRUE(restore(ctx, std::move(snapshot), std::move(deserializers)));
  auto value = run(registry(ctx)->get_as<TypeTaggedValue>(key));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type_tag(), "js::Thing");
  EXPECT_EQ(value->payload(), (Bytes{4, 5}));
}

TEST(RoutingTableOf, KeepsStepsOfEveryKindInOrder) {
  StepRegistration handler{.name = "handler", .accepts = {"app::A", "app::B"}};
  SubWorkflowStep child{.name = "child", .accepts = {"app::A"}};
  SubPipelineStep pipeline{.name = "pipeline", .accepts = {"app::B"}};
  ParallelSubWorkflowsStep parallel{
      .name = "parallel", .accepts = {"app::A"}, .join_strategy = JoinStrategy::FirstCompletes};
  const std::vector<StepKind> steps{handler, child, pipeline, parallel};

  auto table = routing_table_of(steps);
  EXPECT_EQ(table.size(), 2u);
  auto names = [&](std::string_view type) {
    std::vector<std::string> out;
    for (const StepKind& step : *table.find(type)) out.push_back(step.name());
    return out;
  };
  EXPECT_EQ(names("app::A"), (std::vector<std::string>{"handler", "child", "parallel"}));
  EXPECT_EQ(names("app::B"), (std::vector<std::string>{"handler", "pipeline"}));
  EXPECT_EQ(table.find("app::A")->at(2).kind(), StepKind::Kind::ParallelSubWorkflows);
  EXPECT_EQ(table.find("app::B")->at(1).kind(), StepKind::Kind::SubPipeline);

  EXPECT_EQ(routing_table_of({}).size(), 0u);
}
