/*
 * Wraps a payload as a one-field protobuf message and finds it again in a received one. Writing
 * copies the bytes behind a key and a length. Reading walks the fields with one advancing
 * position, stops at the first fault and returns a view into the message, which must therefore
 * outlive the result.
 */
#include "controlplane/envelope.hpp"

namespace vornek::controlplane {

namespace {

// A protobuf varint of up to 64 bits at `at`, advancing it.
std::expected<std::uint64_t, EnvelopeFault> read_varint(std::span<const std::uint8_t> in,
                                                        std::size_t& at) {
  std::uint64_t value = 0;
  // At most ten bytes, seven bits each, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. A
  // tenth byte that still has its high bit set ends in BadVarint.
  for (int shift = 0; shift < 70; shift += 7) {
    if (at >= in.size()) return std::unexpected(EnvelopeFault::Truncated);
    const std::uint8_t byte = in[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(EnvelopeFault::BadVarint);
}

// Moves `at` past `count` bytes, when there are that many.
bool skip(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t count) {
  // Comparing with the bytes left avoids at + count, which could wrap for a huge length. It relies
  // on at <= in.size(), which read_varint and skip both keep.
  if (count > in.size() - at) return false;
  at += static_cast<std::size_t>(count);
  return true;
}

}  // namespace

std::string_view envelope_fault_text(EnvelopeFault fault) {
  switch (fault) {
    case EnvelopeFault::Truncated:
      return "envelope message truncated";
    case EnvelopeFault::BadVarint:
      return "envelope varint too long";
    case EnvelopeFault::WrongWireType:
      return "envelope payload field of wire type other than bytes";
    case EnvelopeFault::BadWireType:
      return "envelope field of unknown wire type";
  }
  return "envelope message truncated";
}

std::vector<std::uint8_t> wrap_payload(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  if (payload.empty()) return out;
  // One key byte and at most ten length bytes, so the output needs a single allocation.
  out.reserve(payload.size() + 11);
  out.push_back(0x0A);
  // A size of 300 goes out as AC 02: the high bit is set on each byte that has another after it.
  for (std::uint64_t n = payload.size();; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<std::uint8_t>(n));
      break;
    }
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<std::span<const std::uint8_t>, EnvelopeFault> unwrap_payload(
    std::span<const std::uint8_t> message) {
  std::span<const std::uint8_t> payload;
  std::size_t at = 0;
  while (at < message.size()) {
    auto key = read_varint(message, at);
    if (!key) return std::unexpected(key.error());
    const std::uint64_t field = *key >> 3;
    const auto wire_type = static_cast<std::uint8_t>(*key & 7);
    // The key 0x0A splits into field 1 and wire type 2. This test comes before the switch, which
    // would otherwise skip a field 1 of another type like an unknown field.
    if (field == 1 && wire_type != 2) return std::unexpected(EnvelopeFault::WrongWireType);
    switch (wire_type) {
      case 0:
        if (auto v = read_varint(message, at); !v) return std::unexpected(v.error());
        break;
      case 1:
        if (!skip(message, at, 8)) return std::unexpected(EnvelopeFault::Truncated);
        break;
      case 5:
        if (!skip(message, at, 4)) return std::unexpected(EnvelopeFault::Truncated);
        break;
      case 2: {
        auto length = read_varint(message, at);
        if (!length) return std::unexpected(length.error());
        const std::size_t start = at;
        if (!skip(message, at, *length)) return std::unexpected(EnvelopeFault::Truncated);
        if (field == 1) payload = message.subspan(start, at - start);
        break;
      }
      default:
        return std::unexpected(EnvelopeFault::BadWireType);
    }
  }
  return payload;
}

}  // namespace vornek::controlplane
