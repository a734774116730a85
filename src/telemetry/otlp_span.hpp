#pragma once
// A finished span as the OTLP pipeline keeps it between the bridge layer and the exporter: plain
// values, so that neither the layer nor the batch processor sees the generated messages.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vornek::telemetry {

using OtlpValue = std::variant<std::string, bool, std::int64_t, double>;

struct OtlpAttribute {
  std::string key;
  OtlpValue value;
};

struct OtlpSpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  std::vector<OtlpAttribute> attributes;
  std::uint32_t dropped_attributes = 0;
};

// The numbers of the protocol's enumerations.
enum class OtlpSpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class OtlpStatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct OtlpFinishedSpan {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::array<std::uint8_t, 8> parent_span_id{};  //!< all zero for a root
  bool has_parent = false;
  std::string name;
  OtlpSpanKind kind = OtlpSpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<OtlpAttribute> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<OtlpSpanEvent> events;
  std::uint32_t dropped_events = 0;
  OtlpStatusCode status = OtlpStatusCode::Unset;
  std::string status_message;
};

}  // namespace vornek::telemetry
