#pragma once
// The process-wide subscriber: installed once when the addon loads, with an exporter slot that
// the exporters' start-up functions fill later through the reload handle.

#include <expected>
#include <memory>

#include "telemetry/error.hpp"

namespace vornek::telemetry {

class Layer;
class Subscriber;

//! Installs the process-wide subscriber (registry, empty exporter slot, the filter from
//! VORNEK_LOG, the console formatter on standard error, colour per NO_COLOR) and stores the
//! reload handle. After one success every further call succeeds at once without reading the
//! environment again. Fails with AlreadyInstalled when another process-wide subscriber was set
//! first (set_global_default); the reload handle then stays absent.
//!
//! The addon calls this once from its load-time registration and ignores the result: logging
//! that cannot be set up must not stop the module from loading.
std::expected<void, TelemetryError> install_global_subscriber();

//! True once install_global_subscriber has succeeded. The exporters' start-up functions use it
//! to choose between set_exporter_layer and a subscriber of their own. Safe from any thread.
bool reload_handle_installed() noexcept;

//! Puts `layer` into the installed subscriber's exporter slot, replacing the layer there
//! (ExporterSlot::replace: the old layer has been destroyed when this returns, though what that
//! set going, such as a span journal's last replay, may go on after). Then recomputes every
//! callsite's interest, so that the new layer's refusals and level hint count. On failure the layer
//! is destroyed and the slot keeps what it had: ReloadHandleNotInstalled before a successful
//! install, Reload when the subscriber no longer exists. Must not be called from inside a layer's
//! notification.
std::expected<void, TelemetryError> set_exporter_layer(std::unique_ptr<Layer> layer);

//! Makes `subscriber` the process-wide default, for the rest of the process. AlreadyInstalled
//! when one was set before (`subscriber` is then dropped). For start-up paths that build a
//! subscriber of their own when none is installed.
std::expected<void, TelemetryError> set_global_default(std::shared_ptr<Subscriber> subscriber);

//! A test seam: makes `subscriber` current for the guard's lifetime, in front of the process-wide
//! default, which is current again afterwards. Guards do not nest, and no other thread may emit
//! while one is made or destroyed. The subscriber is kept for the rest of the process, so that
//! spans it handed out stay valid.
class ScopedDefaultSubscriber {
 public:
  explicit ScopedDefaultSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedDefaultSubscriber();
  ScopedDefaultSubscriber(const ScopedDefaultSubscriber&) = delete;
  ScopedDefaultSubscriber& operator=(const ScopedDefaultSubscriber&) = delete;
};

}  // namespace vornek::telemetry
