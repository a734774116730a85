#pragma once
// The PayloadRequest and PayloadResponse messages of the control-plane service, written and read
// by hand: both are one protocol-buffer field, `bytes payload = 1`, so the calls go out as raw
// message bytes and no protobuf runtime sits between the wire and the compact records. Reading
// is stricter than protobuf's own: field 1 of a wire type other than length-delimited is an
// error rather than an unknown field, since a peer that sends it speaks another protocol.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace vornek::controlplane {

enum class EnvelopeFault : std::uint8_t {
  Truncated,      //!< a key, a length or a field ends early
  BadVarint,      //!< a key or length varint longer than 10 bytes
  WrongWireType,  //!< field 1 that is not length-delimited
  BadWireType,    //!< a wire type protobuf does not define (groups included)
};

//! "envelope message truncated", "envelope varint too long", "envelope payload field of wire
//! type other than bytes", "envelope field of unknown wire type".
std::string_view envelope_fault_text(EnvelopeFault fault);

//! Key 0x0A, the length and the bytes; an empty payload is not written (the message is empty).
std::vector<std::uint8_t> wrap_payload(std::span<const std::uint8_t> payload);

//! The payload field's bytes; other fields are skipped, a repeated field 1 replaces the earlier
//! one, and a message without it has an empty payload.
std::expected<std::span<const std::uint8_t>, EnvelopeFault> unwrap_payload(
    std::span<const std::uint8_t> message);

}  // namespace vornek::controlplane
