#include "core/context.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include "common/shared_mutex.hpp"
#include "core/usage_event.hpp"
#include "core/workflow.hpp"
#include "events/dynamic_event.hpp"
#include "events/input_request_event.hpp"
#include "events/stop_event.hpp"
#include "runtime/task.hpp"

namespace vornek::core {

using runtime::Awaitable;

namespace detail {

struct ContextInner {
  ContextInner(Context::EventSender event_sender, Context::StreamSender stream_sender,
               std::shared_ptr<SessionRefRegistry> session_refs,
               std::shared_ptr<SharedRunTotals> parent_totals)
      : totals(std::make_shared<SharedRunTotals>(std::move(parent_totals))),
        event_sender(std::move(event_sender)),
        stream_sender(std::move(stream_sender)),
        session_refs(std::move(session_refs)) {}

  // Set once at construction; shared with the run's handler. Not guarded by lock.
  const std::shared_ptr<SharedRunTotals> totals;

  // No critical section awaits anything (wake-ups of other tasks are posted, never run inside),
  // so a thread lock serves: parking on an asynchronous one costs more than what it guards.
  // Shared, because a snapshot of the record reads for long and publishing goes on beside it.
  common::WriterFirstSharedMutex lock;
  // Everything below is guarded by lock.
  Context::StateMap state;
  Context::CollectedEvents collected_events;
  // Read and written only with `run_start` in mind (settle_run_start, add_run_start below).
  Context::MetadataMap metadata;
  // What record_run_start() put in the metadata, kept as given until the metadata is written
  // (then put into the map first); a copy of the metadata gets its entries added. Most runs never
  // look at it, and making its two entries (the id as text among them) cost more than the rest
  // of the record's start. Its entries override the map's.
  struct RunStart {
    common::Uuid run_id;
    std::string workflow_name;
  };
  std::optional<RunStart> run_start;
  std::unordered_map<std::string, RegistryKey> objects;
  Context::EventSender event_sender;
  Context::StreamSender stream_sender;
  // Set once at construction, like totals.
  const std::shared_ptr<SessionRefRegistry> session_refs;
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;

