#pragma once
// Span handles: `Span` (a reference to one open span), `Entered` (the guard that makes it the
// thread's current span) and `Parent` (how a new span or event finds its parent).

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "telemetry/field.hpp"

namespace vornek::telemetry {

class Subscriber;
class Span;

//! A span's identifier within its subscriber; 0 means "no span".
using SpanId = std::uint64_t;

//! The parent of a new span or event: the thread's current span (the default), no parent at all
//! (a root), or a given span. A disabled span given as parent means "no parent": falling back
//! to the thread's current span could attach the child to an unrelated task's span.
class Parent {
 public:
  static constexpr Parent current() noexcept { return Parent(true, 0); }
  static constexpr Parent root() noexcept { return Parent(false, 0); }
  static constexpr Parent of(SpanId id) noexcept { return Parent(false, id); }
  Parent(const Span& span) noexcept;  // NOLINT: a span reads well as a parent

  constexpr bool is_current() const noexcept { return current_; }
  //! The explicit parent (0 for a root); meaningless when is_current().
  constexpr SpanId id() const noexcept { return id_; }

 private:
  constexpr Parent(bool current, SpanId id) noexcept : id_(id), current_(current) {}
  SpanId id_;
  bool current_;
};

class Entered;

//! A reference to an open span. Copies share the span; the span closes (and the exporter slot's
//! layer sees it close) when the last copy, and the last child span, is gone. A default-made
//! span is disabled: every operation on it does nothing.
//!
//! Spans belong to the subscriber that created them, which lives for the rest of the process.
class [[nodiscard]] Span {
 public:
  Span() noexcept = default;
  Span(const Span& other) noexcept;
  Span(Span&& other) noexcept;
  Span& operator=(const Span& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  ~Span();

  bool is_disabled() const noexcept { return id_ == 0; }
  SpanId id() const noexcept { return id_; }

  //! Makes this span the thread's current span until the guard is destroyed. Do not keep a guard
  //! across a suspension point of a coroutine: the coroutine may resume on another thread. Give
  //! such spans and events an explicit parent instead (VORNEK_SPAN_IN / VORNEK_EVENT_IN).
  [[nodiscard]] Entered enter() const noexcept;

  //! Records values on the span: a field already recorded is replaced, a new one is added.
  void record(std::initializer_list<Field> fields) const noexcept;
  void record(std::string_view name, FieldValue value) const noexcept { record({{name, value}}); }

  //! Notes that this span was caused by `cause` without being its child.
  void follows_from(const Span& cause) const noexcept;

  //! Used by the subscriber to hand out a span it has just created (one reference owned).
  static Span adopt(Subscriber* subscriber, SpanId id) noexcept { return Span(subscriber, id); }

 private:
  friend class Entered;
  Span(Subscriber* subscriber, SpanId id) noexcept : subscriber_(subscriber), id_(id) {}
  void release() noexcept;

  Subscriber* subscriber_ = nullptr;
  SpanId id_ = 0;
};

//! The guard of an entered span. Not movable: `auto entered = span.enter();` keeps it in place.
class [[nodiscard]] Entered {
 public:
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered();

 private:
  friend class Span;
  explicit Entered(const Span& span) noexcept;
  Span span_;  //!< keeps the span open while it is entered
};

inline Parent::Parent(const Span& span) noexcept : id_(span.id()), current_(false) {}

}  // namespace vornek::telemetry
