#pragma once
// Starting the Langfuse exporter: init_langfuse builds the span layer (langfuse_exporter.hpp)
// behind a span journal (span_journal.hpp) and a flush task on a worker thread of the
// exporters' own, and puts the journal's layer into the exporter slot. The flush task gathers
// the layer's events into batches and posts each batch to the service's public ingestion API
// with Basic authorization. Delivery is best effort: a batch that fails is logged at WARN
// (target "vornek_telemetry::exporters::langfuse") and dropped, never retried.
//
// Limits that keep a slow or unreachable service from costing without end (LangfuseLimits): the
// event queue holds at most 10,000 events and counts what it refuses (one WARN per flush
// interval gives the count), every ingestion request ends after 30 s, and the body of a failed
// reply is read and logged up to 64 KiB.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_string.hpp"
#include "telemetry/error.hpp"
#include "telemetry/layer.hpp"

namespace vornek::runtime {
class Runtime;
}

namespace vornek::telemetry {

//! The service used when the settings name no host.
inline constexpr std::string_view kLangfuseDefaultHost = "https://cloud.langfuse.com";
//! The target of the exporter's log events.
inline constexpr std::string_view kLangfuseTarget = "vornek_telemetry::exporters::langfuse";

struct LangfuseConfig {
  std::string public_key;           //!< the user name of the Basic authorization
  common::SecretString secret_key;  //!< its password; shown as "<redacted>"
  //! The service's base URL, to which "/api/public/ingestion" is appended as it is; absent:
  //! kLangfuseDefaultHost.
  std::optional<std::string> host;
  std::uint64_t batch_size = 100;  //!< buffered events that make a flush; 0 flushes each event
  std::uint64_t flush_interval_ms = 5000;  //!< period of the timed flush; 0 counts as 1
};

//! What the exporter allows a service to cost. Tests shorten the time-out.
struct LangfuseLimits {
  std::size_t queue_capacity = 10'000;  //!< events waiting for the flush task
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);  //!< per ingestion request
  std::size_t error_body_limit = 64 * 1024;  //!< bytes of a failed reply's body read and logged
};

//! A Langfuse exporter whose flush task runs: the layer to put into a slot, and how often the
//! task has woken from a wait (tests read it to see that queued events do not wake it one by
//! one).
struct StartedLangfuse {
  std::unique_ptr<Layer> layer;
  std::shared_ptr<const std::atomic<std::uint64_t>> wakeups;
};

//! Builds the exporter and starts its flush task for `runtime`, as init_langfuse does, without
//! installing the layer. Fails as init_langfuse does.
std::expected<StartedLangfuse, TelemetryError> start_langfuse(
    LangfuseConfig config, std::shared_ptr<runtime::Runtime> runtime, LangfuseLimits limits = {});

//! Builds the exporter, starts its flush task for `runtime` (owned by a process-wide task set,
//! so nothing outlives the runtime unowned; it runs on a worker thread of the exporters' own,
//! which stops when `runtime` shuts down, or before, when a set for another runtime replaces
//! that one) and puts the layer into the exporter slot,
//! replacing whatever was there; a replaced Langfuse exporter still delivers what it had
//! queued before its task ends. Without an installed subscriber it installs one of its own
//! made of the registry and this layer alone; when that fails too, the layer is dropped
//! silently. Fails only when there is no runtime ("langfuse error: no asynchronous runtime is
//! available: ..."); nothing is installed then.
std::expected<void, TelemetryError> init_langfuse(LangfuseConfig config,
                                                  std::shared_ptr<runtime::Runtime> runtime,
                                                  LangfuseLimits limits = {});

}  // namespace vornek::telemetry
