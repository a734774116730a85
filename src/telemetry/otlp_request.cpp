/*
 * Turns finished spans into the bytes of one export request by running the same description of the
 * messages twice. With a ByteCounter the put_ templates yield the total size and the length of
 * each nested message; with a ByteWriter they fill a buffer of that size. Protobuf puts a
 * message's length ahead of its body, so the counting has to come first. The passes agree only
 * while the put_ functions make the same calls in the same order both times, so what they put may
 * depend on nothing but the spans and the service name.
 */
#include "telemetry/otlp_request.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <array>
#include <bit>
#include <cassert>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

namespace vornek::telemetry {

namespace {

using google::protobuf::io::CodedOutputStream;

// The field numbers of the messages written, as their .proto files give them.
namespace request_field {
constexpr std::uint32_t kResourceSpans = 1;
}
namespace resource_spans_field {
constexpr std::uint32_t kResource = 1, kScopeSpans = 2;
}
namespace resource_field {
constexpr std::uint32_t kAttributes = 1;
}
namespace scope_spans_field {
constexpr std::uint32_t kScope = 1, kSpans = 2;
}
namespace scope_field {
constexpr std::uint32_t kName = 1;
}
namespace span_field {
constexpr std::uint32_t kTraceId = 1, kSpanId = 2, kParentSpanId = 4, kName = 5, kKind = 6,
                        kStartTime = 7, kEndTime = 8, kAttributes = 9, kDroppedAttributes = 10,
                        kEvents = 11, kDroppedEvents = 12, kStatus = 15, kFlags = 16;
}
namespace event_field {
constexpr std::uint32_t kTime = 1, kName = 2, kAttributes = 3, kDroppedAttributes = 4;
}
namespace status_field {
constexpr std::uint32_t kMessage = 2, kCode = 3;
}
namespace key_value_field {
constexpr std::uint32_t kKey = 1, kValue = 2;
}
namespace any_value_field {
constexpr std::uint32_t kString = 1, kBool = 2, kInt = 3, kDouble = 4;
}

// Sampled, and the parent's remoteness is known (it is local).
constexpr std::uint32_t kSpanFlags = 0x100 | 0x01;

enum class Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// The field number sits above three bits of wire type. Field 15 as Bytes gives 15 << 3 | 2 = 122,
// a one-byte key; field 16 as Fixed32 gives 133, which takes two bytes as a varint.
constexpr std::uint32_t field_key(std::uint32_t field, Wire wire) {
  return field << 3 | static_cast<std::uint32_t>(wire);
}

// The wire type fills only the low three bits and cannot change how long the key's varint is, so
// Varint stands for all of them here.
std::size_t key_size(std::uint32_t field) {
  return CodedOutputStream::VarintSize32(field_key(field, Wire::Varint));
}

// Adds up the bytes of the fields it is given, and notes the length of each nested message in
// the order they come, for the writer, which is given the same fields in the same order.
class ByteCounter {
 public:
  void bytes(std::uint32_t field, std::string_view value) {
    size_ += key_size(field) + CodedOutputStream::VarintSize64(value.size()) + value.size();
  }
  // A varint takes one to ten bytes by its magnitude; a negative integer cast to unsigned has its
  // top bit set and takes all ten.
  void varint(std::uint32_t field, std::uint64_t value) {
    size_ += key_size(field) + CodedOutputStream::VarintSize64(value);
  }
  // The value does not affect the size; it is a parameter so that the counter accepts the same
  // calls as the writer.
  void fixed64(std::uint32_t field, std::uint64_t) { size_ += key_size(field) + 8; }
  void fixed32(std::uint32_t field, std::uint32_t) { size_ += key_size(field) + 4; }
  template <class Body>
  void message(std::uint32_t field, const Body& body) {
    // The slot is taken before the body runs, so an outer message's length stands ahead of those
    // of the messages inside it, the order in which the writer needs them. It is kept as an index
    // because nested calls may grow the vector and move its elements.
    const std::size_t slot = lengths_.size();
    lengths_.push_back(0);
    const std::size_t before = size_;
    body(*this);
    const std::size_t inner = size_ - before;
    lengths_[slot] = inner;
    // The body has already added its own bytes; only the key and the length prefix are still to
    // count. An inner size of 300 adds two bytes for the length.
    size_ += key_size(field) + CodedOutputStream::VarintSize64(inner);
  }

