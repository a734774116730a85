#include "tokenizer/precompiled_charsmap.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vornek::tokenizer {

namespace {

std::uint32_t charsmap_read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
         std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

// A unit of the double array. A node's unit holds its label (the key byte that leads to it) in
// the low 8 bits, whether a key ends at the node (bit 8), and the offset its children sit at
// (bits 10 up, scaled by 256 when bit 9 is set). A child with byte c sits at (node position ^
// offset ^ c); a key that ends at the node has its leaf at (node position ^ offset), a unit whose
// bit 31 is set and whose lower bits are the value. A leaf's label reads with bit 31 set, so no
// key byte ever matches it.
std::uint32_t charsmap_offset(std::uint32_t unit) {
  return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}
bool charsmap_has_leaf(std::uint32_t unit) {
  return ((unit >> 8) & 1) != 0;
}
std::uint32_t charsmap_label(std::uint32_t unit) {
  return unit & ((1u << 31) | 0xFF);
}
std::uint32_t charsmap_value(std::uint32_t unit) {
  return unit & ((1u << 31) - 1);
}

}  // namespace

std::expected<PrecompiledCharsmap, std::string> PrecompiledCharsmap::parse(
    std::span<const std::uint8_t> bytes) {
  PrecompiledCharsmap map;
  if (bytes.empty()) return map;
  if (bytes.size() < 4) return std::unexpected(std::string("shorter than its 4-byte trie size"));
  const std::size_t trie_bytes = charsmap_read_u32(bytes, 0);
  if (trie_bytes % 4 != 0 || trie_bytes > bytes.size() - 4) {
    return std::unexpected(fmt::format("a trie of {} bytes does not fit in {} bytes of units",
                                       trie_bytes, bytes.size() - 4));
  }
  map.units_.reserve(trie_bytes / 4);
  for (std::size_t at = 4; at < 4 + trie_bytes; at += 4) {
    map.units_.push_back(charsmap_read_u32(bytes, at));
  }
  const auto rest = bytes.subspan(4 + trie_bytes);
  map.replacements_.assign(rest.begin(), rest.end());
  return map;
}

std::optional<PrecompiledCharsmap::Match> PrecompiledCharsmap::shortest_prefix(
    std::string_view text) const {
  if (units_.empty()) return std::nullopt;
  std::size_t position = charsmap_offset(units_[0]);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Keys are NUL-free C strings; a NUL would read a leaf's position as a node.
    if (c == 0) break;
    position ^= c;
    // A file's trie is not trusted: a position past the units ends the walk as a miss does.
    if (position >= units_.size()) break;
    const std::uint32_t unit = units_[position];
    if (charsmap_label(unit) != c) break;
    position ^= charsmap_offset(unit);
    if (!charsmap_has_leaf(unit) || position >= units_.size()) continue;
    const std::size_t value = charsmap_value(units_[position]);
    if (value >= replacements_.size()) continue;
    // The texts end in NUL; the last one may lack it when the file was cut short.
    const std::string_view all(replacements_);
    const std::size_t end = std::min(all.find('\0', value), all.size());
    return Match{i + 1, all.substr(value, end - value)};
  }
  return std::nullopt;
}

}  // namespace vornek::tokenizer
