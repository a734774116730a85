#include "memory/fingerprint.hpp"

// Stand-ins until the Zarn codec is here.
namespace vornek::memory {

std::expected<EncodedEmbedding, MemoryError> encode_embedding(std::span<const float>) {
  return std::unexpected(MemoryError::zarn(zarn::ZarnError::of(zarn::ZarnError::Kind::InvalidHeader)));
}

std::uint64_t text_simhash(std::string_view) { return 0; }

std::expected<double, MemoryError> zarn_similarity(std::string_view, std::string_view) {
  return std::unexpected(MemoryError::zarn(zarn::ZarnError::of(zarn::ZarnError::Kind::InvalidHeader)));
}

}  // namespace vornek::memory