  std::size_t size() const noexcept { return size_; }
  // Empties the counter's list, so it is to be called once, after the counting pass.
  std::vector<std::size_t> take_lengths() noexcept { return std::move(lengths_); }

 private:
  std::size_t size_ = 0;
  std::vector<std::size_t> lengths_;
};

// Writes the fields it is given into a buffer that has room for them, with the lengths of the
// nested messages as the counter noted them.
class ByteWriter {
 public:
  ByteWriter(std::uint8_t* at, std::vector<std::size_t> lengths)
      : at_(at), lengths_(std::move(lengths)) {}

  void bytes(std::uint32_t field, std::string_view value) {
    key(field, Wire::Bytes);
    at_ = CodedOutputStream::WriteVarint64ToArray(value.size(), at_);
    // An empty view may have a null data pointer, so nothing is copied for it. The narrowing to
    // int holds because the whole request was checked against int's maximum before the writer was
    // made.
    if (!value.empty())
      at_ = CodedOutputStream::WriteRawToArray(value.data(), static_cast<int>(value.size()), at_);
  }
  void varint(std::uint32_t field, std::uint64_t value) {
    key(field, Wire::Varint);
    at_ = CodedOutputStream::WriteVarint64ToArray(value, at_);
  }
  void fixed64(std::uint32_t field, std::uint64_t value) {
    key(field, Wire::Fixed64);
    at_ = CodedOutputStream::WriteLittleEndian64ToArray(value, at_);
  }
  void fixed32(std::uint32_t field, std::uint32_t value) {
    key(field, Wire::Fixed32);
    at_ = CodedOutputStream::WriteLittleEndian32ToArray(value, at_);
  }
  template <class Body>
  void message(std::uint32_t field, const Body& body) {
    key(field, Wire::Bytes);
    // The index moves on before the body runs, so that messages nested in it take the lengths that
    // follow.
    at_ = CodedOutputStream::WriteVarint64ToArray(lengths_[next_length_++], at_);
    body(*this);
  }

  std::uint8_t* at() const noexcept { return at_; }

 private:
  void key(std::uint32_t field, Wire wire) {
    at_ = CodedOutputStream::WriteTagToArray(field_key(field, wire), at_);
  }

  // The next byte to write. Nothing here checks it against the buffer's end; the room comes from
  // the counting pass.
  std::uint8_t* at_;
  std::vector<std::size_t> lengths_;
  std::size_t next_length_ = 0;
};

// The messages, each put once for both the counter and the writer. A proto3 field that holds
// its zero value is left out, as the generated code leaves it out; a oneof member and a
// message field that is set are always there.

template <std::size_t N>
std::string_view id_bytes(const std::array<std::uint8_t, N>& id) {
  // A view of the identifier's own bytes in array order, without a copy, so the array must outlive
  // its use.
  return {reinterpret_cast<const char*>(id.data()), N};
}

// Writes the value even when it is false, zero or empty: in a oneof, leaving the member out would
// mean that no value is set. A negative integer goes out as its 64-bit two's complement, a double
// as its bit pattern.
template <class Out>
void put_any_value(Out& out, const OtlpValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes whatever alternative remains, so a type added to OtlpValue needs a
        // branch of its own.
        if constexpr (std::is_same_v<T, std::string>)
          out.bytes(any_value_field::kString, v);
        else if constexpr (std::is_same_v<T, bool>)
          out.varint(any_value_field::kBool, v ? 1 : 0);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          out.varint(any_value_field::kInt, static_cast<std::uint64_t>(v));
        else
          out.fixed64(any_value_field::kDouble, std::bit_cast<std::uint64_t>(v));
      },
      value);
}

// A repeated field is one message per attribute under the same number, and an empty list writes
// nothing. Key "a" with the value true makes a two-byte value inside a seven-byte pair, nine bytes
// in all under field 9; the counter notes the lengths 7, then 2.
template <class Out>
void put_attributes(Out& out, std::uint32_t field, const std::vector<OtlpAttribute>& attributes) {
  for (const OtlpAttribute& attribute : attributes) {
    out.message(field, [&](auto& key_value) {
      if (!attribute.key.empty()) key_value.bytes(key_value_field::kKey, attribute.key);
      key_value.message(key_value_field::kValue,
                        [&](auto& any) { put_any_value(any, attribute.value); });
    });
  }
}

