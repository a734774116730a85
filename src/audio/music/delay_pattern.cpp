/*
 * Keeps one token list per codebook, each delayed by its index, builds decoder input from the
 * lists and strips the delay at the end. The full input and the single column share one lookup, so
 * they agree at every position. Lists begin in init_delayed_codes and have to grow by the caller's
 * appending before undelay_codes finds any frames in them.
 */
#include "audio/music/delay_pattern.hpp"

#include <algorithm>
#include <limits>

namespace vornek::audio::music {

DelayedCodes init_delayed_codes(std::size_t codebooks, std::uint32_t start) {
  DelayedCodes lists(codebooks);
  for (std::size_t k = 0; k < codebooks; ++k) lists[k].assign(k, start);
  return lists;
}

namespace {

// Codebook k's token at `position`: the start token, then list k's entry j at position j + 1
// once the codebook is past its delay.
std::uint32_t delayed_token(const DelayedCodes& lists, std::size_t k, std::size_t position,
                            std::uint32_t start) {
  if (position == 0) return start;
  // The start token at position 0 shifts the lists by one: for k = 2, positions 0 to 2 give
  // `start` and position 3 reads entry 2.
  const std::size_t j = position - 1;
  return k <= j && j < lists[k].size() ? lists[k][j] : start;
}

}  // namespace

std::vector<std::uint32_t> delayed_decoder_input(const DelayedCodes& lists, std::size_t step,
                                                 std::uint32_t start) {
  std::vector<std::uint32_t> input;
  input.reserve(lists.size() * (step + 1));
  for (std::size_t k = 0; k < lists.size(); ++k) {
    for (std::size_t p = 0; p <= step; ++p) input.push_back(delayed_token(lists, k, p, start));
  }
  return input;
}

std::vector<std::uint32_t> delayed_decoder_position(const DelayedCodes& lists, std::size_t position,
                                                    std::uint32_t start) {
  std::vector<std::uint32_t> column;
  column.reserve(lists.size());
  for (std::size_t k = 0; k < lists.size(); ++k) {
    column.push_back(delayed_token(lists, k, position, start));
  }
  return column;
}

std::optional<UndelayedCodes> undelay_codes(const DelayedCodes& lists) {
  // The maximum lets the first list set the minimum; with no lists the result is zero frames, not
  // nullopt.
  std::size_t frames = lists.empty() ? 0 : std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < lists.size(); ++k) {
    // This has to precede the subtraction below, which would wrap round in unsigned arithmetic.
    if (lists[k].size() < k) return std::nullopt;
    // Lengths 5, 5 and 4 give min(5, 4, 2) = 2 frames, taken from entries 0-1, 1-2 and 2-3.
    frames = std::min(frames, lists[k].size() - k);
  }
  UndelayedCodes out;
  out.frames = frames;
  out.codes.reserve(lists.size() * frames);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const auto first = lists[k].begin() + static_cast<std::ptrdiff_t>(k);
    out.codes.insert(out.codes.end(), first, first + static_cast<std::ptrdiff_t>(frames));
  }
  return out;
}

}  // namespace vornek::audio::music
