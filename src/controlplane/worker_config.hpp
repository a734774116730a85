#pragma once
// A worker's configuration: where it connects, who it is, what it offers and how it admits work
// and authenticates, with the builder steps that set it; the reconnection back-off, the load
// figures of its heartbeats and the loading of its mutual-TLS files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/secret_string.hpp"
#include "controlplane/control_plane_error.hpp"
#include "controlplane/frames.hpp"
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

//! The VRAM a worker holds, as the code that embeds it keeps it up to date; each entry's figure
//! in megabytes, when known.
struct VramSource {
  std::shared_mutex mutex;
  std::vector<std::optional<std::uint64_t>> entries;
};

struct WorkerConfig {
  std::string endpoint;
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::map<std::string, std::string> tags;
  AdmissionMode admission = AdmissionFixed{1};
  std::optional<common::SecretString> bearer_token;  //!< else VORNEK_PEER_TOKEN
  //! At least 1 ms: a zero period would make the heartbeat spin (WorkerSession refuses it).
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(5);
  std::optional<peer::ClientTlsSettings> tls;
  ReconnectBackoff reconnect;
  std::vector<std::uint32_t> supported_envelope_versions = {kEnvelopeVersion};
  std::shared_ptr<VramSource> vram_source;  //!< none: heartbeats carry no VRAM figure
  //! Providers whose keys each assignment fetches from the control plane before it runs.
  std::vector<std::string> key_providers;
  //! Where the worker is for key resolution; also the Hello's `place`.
  std::optional<std::string> key_place;
  //! Fixed provider keys, answered before the control plane's; never sent anywhere.
  std::map<std::string, common::SecretString> provider_keys;
  std::map<std::string, std::string> extra_map;
  std::vector<TaintWire> taints;
  std::vector<DescriptorWire> descriptors;

  WorkerConfig(std::string endpoint_text, std::string node)
      : endpoint(std::move(endpoint_text)), node_id(std::move(node)) {}

  //! Appends, even when an equal entry is there.
  WorkerConfig& with_capability(std::string kind, std::uint32_t version) {
    capabilities.push_back(WorkerCapability{std::move(kind), version});
    return *this;
  }
  //! A repeated key replaces its value.
  WorkerConfig& with_tag(std::string key, std::string value) {
    tags.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
  WorkerConfig& with_admission(AdmissionMode mode) {
    admission = mode;
    return *this;
  }
  WorkerConfig& with_bearer_token(common::SecretString token) {
    bearer_token = std::move(token);
    return *this;
  }
  WorkerConfig& with_heartbeat_interval(std::uint32_t milliseconds) {
    heartbeat_interval = std::chrono::milliseconds(milliseconds);
    return *this;
  }
};

//! The configuration with `tls` from the three files (see load_worker_tls); on failure only the
//! error: the configuration is gone.
std::expected<WorkerConfig, ControlPlaneError> with_mtls(WorkerConfig config,
                                                         const std::string& cert_path,
                                                         const std::string& key_path,
                                                         const std::string& ca_path);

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
