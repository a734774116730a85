#pragma once
// StreamEvent: one item of a run's event stream. The stream is a broadcast channel, which copies
// each value out to every receiver; events are immutable and safe to share between threads, so
// a copy shares the one event instead of cloning it under the channel's lock. A receiver that
// needs an event of its own clones it.

#include <memory>
#include <utility>

#include "events/event.hpp"

namespace vornek::core {

class StreamEvent {
 public:
  //! Takes over `event`, which must not be null.
  explicit StreamEvent(events::EventBox event) : event_(std::move(event)) {}

  const events::Event& event() const noexcept { return *event_; }
  const events::Event* operator->() const noexcept { return event_.get(); }
  //! The shared event itself.
  const std::shared_ptr<const events::Event>& shared() const noexcept { return event_; }
  //! An owned, independent copy of the event.
  events::EventBox clone_boxed() const { return event_->clone_boxed(); }

 private:
  std::shared_ptr<const events::Event> event_;
};

}  // namespace vornek::core
