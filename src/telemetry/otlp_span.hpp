#pragma once
// A finished span as the OTLP pipeline keeps it between the bridge layer and the exporter: plain
// values, so that neither the layer nor the batch processor sees the generated messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "telemetry/callsite.hpp"
#include "telemetry/recorded_field.hpp"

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

//! A closed span as the bridge layer hands it to the batch processor: its name, kind and status
//! as set on its path, and the fields and events its attributes are made of. finish_otlp_span
//! makes those on the processor's worker, so that the instrumented code does not wait for them.
struct OtlpPendingSpan {
  //! A field meant as an attribute: its name, its last value, and how often it was set.
  struct Change {
    std::string name;
    RecordedValue value;
    std::uint32_t times = 1;
    bool recorded_later = false;  //!< given at creation and set again after it
  };

  //! An event inside the span, kept within the span's event limit.
  struct Event {
    std::uint64_t time_unix_nano = 0;
    std::string message;
    const Metadata* metadata = nullptr;  //!< the event's callsite (static)
    std::vector<Change> fields;          //!< without the "log." ones
  };

  //! Ids, name, kind, status, times and the count of events dropped; attributes and events are
  //! made by finish_otlp_span.
  OtlpFinishedSpan span;
  const Metadata* metadata = nullptr;  //!< the callsite (static); none for a span made whole
  std::int64_t thread_id = 0;          //!< the creating thread
  std::string thread_name;             //!< empty for a thread without a name
  std::size_t given_at_creation = 0;   //!< how many of `changes` came with the span's creation
  std::vector<Change> changes;         //!< one per name, in the order first set
  std::uint32_t dropped_unkept = 0;    //!< sets of names that could never be kept (the limit)
  std::vector<Event> events;
  std::int64_t busy_ns = 0;
  std::int64_t idle_ns = 0;
  std::size_t attribute_count_limit = 0;
  std::size_t event_attribute_count_limit = 0;

  OtlpPendingSpan() = default;
  //! A span that needs nothing more (what the processor's own tests queue).
  explicit OtlpPendingSpan(OtlpFinishedSpan finished) : span(std::move(finished)) {}
};

//! The finished span: its attributes from the changes in their order (the fields given at
//! creation, the source location, thread and target, the fields recorded later, then busy_ns and
//! idle_ns, within the attribute limit, each time a name was set beyond it counted as dropped),
//! and its events' attributes, as the bridge layer describes them (otlp_layer.hpp).
OtlpFinishedSpan finish_otlp_span(OtlpPendingSpan pending);

}  // namespace vornek::telemetry
