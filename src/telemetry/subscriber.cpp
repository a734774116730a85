/*
 * Carries each span and event call through the filter, the span registry, the layer in the
 * exporter slot and the console. The filter has the first word, and the layer can only narrow what
 * it lets through. A span's record is created before the layer hears of the span and removed only
 * after the layer was told of its close, so the layer's callbacks run while the record is there.
 */
#include "telemetry/subscriber.hpp"

#include <algorithm>

#include "telemetry/dispatch.hpp"

namespace vornek::telemetry {

SubscriberOptions SubscriberOptions::from_environment() {
  SubscriberOptions options;
  options.filter = LogFilter::from_environment();
  options.console.colour = ConsoleFormatter::colour_from_environment();
  return options;
}

Subscriber::Subscriber(SubscriberOptions options)
    : slot_(std::make_shared<ExporterSlot>()),
      filter_(std::move(options.filter)),
      console_(std::move(options.console)) {}

void Subscriber::set_exporter_layer(std::unique_ptr<Layer> layer) {
  slot_->replace(std::move(layer));
  // After the write lock is released: recomputing asks the new layer under the read lock.
  detail::rebuild_interest();
}

// A failing layer must not break the code it observes, nor leave the subscriber half-notified:
// its exceptions stop here.
template <class F>
void Subscriber::notify_layer(F&& f) const noexcept {
  // A caller that wants an answer presets the one that stands if the layer throws before giving
  // its own.
  try {
    slot_->with_layer(f);
  } catch (...) {
  }
}

// The filter's level is the ceiling: a layer's hint can lower it, and no hint leaves it as it is.
MaxLevel Subscriber::max_level() const {
  MaxLevel max = filter_.max_level();
  notify_layer([&](Layer& layer) {
    if (auto hint = layer.max_level_hint()) max = std::min(max, *hint);
  });
  return max;
}

// Never from either side wins, and Always needs both: a filter's Always with a layer's Sometimes
// gives Sometimes, which makes new_span() ask again for each span. The layer is not asked about a
// callsite that the filter rules out.
Interest Subscriber::register_callsite(const Metadata& metadata) const {
  Interest filter = filter_.interest(metadata);
  if (filter == Interest::Never) return Interest::Never;
  Interest layer = Interest::Always;
  notify_layer([&](Layer& slot_layer) { layer = slot_layer.register_callsite(metadata); });
  if (layer == Interest::Never) return Interest::Never;
  return filter == Interest::Always && layer == Interest::Always ? Interest::Always
                                                                 : Interest::Sometimes;
}

SpanId Subscriber::resolve(Parent parent) const noexcept {
  return parent.is_current() ? registry_.current() : parent.id();
}

bool Subscriber::enabled_here(const Metadata& metadata, std::span<const Field> own_fields,
                              SpanId context) const {
  if (!filter_.enabled(metadata, own_fields, context, registry_)) return false;
  bool enabled = true;
  Context layer_context(registry_);
  notify_layer([&](Layer& layer) { enabled = layer.enabled(metadata, layer_context); });
  return enabled;
}

// The filter sees no fields here, and a filter that throws counts as a no. event() does no
// filtering of its own.
bool Subscriber::event_enabled(const Callsite& callsite, Parent parent) const noexcept {
  try {
    return enabled_here(callsite.metadata(), {}, resolve(parent));
  } catch (...) {
    return false;
  }
}

void Subscriber::event(const Callsite& callsite, Parent parent, std::string_view message,
                       std::span<const Field> fields) noexcept {
  try {
    Event event{callsite.metadata(), message, fields, resolve(parent)};
    Context context(registry_);
    notify_layer([&](Layer& layer) { layer.on_event(event, context); });
    console_.on_event(event, context);
  } catch (...) {
    // A line that cannot be formatted or written is lost without a report.
  }
}

Span Subscriber::new_span(const Callsite& callsite, Parent parent,
                          std::span<const Field> fields) noexcept {
  try {
    const Metadata& metadata = callsite.metadata();
    SpanId parent_id = resolve(parent);
    // Asked before the registry is touched, so that a refused span leaves no record behind.
    if (callsite.interest() == Interest::Sometimes && !enabled_here(metadata, fields, parent_id))
      return Span();
    SpanRef created = registry_.create(metadata, parent_id, fields);
    // The handle exists before anyone is told, so if the console throws, unwinding destroys it and
    // the caller gets an empty span.
    Span span = Span::adopt(this, created.id());
    NewSpan attributes{metadata, fields, created.parent()};
    Context context(registry_);
    notify_layer([&](Layer& layer) { layer.on_new_span(attributes, created.id(), context); });
    console_.on_new_span(created.id(), context);
    return span;
  } catch (...) {
    return Span();
  }
}

void Subscriber::record(SpanId id, std::span<const Field> fields) noexcept {
  try {
    // Recorded first, so that the layer and the console find the new values in the registry; if
    // this throws, neither is told.
    registry_.record(id, fields);
    Context context(registry_);
    notify_layer([&](Layer& layer) { layer.on_record(id, fields, context); });
    console_.on_record(id, context);
  } catch (...) {
  }
}

void Subscriber::follows_from(SpanId id, SpanId cause) noexcept {
  Context context(registry_);
  notify_layer([&](Layer& layer) { layer.on_follows_from(id, cause, context); });
}

void Subscriber::enter(SpanId id) noexcept {
  try {
    registry_.push_entered(id);
  } catch (...) {
    return;  // not on the stack: exit() will find nothing to pop and stay silent too
  }
  Context context(registry_);
  notify_layer([&](Layer& layer) { layer.on_enter(id, context); });
}

void Subscriber::exit(SpanId id) noexcept {
  // An exit without a matching entry stops here, so the layer gets no on_exit for an enter that
  // failed to reach the stack.
  if (!registry_.pop_entered(id)) return;
  Context context(registry_);
  notify_layer([&](Layer& layer) { layer.on_exit(id, context); });
}

void Subscriber::clone(SpanId id) noexcept {
  registry_.clone(id);
}

void Subscriber::close(SpanId id) noexcept {
  Context context(registry_);
  // A loop rather than recursion: closing a span drops its reference to its parent, which may
  // close in turn, up a chain of any depth.
  while (id != 0 && registry_.release(id)) {
    // Told before remove(), while the record can still be read. With C under B under A, each held
    // only by its child, closing C reports C, B, A; the loop ends at id 0 or at the first span
    // still referenced.
    notify_layer([&](Layer& layer) { layer.on_close(id, context); });
    id = registry_.remove(id);
  }
}

}  // namespace vornek::telemetry
