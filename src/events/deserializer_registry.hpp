#pragma once
// The event-deserializer registry: readers that turn JSON back into a typed event, one per type
// name. Process-wide, created empty on first use; an entry is replaced, never removed.

#include <string_view>

#include "events/fwd.hpp"

namespace vornek::events {

//! Reads an event from `value` (handed over); answers null when it cannot.
using EventDeserializerFn = EventBox (*)(JsonValue value);

//! Makes `reader` the reader of `type_name`, replacing a reader registered before without notice.
//! The name is added to the event-type pool. A null reader is ignored.
void register_event_deserializer(std::string_view type_name, EventDeserializerFn reader);

//! What the reader of `type_name` makes of a copy of `value`, or null when no reader is
//! registered under the name or the reader answers none. The name is looked up, never pooled.
//! The registry's lock is held while the reader runs: readers must not touch the registries.
EventBox try_deserialize_event(std::string_view type_name, const JsonValue& value);

//! Registers deserialize_stop_event under "vornek::StopEvent", once per process; later calls
//! (and calls racing the first) return once it is done. The event loop calls it before it first
//! compares a type name with "vornek::StopEvent".
void ensure_stop_event_deserializer();
//! The same for deserialize_input_request_event under "vornek::InputRequestEvent".
void ensure_input_request_event_deserializer();

//! Reads a StopEvent (see StopEvent::deserialize_from_value); null when that fails.
EventBox deserialize_stop_event(JsonValue value);
//! Reads an InputRequestEvent (see InputRequestEvent::deserialize_from_value); null on failure.
EventBox deserialize_input_request_event(JsonValue value);

}  // namespace vornek::events
