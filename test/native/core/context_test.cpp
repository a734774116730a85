/*
 * Drives a Context from outside through the two channels it is built on: an inbox that carries
 * sent events to the loop, and a broadcast stream that carries published events to subscribers.
 * The fixture keeps the receiving ends, so a test performs an operation to completion on a runtime
 * and then polls a receiver or reads the state back through the context. Copies of a context share
 * one record of state, metadata, collected events and named objects, and several tests write
 * through one copy and read through another. Weak pointers, destructors and a blocking event show
 * when objects are released and when the record's lock is held.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "core/session_ref_error.hpp"
#include "events/dynamic_event.hpp"

namespace context_test {

using namespace std::chrono_literals;
using vornek::common::Uuid;
using vornek::core::Context;
using vornek::core::EventEnvelope;
using vornek::core::LiveObject;
using vornek::core::LoopInbox;
using vornek::core::LoopInboxReceiver;
using vornek::core::RefLifetime;
using vornek::core::SessionPausePolicy;
using vornek::core::SessionRefError;
using vornek::core::SessionRefRegistry;
using vornek::core::StateValue;
using vornek::core::StreamEvent;
using vornek::events::DynamicEvent;
using vornek::events::EventBox;
using vornek::events::JsonValue;
using vornek::runtime::Awaitable;
using vornek::runtime::BroadcastReceiver;
using vornek::runtime::JoinHandle;
using vornek::runtime::Runtime;
using vornek::runtime::testing::block_on;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::finish;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The id tells instances apart, though most checks compare pointers and need only the type.
struct Thing {
  int id = 0;
};
// No object of this type is ever stored. It exists to ask for a stored Thing under the wrong type.
struct Other {};

// With no data given, the event carries JSON null, which suits tests that look only at the type
// name.
EventBox event(std::string type, JsonValue data = nullptr) {
  return std::make_unique<DynamicEvent>(std::move(type), std::move(data));
}

// GoogleTest builds a new fixture for each test, so state, registry entries and stream contents
// never carry over from one test to the next.
class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    auto inbox = LoopInbox::make();
    auto [stream_in, stream_out] = vornek::runtime::broadcast<StreamEvent>(16);
    events_ = std::move(inbox.receiver);
    stream_ = std::move(stream_out);
    // This copy has to be taken before the next line moves stream_in into the context.
    stream_sender_ = stream_in;
    ctx_.emplace(std::move(inbox.events), std::move(stream_in));
  }

  // Awaits one operation as a task of its own and hands its result back.
  template <class T>
  T run(Awaitable<T> operation) {
    // Blocks the test thread until the operation has completed, so whatever it published or stored
    // can be checked on the next line.
    return value_of(*rt_, std::move(operation));
  }
  // ASSERT_TRUE needs a function returning void, which this overload is. A failure here returns
  // from run only; the calling test carries on with its next line.
  void run(Awaitable<void> operation) { ASSERT_TRUE(block_on(*rt_, std::move(operation))); }

  Context& ctx() { return *ctx_; }
  std::shared_ptr<SessionRefRegistry> registry() { return run(ctx().session_refs()); }

  // Declared first so that it is destroyed last: the context and the channel ends below go away
  // while the runtime still exists.
  std::shared_ptr<Runtime> rt_ = make_runtime(4);
  // Optional so that a test can reset it and play a loop that has ended; stream_ is reset the same
  // way to leave no subscriber.
  std::optional<LoopInboxReceiver> events_;
  std::optional<BroadcastReceiver<StreamEvent>> stream_;
  std::optional<Context::StreamSender> stream_sender_;  // to subscribe later
  std::optional<Context> ctx_;
};

}  // namespace

TEST_F(ContextTest, AKeyHoldsOneValueOfOneKind) {
  run(ctx().set_bytes("k", Bytes{1, 2}));
  EXPECT_EQ(run(ctx().get("k")), StateValue::bytes({1, 2}));
  EXPECT_EQ(run(ctx().get_bytes("k")), Bytes({1, 2}));

  // Writing JSON under the same key displaces the bytes, so get_bytes then finds nothing although
  // the key is still there.
  run(ctx().set("k", JsonValue{{"a", 1}}));
  EXPECT_EQ(run(ctx().get("k")), StateValue::json(JsonValue{{"a", 1}}));
  EXPECT_EQ(run(ctx().get_bytes("k")), std::nullopt);

  // Native payloads are not bytes to get_bytes.
  Context::StateMap state;
  // The payload is a plain byte list, yet the kind decides: get returns it, get_bytes does not.
  state.emplace("n", StateValue::native({9}));
  run(ctx().replace_state(std::move(state)));
  EXPECT_EQ(run(ctx().get("n")), StateValue::native({9}));
  EXPECT_EQ(run(ctx().get_bytes("n")), std::nullopt);
  EXPECT_EQ(run(ctx().get("k")), std::nullopt);  // replaced whole
  EXPECT_EQ(run(ctx().state_snapshot()).size(), 1u);
}

TEST_F(ContextTest, CopiesShareTheRecordButNotTheRetryStack) {
  // The copy is taken while the retry stack is still empty, so the step set on it below must not
  // show up in the context it came from.
  Context copy = ctx();
  run(copy.set("seen", JsonValue(1)));
  EXPECT_EQ(run(ctx().get("seen")), StateValue::json(JsonValue(1)));

  copy.retry_stack().step = std::make_shared<const vornek::llm::RetryConfig>();
  EXPECT_EQ(ctx().retry_stack().step, nullptr);
  // Copying does take along the stack as it stands at that moment: both handles then point at the
  // same RetryConfig object.
  const Context later = copy;
  EXPECT_EQ(later.retry_stack().step, copy.retry_stack().step);

  // An operation outlives the handle it was called on.
  auto pending = Context(copy).get("seen");
  // The temporary Context was destroyed at the end of the previous statement, so the operation has
  // to keep the shared record alive by itself.
  EXPECT_EQ(block_on(*rt_, std::move(pending)).value(), StateValue::json(JsonValue(1)));
}

// The host's view is shared by every copy, released when dropped, and never taken again after:
// a late call that sets one must not tie the record to it past the run.
TEST_F(ContextTest, TheHostViewIsSharedThenDroppedForGood) {
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> first_alive = first;
  EXPECT_EQ(ctx().host_view(), nullptr);
  EXPECT_TRUE(ctx().set_host_view(first));
  // Gives up the test's own reference, leaving the context as the owner. Without this, first_alive
  // could not expire when the view is dropped.
  first.reset();
  const Context copy = ctx();
  EXPECT_EQ(std::static_pointer_cast<int>(copy.host_view()).get(), first_alive.lock().get());

  // Dropped through the copy but checked through ctx() below, which shows that the drop applies to
  // the shared record and not to one handle.
  copy.drop_host_view();
  EXPECT_TRUE(first_alive.expired());
  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_alive = late;
  // The pointer is moved in, so the refusal must also release it. If the record or the caller kept
  // it, late_alive would not expire.
  EXPECT_FALSE(ctx().set_host_view(std::move(late)));
  EXPECT_TRUE(late_alive.expired());
  EXPECT_EQ(ctx().host_view(), nullptr);
}

TEST_F(ContextTest, StreamPublishingDropsWhatNobodyReceives) {
  run(ctx().write_event_to_stream(event("app::Seen", 1)));
  auto got = stream_->try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event().event_type(), "app::Seen");

  stream_.reset();  // no subscriber left
  // Publishing with no receiver must still complete normally, since run fails the test when the
  // operation does not.
  run(ctx().write_event_to_stream(event("app::Lost")));
  // A subscriber that joins later gets only what is published after it joined.
  auto late = stream_sender_->subscribe();
  // Nothing is replayed: "app::Lost" was published before this subscription and must not appear.
  EXPECT_FALSE(late.try_recv());
  run(ctx().write_event_to_stream(event("app::After")));
  got = late.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event().event_type(), "app::After");
}

TEST_F(ContextTest, EndStreamPublishesTheEndMarker) {
  run(ctx().end_stream());
  auto got = stream_->try_recv();
  ASSERT_TRUE(got);
  // The cast gives null for another event type, so it is checked before the marker's fields are
  // read.
  const auto* end = got->event().as<DynamicEvent>();
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->type_name(), "vornek::StreamEnd");
  EXPECT_TRUE(end->data().is_null());
  EXPECT_EQ(end->native_payload(), nullptr);
}

TEST_F(ContextTest, SentEventsReachTheLoopInAnEnvelope) {
  // Taken before sending, so that sent_at can be bracketed between two clock readings instead of
  // being compared with an exact value.
  const auto before = vornek::common::timestamp_now();
  run(ctx().send_event(event("app::Ping", 7)));
  auto input = events_->try_recv();
  ASSERT_TRUE(input);
  // The inbox yields a variant of loop inputs; a sent event must arrive as the envelope
  // alternative.
  auto* envelope = std::get_if<EventEnvelope>(&*input);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->event->event_type(), "app::Ping");
  EXPECT_EQ(envelope->source_step, std::nullopt);
  EXPECT_EQ(envelope->envelope_id.version(), 4);
  EXPECT_GE(envelope->sent_at, before);
  EXPECT_LE(envelope->sent_at, vornek::common::timestamp_now());

  events_.reset();  // the loop has ended
  // With the receiver gone the event has nowhere to go, and sending it must still complete without
  // an error.
  run(ctx().send_event(event("app::Late")));
}

TEST_F(ContextTest, NamedObjectsLiveInTheRegistry) {
  auto first = std::make_shared<Thing>(Thing{1});
  const std::weak_ptr<Thing> first_alive = first;
  // Moved in, so the registry holds the only strong reference and first_alive reports exactly when
  // the entry lets go.
  ASSERT_TRUE(run(ctx().set_object("db", std::move(first))));
  auto second = std::make_shared<Thing>(Thing{2});
  // Passed as a copy, because the pointer is compared below with what get_object returns.
  ASSERT_TRUE(run(ctx().set_object("db", second)));

  // One entry for the name: the first object left the registry and is gone.
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(run(registry()->len()), 1u);
  EXPECT_EQ(run(ctx().get_object<Thing>("db")), second);
  // A lookup under the wrong type answers null instead of a pointer to the wrong type, and leaves
  // the entry in place.
  EXPECT_EQ(run(ctx().get_object<Other>("db")), nullptr);
  EXPECT_TRUE(run(ctx().has_object("db")));
  const auto key = run(registry()->keys()).front();
  // set_object takes no lifetime argument; the entry it makes is kept until the context is
  // dropped.
  EXPECT_EQ(run(registry()->lifetime_of(key)), RefLifetime::UntilContextDrop);

  run(ctx().remove_object("db"));
  EXPECT_FALSE(run(ctx().has_object("db")));
  EXPECT_TRUE(run(registry()->is_empty()));
  // Unknown names answer nothing and fail nowhere.
  run(ctx().remove_object("db"));
  EXPECT_EQ(run(ctx().get_object<Thing>("db")), nullptr);
  EXPECT_FALSE(run(ctx().get_object_any("nothing")));
}

TEST_F(ContextTest, SetObjectOnAFullRegistry) {
  // Binds one name while there is room, so that rebinding can be tried once the registry is full.
  ASSERT_TRUE(run(ctx().set_object("bound", std::make_shared<Thing>())));
  const auto reg = registry();
  const std::size_t filled =
      run([](std::shared_ptr<SessionRefRegistry> reg) -> Awaitable<std::size_t> {
        // Counts the inserts that succeeded. The loop has no bound of its own: it ends at the
        // first insert the registry refuses.
        std::size_t stored = 0;
        for (;;) {
          // Each awaitable in a statement of its own: g++ 12 mishandles temporaries in co_await.
          auto inserting = reg->insert(std::make_shared<Thing>(), RefLifetime::UntilExplicitDrop);
          if (!co_await std::move(inserting)) break;
          ++stored;
        }
        co_return stored;
      }(reg));
  // The object under "bound" takes one place, so 9999 more reach the capacity of 10000.
  ASSERT_EQ(filled, 9999u);

  // Rebinding a bound name frees its entry first, so it fits.
  EXPECT_TRUE(run(ctx().set_object("bound", std::make_shared<Thing>())));

  const auto refused = run(ctx().set_object("new", std::make_shared<Thing>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session ref registry capacity exceeded in set_object");
  // The readable message names the operation, while the source keeps the typed error, so a caller
  // can test the kind without parsing text.
  ASSERT_NE(refused.error().source(), nullptr);
  EXPECT_EQ(refused.error().source()->debug_text(), "CapacityExceeded { cap: 10000 }");
  const auto* cause = refused.error().source()->downcast<SessionRefError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), SessionRefError::Kind::CapacityExceeded);
  // A refused object must leave no trace: the name stays unbound and the count stays at 10000.
  EXPECT_FALSE(run(ctx().has_object("new")));
  EXPECT_EQ(run(registry()->len()), 10000u);
}

TEST_F(ContextTest, ConcurrentSetObjectOnOneNameLeavesOneEntry) {
  // Rounds share one context, so from the second round on the tasks also race to displace the
  // entry left by the round before.
  for (int round = 0; round < 20; ++round) {
    std::vector<JoinHandle<bool>> tasks;
    for (int i = 0; i < 16; ++i) {
      // The context and id are parameters, not captures: the coroutine frame keeps its parameters,
      // whereas the lambda object dies at the end of this statement while the task may still be
      // running. Ids are unique across rounds, for example round 2 with i = 3 gives 35.
      tasks.push_back(vornek::runtime::spawn(*rt_, [](Context ctx, int id) -> Awaitable<bool> {
        auto setting = ctx.set_object("shared", std::make_shared<Thing>(Thing{id}));
        auto done = co_await std::move(setting);
        co_return done.has_value();
      }(ctx(), round * 16 + i)));
    }
    // A task that yields no result counts as a failure here, just like one whose set_object was
    // refused.
    for (auto& task : tasks) ASSERT_TRUE(finish(task).value_or(false));
    // If replacing an entry were not one indivisible step, two tasks could displace the same old
    // entry and both insert, leaving a stray one behind. The count would then exceed 1.
    ASSERT_EQ(run(registry()->len()), 1u) << "round " << round;
  }
  // The one entry is the one the name is bound to.
  const auto bound = run(ctx().get_object_any("shared"));
  // With a single key left, its object must be the very one the name resolves to; a count of 1
  // alone would not show that.
  EXPECT_EQ(run(registry()->get(run(registry()->keys()).front())), bound);
}

TEST_F(ContextTest, RunIdReadsTheMetadataEntry) {
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // One row of the table: the run_id entry to store, and whether it should read back as the id
  // above.
  struct Case {
    const char* name;
    std::optional<JsonValue> run_id;  // none: the entry is missing
    bool parses;
  };
  const Case cases[] = {
      {"hyphenated", JsonValue("67e55044-10b1-426f-9247-bb680e5fe0c8"), true},
      {"braced upper case", JsonValue("{67E55044-10B1-426F-9247-BB680E5FE0C8}"), true},
      {"urn", JsonValue("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"), true},
      {"simple", JsonValue("67e5504410b1426f9247bb680e5fe0c8"), true},
      {"missing", std::nullopt, false},
      {"not text", JsonValue(42), false},
      {"not a uuid", JsonValue("not-a-uuid"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context::MetadataMap metadata;
    // Present in each case, so the "missing" row tests a missing entry and not an empty map.
    metadata.emplace("workflow_name", JsonValue("flow"));
    if (c.run_id) metadata.emplace("run_id", *c.run_id);
    // Replaces the whole map, so a run_id from the previous row cannot leak into this one.
    run(ctx().replace_metadata(std::move(metadata)));
    const auto got = run(ctx().run_id());
    if (c.parses) {
      EXPECT_EQ(got, id);
    } else {
      ASSERT_FALSE(got);
      // A missing entry, a wrong JSON type and unparsable text are reported with the same message.
      EXPECT_EQ(got.error().message(), "run_id must be set in workflow metadata");
    }
  }
  // The last row left workflow_name and an unparsable run_id in place. Storing run_id overwrites
  // that entry, hence two entries and not three.
  run(ctx().store_json_entry("run_id", JsonValue(id.to_string())));
  EXPECT_EQ(run(ctx().run_id()), id);
  EXPECT_EQ(run(ctx().metadata_snapshot()).size(), 2u);
}

TEST_F(ContextTest, TheRunStartRecordReadsAsItsEntriesUntilLaterWritesOverrideIt) {
  const Uuid first = Uuid::new_v4(), second = Uuid::new_v4(), third = Uuid::new_v4();
  // Each entry of the metadata as text, for comparing.
  auto entries = [&] {
    // An ordered map makes the comparison independent of the order in which the snapshot is
    // iterated.
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : run(ctx().metadata_snapshot())) out[key] = value.get().dump();
    return out;
  };
  // Dumping a JSON string keeps its quotation marks, so expected values need them too; "flow" is
  // written with escaped quotes for the same reason.
  auto quoted = [](const Uuid& id) { return JsonValue(id.to_string()).dump(); };

  // Called directly and not through run: recording the start is a plain synchronous call, not an
  // awaitable.
  ctx().record_run_start(SessionPausePolicy::PickleOrError, first, "flow");
  EXPECT_EQ(run(ctx().run_id()), first);
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"run_id", quoted(first)},
                                                           {"workflow_name", "\"flow\""}}));
  // An entry written later wins; the record's other entry stays.
  run(ctx().store_json_entry("run_id", JsonValue(second.to_string())));
  run(ctx().store_json_entry("note", JsonValue(1)));
  EXPECT_EQ(run(ctx().run_id()), second);
  EXPECT_EQ(entries(),
            (std::map<std::string, std::string>{
                {"note", "1"}, {"run_id", quoted(second)}, {"workflow_name", "\"flow\""}}));
  // A new record overrides its two entries and keeps the others.
  ctx().record_run_start(SessionPausePolicy::PickleOrError, third, "again");
  EXPECT_EQ(run(ctx().run_id()), third);
  EXPECT_EQ(entries(),
            (std::map<std::string, std::string>{
                {"note", "1"}, {"run_id", quoted(third)}, {"workflow_name", "\"again\""}}));
  // Replacing the metadata replaces the record with it.
  Context::MetadataMap replaced;
  replaced.emplace("only", JsonValue(true));
  run(ctx().replace_metadata(std::move(replaced)));
  // Neither the record nor a stored entry supplies a run_id any more, so the read fails instead of
  // falling back to the third id.
  EXPECT_FALSE(run(ctx().run_id()));
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"only", "true"}}));
}

TEST_F(ContextTest, CollectedEventsKeepArrivalOrderPerType) {
  run(ctx().collect_event(event("app::A", 1)));
  // Sits between the two "app::A" events to show that grouping by type keeps the order inside each
  // group: A gives [1, 2] and B gives ["b"].
  run(ctx().collect_event(event("app::B", "b")));
  run(ctx().collect_event(event("app::A", 2)));
  auto json = run(ctx().collected_events_json());
  ASSERT_EQ(json.size(), 2u);
  ASSERT_EQ(json["app::A"].size(), 2u);
  EXPECT_EQ(json["app::A"][0].get(), JsonValue(1));
  EXPECT_EQ(json["app::A"][1].get(), JsonValue(2));
  ASSERT_EQ(json["app::B"].size(), 1u);
  EXPECT_EQ(json["app::B"][0].get(), JsonValue("b"));

  Context::CollectedEvents replacement;
  // The map is keyed by event type, and each key holds its events in order. The swap must leave no
  // "app::A" or "app::B" behind.
  replacement["app::C"].push_back(event("app::C", 3));
  run(ctx().replace_collected_events(std::move(replacement)));
  json = run(ctx().collected_events_json());
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json["app::C"][0].get(), JsonValue(3));
}

namespace {

// An "app::A" event whose JSON form waits until `release` is ready: turning it into JSON under
// the record's read lock holds the lock that long.
class SlowJson final : public vornek::events::Event {
 public:
  SlowJson(std::atomic<bool>* reading, std::shared_future<void> release)
      : reading_(reading), release_(std::move(release)) {}
  std::string fmt() const override { return "SlowJson"; }
  std::string_view event_type() const override { return "app::A"; }
  // A clone shares the flag and the future with its source, so converting the clone waits for the
  // same release.
  EventBox clone_boxed() const override { return std::make_unique<SlowJson>(*this); }
  // The flag is raised before waiting, so a test that sees it knows the conversion has begun and
  // will not end until it makes the future ready.
  JsonValue to_json() const override {
    *reading_ = true;
    release_.wait();
    return JsonValue(1);
  }

 private:
  std::atomic<bool>* reading_;
  // A shared_future because clone_boxed copies the object, and a plain future cannot be copied.
  std::shared_future<void> release_;
};

}  // namespace

// The loop keeps events (and publishes) at once while the record's lock allows; while a snapshot
// reads the kept events, keeping one must wait instead, so the snapshot sees the state it started
// from, while publishing, a reader too, goes on.
TEST_F(ContextTest, KeepingAndPublishingAtOnceOnlyWhileTheLockAllows) {
  std::atomic<bool> reading{false};
  std::promise<void> release;
  run(ctx().collect_event(std::make_unique<SlowJson>(&reading, release.get_future().share())));
  auto snapshot = vornek::runtime::spawn(*rt_, ctx().collected_events_json());
  // Waiting for the flag removes the race: past this point the snapshot is inside to_json and
  // holds the read lock.
  ASSERT_TRUE(eventually([&] { return reading.load(); }));

  EventBox late = event("app::A", 2);
  EventBox record = event("app::Record");
  // The box is taken by reference and emptied only on success, so after a refusal the caller still
  // owns the event and can try again.
  EXPECT_FALSE(ctx().try_collect_event(late));
  // A refusal must do neither half. Had the record been published here, "app::Record" would appear
  // twice in the list checked at the end.
  EXPECT_FALSE(ctx().try_publish_and_collect(record, late));
  ASSERT_NE(late, nullptr);
  ASSERT_NE(record, nullptr);
  // Publishing only reads the record: it goes on beside the snapshot.
  EventBox beside = event("app::Beside");
  EXPECT_TRUE(ctx().try_write_event_to_stream(beside));
  EXPECT_EQ(beside, nullptr);
  release.set_value();
  auto json = finish(snapshot);
  ASSERT_TRUE(json);
  // The snapshot holds only the slow event; the refused one did not slip in while it was reading.
  EXPECT_EQ((*json)["app::A"].size(), 1u);

  EXPECT_TRUE(ctx().try_publish_and_collect(record, late));
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(record, nullptr);
  // This converts the slow event a second time, which no longer blocks because the shared future
  // stays ready once set.
  json = run(ctx().collected_events_json());
  ASSERT_EQ((*json)["app::A"].size(), 2u);
  EXPECT_EQ((*json)["app::A"][1].get(), JsonValue(2));
  std::vector<std::string> published;
  while (auto got = stream_->try_recv()) published.emplace_back(got->event().event_type());
  // The first argument was published and the second only collected, so no "app::A" appears. The
  // order is that of the successful calls.
  EXPECT_EQ(published, (std::vector<std::string>{"app::Beside", "app::Record"}));
}

TEST_F(ContextTest, PausePolicyStartsAtPickleOrError) {
  EXPECT_EQ(run(ctx().session_pause_policy()), SessionPausePolicy::PickleOrError);
  run(ctx().set_session_pause_policy(SessionPausePolicy::WarnDrop));
  // Read through a copy, which shows that the policy belongs to the shared record.
  EXPECT_EQ(run(Context(ctx()).session_pause_policy()), SessionPausePolicy::WarnDrop);
}

TEST_F(ContextTest, AHandedOverRegistryIsShared) {
  const auto shared = registry();
  auto inbox = LoopInbox::make();
  auto [stream_in, stream_out] = vornek::runtime::broadcast<StreamEvent>(4);
  const Context child =
      Context::with_session_refs(std::move(inbox.events), std::move(stream_in), shared);
  // Compares pointers: the child must hold the same registry, not another one with equal contents.
  EXPECT_EQ(run(child.session_refs()), shared);

  const auto key = run(shared->insert(std::make_shared<Thing>(), RefLifetime::UntilContextDrop));
  ASSERT_TRUE(key);
  const auto through_child = run(child.session_refs());
  // The entry is inserted through the first handle and found through the child's.
  EXPECT_TRUE(run(through_child->get(*key)));
  // A new context has a registry of its own.
  auto own_inbox = LoopInbox::make();
  auto [own_stream, own_stream_out] = vornek::runtime::broadcast<StreamEvent>(4);
  EXPECT_NE(run(Context(std::move(own_inbox.events), std::move(own_stream)).session_refs()),
            shared);
}

namespace {

// Comes back into the context from its destructor, as a task on another worker: that task
// finishes only when whatever dropped the object no longer holds the context's lock.
struct Reentrant {
  Reentrant(std::shared_ptr<Runtime> rt, Context ctx, std::atomic<int>* clean)
      : rt(std::move(rt)), ctx(std::move(ctx)), clean(clean) {}
  ~Reentrant() {
    // The time limit turns a held lock into a missing count: the spawned write could not finish,
    // finish would give up after five seconds, and clean would stay as it was instead of the test
    // hanging.
    if (finish(vornek::runtime::spawn(*rt, ctx.set("touched", JsonValue(true))), 5s)) ++*clean;
  }
  std::shared_ptr<Runtime> rt;
  // The object holds a handle to the context that stores it, so the test displaces or removes each
  // one and does not leave it in the registry.
  Context ctx;
  std::atomic<int>* clean;
};

}  // namespace

TEST_F(ContextTest, DisplacedObjectsAreReleasedAfterTheLock) {
  std::atomic<int> clean{0};
  ASSERT_TRUE(run(ctx().set_object("x", std::make_shared<Reentrant>(rt_, ctx(), &clean))));
  // Rebinding "x" displaces the first object, whose destructor writes to the same context. The
  // count is 1 only if that write got through.
  ASSERT_TRUE(run(ctx().set_object("x", std::make_shared<Thing>())));
  EXPECT_EQ(clean.load(), 1);
  ASSERT_TRUE(run(ctx().set_object("y", std::make_shared<Reentrant>(rt_, ctx(), &clean))));
  // Removal is the second way out of the registry and must release the object outside the lock
  // too, raising the count to 2.
  run(ctx().remove_object("y"));
  EXPECT_EQ(clean.load(), 2);
}

}  // namespace context_test
