#include "memory/fingerprint.hpp"

#include <algorithm>
#include <array>

#include "common/unicode_case.hpp"
#include "common/white_space.hpp"
#include "memory/search_prints.hpp"
#include "memory/zarn/base32hex.hpp"
#include "memory/zarn/simhash128.hpp"
#include "memory/zarn/zarn_codec.hpp"

namespace vornek::memory {

static_assert(kFingerprintSeed == zarn::kCachedHyperplaneSeed,
              "the memory's hyperplanes are the ones the codec keeps computed");

std::expected<EncodedEmbedding, MemoryError> encode_embedding(std::span<const float> embedding) {
  auto zarn = zarn::encode(embedding, zarn::Mini128Profile{.seed = kFingerprintSeed});
  if (!zarn) return std::unexpected(MemoryError::zarn(std::move(zarn.error())));
  // The raw vector's SimHash, not the identifier's (that one is of the normalised vector): the
  // two differ where rounding moves a sum across zero, and both are stored as they come.
  const zarn::Bits128 simhash = zarn::simhash128(embedding, kFingerprintSeed);
  const auto bytes = zarn::to_big_endian(simhash);
  return EncodedEmbedding{
      .zarn = std::move(*zarn),
      .simhash_hex = simhash128_text(simhash),
      .simhash = simhash,
      .bands = zarn::bands(bytes, kBandCount),
  };
}

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffset;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return hash;
}

// The lowered text is UTF-8: a character starts at every byte that is not a continuation
// byte. The first byte always starts one, so a stray continuation byte cannot hide the start.
std::vector<std::size_t> utf8_character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i == 0 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

char32_t first_code_point(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (lead < 0x80 || character.size() == 1) return lead;
  if (character.size() > 4) return U'\uFFFD';  // stray continuation bytes: not a character
  const int continuation = static_cast<int>(character.size()) - 1;
  char32_t value = lead & (0x3F >> continuation);
  for (int i = 1; i <= continuation; ++i)
    value =
        (value << 6) | (static_cast<unsigned char>(character[static_cast<std::size_t>(i)]) & 0x3F);
  return value;
}

class BitVotes {
 public:
  void add(std::string_view feature) {
    const std::uint64_t hash = fnv1a_64(feature);
    for (std::size_t j = 0; j < 64; ++j) votes_[j] += ((hash >> j) & 1) != 0 ? 1 : -1;
  }
  //! A bit is set where more features voted for it than against; a tie leaves it clear.
  std::uint64_t result() const {
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < 64; ++j)
      if (votes_[j] > 0) bits |= std::uint64_t{1} << j;
    return bits;
  }

 private:
  std::array<std::int64_t, 64> votes_{};
};

}  // namespace

std::uint64_t text_simhash(std::string_view text) {
  if (text.empty()) return 0;
  const std::string lowered = common::to_lower_unicode(text);
  std::vector<std::size_t> starts = utf8_character_starts(lowered);
  const std::size_t count = starts.size();
  starts.push_back(lowered.size());  // the end of the last character
  const auto characters = [&](std::size_t first, std::size_t n) {
    return std::string_view(lowered).substr(starts[first], starts[first + n] - starts[first]);
  };

  BitVotes votes;
  if (count < 3) {
    for (std::size_t i = 0; i < count; ++i) votes.add(characters(i, 1));
    return votes.result();
  }
  // Every window of three characters, white space included, then every word.
  for (std::size_t i = 0; i + 3 <= count; ++i) votes.add(characters(i, 3));
  std::size_t word_start = 0;
  for (std::size_t i = 0; i <= count; ++i) {
    if (i < count && !common::is_unicode_white_space(first_code_point(characters(i, 1)))) continue;
    if (i > word_start) votes.add(characters(word_start, i - word_start));
    word_start = i + 1;
  }
  return votes.result();
}

std::expected<double, MemoryError> zarn_similarity(std::string_view a, std::string_view b) {
  // Checked before decoding, so that a text of the wrong alphabet is always an encoding error
  // (and never, say, a header error of the other side).
  for (const std::string_view text : {a, b})
    if (!std::all_of(text.begin(), text.end(), zarn::is_base32hex_char))
      return std::unexpected(
          MemoryError::zarn(zarn::ZarnError::of(zarn::ZarnError::Kind::InvalidEncoding)));
  const auto distance = zarn::similarity(a, b);
  if (!distance) return std::unexpected(MemoryError::zarn(distance.error()));
  return similarity_of_128(*distance);
}

std::optional<double> zarn_similarity_to(std::string_view candidate,
                                         const zarn::Mini128Bits& query) {
  // No alphabet check first: it only decides which failure zarn_similarity reports, and the
  // decoder refuses the same characters.
  const auto bits = zarn::mini128_bits(candidate);
  if (!bits) return std::nullopt;
  return similarity_of_128(zarn::differing_bits(*bits, query));
}

}  // namespace vornek::memory
