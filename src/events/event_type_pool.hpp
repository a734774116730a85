#pragma once
// The event-type pool: type names turned into texts that live as long as the process, so that
// routing tables and events can hold them as plain views.
//
// Only names the program declares are pooled: the system's own type names, the names under which
// readers are registered, the names steps accept and emit, and what JavaScript's internEventType
// is given. Names that arrive with data (the type of a JavaScript event, of a snapshot's pending
// event, of a peer's request) are looked up, never added, so input cannot grow the pool. The pool
// starts with "vornek::StartEvent", "vornek::StopEvent", "vornek::InputRequestEvent",
// "vornek::InputResponseEvent", "vornek::ProgressEvent", "vornek::lifecycle" and
// "vornek::StreamEnd". Thread-safe; entries are never removed.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vornek::events {

//! The pooled copy of `name`, added when absent. Interning the same name again answers the same
//! copy; the empty name is a name like any other.
std::string_view intern_event_type(std::string_view name);
//! The pooled copy of `name`, or none when it is not in the pool. Never adds.
std::optional<std::string_view> find_event_type(std::string_view name);
//! How many names the pool holds.
std::size_t event_type_pool_size();

}  // namespace vornek::events
