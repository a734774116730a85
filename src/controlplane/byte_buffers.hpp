#pragma once
// The control plane's messages between their encoded bytes and gRPC's byte buffers: the stub is
// generic, so every message crosses as one buffer of the frame's bytes.

#include <cstdint>
#include <vector>

namespace grpc {
class ByteBuffer;
}

namespace vornek::controlplane {

//! A buffer holding a copy of `bytes`.
grpc::ByteBuffer to_byte_buffer(const std::vector<std::uint8_t>& bytes);
//! The bytes of a received buffer; empty when gRPC cannot read it out.
std::vector<std::uint8_t> from_byte_buffer(const grpc::ByteBuffer& buffer);

}  // namespace vornek::controlplane
