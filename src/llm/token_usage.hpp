#pragma once
// TokenUsage: the token counts of one model call, or the running total of many (a run's usage).
// JSON form: token_usage_codec.hpp; the first three counts are required, the rest default to 0.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;

  //! Adds `other` field by field. Totals of long runs stop at the largest count instead of
  //! wrapping round to small numbers.
  constexpr TokenUsage& operator+=(const TokenUsage& other) noexcept {
    prompt_tokens = saturating_add(prompt_tokens, other.prompt_tokens);
    completion_tokens = saturating_add(completion_tokens, other.completion_tokens);
    total_tokens = saturating_add(total_tokens, other.total_tokens);
    reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
    cached_input_tokens = saturating_add(cached_input_tokens, other.cached_input_tokens);
    audio_input_tokens = saturating_add(audio_input_tokens, other.audio_input_tokens);
    audio_output_tokens = saturating_add(audio_output_tokens, other.audio_output_tokens);
    return *this;
  }

  friend constexpr TokenUsage operator+(TokenUsage a, const TokenUsage& b) noexcept {
    return a += b;
  }

  friend constexpr bool operator==(const TokenUsage&, const TokenUsage&) = default;

  //! Adds `usage` into the running `total`: nothing to add leaves it as it is, an absent total
  //! becomes a copy, otherwise each count is added (saturating).
  static constexpr void accumulate(std::optional<TokenUsage>& total,
                                   const std::optional<TokenUsage>& usage) noexcept {
    if (!usage) return;
    if (total)
      *total += *usage;
    else
      total = usage;
  }

  //! Reads an optional usage from a JsonValue: null is none, else an object or an array of three
  //! to seven counts. The total is taken as given, not checked against the other counts.
  static std::expected<std::optional<TokenUsage>, codec::CodecError> deserialize(
      codec::JsonValue value);

  //! a + b, or the largest count when the sum does not fit.
  static constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
  }
};

}  // namespace vornek::llm
