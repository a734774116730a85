/*
 * Checks that a workflow run can be rebuilt from a snapshot, at two levels. The context tests
 * build a WorkflowSnapshot, pass it to restore_context through the fixture, and read state,
 * events, metadata and session references back from the Context. The whole-run tests hand a
 * snapshot and a list of steps to resume_from_snapshot and judge the resumed run by its snapshots
 * and its final event. Session references link both levels: each is a record of data and type_tag,
 * stored under its registry key in the snapshot's metadata, and a map of deserializers turns it
 * back into an object by its tag.
 */
#include "core/resume.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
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
#include "events/input_request_event.hpp"
#include "events/input_response_event.hpp"
#include "events/stop_event.hpp"

namespace resume_test {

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
using vornek::runtime::testing::value_of;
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

// Covers three ways a deserializer can end: with an object, with an error, and with a null pointer
// that is not an error. EveryBadRefAddsItsSentenceInKeyOrder expects a different sentence for each
// of the last two, so these tags and the "bad bytes" text must stay in step with its table.
SessionRefDeserializers blob_deserializers() {
  SessionRefDeserializers out;
  out["app::Blob"] = [](std::span<const std::uint8_t> bytes)
      -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
    // The bytes are copied into a vector that the Blob owns, so the object does not depend on the
    // buffer behind the span after the call returns.
    return std::make_shared<Blob>(Bytes(bytes.begin(), bytes.end()));
  };
  out["app::Broken"] = [](std::span<const std::uint8_t>)
      -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
    return std::unexpected(
        SessionRefError::serialization_failed("app::Broken", AnyError::from_message("bad bytes")));
  };
  out["app::Null"] = [](std::span<const std::uint8_t>)
      -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
    // The expected holds a value here, so a check for an error alone would let the null through;
    // the restore has to test the pointer too.
    return nullptr;
  };
  return out;
}

// Takes any JSON as data, so that a test can also pass a malformed one such as the string "ab". A
// plain brace list becomes an array: record({1, 2}) gives {"data": [1, 2], "type_tag":
// "app::Blob"}.
JsonValue record(JsonValue data, std::string tag = "app::Blob") {
  return JsonValue{{"data", std::move(data)}, {"type_tag", std::move(tag)}};
}

// The event sender is default-made and stream_out is destroyed on return, so this context serves
// for restoring and reading back, not for running steps that send events.
Context make_context() {
  auto [stream_in, stream_out] = vornek::runtime::broadcast<StreamEvent>(16);
  return Context(Context::EventSender{}, std::move(stream_in));
}

// The JSON is stored unchecked, which lets tests plant records of the wrong shape. The run id goes
// into the snapshot's own field and not into its metadata, and the first test relies on that when
// it asks the restored context for a run id.
WorkflowSnapshot snapshot_with_refs(JsonValue serialized) {
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "flow";
  snapshot.run_id = Uuid::new_v4();
  snapshot.metadata.emplace(std::string(kSerializedSessionRefsKey), std::move(serialized));
  return snapshot;
}

class ResumeTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished. T is the coroutine's own result, so one that yields a
  // std::expected comes back still wrapped, and the test must check it separately.
  template <class T>
  T run(Awaitable<T> operation) {
    return value_of(*rt_, std::move(operation));
  }
  // A separate overload is needed because ASSERT_TRUE can only be used in a function returning
  // void. A failure here leaves this function only; the calling test is marked as failed but goes
  // on.
  void run(Awaitable<void> operation) { ASSERT_TRUE(block_on(*rt_, std::move(operation))); }

  // Takes the snapshot by value, so a test that passes an lvalue keeps its own copy for later
  // comparison.
  std::expected<void, WorkflowError> restore(const Context& ctx, WorkflowSnapshot snapshot,
                                             SessionRefDeserializers deserializers) {
    return run(restore_context(ctx, std::move(snapshot), std::move(deserializers)));
  }
  std::shared_ptr<SessionRefRegistry> registry(const Context& ctx) {
    return run(ctx.session_refs());
  }

  // GoogleTest makes a new fixture object for each test, so each test gets its own runtime and no
  // coroutine is shared between tests.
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
  // Two entries of different JSON kinds, so that a lost, merged or reordered entry shows up in the
  // checks on size and index below.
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
  // The three entries are the serialized references, workflow_name and the dropped references.
  EXPECT_EQ(metadata.size(), 3u);
  EXPECT_TRUE(metadata.contains(std::string(kSerializedSessionRefsKey)));
  EXPECT_EQ(run(ctx.run_id()).error().message(), "run_id must be set in workflow metadata");
  EXPECT_TRUE(run(registry(ctx)->is_empty()));
  // Nothing in this snapshot sets a policy, so the restored context has this one. That is why the
  // next test must choose PickleOrSerialize itself before it takes a snapshot again.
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
  // The record holds only data and type_tag, so the lifetime is one that the restore gives and not
  // one read from the snapshot.
  EXPECT_EQ(run(reg->lifetime_of(key)), RefLifetime::UntilContextDrop);
  EXPECT_FALSE(run(reg->is_remote(key)));

  // A PickleOrSerialize snapshot of the restored run writes it again under its key.
  run(ctx.set_session_pause_policy(SessionPausePolicy::PickleOrSerialize));
  auto again = run(snapshot_run(ctx, "flow", Uuid::new_v4(), {}));
  ASSERT_TRUE(again);
  // The key went in as 32 upper-case digits and comes out in the to_string form. The comparison
  // covers the whole object, so it also shows that the newly written map replaced the one restored
  // with the metadata; if they had been merged, both spellings of the key would be present.
  EXPECT_EQ(again->metadata.at(std::string(kSerializedSessionRefsKey)).get(),
            (JsonValue{{key.to_string(), record({0, 255})}}));
}

TEST_F(ResumeTest, EveryBadRefAddsItsSentenceInKeyOrder) {
  // Adding 10 keeps the number at two digits, so the last group has its 12 digits and the names
  // sort by n: name(0) ends in 10 and name(8) in 18.
  auto name = [](int n) { return "00000000-0000-4000-8000-0000000000" + std::to_string(10 + n); };
  struct Case {
    std::string name;
    JsonValue record;
    std::string sentence;
  };
  // The rows must stay in ascending key order, since the expected sentences are collected row by
  // row while the restore reports them by key. "not-a-key" comes last because letters sort after
  // digits. A tag that is absent and a tag that is not text give the same sentence, and 256 is the
  // first integer too large for a byte.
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
  // A nlohmann object keeps its members sorted by key, so the order of insertion below has no
  // effect on the order in which they are read.
  JsonValue serialized = JsonValue::object();
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    serialized[c.name] = c.record;
    expected.push_back(c.sentence);
  }
  // This key is random and may sort anywhere among the others, but as its record is valid it adds
  // no sentence and cannot disturb the expected list.
  const RegistryKey good = Uuid::new_v4();
  serialized[good.to_string()] = record({7});

  Context ctx = make_context();
  auto got = restore(ctx, snapshot_with_refs(serialized), blob_deserializers());
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind(), WorkflowError::Kind::SessionRefsNotSerializable);
  EXPECT_EQ(got.error().get<WorkflowError::SessionRefsNotSerializable>()->keys, expected);
  // The good member was rebuilt, and still the restore fails.
  EXPECT_TRUE(run(registry(ctx)->get_as<Blob>(good)));

  // When the metadata value as a whole has the wrong type there are no keys to report, so a single
  // sentence stands for all of it.
  got = restore(make_context(), snapshot_with_refs(JsonValue::array()), blob_deserializers());
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().get<WorkflowError::SessionRefsNotSerializable>()->keys,
      std::vector<std::string>{"__vornek_serialized_session_refs metadata is not a JSON object"});
}

