#pragma once
// SerializedEvent: an event reduced to data, as a snapshot stores it.

#include <optional>
#include <string>

#include "events/fwd.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

struct SerializedEvent {
  //! The event's type name, e.g. "vornek::StartEvent".
  std::string event_type;
  //! The event's JSON form.
  OwnedJson data;
  //! The step that emitted the event; none when no step did.
  std::optional<std::string> source_step;

  //! The type name and JSON form of `event`.
  static SerializedEvent from_event(const Event& event, std::optional<std::string> source_step);
  //! The event back: what the reader registered for event_type makes of data, or else a
  //! DynamicEvent of that name and data.
  EventBox into_event() const;
};

}  // namespace vornek::events
