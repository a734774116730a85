#pragma once
// The engine's structured logging and tracing: events and spans with a target, a level and
// named fields, sent to the process-wide subscriber (see subscriber.hpp and global.hpp).
//
//   VORNEK_EVENT(Level::Warn, "vornek_llm::retry", "retrying", field("attempt", n));
//   VORNEK_WARN("vornek_llm::retry", fmt::format("retrying after {}ms", ms));
//
//   auto span = VORNEK_SPAN(Level::Info, "vornek_core::event_loop", "workflow.run",
//                           field("run_id", id));
//   auto entered = span.enter();  // events and spans on this thread are now its children
//   span.record("steps", count);
//
// Cost when disabled: a level above the subscriber's maximum is decided by one relaxed load and
// a comparison; otherwise each macro use owns a static callsite that caches the subscriber's
// interest (callsite.hpp); where the decision depends on the spans around (span selectors in
// the filter) an out-of-line test follows. An event's message and field expressions are only
// evaluated once it has passed all of them, so nothing is formatted or allocated for a refused
// event, and a message may be built with fmt::format inside the macro. A span's field
// expressions are evaluated before that last test, because span selectors match them.
//
// Level and target must be constant expressions (they live in the static callsite); the span
// name too. `field(...)` and `display(...)` (display.hpp) need no qualification inside the macro
// arguments. Field expressions of VORNEK_SPAN are evaluated inside a lambda: await their values
// into locals first when in a coroutine.
//
// This header is included by every engine file: it pulls in only small standard headers.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "telemetry/callsite.hpp"
#include "telemetry/field.hpp"
#include "telemetry/level.hpp"
#include "telemetry/span.hpp"

namespace vornek::telemetry {

namespace detail {

//! The current subscriber's most verbose level (a MaxLevel); Off while none is installed.
extern std::atomic<std::uint8_t> max_level;

inline bool level_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= max_level.load(std::memory_order_relaxed);
}

//! The context-dependent test of an event callsite of Sometimes interest (span selectors, the
//! layer's own test), made before the message and fields are evaluated.
bool event_enabled_here(const Callsite& callsite, Parent parent) noexcept;
inline bool event_enabled(const Callsite& callsite, Parent parent) noexcept {
  return callsite.interest() != Interest::Sometimes || event_enabled_here(callsite, parent);
}
//! Sends an event that passed all tests to the current subscriber.
void emit_event(Callsite& callsite, Parent parent, std::string_view message,
                std::initializer_list<Field> fields) noexcept;
//! Creates a span in the current subscriber, or returns a disabled span when it refuses it.
Span new_span(Callsite& callsite, Parent parent, std::initializer_list<Field> fields) noexcept;

}  // namespace detail

}  // namespace vornek::telemetry

//! An event at `level` from `target` with a message and fields; its span is the thread's current
//! span.
#define VORNEK_EVENT(level, target, message, ...)                        \
  VORNEK_EVENT_IN(::vornek::telemetry::Parent::current(), level, target, \
                  message __VA_OPT__(, ) __VA_ARGS__)

//! An event with an explicit parent: a `Span`, `Parent::root()` or `Parent::of(id)`.
#define VORNEK_EVENT_IN(parent, level, target, message, ...)                                  \
  do {                                                                                        \
    static constinit ::vornek::telemetry::Callsite vornek_event_callsite_{                    \
        ::vornek::telemetry::Metadata{"event", (target), (level),                             \
                                      ::vornek::telemetry::CallsiteKind::Event, __FILE__,     \
                                      static_cast<std::uint32_t>(__LINE__)}};                 \
    if (::vornek::telemetry::detail::level_enabled(level) &&                                  \
        vornek_event_callsite_.interested()) {                                                \
      const ::vornek::telemetry::Parent vornek_event_parent_{parent};                         \
      if (::vornek::telemetry::detail::event_enabled(vornek_event_callsite_,                  \
                                                     vornek_event_parent_)) {                 \
        using namespace ::vornek::telemetry::fields;                                          \
        ::vornek::telemetry::detail::emit_event(vornek_event_callsite_, vornek_event_parent_, \
                                                (message), {__VA_ARGS__});                    \
      }                                                                                       \
    }                                                                                         \
  } while (false)

#define VORNEK_ERROR(target, message, ...) \
  VORNEK_EVENT(::vornek::telemetry::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORNEK_WARN(target, message, ...) \
  VORNEK_EVENT(::vornek::telemetry::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORNEK_INFO(target, message, ...) \
  VORNEK_EVENT(::vornek::telemetry::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORNEK_DEBUG(target, message, ...) \
  VORNEK_EVENT(::vornek::telemetry::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VORNEK_TRACE(target, message, ...) \
  VORNEK_EVENT(::vornek::telemetry::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)

//! A new span (a `vornek::telemetry::Span`) named `name` at `level` from `target`, with fields;
//! its parent is the thread's current span. Disabled (and free) when the subscriber refuses it.
#define VORNEK_SPAN(level, target, name, ...)                           \
  VORNEK_SPAN_IN(::vornek::telemetry::Parent::current(), level, target, \
                 name __VA_OPT__(, ) __VA_ARGS__)

//! A new span with an explicit parent: a `Span`, `Parent::root()` or `Parent::of(id)`.
#define VORNEK_SPAN_IN(parent, level, target, name, ...)                                           \
  ([&]() -> ::vornek::telemetry::Span {                                                            \
    static constinit ::vornek::telemetry::Callsite vornek_span_callsite_{                          \
        ::vornek::telemetry::Metadata{(name), (target), (level),                                   \
                                      ::vornek::telemetry::CallsiteKind::Span, __FILE__,           \
                                      static_cast<std::uint32_t>(__LINE__)}};                      \
    if (::vornek::telemetry::detail::level_enabled(level) && vornek_span_callsite_.interested()) { \
      using namespace ::vornek::telemetry::fields;                                                 \
      return ::vornek::telemetry::detail::new_span(vornek_span_callsite_, (parent),                \
                                                   {__VA_ARGS__});                                 \
    }                                                                                              \
    return ::vornek::telemetry::Span();                                                            \
  }())