TEST_F(ResumeTest, RefsBeyondTheRegistryCapacityFailOneByOne) {
  JsonValue serialized = JsonValue::object();
  // Two records more than the registry holds: with a capacity of 10000, 10002 are offered, and
  // each one refused adds its own sentence, hence the two expected below. The keys are random, so
  // the checks look only at the start and end of the sentences.
  for (std::uint64_t i = 0; i < vornek::core::kSessionRefCapacity + 2; ++i)
    serialized[Uuid::new_v4().to_string()] = record({1});
  auto got = restore(make_context(), snapshot_with_refs(serialized), blob_deserializers());
  ASSERT_FALSE(got);
  // Refers into the error inside got, so got must not be reassigned or moved from while sentences
  // is in use.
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
  // The tag of a TypeTaggedValue is given at run time, here "js::Thing", so a fixed map such as
  // blob_deserializers does not know it. The deserializers are therefore derived from the tags
  // found in the snapshot itself.
  auto key = run(registry(source)->insert_serializable(
                     std::make_shared<TypeTaggedValue>("js::Thing", Bytes{4, 5})))
                 .value();
  auto snapshot = run(snapshot_run(source, "flow", Uuid::new_v4(), {})).value();
  // Records that are not objects with a text tag give no decoder.
  auto& refs = snapshot.metadata.at(std::string(kSerializedSessionRefsKey)).get();
  refs["00000000-0000-4000-8000-000000000001"] = JsonValue{{"data", {1}}, {"type_tag", 3}};
  refs["00000000-0000-4000-8000-000000000002"] = JsonValue("x");

  auto deserializers = vornek::core::type_tagged_frame_deserializers(snapshot);
  // Of the three records only the one written by the source run has a text tag, so one
  // deserializer comes out.
  ASSERT_EQ(deserializers.size(), 1u);
  EXPECT_TRUE(deserializers.contains("js::Thing"));
  // Both malformed records have to go before the restore, which would otherwise fail on them with
  // "missing type_tag" and "is not an object".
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
  // Counts event types, not steps: four steps accept two types between them.
  EXPECT_EQ(table.size(), 2u);
  // Dereferences the result of find without a check, so it may only be called with a type that
  // some step accepts.
  auto names = [&](std::string_view type) {
    std::vector<std::string> out;
    for (const StepKind& step : *table.find(type)) out.push_back(step.name());
    return out;
  };
  // "handler" accepts both types and so stands in both lists, while the order within each list
  // follows the steps vector. This makes "parallel" index 2 for app::A and "pipeline" index 1 for
  // app::B.
  EXPECT_EQ(names("app::A"), (std::vector<std::string>{"handler", "child", "parallel"}));
  EXPECT_EQ(names("app::B"), (std::vector<std::string>{"handler", "pipeline"}));
  EXPECT_EQ(table.find("app::A")->at(2).kind(), StepKind::Kind::ParallelSubWorkflows);
  EXPECT_EQ(table.find("app::B")->at(1).kind(), StepKind::Kind::SubPipeline);

  EXPECT_EQ(routing_table_of({}).size(), 0u);
}

// Whole runs: a run paused at an input request is snapshotted, the snapshot goes through both
// encodings, and the run resumes from it.

