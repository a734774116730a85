#pragma once
// The subscriber: where every span and event goes. A stack of four parts, innermost first:
//
//   1. the span registry (ids, metadata, fields, parents, extensions, per-thread stacks);
//   2. the exporter slot (one replaceable layer, for the OTLP or Langfuse exporter);
//   3. the level filter, consulted before everything inside it: what it rejects is not created,
//      not printed and never reaches the slot;
//   4. the console formatter, printing each event that passed as one line.
//
// Engine code never holds a subscriber: it uses the macros of trace.hpp, which reach the
// current one. A subscriber that has become current lives for the rest of the process, so the
// spans it handed out never outlive it.

#include <memory>
#include <span>
#include <string_view>

#include "telemetry/callsite.hpp"
#include "telemetry/console_formatter.hpp"
#include "telemetry/exporter_slot.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/log_filter.hpp"
#include "telemetry/registry.hpp"
#include "telemetry/span.hpp"

namespace vornek::telemetry {

struct SubscriberOptions {
  LogFilter filter = LogFilter::warn();
  ConsoleOptions console;

  //! What installation uses: the filter from VORNEK_LOG, colour unless NO_COLOR is set to a
  //! non-empty value, lines on standard error.
  static SubscriberOptions from_environment();
};

class Subscriber {
 public:
  explicit Subscriber(SubscriberOptions options);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const LogFilter& filter() const noexcept { return filter_; }
  const Registry& registry() const noexcept { return registry_; }
  //! The slot's shared cell; the reload handle keeps a weak reference to it.
  const std::shared_ptr<ExporterSlot>& exporter_slot() const noexcept { return slot_; }

  //! Puts `layer` into this subscriber's slot, replacing (and destroying) the previous one, then
  //! recomputes the interest of every callsite.
  void set_exporter_layer(std::unique_ptr<Layer> layer);

  //! The most verbose level anything may pass: the filter's, lowered by the layer's hint.
  MaxLevel max_level() const;
  //! The filter's interest combined with the layer's: Never if either refuses.
  Interest register_callsite(const Metadata& metadata) const;

  //! The context-dependent tests of an event callsite of Sometimes interest.
  bool event_enabled(const Callsite& callsite, Parent parent) const noexcept;

  // Notifications, from the macros and from Span. None of them throws.
  //! An event that passed event_enabled.
  void event(const Callsite& callsite, Parent parent, std::string_view message,
             std::span<const Field> fields) noexcept;
  Span new_span(const Callsite& callsite, Parent parent, std::span<const Field> fields) noexcept;
  void record(SpanId id, std::span<const Field> fields) noexcept;
  void follows_from(SpanId id, SpanId cause) noexcept;
  void enter(SpanId id) noexcept;
  void exit(SpanId id) noexcept;
  void clone(SpanId id) noexcept;
  //! Drops a reference; on the last one the span closes, and then its parent loses one.
  void close(SpanId id) noexcept;

 private:
  SpanId resolve(Parent parent) const noexcept;
  //! The context-dependent tests of a callsite of Sometimes interest.
  bool enabled_here(const Metadata& metadata, std::span<const Field> own_fields,
                    SpanId context) const;
  template <class F>
  void notify_layer(F&& f) const noexcept;

  Registry registry_;
  std::shared_ptr<ExporterSlot> slot_;
  LogFilter filter_;
  ConsoleFormatter console_;
};

}  // namespace vornek::telemetry
