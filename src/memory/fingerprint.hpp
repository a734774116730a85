#pragma once
// The fingerprints a memory stores and searches by: an embedding's Zarn identifier, 128-bit
// SimHash and band keys; a text's 64-bit SimHash of its trigrams and words; the similarity of
// two Zarn identifiers. Pure computations, bit-identical wherever they run.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_error.hpp"
#include "memory/zarn/simhash128.hpp"
#include "memory/zarn/zarn_codec.hpp"

namespace vornek::memory {

//! The seed of every memory's Zarn profile and SimHash hyperplanes, and its band count.
inline constexpr std::uint64_t kFingerprintSeed = 0x5A41524E53494D48ull;
inline constexpr std::uint8_t kBandCount = 4;

//! The similarity of two 128-bit SimHashes `differing_bits` apart: 1 − d / 128, written as 1 plus
//! d steps of a power of two so that equal distances give exactly equal scores.
constexpr double similarity_of_128(std::uint32_t differing_bits) noexcept {
  return 1.0 + static_cast<double>(differing_bits) * -0.0078125;
}

struct EncodedEmbedding {
  std::string zarn;                //!< the Zarn identifier (29 characters)
  std::string simhash_hex;         //!< the 128-bit SimHash, 32 lower-case hex digits
  zarn::Bits128 simhash = 0;       //!< the same SimHash as a number
  std::vector<std::string> bands;  //!< its band keys (4 of 7 characters)
};

//! The three encodings stored with an entry; fails (Zarn) for fewer than 64 or more than 2048
//! components, or a component that is not finite.
std::expected<EncodedEmbedding, MemoryError> encode_embedding(std::span<const float> embedding);

//! The 64-bit SimHash of `text`. Never fails.
std::uint64_t text_simhash(std::string_view text);

//! The similarity of two Zarn identifiers, 0.0 to 1.0; fails (Zarn) for identifiers that do not
//! decode or are of different profiles.
std::expected<double, MemoryError> zarn_similarity(std::string_view a, std::string_view b);

//! zarn_similarity(candidate, query) for a query whose SimHash bytes were read once with
//! zarn::mini128_bits: a search compares one query with every candidate. None where
//! zarn_similarity would fail.
std::optional<double> zarn_similarity_to(std::string_view candidate,
                                         const zarn::Mini128Bits& query);

}  // namespace vornek::memory