namespace {

using vornek::core::Workflow;
using vornek::core::WorkflowBuilder;
using vornek::core::WorkflowHandler;
using vornek::events::EventBox;
using HandlerResult = std::expected<vornek::core::StepOutput, WorkflowError>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Wraps a callable in the shared, constant form that StepRegistration takes, so copies of a step
// share one handler.
template <class F>
std::shared_ptr<const vornek::core::StepHandlerFn> handler_fn(F f) {
  return std::make_shared<const vornek::core::StepHandlerFn>(std::move(f));
}

EventBox dynamic(std::string type, JsonValue data) {
  return std::make_unique<vornek::events::DynamicEvent>(std::move(type), std::move(data));
}

// Keeps a session reference, then asks for input and queues app::Queued behind the request.
Awaitable<HandlerResult> ask(EventBox, Context ctx) {
  auto reading = ctx.session_refs();
  auto registry = co_await std::move(reading);
  auto inserting = registry->insert_serializable(std::make_shared<Blob>(Bytes{0, 255}));
  auto key = co_await std::move(inserting);
  // The key is kept in the state as text. State and references both travel in the snapshot, so a
  // step of the resumed run can read the key and look up the rebuilt Blob with it.
  auto storing = ctx.set("blob_key", JsonValue(key.value().to_string()));
  co_await std::move(storing);
  std::vector<EventBox> out;
  // The request has to come before app::Queued: the run pauses at the request, and the event
  // behind it is what the snapshot then holds as pending.
  out.push_back(std::make_unique<vornek::events::InputRequestEvent>("r1", "Name?", JsonValue{}));
  out.push_back(dynamic("app::Queued", JsonValue{{"n", 1}}));
  co_return vornek::core::StepOutput::multiple(std::move(out));
}

// Finds the reference kept before the snapshot and notes that it did.
Awaitable<HandlerResult> on_queued(EventBox, Context ctx, Flag seen) {
  auto reading_key = ctx.get("blob_key");
  auto key_text = co_await std::move(reading_key);
  auto reading = ctx.session_refs();
  auto registry = co_await std::move(reading);
  const std::string text = key_text.value().as_json()->get<std::string>();
  auto looking = registry->get_as<Blob>(Uuid::parse(text).value());
  auto blob = co_await std::move(looking);
  // A missing Blob is stored as false and is not dereferenced, so a failed rebuild shows in the
  // final result instead of crashing the step.
  auto storing = ctx.set("queued_saw_blob", JsonValue(blob && blob->bytes() == Bytes{0, 255}));
  // The finding is stored before the flag is set, so a test that sees the flag knows that the
  // state already holds the value.
  co_await std::move(storing);
  *seen = true;
  co_return vornek::core::StepOutput::none();
}

// Ends the run with the answer and what the queued event's step saw.
Awaitable<HandlerResult> on_answer(EventBox event, Context ctx) {
  auto reading = ctx.get("queued_saw_blob");
  auto saw = co_await std::move(reading);
  // If the queued step never stored its finding, the field becomes null and the comparison in the
  // test fails.
  JsonValue result{{"answer", event->to_json()["response"]},
                   {"queued_saw_blob", saw ? *saw->as_json() : JsonValue()}};
  co_return vornek::core::StepOutput::single(
      std::make_unique<vornek::events::StopEvent>(std::move(result)));
}

// Ends the run with its start event's data.
Awaitable<HandlerResult> echo_start(EventBox event, Context) {
  co_return vornek::core::StepOutput::single(
      std::make_unique<vornek::events::StopEvent>(event->to_json()["data"]));
}

// Yields no event, so a run whose only step this is does not end by it and can still be
// snapshotted while the test polls.
Awaitable<HandlerResult> nothing(EventBox, Context) {
  co_return vornek::core::StepOutput::none();
}

// The arguments are parameters taken by value, so they live in the coroutine's frame until the
// awaited call has finished.
Awaitable<std::expected<WorkflowHandler, WorkflowError>> start(
    std::shared_ptr<const Workflow> workflow, JsonValue input) {
  auto starting = Workflow::run(std::move(workflow), std::move(input));
  auto handler = co_await std::move(starting);
  co_return handler;
}

Awaitable<std::expected<WorkflowHandler, WorkflowError>> resume(
    WorkflowSnapshot snapshot, std::vector<StepKind> steps, SessionRefDeserializers deserializers) {
  auto starting = vornek::core::resume_from_snapshot(
      std::move(snapshot), std::move(steps), std::chrono::seconds(30), std::move(deserializers));
  auto handler = co_await std::move(starting);
  co_return handler;
}

// Takes the handler over and uses it up, so a test must take its snapshots and send its answers
// before calling this.
Awaitable<std::expected<vornek::core::WorkflowResult, WorkflowError>> result_of(
    WorkflowHandler handler) {
  auto finishing = std::move(handler).result();
  auto result = co_await std::move(finishing);
  co_return result;
}

const vornek::events::SerializedEvent response_event(std::string id, JsonValue answer,
                                                     std::optional<std::string> source) {
  return vornek::events::SerializedEvent::from_event(
      vornek::events::InputResponseEvent(std::move(id), std::move(answer)), std::move(source));
}

}  // namespace

