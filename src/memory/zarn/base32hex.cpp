/*
 * Converts bytes to base32hex text and back by passing them through a small bit buffer. The
 * encoder takes in 8 bits and gives out 5, the decoder the reverse. base32hex_decode works out the
 * byte count and leaves the checking of characters and leftover bits to base32hex_decode_into.
 */
#include "memory/zarn/base32hex.hpp"

namespace vornek::memory::zarn {

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool is_base32hex_char(char c) noexcept {
  return digit_value(c) >= 0;
}

std::string base32hex_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounded up to whole characters: 1 byte needs (8 + 4) / 5 = 2, and 16 bytes need 26.
  text.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t pending = 0;  // bits not yet written, right-aligned
  int pending_bits = 0;
  for (const std::uint8_t byte : bytes) {
    pending = (pending << 8) | byte;
    pending_bits += 8;
    while (pending_bits >= 5) {
      pending_bits -= 5;
      text.push_back(kAlphabet[(pending >> pending_bits) & 31]);
    }
    pending &= (1u << pending_bits) - 1;
  }
  // Leftover bits go to the high end of the last character: 0xff leaves 111, written as 11100, so
  // the text is "vs".
  if (pending_bits > 0) text.push_back(kAlphabet[(pending << (5 - pending_bits)) & 31]);
  return text;
}

std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view text) {
  // Characters in a final group that no byte count gives: 1, 3 or 6 of 8.
  const std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() * 5 / 8);
  if (!base32hex_decode_into(text, bytes)) return std::nullopt;
  return bytes;
}

// On false, `out` may already hold some decoded bytes.
bool base32hex_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  // The one length that gives out.size() bytes with fewer than 5 bits left over.
  if (text.size() != (out.size() * 8 + 4) / 5) return false;
  const std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return false;
  std::uint32_t pending = 0;
  int pending_bits = 0;
  std::size_t written = 0;
  for (const char c : text) {
    const int value = digit_value(c);
    if (value < 0) return false;
    pending = (pending << 5) | static_cast<std::uint32_t>(value);
    pending_bits += 5;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      out[written++] = static_cast<std::uint8_t>(pending >> pending_bits);
      pending &= (1u << pending_bits) - 1;
    }
  }
  // Leftover bits must be zero: "vs" decodes to 0xff, while "vt" leaves 01 and is refused.
  return pending == 0;
}

}  // namespace vornek::memory::zarn
