#pragma once
// Context: the run context every step of a run receives. A small handle: copies share one inner
// record (state, kept events, metadata, named session objects, the pause policy, the run's
// session reference registry, the run's usage totals and the senders into the event loop and
// onto the run's stream), while each handle carries its own retry stack.
//
// Every operation on the record goes through the record's one fair async reader-writer lock and
// releases it before it returns; none waits on anything else while holding it, and none holds
// it while it waits for the registry's locks. The operations are lazy awaitables that keep the
// record alive themselves: the handle they were called on may go away before they are awaited.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "core/event_envelope.hpp"
#include "core/loop_inbox.hpp"
#include "core/run_totals.hpp"
#include "core/session_pause_policy.hpp"
#include "core/session_ref.hpp"
#include "core/state_value.hpp"
#include "core/stream_event.hpp"
#include "core/workflow_error.hpp"
#include "events/owned_json.hpp"
#include "events/sharded_map.hpp"
#include "llm/retry.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/broadcast.hpp"

namespace vornek::core {

namespace detail {
struct ContextInner;
}

class RoutingTable;
struct StepRegistration;

class Context {
 public:
  using EventSender = core::EventSender;
  using StreamSender = runtime::BroadcastSender<StreamEvent>;
  using StateMap = std::unordered_map<std::string, StateValue>;
  using MetadataMap = std::unordered_map<std::string, events::OwnedJson>;
  //! Kept events by type name, each list in arrival order. Searchable by a view of the name.
  using CollectedEvents = std::unordered_map<std::string, std::vector<events::EventBox>,
                                             events::detail::NameHash, std::equal_to<>>;
  //! The JSON forms of the kept events, by type name, in the same order.
  using CollectedJson = std::unordered_map<std::string, std::vector<events::OwnedJson>>;

  //! A new context with empty maps, a new empty registry, zero usage totals, policy
  //! PickleOrError and an empty retry stack.
  Context(EventSender event_sender, StreamSender stream_sender);
  //! The same, sharing `session_refs` (must not be null) instead of making a registry. With
  //! `parent_totals`, the context's totals also count into those: a child run's context.
  static Context with_session_refs(EventSender event_sender, StreamSender stream_sender,
                                   std::shared_ptr<SessionRefRegistry> session_refs,
                                   std::shared_ptr<SharedRunTotals> parent_totals = nullptr);

  //! The run's usage and cost totals, shared by every copy of this context.
  const std::shared_ptr<SharedRunTotals>& run_totals() const noexcept;

  //! This handle's retry policies; copies made later start from them, earlier copies and the
  //! shared record do not see changes.
  const llm::RetryStack& retry_stack() const noexcept { return retry_stack_; }
  llm::RetryStack& retry_stack() noexcept { return retry_stack_; }

  // State: one map for JSON values, bytes and native payloads; a key holds one of them.

  //! Stores a JSON value under `key`, replacing a value of any kind.
  runtime::Awaitable<void> set(std::string key, events::OwnedJson value) const;
  //! A copy of the value under `key`, of whatever kind.
  runtime::Awaitable<std::optional<StateValue>> get(std::string key) const;
  //! Stores bytes under `key`, replacing a value of any kind.
  runtime::Awaitable<void> set_bytes(std::string key, std::vector<std::uint8_t> bytes) const;
  //! A copy of the bytes when `key` holds Bytes; nothing for an absent key, Json or Native.
  runtime::Awaitable<std::optional<std::vector<std::uint8_t>>> get_bytes(std::string key) const;

  // Named session objects, kept in the registry (lifetime UntilContextDrop).

  //! Binds `name` to `object`: the object the name held before leaves the registry first, then
  //! `object` is inserted. When the registry is full the call fails with "session ref registry
  //! capacity exceeded in set_object" (cause: the registry's CapacityExceeded), and the name
  //! is left unbound. Of concurrent calls for one name the last to bind wins; the entries of
  //! the others are removed, never left behind unnamed.
  runtime::Awaitable<std::expected<void, AnyError>> set_object(std::string name,
                                                               LiveObject object) const;
  //! The object bound to `name` when its concrete type is exactly T, else null.
  template <class T>
  runtime::Awaitable<std::shared_ptr<T>> get_object(std::string name) const {
    return cast_to<T>(get_object_any(std::move(name)));
  }
  //! The object bound to `name`, of any type; empty when none.
  runtime::Awaitable<LiveObject> get_object_any(std::string name) const;
  //! Forgets `name` and removes its object from the registry.
  runtime::Awaitable<void> remove_object(std::string name) const;
  //! Whether `name` is bound (the registry is not asked).
  runtime::Awaitable<bool> has_object(std::string name) const;
  //! The run's registry.
  runtime::Awaitable<std::shared_ptr<SessionRefRegistry>> session_refs() const;
  //! The same at once: the registry is fixed when the context is made.
  const std::shared_ptr<SessionRefRegistry>& session_registry() const noexcept;

