#pragma once
// What a similarity search compares: the query's fingerprints, and each candidate's as read once
// from its stored texts. A candidate is scored by the first rule that it and the query allow:
// the two Zarn identifiers' SimHash bits (when the candidate's identifier does not read: its
// SimHash text, or 0.0 when that is absent or does not read either), else its SimHash text
// against the query's SimHash (0.0 when it does not read), else the two text SimHashes.
//
// Every score is 1 − d/128 for a whole d from 0 to 128, the candidate's distance: 128-bit
// comparisons count differing bits, a text comparison counts each of its 64 bits twice, and 0.0
// is 128. Selection works on distances; similarity_of_128 makes the score, exactly the double
// that the rule's own formula gives.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/stored_entry.hpp"
#include "memory/zarn/simhash128.hpp"

namespace vornek::memory {

//! A SimHash text as stored: an optional "+", then hex digits whose value fits in 128 bits
//! (leading zeros beyond 32 digits are fine). None when it cannot be read.
std::optional<zarn::Bits128> read_simhash128(std::string_view text);
//! The SimHash text an entry stores: 32 lower-case hex digits, the value's high bits first.
std::string simhash128_text(zarn::Bits128 value);

struct QueryPrints {
  bool has_zarn = false;                   //!< the query's identifier is not empty
  std::optional<zarn::Bits128> zarn = {};  //!< its SimHash bits, none when it does not read
  zarn::Bits128 simhash = 0;
  std::uint64_t text_simhash = 0;
};

//! What of one candidate its score reads.
struct EntryPrints {
  static constexpr std::uint8_t kHasZarn = 1;
  static constexpr std::uint8_t kZarnReads = 2;
  static constexpr std::uint8_t kHasSimhash = 4;
  static constexpr std::uint8_t kSimhashReads = 8;

  std::uint8_t flags = 0;
  zarn::Bits128 zarn = 0;     //!< the identifier's SimHash bits, when kZarnReads
  zarn::Bits128 simhash = 0;  //!< the SimHash text's value, when kSimhashReads
  std::uint64_t text_simhash = 0;
};

EntryPrints prints_of(const StoredEntry& entry);

//! A Mini128 identifier's SimHash bits, none where zarn_similarity would refuse it.
std::optional<zarn::Bits128> mini128_simhash(std::string_view identifier);

inline constexpr std::uint32_t kFarthest = 128;

//! The rules of one query, decided once for each of the 16 kinds of candidate.
class ScoreRules {
 public:
  explicit ScoreRules(const QueryPrints& query);

  //! The candidate's distance (0 to 128); the fields are EntryPrints'.
  std::uint32_t distance(std::uint8_t flags, const zarn::Bits128& zarn,
                         const zarn::Bits128& simhash, std::uint64_t text) const noexcept {
    switch (sources_[flags & 15]) {
      case Source::Zarn: return bits_apart(zarn, query_zarn_);
      case Source::Simhash: return bits_apart(simhash, query_simhash_);
      case Source::Text: return 2 * static_cast<std::uint32_t>(std::popcount(text ^ query_text_));
      case Source::Nothing: break;
    }
    return kFarthest;
  }
  std::uint32_t distance(const EntryPrints& p) const noexcept {
    return distance(p.flags, p.zarn, p.simhash, p.text_simhash);
  }

 private:
  enum class Source : std::uint8_t { Zarn, Simhash, Text, Nothing };
  static std::uint32_t bits_apart(zarn::Bits128 a, zarn::Bits128 b) noexcept {
    return static_cast<std::uint32_t>(zarn::differing_bits(a, b));
  }

  std::array<Source, 16> sources_{};
  zarn::Bits128 query_zarn_ = 0;
  zarn::Bits128 query_simhash_ = 0;
  std::uint64_t query_text_ = 0;
};

}  // namespace vornek::memory
