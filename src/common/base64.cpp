#include "common/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace vornek::common {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

constexpr std::uint8_t kNotSymbol = 0xff;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotSymbol);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}

constexpr std::array<std::uint8_t, 256> kSymbolValues = make_symbol_values();

std::string invalid_symbol(char byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(byte), offset);
}

bool is_symbol(char c) {
  return kSymbolValues[static_cast<unsigned char>(c)] != kNotSymbol;
}

}  // namespace

// The faults are looked for in the order that decides which one a text is reported for: a stray
// last byte of a text one longer than whole quads (a trailing newline, typically), then any byte
// that is not a symbol in the quads before the last, then the last quad: padding in the wrong
// place, a lone symbol, padding that is missing or too short, unused bits that are not zero.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  if (rest == 1 && text.back() != '=' && !is_symbol(text.back()))
    return std::unexpected(invalid_symbol(text.back(), text.size() - 1));
  // The last quad is looked at on its own: it is the only one that may hold padding.
  const std::size_t last = text.size() < 4 ? 0 : text.size() - (rest == 0 ? 4 : rest);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < last; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const std::uint8_t value = kSymbolValues[static_cast<unsigned char>(text[k])];
      if (value == kNotSymbol) return std::unexpected(invalid_symbol(text[k], k));
      n = (n << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::uint32_t bits = 0;
  for (std::size_t k = last; k < text.size(); ++k) {
    const std::size_t at = k - last;
    if (text[k] == '=') {
      // Padding needs two symbols before it in its quad.
      if (at < 2) return std::unexpected(invalid_symbol(text[k], k));
      ++padding;
      continue;
    }
    // A symbol after padding: the padding is what is out of place.
    if (padding > 0) return std::unexpected(invalid_symbol('=', k - padding));
    const std::uint8_t value = kSymbolValues[static_cast<unsigned char>(text[k])];
    if (value == kNotSymbol) return std::unexpected(invalid_symbol(text[k], k));
    bits = (bits << 6) | value;
    ++symbols;
  }
  if (!text.empty() && symbols < 2)
    return std::unexpected(fmt::format("Invalid input length: {}", last + symbols));
  if ((symbols + padding) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // Whole bytes from the high bits; what is left over must be the zero fill of the last symbol.
  const std::size_t bytes = symbols * 6 / 8;
  const std::size_t unused = symbols * 6 - bytes * 8;
  if ((bits & ((1u << unused) - 1)) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[last + symbols - 1]),
                                       last + symbols - 1));
  }
  bits >>= unused;
  for (std::size_t b = bytes; b > 0; --b)
    out.push_back(static_cast<std::uint8_t>(bits >> ((b - 1) * 8)));
  return out;
}

}  // namespace vornek::common
