#include "events/serialized_event.hpp"

#include <nlohmann/json.hpp>

#include "events/deserializer_registry.hpp"
#include "events/dynamic_event.hpp"

namespace vornek::events {

SerializedEvent SerializedEvent::from_event(const Event& event,
                                            std::optional<std::string> source_step) {
  return SerializedEvent{std::string(event.event_type()), event.to_json(), std::move(source_step)};
}

EventBox SerializedEvent::into_event() const {
  if (EventBox typed = try_deserialize_event(event_type, data.get())) return typed;
  return std::make_unique<DynamicEvent>(event_type, data.get());
}

}  // namespace vornek::events