TEST_F(ResumeTest, PausedRunResumesFromItsEncodedSnapshotAndCompletes) {
  WorkflowBuilder builder("intake");
  builder.step(StepRegistration{
      .name = "ask", .accepts = {"vornek::StartEvent"}, .handler = handler_fn(ask)});
  // Under this policy the snapshot writes the Blob kept by ask into its metadata, where the
  // resumed run finds it.
  builder.session_pause_policy(SessionPausePolicy::PickleOrSerialize);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  auto original = run(start(*built, JsonValue("go")));
  ASSERT_TRUE(original);

  // Paused at the request, with app::Queued still in the queue behind it.
  std::optional<WorkflowSnapshot> taken;
  // The run goes on while it is polled, so an early snapshot may be taken before the pause. Only
  // one that has both the open request and a pending event is kept; a failed snapshot just leads
  // to another try.
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] {
    auto got = run(original->snapshot());
    if (!got || !got->metadata.contains("__input_request") || got->pending_events.empty())
      return false;
    taken = std::move(*got);
    return true;
  }));
  ASSERT_TRUE(original->abort());  // the first run ends here

  ASSERT_EQ(taken->pending_events.size(), 1u);
  EXPECT_EQ(taken->pending_events[0].event_type, "app::Queued");
  EXPECT_EQ(taken->pending_events[0].source_step, "ask");
  // Each encoding must give back an equal snapshot. The run is then resumed from the MessagePack
  // copy, while taken is kept to compare the run id.
  auto from_json = WorkflowSnapshot::from_json(taken->to_json().value());
  ASSERT_TRUE(from_json) << from_json.error().message();
  EXPECT_EQ(*from_json, *taken);
  auto from_msgpack = WorkflowSnapshot::from_msgpack(taken->to_msgpack().value());
  ASSERT_TRUE(from_msgpack) << from_msgpack.error().message();
  EXPECT_EQ(*from_msgpack, *taken);

  Flag seen = std::make_shared<std::atomic<bool>>(false);
  // The resumed run gets its steps from this list and not from the snapshot. "ask" is left out,
  // since its work is already in the snapshot and only app::Queued and the answer are still to be
  // handled.
  std::vector<StepKind> steps{
      StepRegistration{.name = "queued",
                       .accepts = {"app::Queued"},
                       .handler = handler_fn([seen](EventBox event, Context ctx) {
                         // The lambda is not a coroutine itself. It passes seen as an argument, so
                         // the coroutine's frame holds its own copy of the pointer and does not
                         // depend on the lambda's captures.
                         return on_queued(std::move(event), std::move(ctx), seen);
                       })},
      StepRegistration{.name = "answer",
                       .accepts = {"vornek::InputResponseEvent"},
                       .handler = handler_fn(on_answer)},
  };
  auto resumed = run(resume(std::move(*from_msgpack), steps, blob_deserializers()));
  ASSERT_TRUE(resumed) << resumed.error().message();
  // The answer is sent only after the queued step has stored its finding; otherwise on_answer
  // might read the state too early.
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] { return seen->load(); }));

  // Same run id and name; the restored reference is live again.
  auto again = run(resumed->snapshot());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->run_id, taken->run_id);
  EXPECT_EQ(again->workflow_name, "intake");

  // "r1" is the id of the request made in the first run. The resumed run accepts an answer to it
  // without asking again.
  ASSERT_TRUE(resumed->respond_to_input(vornek::events::InputResponseEvent("r1", "Ada")));
  auto result = run(result_of(std::move(*resumed)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->event->to_json(),
            (JsonValue{{"result", {{"answer", "Ada"}, {"queued_saw_blob", true}}}}));
}

