#pragma once
// Event: the interface of every workflow event. Events are immutable values that move from
// queue to queue and task to task, one owner at a time (an EventBox); copies are made with
// clone_boxed(). Every implementation is safe to hand to another thread and to share.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "events/fwd.hpp"

namespace vornek::events {

//! Base of the native objects a host binding attaches to a DynamicEvent. Implementations must
//! be safe to share between threads; the engine only keeps them alive and hands them back.
class NativePayload {
 public:
  virtual ~NativePayload() = default;
};

class Event {
 public:
  virtual ~Event() = default;

  //! Debug text: the type's name followed by its fields in declaration order.
  virtual std::string fmt() const = 0;
  //! The type name by which events are routed, e.g. "vornek::StopEvent". Built-in events and
  //! DynamicEvents whose name is in the event-type pool answer a text that lives as long as the
  //! process; any other DynamicEvent answers a view of its own name, valid while the event lives
  //! (see event_type_pool.hpp). Compare type names by content, never by address.
  virtual std::string_view event_type() const = 0;
  //! An equal, independent event (a DynamicEvent clone shares its JSON cache and payload).
  virtual EventBox clone_boxed() const = 0;
  //! The event's JSON form; never fails.
  virtual JsonValue to_json() const = 0;
  //! The attached native object: none for every built-in event.
  virtual std::shared_ptr<NativePayload> native_ref() const { return nullptr; }

  //! Access to the concrete value: the event as a T, or null when it is of another type. The
  //! type name plays no part: a DynamicEvent named "vornek::StopEvent" is no StopEvent.
  template <class T>
  const T* as() const noexcept {
    return dynamic_cast<const T*>(this);
  }

 protected:
  Event() = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;
};

}  // namespace vornek::events
