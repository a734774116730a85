#pragma once
// What a worker's sessions are shaped by besides its identity: the reconnection back-off, the
// load figures of its heartbeats and the loading of its mutual-TLS files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/control_plane_error.hpp"
#include "controlplane/records.hpp"
#include "peer/tls.hpp"

namespace vornek::controlplane {

//! How long to wait before the next session: `initial`, times `multiplier` once per attempt
//! made, never above `max`; no jitter.
struct ReconnectBackoff {
  std::optional<std::uint32_t> max_attempts;  //!< none: never give up
  std::chrono::nanoseconds initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
  float multiplier = 2.0f;

  //! 0.5 s, 1 s, 2 s … 16 s, then 30 s for attempts 0, 1, 2 … with the defaults.
  std::chrono::nanoseconds delay(std::uint32_t attempt) const;
};

//! The heartbeat's load: headroom 1 − in_flight / max_in_flight (0 to 1) for Fixed admission, 0
//! when its limit is 0, and 1 for the other modes; the VRAM figure is the sum of `vram` when
//! every entry has one, else absent.
WorkerLoadWire heartbeat_load(const AdmissionMode& admission, std::uint32_t in_flight,
                              const std::vector<std::optional<std::uint64_t>>* vram);

//! The certificate, the key, then the CA file, read in that order. Tls "TLS configuration
//! error: failed to read client cert {path}: {reason}" (and so on) for the first unreadable one.
std::expected<peer::ClientTlsSettings, ControlPlaneError> load_worker_tls(
    const std::string& cert_path, const std::string& key_path, const std::string& ca_path);

}  // namespace vornek::controlplane
