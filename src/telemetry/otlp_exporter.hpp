#pragma once
// The OTLP span exporter: one gRPC channel to the collector and the unary Export call, with the
// resource and the instrumentation scope added to each request. gRPC stays in the .cpp.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/otlp_settings.hpp"
#include "telemetry/otlp_span.hpp"

namespace vornek::telemetry {

//! Where finished spans go; the batch processor's worker calls export_batch, one call at a time.
class OtlpSpanSink {
 public:
  virtual ~OtlpSpanSink() = default;
  //! Sends one batch and waits for the answer, at most the export time-out. The error is a text
  //! for the log (never holding metadata values).
  virtual std::expected<void, std::string> export_batch(std::vector<OtlpFinishedSpan> spans) = 0;
};

//! Makes the gRPC exporter. Creating the channel makes no connection: it connects on the first
//! export.
std::unique_ptr<OtlpSpanSink> make_otlp_grpc_exporter(
    const OtlpEndpoint& endpoint, std::vector<std::pair<std::string, std::string>> metadata,
    std::chrono::milliseconds timeout, std::string service_name);

}  // namespace vornek::telemetry
