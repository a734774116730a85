#pragma once
// The interface of the layer in the exporter slot (the OTLP and Langfuse exporters implement
// it), and what the subscriber hands it: the registry as context, new spans and events.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "telemetry/callsite.hpp"
#include "telemetry/level.hpp"
#include "telemetry/registry.hpp"

namespace vornek::telemetry {

//! The thread a notification came from: its system id and its name (empty when it has none).
//! The name is the notification's to read during the call only: passed on later, it points into
//! the journal's buffer, which is reused.
struct NotifyingThread {
  std::int64_t id = 0;
  std::string_view name;
};

//! The calling thread as NotifyingThread: read once per thread (two system calls), since a
//! thread's name is set when it starts, before it records spans.
NotifyingThread this_notifying_thread();

//! How long a span was entered (busy) and not (idle) between its creation and its close, on the
//! steady clock. A span counts as entered from the first of its enters that are not matched by
//! an exit, on whatever thread, until the exit that matches the last of them.
struct SpanTimes {
  std::int64_t busy_ns = 0;
  std::int64_t idle_ns = 0;
};

//! When and where a notification was sent, as a span journal (span_journal.hpp) wrote it down
//! on the sending thread, for the layer that it passes the notification on to later. Enter and
//! exit are written down with their steady time only: their system time is the one before them
//! moved on by as much; a record and a follows-from carry the stamp of the notification before.
struct NotificationStamp {
  std::int64_t steady_ns = 0;  //!< steady clock
  std::uint64_t wall_ns = 0;   //!< system clock, since the Unix epoch
  NotifyingThread thread;      //!< known for new spans; id 0 otherwise
  //! For a close, when the journal summed the span's times in place of passing on its enters
  //! and exits (JournalPasses::span_times).
  std::optional<SpanTimes> times;
};

//! The registry as a layer sees it: open spans, their parents and extensions, and the thread's
//! current span; and the time and thread of the notification.
class Context {
 public:
  explicit Context(const Registry& registry) noexcept : registry_(&registry) {}
  //! A notification passed on later: its time and thread are the stamp's, not the present's.
  Context(const Registry& registry, const NotificationStamp& stamp) noexcept
      : registry_(&registry), stamp_(&stamp) {}

  std::optional<SpanRef> span(SpanId id) const { return registry_->get(id); }
  //! The thread's current span (0 when none). Not known to a notification passed on later.
  SpanId current() const noexcept { return registry_->current(); }
  //! The span `id` and its open ancestors, root first (empty when `id` is not open).
  std::vector<SpanRef> scope_from_root(SpanId id) const;

  //! The notification's time on the steady clock and on the system clock, in nanoseconds: the
  //! present, or when it was sent for a notification passed on later.
  std::int64_t steady_ns() const noexcept;
  std::uint64_t wall_ns() const noexcept;
  //! The thread that sent the notification.
  NotifyingThread thread() const;
  //! A closing span's busy and idle time, when a journal summed them on the sending side.
  std::optional<SpanTimes> span_times() const noexcept {
    return stamp_ != nullptr ? stamp_->times : std::nullopt;
  }

 private:
  const Registry* registry_;
  const NotificationStamp* stamp_ = nullptr;
};

//! A span being created.
struct NewSpan {
  const Metadata& metadata;
  std::span<const Field> fields;  //!< values given at creation (borrowed for the call)
  SpanId parent;                  //!< resolved parent: explicit, else the current span; 0 = root
};

//! An event being sent.
struct Event {
  const Metadata& metadata;
  std::string_view message;
  std::span<const Field> fields;  //!< borrowed for the call
  SpanId span;  //!< the event's span: its explicit parent, else the current span; 0 = none
};

//! A layer in the exporter slot. Every method may be called from any thread, concurrently, under
//! the slot's read lock; a layer must therefore not call set_exporter_layer from them. An
//! exception escaping a method is dropped: instrumented code never sees a layer fail.
class Layer {
 public:
  virtual ~Layer() = default;

  //! Asked once per callsite (again after a layer swap). Never refuses the callsite for the
  //! whole subscriber; Sometimes makes the subscriber ask enabled() each time.
  virtual Interest register_callsite(const Metadata& metadata) {
    (void)metadata;
    return Interest::Always;
  }
  //! Asked for callsites of Sometimes interest; false refuses the span or event everywhere.
  virtual bool enabled(const Metadata& metadata, const Context& context) {
    (void)metadata;
    (void)context;
    return true;
  }
  //! The most verbose level this layer can want; nothing beyond it is enabled anywhere.
  virtual std::optional<MaxLevel> max_level_hint() const { return std::nullopt; }

  virtual void on_new_span(const NewSpan& span, SpanId id, const Context& context) {
    (void)span, (void)id, (void)context;
  }
  virtual void on_record(SpanId id, std::span<const Field> values, const Context& context) {
    (void)id, (void)values, (void)context;
  }
  virtual void on_follows_from(SpanId id, SpanId cause, const Context& context) {
    (void)id, (void)cause, (void)context;
  }
  virtual void on_event(const Event& event, const Context& context) { (void)event, (void)context; }
  virtual void on_enter(SpanId id, const Context& context) { (void)id, (void)context; }
  virtual void on_exit(SpanId id, const Context& context) { (void)id, (void)context; }
  //! The span's last reference is gone; it is still readable through the context.
  virtual void on_close(SpanId id, const Context& context) { (void)id, (void)context; }

  //! Called by the exporter slot on the layer that takes the slot from `previous`, before any
  //! notification reaches it and before `previous` is destroyed, with no notification in
  //! flight. What the layers keep in the spans' extensions passes from one to the next with the
  //! registry; a layer that keeps such records elsewhere (a span journal's mirror) takes over
  //! those of `previous` here, so that a span open across the change goes out through it.
  virtual void take_over(Layer& previous) noexcept { (void)previous; }
};

}  // namespace vornek::telemetry
