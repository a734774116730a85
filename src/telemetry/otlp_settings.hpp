#pragma once
// The settings of the OTLP pipeline that come from the standard OpenTelemetry variables, and the
// checks of the endpoint, the compression choice and the metadata variable. Reading is separate
// from the environment (a lookup function) so that every rule can be tested with a table.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::telemetry {

class OtlpError;

//! Returns the variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
//! The process environment.
EnvLookup process_env();

struct OtlpEndpoint {
  bool tls = false;  //!< https: TLS with the system roots
  std::string host;  //!< without the brackets of an IPv6 literal
  std::uint16_t port = 4317;
  //! The gRPC target text ("host:port", IPv6 in brackets).
  std::string target() const;
};

//! Parses an endpoint URI: "http" or "https", a host, an optional port, nothing but "/" after.
//! The error is the parser's reason ("invalid format", …).
std::expected<OtlpEndpoint, std::string> parse_otlp_endpoint(std::string_view uri);

enum class SamplerKind : std::uint8_t {
  AlwaysOn,
  AlwaysOff,
  TraceIdRatio,
  ParentBasedAlwaysOn,
  ParentBasedAlwaysOff,
  ParentBasedTraceIdRatio,
};

struct OtlpSampler {
  SamplerKind kind = SamplerKind::ParentBasedAlwaysOn;
  double ratio = 1.0;  //!< for the ratio samplers, in [0, 1]
  //! The decision for a new span: `parent` is the parent's decision when it has one.
  bool sample(std::optional<bool> parent, std::uint64_t trace_id_low) const;
};

struct OtlpSettings {
  std::string endpoint;  //!< the URI used, after the variables and the default
  OtlpEndpoint parsed;
  std::chrono::milliseconds export_timeout{10'000};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5'000};
  OtlpSampler sampler;
  std::size_t attribute_count_limit = 128;
  std::size_t event_count_limit = 128;
  std::size_t event_attribute_count_limit = 128;
  //! Request metadata from the header variables, already checked and percent-decoded.
  std::vector<std::pair<std::string, std::string>> metadata;
  //! Keys of metadata entries that were skipped (the caller warns about each; values are never
  //! kept for a message).
  std::vector<std::string> skipped_metadata_keys;
};

//! Reads every setting: `endpoint` as given (empty: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, then
//! OTEL_EXPORTER_OTLP_ENDPOINT, then "http://localhost:4317"); fails on an invalid URI or a
//! compression variable that names anything (only uncompressed requests are built in).
std::expected<OtlpSettings, OtlpError> read_otlp_settings(std::string_view endpoint,
                                                          const EnvLookup& env);

//! Parses a header variable ("k=v,k2=v2", percent-decoded); appends the good entries to
//! `metadata` and the keys of skipped ones (invalid key, control character) to `skipped`.
void parse_otlp_headers(std::string_view text,
                        std::vector<std::pair<std::string, std::string>>& metadata,
                        std::vector<std::string>& skipped);

}  // namespace vornek::telemetry
