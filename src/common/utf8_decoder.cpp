#include "common/utf8_decoder.hpp"

#include <algorithm>
#include <cstdint>

#include "common/utf8.hpp"

namespace vornek::common {

namespace {

// The length of the character a lead byte begins, and the range its second byte must lie in
// (narrower for the leads that could otherwise give an overlong form, a surrogate or a value
// past U+10FFFF); length 0 for a byte that begins no multi-byte character.
struct LeadShape {
  std::size_t length;
  std::uint8_t low;
  std::uint8_t high;
};

LeadShape lead_shape(std::uint8_t lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Whether `byte` may stand at `position` (1 or more) of a character of this shape.
bool fits_at(const LeadShape& shape, std::size_t position, std::uint8_t byte) noexcept {
  return position == 1 ? (byte >= shape.low && byte <= shape.high) : (byte >= 0x80 && byte <= 0xBF);
}

}  // namespace

std::size_t utf8_incomplete_tail(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  // The lead byte of an incomplete character stands among the last three bytes.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto lead = static_cast<std::uint8_t>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const LeadShape shape = lead_shape(lead);
    if (shape.length <= back) return 0;  // complete, or no lead at all
    for (std::size_t k = 1; k < back; ++k) {
      if (!fits_at(shape, k, static_cast<std::uint8_t>(bytes[n - back + k]))) return 0;
    }
    return back;
  }
  return 0;
}

void Utf8Decoder::decode(std::string_view piece, std::string& out) {
  if (held_size_ > 0) {
    // Complete the held character from the front of the piece, as far as the bytes fit it.
    const LeadShape shape = lead_shape(static_cast<std::uint8_t>(held_[0]));
    std::size_t used = 0;
    while (held_size_ + used < shape.length && used < piece.size() &&
           fits_at(shape, held_size_ + used, static_cast<std::uint8_t>(piece[used])))
      ++used;
    std::string joined(held_, held_size_);
    joined.append(piece.substr(0, used));
    piece.remove_prefix(used);
    held_size_ = 0;
    if (piece.empty() && joined.size() < shape.length) {
      // Still short of the character's end, and nothing contradicts it yet.
      std::copy(joined.begin(), joined.end(), held_);
      held_size_ = joined.size();
      return;
    }
    // A whole character, or a broken one that becomes one U+FFFD, as in a single piece.
    out += utf8_lossy(joined);
  }
  const std::size_t tail = utf8_incomplete_tail(piece);
  out += utf8_lossy(piece.substr(0, piece.size() - tail));
  std::copy(piece.end() - static_cast<std::ptrdiff_t>(tail), piece.end(), held_);
  held_size_ = tail;
}

}  // namespace vornek::common
