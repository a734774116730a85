#include "core/run_snapshot.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/session_ref.hpp"
#include "core/trace_target.hpp"
#include "telemetry/trace.hpp"

namespace vornek::core {

namespace {

std::vector<std::string> key_texts(const std::vector<RegistryKey>& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const auto& key : keys) texts.push_back(key.to_string());
  return texts;
}

// The "keys" field of the log events: ["k1", "k2"].
std::string key_list_text(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_text(keys[i]);
  }
  out += "]";
  return out;
}

nlohmann::json string_array(const std::vector<std::string>& texts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

// {"data": [bytes as integers], "type_tag": tag}
nlohmann::json serialized_ref_record(const std::vector<std::uint8_t>& bytes, std::string tag) {
  nlohmann::json data = nlohmann::json::array();
  data.get_ref<nlohmann::json::array_t&>().reserve(bytes.size());
  for (std::uint8_t byte : bytes) data.push_back(byte);
  return nlohmann::json{{"data", std::move(data)}, {"type_tag", std::move(tag)}};
}

void warn_dropped(SessionPausePolicy policy, const std::vector<std::string>& keys) {
  const std::uint64_t count = keys.size();
  const std::string listed = key_list_text(keys);
  switch (policy) {
    case SessionPausePolicy::WarnDrop:
      VORNEK_WARN(kEventLoopTarget, "dropping live session refs from snapshot (WarnDrop policy)",
                  field("count", count), field("keys", listed));
      break;
    case SessionPausePolicy::PickleOrError:
      VORNEK_WARN(kEventLoopTarget,
                  "dropping live session refs from snapshot (PickleOrError policy, no pickler "
                  "registered)",
                  field("count", count), field("keys", listed));
      break;
    case SessionPausePolicy::PickleOrSerialize:
      VORNEK_WARN(kEventLoopTarget,
                  "dropping live session refs from snapshot (PickleOrSerialize policy, entries "
                  "did not implement SessionRefSerializable)",
                  field("count", count), field("keys", listed));
      break;
    case SessionPausePolicy::HardError:
      break;
  }
}

using Metadata = std::map<std::string, events::OwnedJson>;

// Removes the registry's UntilSnapshot references; their objects are released at once.
runtime::Awaitable<void> purge_until_snapshot(std::shared_ptr<SessionRefRegistry> registry) {
  auto keys_op = registry->keys();
  const std::vector<RegistryKey> keys = co_await std::move(keys_op);
  for (const auto& key : keys) {
    auto lifetime_op = registry->lifetime_of(key);
    const std::optional<RefLifetime> lifetime = co_await std::move(lifetime_op);
    if (lifetime != RefLifetime::UntilSnapshot) continue;
    auto remove_op = registry->remove(key);
    { LiveObject released = co_await std::move(remove_op); }
    const std::string text = key.to_string();
    VORNEK_DEBUG(kEventLoopTarget, "purged UntilSnapshot session ref before snapshot walk",
                 field("key", text));
  }
}

// The tag and bytes of one serializable reference, or why it has none. A serializer that throws
// has failed like one that answers an error: its entry is left out, the snapshot goes on.
struct SerializedRef {
  std::string tag;
  std::expected<std::vector<std::uint8_t>, std::string> bytes;
};

SerializedRef serialize_one(const SessionRefSerializable& view) {
  SerializedRef out{{}, std::unexpected(std::string("serializer threw a non-standard exception"))};
  try {
    out.tag = view.type_tag();
    auto bytes = view.serialize();
    if (bytes) {
      out.bytes = std::move(*bytes);
    } else {
      out.bytes = std::unexpected(bytes.error().message());
    }
  } catch (const std::exception& e) {
    out.bytes = std::unexpected(std::string(e.what()));
  } catch (...) {
  }
  return out;
}

// PickleOrSerialize: the bytes of every serializable reference, and the live keys left out.
runtime::Awaitable<void> serialize_refs(std::shared_ptr<SessionRefRegistry> registry,
                                        Metadata* metadata) {
  auto keys_op = registry->keys();
  const std::vector<RegistryKey> live = co_await std::move(keys_op);
  auto entries_op = registry->serializable_entries();
  const auto entries = co_await std::move(entries_op);

  nlohmann::json records = nlohmann::json::object();
  std::unordered_set<RegistryKey, RegistryKeyHash> serialized;
  serialized.reserve(entries.size());
  for (const auto& [key, view] : entries) {
    std::string text = key.to_string();
    SerializedRef ref = serialize_one(*view);
    if (!ref.bytes) {
      VORNEK_WARN(
          kEventLoopTarget, "session ref serialization failed; dropping entry from snapshot",
          field("key", text), field("type_tag", ref.tag), field("error", ref.bytes.error()));
      continue;
    }
    records[std::move(text)] = serialized_ref_record(*ref.bytes, std::move(ref.tag));
    serialized.insert(key);
  }
  if (!records.empty())
    (*metadata)[std::string(kSerializedSessionRefsKey)] = events::OwnedJson(std::move(records));

  std::vector<std::string> left;
  for (const auto& key : live) {
    if (!serialized.contains(key)) left.push_back(key.to_string());
  }
  if (!left.empty()) {
    warn_dropped(SessionPausePolicy::PickleOrSerialize, left);
    (*metadata)[std::string(kDroppedSessionRefsKey)] = events::OwnedJson(string_array(left));
  }
}

// The walk over the run's session references under its pause policy: writes the reserved keys
// into the snapshot's metadata, or fails under HardError.
runtime::Awaitable<std::expected<void, WorkflowError>> walk_session_refs(Context ctx,
                                                                         Metadata* metadata) {
  auto policy_op = ctx.session_pause_policy();
  const SessionPausePolicy policy = co_await std::move(policy_op);
  std::shared_ptr<SessionRefRegistry> registry = ctx.session_registry();

  auto purge_op = purge_until_snapshot(registry);
  co_await std::move(purge_op);

  auto empty_op = registry->is_empty();
  const bool empty = co_await std::move(empty_op);
  if (empty) co_return std::expected<void, WorkflowError>{};

  if (policy == SessionPausePolicy::PickleOrSerialize) {
    auto serialize_op = serialize_refs(registry, metadata);
    co_await std::move(serialize_op);
    co_return std::expected<void, WorkflowError>{};
  }

  auto keys_op = registry->keys();
  const std::vector<RegistryKey> live = co_await std::move(keys_op);
  std::vector<std::string> keys = key_texts(live);
  if (policy == SessionPausePolicy::HardError)
    co_return std::unexpected(WorkflowError::session_refs_not_serializable(std::move(keys)));
  if (keys.empty()) co_return std::expected<void, WorkflowError>{};
  warn_dropped(policy, keys);
  (*metadata)[std::string(kDroppedSessionRefsKey)] = events::OwnedJson(string_array(keys));
  co_return std::expected<void, WorkflowError>{};
}

}  // namespace

