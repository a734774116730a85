/*
 * Splits a word by taking the longest vocabulary entry at each position, left to right, without
 * backtracking. If any position has no match, or the word has too many characters, the whole word
 * becomes one unknown token.
 */
#include "tokenizer/wordpiece_model.hpp"

#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

std::expected<void, TokenizerError> WordPieceModel::push_unknown(std::string_view piece,
                                                                 std::vector<Token>& out) const {
  // Looked up only when needed, so a vocabulary without the unknown token fails on the first word
  // that requires it.
  const auto id = vocab_.id_of(options_.unk_token);
  if (!id) {
    return std::unexpected(TokenizerError::encode("the unknown token '" + options_.unk_token +
                                                  "' is not in the vocabulary"));
  }
  out.push_back({*id, 0, static_cast<std::uint32_t>(piece.size()), options_.unk_token});
  return {};
}

std::expected<void, TokenizerError> WordPieceModel::tokenize(std::string_view piece,
                                                             std::vector<Token>& out) const {
  std::size_t chars = 0;
  for (const char c : piece) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > options_.max_input_chars_per_word) return push_unknown(piece, out);
  // Tokens already in `out` belong to the caller; a rollback cuts back to this mark only.
  const std::size_t first = out.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t end = piece.size();
    bool found = false;
    // With prefix "##" and entries "play" and "##ing", "playing" shrinks to [0, 4), then matches
    // [4, 7).
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = options_.continuing_subword_prefix;
      candidate.append(piece.substr(start, end - start));
      if (const auto id = vocab_.id_of(candidate)) {
        out.push_back(
            {*id, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), candidate});
        found = true;
        break;
      }
      // One character shorter.
      --end;
      while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) {
      out.resize(first);
      return push_unknown(piece, out);
    }
    start = end;
  }
  return {};
}

}  // namespace vornek::tokenizer
