#pragma once
// The current subscriber and the list of registered callsites (internal to the telemetry area).

#include "telemetry/subscriber.hpp"

namespace vornek::telemetry::detail {

//! The subscriber the macros reach, or null.
Subscriber* current_subscriber() noexcept;
//! Makes `subscriber` current (it must live for the rest of the process) and recomputes the
//! interest of every callsite.
void set_current_subscriber(Subscriber* subscriber);
//! Recomputes the interest of every registered callsite and the maximum level from the current
//! subscriber (after its layer changed).
void rebuild_interest();

}  // namespace vornek::telemetry::detail
