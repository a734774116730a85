/*
 * Computes the wait between a worker's sessions and the load figures of its heartbeat, and loads
 * its mutual-TLS files. The functions keep no state between calls: the caller supplies the attempt
 * number, the in-flight count and the VRAM entries each time.
 */
#include "controlplane/worker_config.hpp"

#include <algorithm>
#include <cmath>

namespace vornek::controlplane {

std::chrono::nanoseconds ReconnectBackoff::delay(std::uint32_t attempt) const {
  double seconds = std::chrono::duration<double>(initial).count();
  for (std::uint32_t i = 0; i < attempt; ++i) {
    // With the defaults, attempt 3 gives 0.5 × 8 = 4 s; the seventh doubling reaches 64 s, above
    // twice the 30 s cap, and ends the loop.
    seconds *= static_cast<double>(multiplier);
    // Past the cap nothing changes any more: attempt 4,000,000,000 costs no more than 100.
    if (seconds > std::chrono::duration<double>(max).count() * 2 || std::isnan(seconds)) break;
  }
  const double cap = std::chrono::duration<double>(max).count();
  // NaN compares false with everything, so it needs its own test to end up at the cap.
  if (std::isnan(seconds) || seconds > cap) seconds = cap;
  if (!(seconds > 0)) seconds = 0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

WorkerLoadWire heartbeat_load(const AdmissionMode& admission, std::uint32_t in_flight,
                              const std::vector<std::optional<std::uint64_t>>* vram) {
  WorkerLoadWire load;
  load.headroom = 1.0f;
  if (const auto* fixed = std::get_if<AdmissionFixed>(&admission)) {
    // The zero limit is handled apart because 0 / 0 would give NaN. With a limit of 4, 3 in flight
    // leave 0.25, and 5 are clamped to 0.
    load.headroom = fixed->max_in_flight == 0
                        ? 0.0f
                        : std::clamp(1.0f - static_cast<float>(in_flight) /
                                                static_cast<float>(fixed->max_in_flight),
                                     0.0f, 1.0f);
  }
  // No lock is taken here, so a caller passing a shared VramSource's entries must hold its mutex.
  // An empty list leaves the figure absent, not 0.
  if (vram != nullptr && !vram->empty()) {
    std::uint64_t sum = 0;
    bool complete = true;
    for (const auto& entry : *vram) {
      if (!entry) {
        complete = false;
        break;
      }
      sum += *entry;
    }
    if (complete) load.vram_reserved_mb = sum;
  }
  return load;
}

std::expected<peer::ClientTlsSettings, ControlPlaneError> load_worker_tls(
    const std::string& cert_path, const std::string& key_path, const std::string& ca_path) {
  auto loaded = peer::load_client_tls(cert_path, key_path, ca_path);
  if (!loaded) return std::unexpected(ControlPlaneError::tls(loaded.error().message()));
  return std::move(*loaded);
}

std::expected<WorkerConfig, ControlPlaneError> with_mtls(WorkerConfig config,
                                                         const std::string& cert_path,
                                                         const std::string& key_path,
                                                         const std::string& ca_path) {
  auto tls = load_worker_tls(cert_path, key_path, ca_path);
  if (!tls) return std::unexpected(std::move(tls.error()));
  config.tls = std::move(*tls);
  return config;
}

}  // namespace vornek::controlplane