  // The host's view: a blocking mutex of its own, never held across a wait, so the loop can
  // drop it as it finishes. Once dropped, no view is taken any more: a call that still reaches
  // the host after the run (one queued before its end) must not tie the record up again.
  std::mutex host_view_lock;
  std::shared_ptr<void> host_view;
  bool host_view_dropped = false;
  // Under the same lock, dropped with the view: the table holds the steps, whose handlers may
  // hold what holds this record.
  std::shared_ptr<const RoutingTable> sole_routes;
};

}  // namespace detail

namespace {

using detail::ContextInner;
using Inner = std::shared_ptr<ContextInner>;

constexpr const char* kSetObjectFull = "session ref registry capacity exceeded in set_object";
constexpr const char* kRunIdMissing = "run_id must be set in workflow metadata";

// set_object's failure: its own sentence, with the registry's error as the cause.
struct SetObjectError {
  AnyError cause;
  std::string message() const { return kSetObjectFull; }
  const AnyError* source() const { return &cause; }
};

// The metadata entries of a run's start record.
void add_run_start(Context::MetadataMap& metadata, const ContextInner::RunStart& start) {
  metadata.insert_or_assign("run_id",
                            events::OwnedJson(events::JsonValue(start.run_id.to_string())));
  metadata.insert_or_assign("workflow_name",
                            events::OwnedJson(events::JsonValue(start.workflow_name)));
}

// Puts the start record into the map before the map is written (write lock held).
void settle_run_start(ContextInner& in) {
  if (!in.run_start) return;
  add_run_start(in.metadata, *in.run_start);
  in.run_start.reset();
}

// Runs `read` on the record under the read lock and answers what it gives.
template <class F>
Awaitable<std::invoke_result_t<F&, const ContextInner&>> read_inner(Inner inner, F read) {
  std::shared_lock guard(inner->lock);
  co_return read(std::as_const(*inner));
}

// Runs `write` on the record under the write lock. What `write` gives back (the values it
// displaced) is dropped after the lock.
template <class F>
Awaitable<void> write_inner(Inner inner, F write) {
  std::unique_lock guard(inner->lock);
  [[maybe_unused]] auto displaced = write(*inner);
  guard.unlock();
  co_return;
}

Awaitable<void> store_state(Inner inner, std::string key, StateValue value) {
  return write_inner(std::move(inner),
                     [key = std::move(key), value = std::move(value)](ContextInner& in) mutable {
                       return std::exchange(in.state[std::move(key)], std::move(value));
                     });
}

// g++ 12 destroys a temporary that has a destructor twice when it is part of a co_await
// expression: the coroutine bodies here make each awaitable in a statement of its own.

Awaitable<std::expected<void, AnyError>> bind_object(Inner inner, std::string name,
                                                     LiveObject object) {
  // 1. Unbind the name, keeping its key.
  std::optional<RegistryKey> old_key;
  std::shared_ptr<SessionRefRegistry> registry;
  {
    std::unique_lock guard(inner->lock);
    if (auto node = inner->objects.extract(name)) old_key = node.mapped();
    registry = inner->session_refs;
  }
  // 2. Its object leaves the registry (and goes when this scope ends, with no lock held).
  if (old_key) {
    auto removing = registry->remove(*old_key);
    LiveObject removed = co_await std::move(removing);
  }
  // 3. Insert the new one.
  auto inserting = registry->insert(std::move(object), RefLifetime::UntilContextDrop);
  auto key = co_await std::move(inserting);
  if (!key) co_return std::unexpected(AnyError(SetObjectError{AnyError(std::move(key.error()))}));
  // 4. Bind it. A concurrent call may have bound the name in between: the last one to get here
  // wins, and the entry it displaces leaves the registry rather than stay there unnamed.
  std::optional<RegistryKey> displaced;
  {
    std::unique_lock guard(inner->lock);
    auto [it, inserted] = inner->objects.try_emplace(std::move(name), *key);
    if (!inserted) displaced = std::exchange(it->second, *key);
  }
  if (displaced) {
    auto removing = registry->remove(*displaced);
    LiveObject removed = co_await std::move(removing);
  }
  co_return std::expected<void, AnyError>{};
}

// Sends `event` on the stream; the caller holds the record's lock (either way). A UsageEvent is
// also counted, with no wait after the send, so a publisher cancelled around here has done
// both or neither.
void publish_locked(ContextInner& inner, events::EventBox event) {
  std::optional<UsageEvent> usage;
  // UsageEvent is final: comparing the exact type is the cast, at a fraction of its cost.
  if (typeid(*event) == typeid(UsageEvent)) usage = static_cast<const UsageEvent&>(*event);
  // Nobody subscribed: the event is dropped.
  (void)inner.stream_sender.send(StreamEvent(std::move(event)));
  if (usage) inner.totals->add(usage->usage(), usage->cost_usd());
}

Awaitable<void> publish(Inner inner, events::EventBox event) {
  std::shared_lock guard(inner->lock);
  publish_locked(*inner, std::move(event));
  co_return;
}

// One end marker serves every stream: a stream's events are shared and never changed, and most
// runs' streams have no reader to send one to.
const StreamEvent& stream_end_marker() {
  static const StreamEvent marker(std::make_unique<events::DynamicEvent>(
      std::string(events::DynamicEvent::stream_end_type_name), events::JsonValue()));
  return marker;
}

Awaitable<void> end_stream_of(Inner inner) {
  std::shared_lock guard(inner->lock);
  (void)inner->stream_sender.send(stream_end_marker());  // dropped when nobody reads
  co_return;
}

Awaitable<LiveObject> find_object(Inner inner, std::string name) {
  std::optional<RegistryKey> key;
  std::shared_ptr<SessionRefRegistry> registry;
  {
    std::shared_lock guard(inner->lock);
    const auto it = inner->objects.find(name);
    if (it != inner->objects.end()) key = it->second;
    registry = inner->session_refs;
  }
  if (!key) co_return LiveObject();
  auto getting = registry->get(*key);
  LiveObject object = co_await std::move(getting);
  co_return object;
}

Awaitable<void> unbind_object(Inner inner, std::string name) {
  std::optional<RegistryKey> key;
  std::shared_ptr<SessionRefRegistry> registry;
  {
    std::unique_lock guard(inner->lock);
    if (auto node = inner->objects.extract(name)) key = node.mapped();
    registry = inner->session_refs;
  }
  if (key) {
    auto removing = registry->remove(*key);
    LiveObject removed = co_await std::move(removing);
  }
}

}  // namespace

Context::Context(EventSender event_sender, StreamSender stream_sender)
    : Context(with_session_refs(std::move(event_sender), std::move(stream_sender),
                                std::make_shared<SessionRefRegistry>())) {}

Context Context::with_session_refs(EventSender event_sender, StreamSender stream_sender,
                                   std::shared_ptr<SessionRefRegistry> session_refs,
                                   std::shared_ptr<SharedRunTotals> parent_totals) {
  return Context(std::make_shared<ContextInner>(std::move(event_sender), std::move(stream_sender),
                                                std::move(session_refs), std::move(parent_totals)));
}

const std::shared_ptr<SharedRunTotals>& Context::run_totals() const noexcept {
  return inner_->totals;
}

Awaitable<void> Context::set(std::string key, events::OwnedJson value) const {
  return store_state(inner_, std::move(key), StateValue::json(std::move(value)));
}

Awaitable<std::optional<StateValue>> Context::get(std::string key) const {
  return read_inner(inner_, [key = std::move(key)](const ContextInner& in) {
    const auto it = in.state.find(key);
    return it == in.state.end() ? std::optional<StateValue>() : it->second;
  });
}

Awaitable<void> Context::set_bytes(std::string key, std::vector<std::uint8_t> bytes) const {
  return store_state(inner_, std::move(key), StateValue::bytes(std::move(bytes)));
}

Awaitable<std::optional<std::vector<std::uint8_t>>> Context::get_bytes(std::string key) const {
  return read_inner(inner_, [key = std::move(key)](const ContextInner& in) {
    std::optional<std::vector<std::uint8_t>> out;
    const auto it = in.state.find(key);
    if (it == in.state.end()) return out;
    if (const auto* v = std::get_if<StateValue::Bytes>(&it->second.data)) out = v->bytes;
    return out;
  });
}

Awaitable<std::expected<void, AnyError>> Context::set_object(std::string name,
                                                             LiveObject object) const {
  return bind_object(inner_, std::move(name), std::move(object));
}

Awaitable<LiveObject> Context::get_object_any(std::string name) const {
  return find_object(inner_, std::move(name));
}

Awaitable<void> Context::remove_object(std::string name) const {
  return unbind_object(inner_, std::move(name));
}

Awaitable<bool> Context::has_object(std::string name) const {
  return read_inner(inner_, [name = std::move(name)](const ContextInner& in) {
    return in.objects.contains(name);
  });
}

Awaitable<std::shared_ptr<SessionRefRegistry>> Context::session_refs() const {
  co_return session_registry();
}

const std::shared_ptr<SessionRefRegistry>& Context::session_registry() const noexcept {
  return inner_->session_refs;
}

Awaitable<SessionPausePolicy> Context::session_pause_policy() const {
  return read_inner(inner_, [](const ContextInner& in) { return in.session_pause_policy; });
}

Awaitable<void> Context::set_session_pause_policy(SessionPausePolicy policy) const {
  return write_inner(inner_, [policy](ContextInner& in) {
    in.session_pause_policy = policy;
    return 0;
  });
}

Awaitable<void> Context::send_event(events::EventBox event) const {
  return read_inner(inner_, [event = std::move(event)](const ContextInner& in) mutable {
    // A closed queue means the loop has ended: the event is dropped.
    (void)in.event_sender.send(EventEnvelope::make(std::move(event)));
  });
}

Awaitable<void> Context::write_event_to_stream(events::EventBox event) const {
  return publish(inner_, std::move(event));
}

Awaitable<void> Context::end_stream() const {
  return end_stream_of(inner_);
}

namespace {

void keep_event(Context::CollectedEvents& kept, events::EventBox event) {
  const std::string_view type = event->event_type();
  auto it = kept.find(type);
  if (it == kept.end()) it = kept.emplace(std::string(type), std::vector<events::EventBox>()).first;
  it->second.push_back(std::move(event));
}

}  // namespace

Awaitable<void> Context::collect_event(events::EventBox event) const {
  return write_inner(inner_, [event = std::move(event)](ContextInner& in) mutable {
    keep_event(in.collected_events, std::move(event));
    return 0;
  });
}

bool Context::try_write_event_to_stream(events::EventBox& event) const {
  std::shared_lock guard(inner_->lock, std::try_to_lock);
  if (!guard) return false;
  publish_locked(*inner_, std::move(event));
  return true;
}

bool Context::try_publish_and_collect(events::EventBox& record, events::EventBox& event) const {
  std::unique_lock guard(inner_->lock, std::try_to_lock);
  if (!guard) return false;
  publish_locked(*inner_, std::move(record));
  keep_event(inner_->collected_events, std::move(event));
  return true;
}

bool Context::try_collect_event(events::EventBox& event) const {
  std::unique_lock guard(inner_->lock, std::try_to_lock);
  if (!guard) return false;
  keep_event(inner_->collected_events, std::move(event));
  return true;
}

Awaitable<void> Context::store_json_entry(std::string key, events::OwnedJson value) const {
  return write_inner(inner_,
                     [key = std::move(key), value = std::move(value)](ContextInner& in) mutable {
                       settle_run_start(in);
                       return std::exchange(in.metadata[std::move(key)], std::move(value));
                     });
}

void Context::record_run_start(SessionPausePolicy policy, const common::Uuid& run_id,
                               std::string workflow_name) const {
  std::optional<ContextInner::RunStart> start(std::in_place, run_id, std::move(workflow_name));
  std::unique_lock guard(inner_->lock);
  inner_->session_pause_policy = policy;
  // A displaced record (none in a new context) goes after the lock.
  std::swap(inner_->run_start, start);
}

Awaitable<std::expected<common::Uuid, AnyError>> Context::run_id() const {
  return read_inner(inner_, [](const ContextInner& in) -> std::expected<common::Uuid, AnyError> {
    // The text the entry would hold reads back as this id.
    if (in.run_start) return in.run_start->run_id;
    const auto it = in.metadata.find("run_id");
    if (it != in.metadata.end() && it->second.get().is_string()) {
      if (auto id = common::Uuid::parse(it->second.get().get_ref<const std::string&>())) {
        return *id;
      }
    }
    return std::unexpected(AnyError::from_message(kRunIdMissing));
  });
}

Awaitable<Context::StateMap> Context::state_snapshot() const {
  return read_inner(inner_, [](const ContextInner& in) { return in.state; });
}

Awaitable<Context::CollectedJson> Context::collected_events_json() const {
  return read_inner(inner_, [](const ContextInner& in) {
    CollectedJson out;
    for (const auto& [type, list] : in.collected_events) {
      auto& forms = out[type];
      forms.reserve(list.size());
      for (const auto& event : list) forms.emplace_back(event->to_json());
    }
    return out;
  });
}

Awaitable<Context::MetadataMap> Context::metadata_snapshot() const {
  return read_inner(inner_, [](const ContextInner& in) {
    Context::MetadataMap out = in.metadata;
    if (in.run_start) add_run_start(out, *in.run_start);
    return out;
  });
}

Awaitable<void> Context::replace_state(StateMap state) const {
  return write_inner(inner_, [state = std::move(state)](ContextInner& in) mutable {
    return std::exchange(in.state, std::move(state));
  });
}

Awaitable<void> Context::replace_collected_events(CollectedEvents events) const {
  return write_inner(inner_, [events = std::move(events)](ContextInner& in) mutable {
    return std::exchange(in.collected_events, std::move(events));
  });
}

Awaitable<void> Context::replace_metadata(MetadataMap metadata) const {
  return write_inner(inner_, [metadata = std::move(metadata)](ContextInner& in) mutable {
    in.run_start.reset();
    return std::exchange(in.metadata, std::move(metadata));
  });
}

std::shared_ptr<void> Context::host_view() const {
  std::lock_guard guard(inner_->host_view_lock);
  return inner_->host_view;
}

bool Context::set_host_view(std::shared_ptr<void> view) const {
  std::lock_guard guard(inner_->host_view_lock);
  if (inner_->host_view_dropped) return false;  // `view` goes after the lock
  inner_->host_view.swap(view);  // the view replaced, if any, goes with `view`, after the lock
  return true;
}

void Context::drop_host_view() const {
  std::shared_ptr<void> view;
  std::shared_ptr<const RoutingTable> routes;
  {
    std::lock_guard guard(inner_->host_view_lock);
    view.swap(inner_->host_view);
    routes.swap(inner_->sole_routes);
    inner_->host_view_dropped = true;
  }
}

void Context::set_sole_routes(std::shared_ptr<const RoutingTable> routes) const {
  std::lock_guard guard(inner_->host_view_lock);
  if (inner_->host_view_dropped) return;  // `routes` goes after the lock
  inner_->sole_routes.swap(routes);
}

std::shared_ptr<const StepRegistration> Context::sole_reader(std::string_view type) const {
  if (type == events::StopEvent::type_name || type == events::InputRequestEvent::type_name)
    return nullptr;
  std::lock_guard guard(inner_->host_view_lock);
  if (!inner_->sole_routes) return nullptr;
  const RoutingTable::StepList* steps = inner_->sole_routes->find(type);
  if (steps == nullptr || steps->size() != 1) return nullptr;
  return steps->front().share<StepRegistration>();
}

}  // namespace vornek::core
