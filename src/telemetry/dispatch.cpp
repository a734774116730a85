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
// registering allocates nothing. Callsites are statics and are never unregistered.
std::mutex callsites_lock;
Callsite* callsites_head = nullptr;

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
  std::lock_guard lock(callsites_lock);
  auto& state = CallsiteAccess::state(callsite);
  std::uint8_t known = state.load(std::memory_order_relaxed);
  if (known != CallsiteAccess::kUnregistered) return known;  // another thread was first
  CallsiteAccess::next(callsite) = callsites_head;
  callsites_head = &callsite;
  std::uint8_t computed = compute_state(callsite, current.load(std::memory_order_acquire));
  state.store(computed, std::memory_order_relaxed);
  return computed;
}

Subscriber* current_subscriber() noexcept {
  return current.load(std::memory_order_acquire);
}

void set_current_subscriber(Subscriber* subscriber) {
  current.store(subscriber, std::memory_order_release);
  rebuild_interest();
}

void rebuild_interest() {
  std::lock_guard lock(callsites_lock);
  Subscriber* subscriber = current.load(std::memory_order_acquire);
  for (Callsite* callsite = callsites_head; callsite != nullptr;
       callsite = CallsiteAccess::next(*callsite)) {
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
