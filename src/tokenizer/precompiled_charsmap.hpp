#pragma once
// PrecompiledCharsmap: the normalisation rules a Unigram tokenizer was trained with, as its
// tokenizer.json carries them ("precompiled_charsmap", decoded from base64). The bytes hold a
// 32-bit little-endian size, that many bytes of a double-array trie (32-bit little-endian
// units) over the rules' UTF-8 keys, then the replacement texts, each ending in a NUL byte; a
// key's leaf holds the offset of its replacement.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::tokenizer {

class PrecompiledCharsmap {
 public:
  //! Empty bytes hold no rule. Failure: what is malformed (sizes only; the trie's own values
  //! are checked where a lookup meets them).
  static std::expected<PrecompiledCharsmap, std::string> parse(std::span<const std::uint8_t> bytes);

  struct Match {
    std::size_t length = 0;  //!< bytes of the text the rule's key covers
    std::string_view replacement;
  };
  //! The rule of the shortest key that `text` begins with: the one the files' own library
  //! applies.
  std::optional<Match> shortest_prefix(std::string_view text) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace vornek::tokenizer
