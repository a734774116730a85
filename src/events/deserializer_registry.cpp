#include "events/deserializer_registry.hpp"

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "events/event_type_pool.hpp"
#include "events/input_request_event.hpp"
#include "events/sharded_map.hpp"
#include "events/stop_event.hpp"

namespace vornek::events {
namespace {

// Keys are pooled names, so they live as long as the process.
using ReaderTable =
    std::unordered_map<std::string_view, EventDeserializerFn, detail::NameHash, std::equal_to<>>;

// Never destroyed, like the event-type pool.
detail::Sharded<ReaderTable>& readers() {
  static auto* const instance = new detail::Sharded<ReaderTable>();
  return *instance;
}

}  // namespace

void register_event_deserializer(std::string_view type_name, EventDeserializerFn reader) {
  if (reader == nullptr) return;
  const std::string_view name = intern_event_type(type_name);
  auto& shard = readers().shard_for(name);
  std::unique_lock lock(shard.lock);
  shard.table.insert_or_assign(name, reader);
}

EventBox try_deserialize_event(std::string_view type_name, const JsonValue& value) {
  auto& shard = readers().shard_for(type_name);
  std::shared_lock lock(shard.lock);
  auto it = shard.table.find(type_name);
  if (it == shard.table.end()) return nullptr;
  try {
    return it->second(value);
  } catch (...) {
    // Readers answer failures as none; one that throws is treated the same way.
    return nullptr;
  }
}

void ensure_stop_event_deserializer() {
  static std::once_flag once;
  std::call_once(once,
                 [] { register_event_deserializer(StopEvent::type_name, deserialize_stop_event); });
}

void ensure_input_request_event_deserializer() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_event_deserializer(InputRequestEvent::type_name, deserialize_input_request_event);
  });
}

EventBox deserialize_stop_event(JsonValue value) {
  auto event = StopEvent::deserialize_from_value(std::move(value));
  if (!event) return nullptr;
  return std::make_unique<StopEvent>(std::move(*event));
}

EventBox deserialize_input_request_event(JsonValue value) {
  auto event = InputRequestEvent::deserialize_from_value(value);
  if (!event) return nullptr;
  return std::make_unique<InputRequestEvent>(std::move(*event));
}

}  // namespace vornek::events
