#pragma once
// EventEnvelope: one item of a run's event queue, the way every event reaches the event loop.

#include <optional>
#include <string>
#include <utility>

#include "common/timestamp.hpp"
#include "common/uuid.hpp"
#include "events/event.hpp"

namespace vornek::core {

struct EventEnvelope {
  events::EventBox event;
  //! The step that emitted the event; none for events from outside a step.
  std::optional<std::string> source_step;
  common::Uuid envelope_id;   //!< a fresh random (version 4) id
  common::Timestamp sent_at;  //!< UTC, when the envelope was made

  //! Wraps `event` with a fresh id and the current time.
  static EventEnvelope make(events::EventBox event,
                            std::optional<std::string> source_step = std::nullopt) {
    return EventEnvelope{std::move(event), std::move(source_step), common::Uuid::new_v4(),
                         common::timestamp_now()};
  }
};

}  // namespace vornek::core
