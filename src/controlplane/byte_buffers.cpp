#include "controlplane/byte_buffers.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace vornek::controlplane {

grpc::ByteBuffer to_byte_buffer(const std::vector<std::uint8_t>& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// A message that arrived in one slice, as nearly every small one does, is copied straight out
// of it, without a list of slices made first.
std::vector<std::uint8_t> from_byte_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<std::uint8_t> out;
  if (grpc::Slice single; buffer.TrySingleSlice(&single).ok()) {
    out.assign(single.begin(), single.end());
    return out;
  }
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.insert(out.end(), slice.begin(), slice.end());
  return out;
}

}  // namespace vornek::controlplane
