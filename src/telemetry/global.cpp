#include "telemetry/global.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/fatal.hpp"
#include "telemetry/dispatch.hpp"
#include "telemetry/subscriber.hpp"

namespace vornek::telemetry {

namespace {

std::atomic<Subscriber*> global_default{nullptr};
std::atomic<bool> scoped_active{false};

// The reload handle: a weak reference to the installed subscriber's slot, in a write-once cell
// (never emptied, never freed).
std::atomic<std::weak_ptr<ExporterSlot>*> reload_handle{nullptr};

// Subscribers that have been current are never destroyed: spans hold plain pointers to them,
// and threads may still emit during process exit. Deliberately leaked, so that no destructor
// runs at exit either.
void keep_for_process(std::shared_ptr<Subscriber> subscriber) {
  static std::mutex* lock = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<Subscriber>>;
  std::lock_guard guard(*lock);
  kept->push_back(std::move(subscriber));
}

}  // namespace

std::expected<void, TelemetryError> set_global_default(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) fatal("telemetry: set_global_default needs a subscriber");
  Subscriber* expected = nullptr;
  if (!global_default.compare_exchange_strong(expected, subscriber.get()))
    return std::unexpected(TelemetryError::already_installed());
  Subscriber* raw = subscriber.get();
  keep_for_process(std::move(subscriber));
  if (!scoped_active.load()) detail::set_current_subscriber(raw);
  return {};
}

std::expected<void, TelemetryError> install_global_subscriber() {
  if (reload_handle_installed()) return {};

  auto subscriber = std::make_shared<Subscriber>(SubscriberOptions::from_environment());
  auto handle = std::make_unique<std::weak_ptr<ExporterSlot>>(subscriber->exporter_slot());
  if (auto installed = set_global_default(std::move(subscriber)); !installed) return installed;

  // No bridge from another logging facility: none of the libraries we link logs through one
  // that could be routed here. When one does, route its records into this subscriber at this
  // point, with its maximum level set from the subscriber's (and again after each layer swap).

  std::weak_ptr<ExporterSlot>* none = nullptr;
  // A concurrent installation that stored its handle first wins; ours is dropped.
  if (reload_handle.compare_exchange_strong(none, handle.get())) handle.release();
  return {};
}

bool reload_handle_installed() noexcept {
  return reload_handle.load(std::memory_order_acquire) != nullptr;
}

std::expected<void, TelemetryError> set_exporter_layer(std::unique_ptr<Layer> layer) {
  auto* handle = reload_handle.load(std::memory_order_acquire);
  if (handle == nullptr) return std::unexpected(TelemetryError::reload_handle_not_installed());
  std::shared_ptr<ExporterSlot> slot = handle->lock();
  if (!slot) return std::unexpected(TelemetryError::reload("subscriber no longer exists"));
  // A "lock poisoned" failure has no counterpart: the slot's lock is only held for writing while
  // the new layer takes over from the old one and the old one is destroyed, and neither can
  // throw out of it; an exception from a layer's
  // notification is caught under the read lock, which RAII releases.
  slot->replace(std::move(layer));
  // The interest is recomputed after the write lock is released, because it consults the new
  // layer under the read lock.
  detail::rebuild_interest();
  return {};
}

ScopedDefaultSubscriber::ScopedDefaultSubscriber(std::shared_ptr<Subscriber> subscriber) {
  if (scoped_active.exchange(true)) fatal("telemetry: ScopedDefaultSubscriber guards do not nest");
  Subscriber* raw = subscriber.get();
  keep_for_process(std::move(subscriber));
  detail::set_current_subscriber(raw);
}

ScopedDefaultSubscriber::~ScopedDefaultSubscriber() {
  detail::set_current_subscriber(global_default.load());
  scoped_active.store(false);
}

}  // namespace vornek::telemetry