  //! An object the host keeps for this run (the binding's JavaScript view of the context),
  //! shared by every copy of this context and opaque to the engine; null until set, and null
  //! for good once the run's loop has ended: the view may hold the context that holds it without
  //! the pair outliving the run.
  std::shared_ptr<void> host_view() const;
  //! Sets the view; false, and `view` dropped, once the run's loop has ended.
  bool set_host_view(std::shared_ptr<void> view) const;
  //! Drops the host's view and refuses any later one, and the sole routes with it. Called once by
  //! the run's loop as it ends.
  void drop_host_view() const;

  //! Tells the host which events only their receiving step reads: set by the run's loop as it
  //! starts, when the run keeps no events and publishes no records. Ignored once the loop ended.
  void set_sole_routes(std::shared_ptr<const RoutingTable> routes) const;
  //! The step an event of `type` from one of the run's steps goes to, when that step is all that
  //! ever reads the event: sole routes are set, exactly one step accepts `type`, and it is a
  //! handler step (which the event reaches once: handler steps are never retried). Null
  //! otherwise, for the types the loop acts on itself, and once the loop has ended. The host may
  //! then leave out what only other readers would need (the event's JSON form).
  std::shared_ptr<const StepRegistration> sole_reader(std::string_view type) const;

  runtime::Awaitable<SessionPausePolicy> session_pause_policy() const;
  runtime::Awaitable<void> set_session_pause_policy(SessionPausePolicy policy) const;

  // Events. Sending and publishing never fail: with the loop gone, or nobody subscribed to the
  // stream, the event is dropped.

  //! Queues `event` for the event loop, with no source step, a fresh id and the current time.
  runtime::Awaitable<void> send_event(events::EventBox event) const;
  //! Publishes `event` on the run's stream. A UsageEvent is also added to the run's totals,
  //! whether or not anyone reads the stream.
  runtime::Awaitable<void> write_event_to_stream(events::EventBox event) const;
  //! The same at once, without awaiting, when the record's lock can be had at once: true, and
  //! `event` was taken. Otherwise false, and `event` is left as it was.
  bool try_write_event_to_stream(events::EventBox& event) const;
  //! Publishes the stream's end marker: a DynamicEvent "vornek::StreamEnd" with null data.
  runtime::Awaitable<void> end_stream() const;
  //! Appends `event` to the list kept under its type name.
  runtime::Awaitable<void> collect_event(events::EventBox event) const;
  //! The same at once, without awaiting, when the record's lock is free (nobody holds it or
  //! waits for it): true, and `event` was taken. Otherwise false, and `event` is left as it was.
  bool try_collect_event(events::EventBox& event) const;
  //! Publishes `record`, then keeps `event`, at once and under one hold of the lock, when it is
  //! free: true, and both were taken. Otherwise false, and neither was touched.
  bool try_publish_and_collect(events::EventBox& record, events::EventBox& event) const;

  // Metadata.

  //! Inserts or replaces the metadata entry under `key`.
  runtime::Awaitable<void> store_json_entry(std::string key, events::OwnedJson value) const;
  //! What a new run records before it starts, at once and under one hold of the lock: its pause
  //! policy, and the metadata entries "run_id" (`run_id`'s text) and "workflow_name".
  void record_run_start(SessionPausePolicy policy, const common::Uuid& run_id,
                        std::string workflow_name) const;
  //! The run id: metadata "run_id" read as UUID text (any of the four forms). Fails with "run_id
  //! must be set in workflow metadata" when it is missing, not text or not a UUID.
  runtime::Awaitable<std::expected<common::Uuid, AnyError>> run_id() const;

  // Whole-record copies and replacements, for the snapshot and the restore of a run.

  runtime::Awaitable<StateMap> state_snapshot() const;
  runtime::Awaitable<CollectedJson> collected_events_json() const;
  runtime::Awaitable<MetadataMap> metadata_snapshot() const;
  runtime::Awaitable<void> replace_state(StateMap state) const;
  runtime::Awaitable<void> replace_collected_events(CollectedEvents events) const;
  runtime::Awaitable<void> replace_metadata(MetadataMap metadata) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextInner> inner) : inner_(std::move(inner)) {}

  // `Pending` is Awaitable<LiveObject>, a template parameter so that this header needs only the
  // awaitable's declaration.
  template <class T, class Pending>
  static runtime::Awaitable<std::shared_ptr<T>> cast_to(Pending pending) {
    LiveObject object = co_await std::move(pending);
    co_return object.as<T>();
  }

  std::shared_ptr<detail::ContextInner> inner_;
  llm::RetryStack retry_stack_;
};

}  // namespace vornek::core
