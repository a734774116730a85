/*
 * Brings a run back from a WorkflowSnapshot and starts its event loop again, either with a live
 * Workflow or with a bare list of steps. Both public entry points build RunSettings and hand over
 * to restore_and_start, which makes new channels and a context, fills the context through
 * restore_context, and gives the snapshot's pending events to start_run. Restoring must finish
 * before start_run, since the loop begins taking events at once. Session references are rebuilt
 * last, through deserializers keyed by type tag, and a failure there means that no run starts.
 */
#include "core/resume.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "codec/record.hpp"
#include "core/event_loop.hpp"
#include "core/run_snapshot.hpp"
#include "core/type_tagged_frame.hpp"
#include "events/deserializer_registry.hpp"
#include "events/dynamic_event.hpp"
#include "events/serialized_event.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::core {

namespace {

// The event a kept or queued event's type name and JSON form stand for: what the reader
// registered for the name makes of the form, or else a DynamicEvent that takes the form over
// (SerializedEvent::into_event would copy it).
events::EventBox event_of(std::string type_name, events::OwnedJson data) {
  // The reader only looks at the JSON here, so the form is still whole for the fallback when it
  // answers null; moving data or type_name any earlier would leave the DynamicEvent empty.
  if (events::EventBox typed = events::try_deserialize_event(type_name, data.get())) return typed;
  return std::make_unique<events::DynamicEvent>(std::move(type_name), std::move(data.get()));
}

// One member of "__vornek_serialized_session_refs": the entry to store, or the sentence saying
// why there is none.
struct RebuiltRef {
  // The key is parsed from the member's name, so the object is stored again under the key it had
  // in the snapshot.
  RegistryKey key;
  std::shared_ptr<SessionRefSerializable> object;
};

// Checks the record step by step and stops at the first fault, so a bad record yields exactly one
// sentence. An object that comes back is never null.
std::expected<RebuiltRef, std::string> rebuild_ref(const std::string& name,
                                                   const nlohmann::json& record,
                                                   const SessionRefDeserializers& deserializers) {
  auto key = common::Uuid::parse(name);
  if (!key) return std::unexpected(fmt::format("invalid RegistryKey '{}'", name));
  if (!record.is_object())
    return std::unexpected(fmt::format("record for key {} is not an object", name));
  auto tag_member = record.find("type_tag");
  if (tag_member == record.end() || !tag_member->is_string())
    return std::unexpected(fmt::format("record for key {} missing type_tag", name));
  // A reference into record, not a copy: it is valid only while the caller keeps the JSON alive.
  const std::string& tag = tag_member->get_ref<const std::string&>();
  auto data_member = record.find("data");
  if (data_member == record.end())
    return std::unexpected(fmt::format("record for key {} missing data", name));
  auto bytes = codec::from_value<std::vector<std::uint8_t>>(*data_member);
  if (!bytes)
    return std::unexpected(
        fmt::format("failed to decode data bytes for {}: {}", name, bytes.error().message()));
  auto deserializer = deserializers.find(tag);
  // An entry that holds no callable counts as unregistered, so the call below never goes through
  // an empty one.
  if (deserializer == deserializers.end() || !deserializer->second)
    return std::unexpected(
        fmt::format("no registered deserializer for type_tag '{}' (key {})", tag, name));
  auto object = deserializer->second(*bytes);
  if (!object)
    return std::unexpected(fmt::format("deserializer for type_tag '{}' failed on key {}: {}", tag,
                                       name, object.error().message()));
  // A deserializer that answers no object has failed as well: an entry without a value would
  // be lost to every lookup and every later snapshot.
  if (!*object)
    return std::unexpected(
        fmt::format("deserializer for type_tag '{}' failed on key {}: no object", tag, name));
  return RebuiltRef{*key, std::move(*object)};
}

// Rebuilds the serialized references into `registry`; the sentences of those that fail.
runtime::Awaitable<std::vector<std::string>> rebuild_session_refs(
    std::shared_ptr<SessionRefRegistry> registry, events::OwnedJson serialized,
    SessionRefDeserializers deserializers) {
  // One bad record does not stop the others: with three records of which the second has no
  // type_tag, the first and third are still inserted and one sentence is returned. The registry
  // may therefore be partly filled when errors come back.
  std::vector<std::string> errors;
  // Refers into the by-value parameter, which lives in this coroutine's frame and so outlasts the
  // waits in the loop.
  const nlohmann::json& records = serialized.get();
  if (!records.is_object()) {
    errors.emplace_back(std::string(kSerializedSessionRefsKey) + " metadata is not a JSON object");
    co_return errors;
  }
  // JSON objects keep their members sorted by name.
  for (const auto& [name, record] : records.items()) {
    auto rebuilt = rebuild_ref(name, record, deserializers);
    if (!rebuilt) {
      errors.push_back(std::move(rebuilt.error()));
      continue;
    }
    auto insert_op = registry->insert_with_key(rebuilt->key, SerializableObject(rebuilt->object));
    auto inserted = co_await std::move(insert_op);
    if (!inserted)
      errors.push_back(
          fmt::format("registry insert failed for {}: {}", name, inserted.error().message()));
  }
  co_return errors;
}

}  // namespace

