#pragma once
// SerializedEvent: an event still waiting to be delivered, as a checkpoint keeps it: its type
// name and payload. It is not the snapshot's event record (events/serialized_event.hpp), which
// also names the step that emitted the event; nothing converts between the two.

#include <string>

#include "events/owned_json.hpp"

namespace vornek::persist {

struct SerializedEvent {
  //! The event's type name as the event registry knows it; not checked against it here.
  std::string event_type;
  //! The payload, any JSON value; null is a payload, not an absence.
  events::OwnedJson data;

  friend bool operator==(const SerializedEvent&, const SerializedEvent&) = default;
};

}  // namespace vornek::persist
