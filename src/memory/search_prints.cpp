/*
 * Turns an entry's stored fingerprint texts into numbers, so that a candidate can be scored by
 * counting differing bits. prints_of reads the texts and notes in flags which were present and
 * which could be read. ScoreRules combines those flags with the query into a table of 16 sources,
 * so that scoring a candidate takes one lookup and one comparison.
 */
#include "memory/search_prints.hpp"

#include <fmt/format.h>

#include "common/hex_digit.hpp"
#include "memory/fingerprint.hpp"
#include "memory/zarn/zarn_codec.hpp"

namespace vornek::memory {

namespace {

// Evaluated when compiling: 16 differing text bits give 1 - 16/64 = 0.75, which must be the same
// double as distance 32 of 128.
constexpr bool text_scores_are_distances() {
  for (std::uint32_t d = 0; d <= 64; ++d)
    if (1.0 + d * -0.015625 != similarity_of_128(2 * d)) return false;
  return similarity_of_128(kFarthest) == 0.0;
}
static_assert(text_scores_are_distances(),
              "a text score and 0.0 are the 128-bit scores of their distances");

zarn::Bits128 from_big_endian(const zarn::Mini128Bits& bytes) {
  zarn::Bits128 bits = 0;
  for (const std::uint8_t byte : bytes) bits = (bits << 8) | byte;
  return bits;
}

}  // namespace

std::optional<zarn::Bits128> read_simhash128(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  zarn::Bits128 value = 0;
  for (const char c : text) {
    const int digit = common::hex_digit_value(c);
    // The top four bits must be empty before the shift: 32 digits "f" fit, a 33rd digit is
    // refused, and leading zeros use up no room.
    if (digit < 0 || (value >> 124) != 0) return std::nullopt;
    value = (value << 4) | static_cast<zarn::Bits128>(digit);
  }
  return value;
}

std::string simhash128_text(zarn::Bits128 value) {
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(value >> 64),
                     static_cast<std::uint64_t>(value));
}

std::optional<zarn::Bits128> mini128_simhash(std::string_view identifier) {
  const auto bytes = zarn::mini128_bits(identifier);
  if (!bytes) return std::nullopt;
  return from_big_endian(*bytes);
}

// Presence and readability are separate flags, since an unreadable SimHash text must not be
// treated like an absent one. An unreadable value stays 0, so its flag has to be checked first.
EntryPrints prints_of(const StoredEntry& entry) {
  EntryPrints prints{.text_simhash = entry.text_simhash};
  if (entry.zarn) {
    prints.flags |= EntryPrints::kHasZarn;
    if (const auto bits = mini128_simhash(*entry.zarn)) {
      prints.flags |= EntryPrints::kZarnReads;
      prints.zarn = *bits;
    }
  }
  if (entry.simhash_hex) {
    prints.flags |= EntryPrints::kHasSimhash;
    if (const auto value = read_simhash128(*entry.simhash_hex)) {
      prints.flags |= EntryPrints::kSimhashReads;
      prints.simhash = *value;
    }
  }
  return prints;
}

ScoreRules::ScoreRules(const QueryPrints& query)
    : query_zarn_(query.zarn.value_or(0)),
      query_simhash_(query.simhash),
      query_text_(query.text_simhash) {
  for (std::uint8_t flags = 0; flags < sources_.size(); ++flags) {
    const bool simhash_reads = (flags & EntryPrints::kHasSimhash) != 0 &&
                               (flags & EntryPrints::kSimhashReads) != 0;
    const Source by_simhash = simhash_reads ? Source::Simhash : Source::Nothing;
    // With a query identifier, flags 13 (identifier unreadable, SimHash readable) select Simhash,
    // and flags 5 (neither readable) select Nothing, which is distance 128.
    if ((flags & EntryPrints::kHasZarn) != 0 && query.has_zarn) {
      // A query identifier that does not read fails every comparison, as does a candidate's.
      const bool zarn_reads = query.zarn && (flags & EntryPrints::kZarnReads) != 0;
      sources_[flags] = zarn_reads ? Source::Zarn : by_simhash;
    } else if ((flags & EntryPrints::kHasSimhash) != 0) {
      sources_[flags] = by_simhash;
    } else {
      sources_[flags] = Source::Text;
    }
  }
}

}  // namespace vornek::memory