// A step is entered once for each type name it accepts, in the order of the steps given: one that
// accepts two types appears under both.
RoutingTable routing_table_of(std::span<const StepKind> steps) {
  RoutingTable table;
  for (const StepKind& step : steps) {
    for (std::string_view type_name : step.accepts()) table.append(type_name, step);
  }
  return table;
}

// Answers one entry per distinct type_tag in the snapshot, all with the same frame decoder.
// Malformed records are passed over here without an error; rebuild_ref reports them if the rebuild
// runs. Without any usable tag the map is empty, which makes restore_context skip the rebuild.
SessionRefDeserializers type_tagged_frame_deserializers(const WorkflowSnapshot& snapshot) {
  SessionRefDeserializers out;
  auto found = snapshot.metadata.find(std::string(kSerializedSessionRefsKey));
  if (found == snapshot.metadata.end() || !found->second.get().is_object()) return out;
  for (const auto& [name, record] : found->second.get().items()) {
    if (!record.is_object()) continue;
    auto tag = record.find("type_tag");
    if (tag == record.end() || !tag->is_string()) continue;
    // Many records may share a tag; try_emplace keeps the first entry and ignores the repeats.
    out.try_emplace(tag->get<std::string>(),
                    [](std::span<const std::uint8_t> bytes)
                        -> std::expected<std::shared_ptr<SessionRefSerializable>, SessionRefError> {
                      auto decoded = decode_type_tagged_frame(bytes);
                      if (!decoded) return std::unexpected(std::move(decoded.error()));
                      return std::shared_ptr<SessionRefSerializable>(std::move(*decoded));
                    });
  }
  return out;
}

// Replaces the context's state, collected events and metadata wholesale, then rebuilds the session
// references. Only the last part can answer an error, and by then the other three are already in
// place, so a context whose restore failed is not fit to start a run.
runtime::Awaitable<std::expected<void, WorkflowError>> restore_context(
    Context ctx, WorkflowSnapshot snapshot, SessionRefDeserializers deserializers) {
  Context::StateMap state;
  state.reserve(snapshot.context_state.size());
  for (auto& [key, value] : snapshot.context_state) state.emplace(key, std::move(value));
  auto state_op = ctx.replace_state(std::move(state));
  co_await std::move(state_op);

  Context::CollectedEvents collected;
  collected.reserve(snapshot.collected_events.size());
  for (auto& [type_name, list] : snapshot.collected_events) {
    std::vector<events::EventBox> kept;
    kept.reserve(list.size());
    // type_name is copied for each event because the whole list shares it and the map entry below
    // needs it too; the JSON is moved.
    for (auto& json : list) kept.push_back(event_of(type_name, std::move(json)));
    collected.emplace(type_name, std::move(kept));
  }
  auto collected_op = ctx.replace_collected_events(std::move(collected));
  co_await std::move(collected_op);

  // Nothing in this code adds "run_id" or "workflow_name" to the metadata, which start_run expects
  // in the context, so they have to come from the snapshot's own metadata.
  Context::MetadataMap metadata;
  metadata.reserve(snapshot.metadata.size());
  for (auto& [key, value] : snapshot.metadata) metadata.emplace(key, std::move(value));
  auto metadata_op = ctx.replace_metadata(std::move(metadata));
  co_await std::move(metadata_op);

  std::shared_ptr<SessionRefRegistry> registry = ctx.session_registry();
  // The values in snapshot.metadata were moved out above, so the serialized references are read
  // back from the context.
  auto restored_op = ctx.metadata_snapshot();
  Context::MetadataMap restored = co_await std::move(restored_op);
  auto serialized = restored.find(std::string(kSerializedSessionRefsKey));
  // An empty deserializer map means the references are left unbuilt and the restore succeeds. A
  // map that has entries but lacks one record's tag is different: that record becomes an error.
  if (serialized == restored.end() || deserializers.empty())
    co_return std::expected<void, WorkflowError>{};

  auto rebuild_op = rebuild_session_refs(std::move(registry), std::move(serialized->second),
                                         std::move(deserializers));
  std::vector<std::string> errors = co_await std::move(rebuild_op);
  if (!errors.empty())
    co_return std::unexpected(WorkflowError::session_refs_not_serializable(std::move(errors)));
  co_return std::expected<void, WorkflowError>{};
}

