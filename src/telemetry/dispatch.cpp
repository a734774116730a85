#include "telemetry/dispatch.hpp"

#include <mutex>

#include "telemetry/trace.hpp"

namespace vornek::telemetry {

namespace detail {

std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(MaxLevel::Off)};

struct CallsiteAccess {
  static std::atomic<std::uint8_t>& state(Callsite& callsite) { return callsite.state_; }
  static Callsite*& next(Callsite& callsite) { return callsite.next_; }
  static std::uint8_t state_of(Interest interest) {
    switch (interest) {
      case Interest::Never:
        return Callsite::kNever;
      case Interest::Sometimes:
        return Callsite::kSometimes;
      case Interest::Always:
        return Callsite::kAlways;
    }
    return Callsite::kNever;
  }
  static constexpr std::uint8_t kUnregistered = Callsite::kUnregistered;
  static constexpr std::uint8_t kNever = Callsite::kNever;
};

}  // namespace detail

namespace {

std::atomic<Subscriber*> current{nullptr};

// Every callsite that has been reached, as an intrusive list through the callsites themselves:
// registering allocates nothing. Callsites are statics and are never unlinked, and a callsite's
// link is written once, before the callsite becomes reachable from the head.
//
// No lock of this file is held while the subscriber is asked for a callsite's interest: that
// takes the exporter slot's read lock, and a layer holding that lock may reach a new callsite.
std::mutex callsites_lock;  // guards the head and the linking of callsites
Callsite* callsites_head = nullptr;
std::mutex rebuild_lock;                   // one rebuild at a time
std::atomic<std::uint64_t> generation{0};  // counts rebuilds, so a registration can tell it raced

std::uint8_t compute_state(Callsite& callsite, Subscriber* subscriber) noexcept {
  if (subscriber == nullptr) return detail::CallsiteAccess::kNever;
  try {
    return detail::CallsiteAccess::state_of(subscriber->register_callsite(callsite.metadata()));
  } catch (...) {
    return detail::CallsiteAccess::kNever;
  }
}

}  // namespace

namespace detail {

std::uint8_t register_callsite(Callsite& callsite) noexcept {
  auto& state = CallsiteAccess::state(callsite);
  for (;;) {
    std::uint64_t seen = generation.load(std::memory_order_acquire);
    std::uint8_t computed = compute_state(callsite, current.load(std::memory_order_acquire));
    std::lock_guard lock(callsites_lock);
    std::uint8_t known = state.load(std::memory_order_relaxed);
    if (known != CallsiteAccess::kUnregistered) return known;  // another thread was first
    // A rebuild that started after our computation may have missed this callsite (it was not
    // linked yet): compute again with what is current now.
    if (generation.load(std::memory_order_acquire) != seen) continue;
    CallsiteAccess::next(callsite) = callsites_head;
    callsites_head = &callsite;
    state.store(computed, std::memory_order_relaxed);
    return computed;
  }
}

Subscriber* current_subscriber() noexcept {
  return current.load(std::memory_order_acquire);
}

void set_current_subscriber(Subscriber* subscriber) {
  current.store(subscriber, std::memory_order_release);
  rebuild_interest();
}

void rebuild_interest() {
  std::lock_guard rebuilding(rebuild_lock);
  generation.fetch_add(1, std::memory_order_acq_rel);
  Subscriber* subscriber = current.load(std::memory_order_acquire);
  Callsite* head;
  {
    std::lock_guard lock(callsites_lock);
    head = callsites_head;
  }
  for (Callsite* callsite = head; callsite != nullptr; callsite = CallsiteAccess::next(*callsite)) {
    CallsiteAccess::state(*callsite).store(compute_state(*callsite, subscriber),
                                           std::memory_order_relaxed);
  }
  MaxLevel level = MaxLevel::Off;
  if (subscriber != nullptr) {
    try {
      level = subscriber->max_level();
    } catch (...) {
    }
  }
  max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

bool event_enabled_here(const Callsite& callsite, Parent parent) noexcept {
  Subscriber* subscriber = current_subscriber();
  return subscriber != nullptr && subscriber->event_enabled(callsite, parent);
}

void emit_event(Callsite& callsite, Parent parent, std::string_view message,
                std::initializer_list<Field> fields) noexcept {
  if (Subscriber* subscriber = current_subscriber())
    subscriber->event(callsite, parent, message, std::span(fields.begin(), fields.size()));
}

Span new_span(Callsite& callsite, Parent parent, std::initializer_list<Field> fields) noexcept {
  if (Subscriber* subscriber = current_subscriber())
    return subscriber->new_span(callsite, parent, std::span(fields.begin(), fields.size()));
  return Span();
}

}  // namespace detail

}  // namespace vornek::telemetry