TEST_F(ResumeTest, PendingEventsAreHandledFirstInOrder) {
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "answers";
  snapshot.run_id = Uuid::new_v4();
  // One event names a source step and the other has none, so the order is checked for both forms.
  snapshot.pending_events.push_back(response_event("r1", 1, "__human_input"));
  snapshot.pending_events.push_back(response_event("r2", 2, std::nullopt));
  std::vector<StepKind> steps{StepRegistration{.name = "answers",
                                               .accepts = {"vornek::InputResponseEvent"},
                                               .handler = handler_fn(nothing)}};

  auto resumed = run(resume(std::move(snapshot), steps, {}));
  ASSERT_TRUE(resumed);
  // Sent at once, yet handled after both pending events.
  ASSERT_TRUE(resumed->respond_to_input(vornek::events::InputResponseEvent("r3", 3)));
  std::vector<std::string> order;
  ASSERT_TRUE(vornek::runtime::testing::eventually([&] {
    auto got = run(resumed->snapshot());
    if (!got) return false;
    auto kept = got->collected_events.find("vornek::InputResponseEvent");
    // Waits for all three events, since a snapshot taken earlier may hold only the first one or
    // two.
    if (kept == got->collected_events.end() || kept->second.size() < 3) return false;
    order.clear();
    for (const auto& json : kept->second) order.push_back(json.get()["request_id"]);
    return true;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST_F(ResumeTest, ResumedRunStartsOnlyWhenItsRefsRebuild) {
  // The key "bad" is no valid registry key, which matters only once deserializers are given. The
  // same snapshot is therefore resumed twice, with only the deserializer map differing.
  auto snapshot = snapshot_with_refs(JsonValue{{"bad", record({1})}});
  // With no steps at all, this pending stop event is what ends the run and supplies its result.
  snapshot.pending_events.push_back({"vornek::StopEvent", JsonValue{{"result", "done"}}, {}});

  // Without deserializers nothing is rebuilt, nothing reported: the run starts and ends.
  auto resumed = run(resume(snapshot, {}, {}));
  ASSERT_TRUE(resumed);
  auto result = run(result_of(std::move(*resumed)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->event->to_json(), (JsonValue{{"result", "done"}}));

  auto refused = run(resume(snapshot, {}, blob_deserializers()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "session refs cannot be serialized for snapshot: [\"invalid RegistryKey 'bad'\"]");
}

TEST_F(ResumeTest, ResumedRunRunsStepsOfOtherKinds) {
  WorkflowBuilder builder("child");
  builder.step(StepRegistration{
      .name = "echo", .accepts = {"vornek::StartEvent"}, .handler = handler_fn(echo_start)});
  auto child = std::move(builder).build();
  ASSERT_TRUE(child);
  // Follows one value through both runs: the data of app::Work, {"job": 7}, becomes the child's
  // input, echo_start returns it from the start event's "data", and the output mapper receives it
  // as the child's result.
  SubWorkflowStep sub{
      .name = "sub",
      .accepts = {"app::Work"},
      .workflow = *child,
      .input_mapper = std::make_shared<const vornek::core::InputMapper>(
          [](const vornek::events::Event& event) { return event.to_json(); }),
      .output_mapper = std::make_shared<const vornek::core::OutputMapper>([](JsonValue result) {
        // Turning the child's result into a stop event is what ends the parent run, as it has no
        // other step. The final JSON is thus {"result": {"job": 7}}.
        return EventBox(std::make_unique<vornek::events::StopEvent>(std::move(result)));
      }),
  };
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "parent";
  snapshot.run_id = Uuid::new_v4();
  snapshot.pending_events.push_back({"app::Work", JsonValue{{"job", 7}}, {}});

  auto resumed = run(resume(std::move(snapshot), {sub}, {}));
  ASSERT_TRUE(resumed);
  auto result = run(result_of(std::move(*resumed)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->event->to_json(), (JsonValue{{"result", {{"job", 7}}}}));
}

}  // namespace resume_test