runtime::Awaitable<std::expected<WorkflowSnapshot, WorkflowError>> snapshot_run(
    Context ctx, std::string workflow_name, common::Uuid run_id,
    std::vector<events::SerializedEvent> pending_events) {
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = std::move(workflow_name);
  snapshot.run_id = run_id;
  snapshot.pending_events = std::move(pending_events);

  auto state_op = ctx.state_snapshot();
  Context::StateMap state = co_await std::move(state_op);
  for (auto& [key, value] : state) snapshot.context_state.emplace(key, std::move(value));

  auto collected_op = ctx.collected_events_json();
  Context::CollectedJson collected = co_await std::move(collected_op);
  for (auto& [type_name, list] : collected)
    snapshot.collected_events.emplace(type_name, std::move(list));

  auto metadata_op = ctx.metadata_snapshot();
  Context::MetadataMap metadata = co_await std::move(metadata_op);
  for (auto& [key, value] : metadata) snapshot.metadata.emplace(key, std::move(value));

  auto walk_op = walk_session_refs(ctx, &snapshot.metadata);
  auto walked = co_await std::move(walk_op);
  if (!walked) co_return std::unexpected(std::move(walked.error()));

  snapshot.timestamp = common::UtcTime::now();
  co_return snapshot;
}

}  // namespace vornek::core
