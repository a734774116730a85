#pragma once
// The delay pattern of MusicGen's parallel code streams: codebook k runs k steps behind
// codebook 0, so that at every step a codebook's token is predicted after the coarser codebooks'
// tokens of the same audio frame. Position j of list k holds the token of frame j − k.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vornek::audio::music {

//! One list of tokens per codebook, as generated: list k starts with k start tokens.
using DelayedCodes = std::vector<std::vector<std::uint32_t>>;

//! Codes without the delay: `frames` tokens per codebook, all of codebook 0 first, then of
//! codebook 1, and so on.
struct UndelayedCodes {
  std::vector<std::uint32_t> codes;
  std::size_t frames = 0;
  bool operator==(const UndelayedCodes&) const = default;
};

//! `codebooks` lists, list k holding k copies of `start`.
DelayedCodes init_delayed_codes(std::size_t codebooks, std::uint32_t start);

//! The decoder's input at step `step`: codebooks × (step + 1) tokens, codebook after codebook.
//! Row k is `start`, then for j < step list k's entry j where k ≤ j < its length, else `start`.
std::vector<std::uint32_t> delayed_decoder_input(const DelayedCodes& lists, std::size_t step,
                                                 std::uint32_t start);

//! Position `position` of the decoder's input: one token per codebook, the column of
//! delayed_decoder_input at that position, which stays as it is at every later step.
std::vector<std::uint32_t> delayed_decoder_position(const DelayedCodes& lists, std::size_t position,
                                                    std::uint32_t start);

//! The frames every codebook has a token for (the shortest list's length less its delay), or
//! nothing when a list is shorter than its delay.
std::optional<UndelayedCodes> undelay_codes(const DelayedCodes& lists);

}  // namespace vornek::audio::music