template <class Out>
void put_event(Out& out, const OtlpSpanEvent& event) {
  if (event.time_unix_nano != 0) out.fixed64(event_field::kTime, event.time_unix_nano);
  if (!event.name.empty()) out.bytes(event_field::kName, event.name);
  put_attributes(out, event_field::kAttributes, event.attributes);
  if (event.dropped_attributes != 0)
    out.varint(event_field::kDroppedAttributes, event.dropped_attributes);
}

// Writes only the body; the caller's message() has put the key and length. The calls follow the
// field numbers, and each condition must read the span alone so that both passes take the same
// branches.
template <class Out>
void put_span(Out& out, const OtlpFinishedSpan& span) {
  out.bytes(span_field::kTraceId, id_bytes(span.trace_id));
  out.bytes(span_field::kSpanId, id_bytes(span.span_id));
  if (span.has_parent) out.bytes(span_field::kParentSpanId, id_bytes(span.parent_span_id));
  if (!span.name.empty()) out.bytes(span_field::kName, span.name);
  if (const auto kind = static_cast<std::uint64_t>(span.kind); kind != 0)
    out.varint(span_field::kKind, kind);
  if (span.start_unix_nano != 0) out.fixed64(span_field::kStartTime, span.start_unix_nano);
  if (span.end_unix_nano != 0) out.fixed64(span_field::kEndTime, span.end_unix_nano);
  put_attributes(out, span_field::kAttributes, span.attributes);
  if (span.dropped_attributes != 0)
    out.varint(span_field::kDroppedAttributes, span.dropped_attributes);
  for (const OtlpSpanEvent& event : span.events)
    out.message(span_field::kEvents, [&](auto& inner) { put_event(inner, event); });
  if (span.dropped_events != 0) out.varint(span_field::kDroppedEvents, span.dropped_events);
  // An unset status drops the whole message, along with any status text the span holds.
  if (span.status != OtlpStatusCode::Unset) {
    out.message(span_field::kStatus, [&](auto& status) {
      if (!span.status_message.empty()) status.bytes(status_field::kMessage, span.status_message);
      status.varint(status_field::kCode, static_cast<std::uint64_t>(span.status));
    });
  }
  out.fixed32(span_field::kFlags, kSpanFlags);
}

// With no spans the resource and scope are still written. The service name is a oneof member, so
// it is there even when empty.
template <class Out>
void put_request(Out& out, std::span<const OtlpFinishedSpan> spans, std::string_view service) {
  out.message(request_field::kResourceSpans, [&](auto& resource_spans) {
    resource_spans.message(resource_spans_field::kResource, [&](auto& resource) {
      resource.message(resource_field::kAttributes, [&](auto& key_value) {
        key_value.bytes(key_value_field::kKey, "service.name");
        key_value.message(key_value_field::kValue,
                          [&](auto& any) { any.bytes(any_value_field::kString, service); });
      });
    });
    resource_spans.message(resource_spans_field::kScopeSpans, [&](auto& scope_spans) {
      scope_spans.message(scope_spans_field::kScope,
                          [&](auto& scope) { scope.bytes(scope_field::kName, "vornek"); });
      for (const OtlpFinishedSpan& span : spans)
        scope_spans.message(scope_spans_field::kSpans, [&](auto& inner) { put_span(inner, span); });
    });
  });
}

}  // namespace

std::expected<void, std::string> otlp_write_export_request(std::span<const OtlpFinishedSpan> spans,
                                                           std::string_view service_name,
                                                           std::string& bytes) {
  auto request = [&](auto& out) { put_request(out, spans, service_name); };
  ByteCounter counter;
  request(counter);
  const std::size_t size = counter.size();
  // Tested before the resize, so that a refused request leaves the caller's buffer untouched.
  // Protobuf counts sizes in int, hence that bound.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected("the export request's " + std::to_string(size) +
                           " bytes pass protobuf's bound of 2 GiB");
  bytes.resize(size);
  ByteWriter writer(reinterpret_cast<std::uint8_t*>(bytes.data()), counter.take_lengths());
  request(writer);
  // Both passes must end on the same byte; a put_ function that treats them differently shows up
  // here in builds with assertions.
  assert(writer.at() == reinterpret_cast<std::uint8_t*>(bytes.data()) + size);
  return {};
}

}  // namespace vornek::telemetry