namespace {

// Restores `snapshot` into a new context and starts its run under `settings`, with the
// snapshot's name and run id and its pending events first. With `workflow`, the context also
// takes the workflow's retry policy and pause policy.
runtime::Awaitable<std::expected<WorkflowHandler, WorkflowError>> restore_and_start(
    WorkflowSnapshot snapshot, RunSettings settings, SessionRefDeserializers deserializers,
    std::shared_ptr<const Workflow> workflow) {
  RunChannels channels = RunChannels::make();
  Context ctx(channels.inbox.events, channels.stream);
  // Set before the start because start_run wants the workflow-level retry policy already in the
  // context.
  if (workflow) ctx.retry_stack().workflow = workflow->retry();

  // Overrides whatever name the settings came with, so the run goes on under the name in the
  // snapshot.
  settings.workflow_name = std::move(snapshot.workflow_name);
  const common::Uuid run_id = snapshot.run_id;
  // Taken out before the snapshot is moved into restore_context, as is the run id; these events go
  // to the loop's queue, not into the context.
  std::vector<events::SerializedEvent> pending = std::move(snapshot.pending_events);
  auto restoring = restore_context(ctx, std::move(snapshot), std::move(deserializers));
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  if (workflow) {
    auto setting = ctx.set_session_pause_policy(workflow->session_pause_policy());
    co_await std::move(setting);
  }

  // Keeps the snapshot's order, which start_run keeps in turn when it queues them ahead of
  // anything sent later.
  std::vector<EventEnvelope> first;
  first.reserve(pending.size());
  for (auto& event : pending) {
    first.push_back(
        EventEnvelope::make(event_of(std::move(event.event_type), std::move(event.data)),
                            std::move(event.source_step)));
  }
  pending.clear();

  co_return start_run(std::move(channels), std::move(ctx), std::move(settings), run_id,
                      std::move(first), /*start_paused=*/false);
}

}  // namespace

// Resumes without a Workflow: routes come from steps, there is no input handler, and the context
// keeps its own default retry and pause policies. run_timeout is measured from the new loop's
// start, so with a limit of 10 s the run gets the full 10 s again, whatever it used before the
// snapshot.
runtime::Awaitable<std::expected<WorkflowHandler, WorkflowError>> resume_from_snapshot(
    WorkflowSnapshot snapshot, std::vector<StepKind> steps,
    std::optional<common::Duration> run_timeout, SessionRefDeserializers deserializers) {
  auto routes = std::make_shared<const RoutingTable>(routing_table_of(steps));
  // From here the routing table serves the run; clearing releases this frame's steps instead of
  // holding them through the waits below.
  steps.clear();
  // The empty first member is the workflow name, which restore_and_start fills in from the
  // snapshot.
  RunSettings settings{{},
                       run_timeout,
                       std::move(routes),
                       /*input_handler=*/nullptr,
                       /*auto_publish_events=*/false};
  auto starting = restore_and_start(std::move(snapshot), std::move(settings),
                                    std::move(deserializers), nullptr);
  auto handler = co_await std::move(starting);
  co_return handler;
}

// Takes routes, time-out and the other settings from workflow, which must not be null since it is
// dereferenced at once.
runtime::Awaitable<std::expected<WorkflowHandler, WorkflowError>> resume_workflow_from_snapshot(
    std::shared_ptr<const Workflow> workflow, WorkflowSnapshot snapshot,
    SessionRefDeserializers deserializers) {
  // Read before workflow is moved into the call below.
  RunSettings settings = RunSettings::of(*workflow);
  auto starting = restore_and_start(std::move(snapshot), std::move(settings),
                                    std::move(deserializers), std::move(workflow));
  auto handler = co_await std::move(starting);
  co_return handler;
}

}  // namespace vornek::core
