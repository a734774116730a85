#pragma once
// The body of an OTLP trace export (an ExportTraceServiceRequest in protobuf's wire form),
// written straight from the finished spans: one resource that names the service, one
// instrumentation scope ("vornek"), the spans in their order.
//
// The bytes are those the generated messages would serialise to (fields in number order, zero
// scalars and empty texts left out), but no message is built: for a batch of spans, building
// the messages and their strings cost the exporter's thread twice what writing the bytes does.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/otlp_span.hpp"

namespace vornek::telemetry {

//! Writes the request's bytes over `bytes`, whose capacity is reused from one export to the
//! next. An error text, and `bytes` left as it was, when they would pass protobuf's bound of
//! 2 GiB a message, which no collector reads.
std::expected<void, std::string> otlp_write_export_request(std::span<const OtlpFinishedSpan> spans,
                                                           std::string_view service_name,
                                                           std::string& bytes);

}  // namespace vornek::telemetry
