#pragma once
// Trace export to an OpenTelemetry collector over gRPC: the start-up function and its settings.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vornek::telemetry {

enum class OtlpProtocol : std::uint8_t { Grpc = 0, HttpProto = 1 };

struct OtlpConfig {
  std::string endpoint;      //!< the collector's URI; empty: the environment, then localhost:4317
  std::string service_name;  //!< the resource's "service.name"
  //! Metadata the caller would like sent; never sent (one warning says so).
  std::optional<std::map<std::string, std::string>> headers;
  OtlpProtocol protocol = OtlpProtocol::HttpProto;
};

//! Why init_otlp failed; message() is the complete text handed to JavaScript.
class OtlpError {
 public:
  enum class Kind {
    HttpTransport,          //!< HttpProto was asked for; this build has gRPC only
    InvalidUri,             //!< the endpoint is no usable URI
    CompressionComponent,   //!< gzip or zstd asked for: their component is not built in
    UnsupportedCompression  //!< any other compression value
  };
  OtlpError(Kind kind, std::string first = {}, std::string second = {})
      : first_(std::move(first)), second_(std::move(second)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  std::string first_;
  std::string second_;
  Kind kind_;
};

//! Builds one OTLP trace pipeline (gRPC exporter, batch processor, sampler, the bridge layer) and
//! puts its layer into the exporter slot, or, before the process-wide subscriber is installed,
//! installs a subscriber of its own. Never touches the network: the channel connects on the
//! first export. A pipeline it replaces exports what it holds on its own worker thread.
std::expected<void, OtlpError> init_otlp(OtlpConfig config);

}  // namespace vornek::telemetry
