#pragma once
// NormalizedText: a piece of the text being encoded, as the normalizers and pre-tokenizers have
// made it so far, with the byte range of the input that each of its bytes came from. Token
// offsets come from these ranges: a token covering normalised bytes [a, b) covers the input
// from the start of byte a's range to the end of byte b - 1's.
//
// A character that a component inserts takes the range of the character it was derived from
// (the one before it, or for a prefix the first one), and a character that stands for several
// takes the first one's: tokenizer.json files were made with tools that count so, and offsets
// must agree with theirs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::tokenizer {

//! A byte range of the input.
struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

class NormalizedText {
 public:
  NormalizedText() = default;
  //! `text` unchanged, its first byte at `base` in the input.
  NormalizedText(std::string_view text, std::size_t base);

  const std::string& text() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  //! Where this piece begins in the input.
  std::size_t original_begin() const noexcept { return original_begin_; }
  //! The input range that normalised bytes [from, to) came from; `from` < `to` ≤ size().
  Span original_span(std::size_t from, std::size_t to) const noexcept {
    return {align_[from].begin, align_[to - 1].end};
  }
  //! The range of the byte at `at`.
  Span span_at(std::size_t at) const noexcept { return align_[at]; }

  //! Bytes [from, to) (on character boundaries) as a piece of their own.
  NormalizedText slice(std::size_t from, std::size_t to) const;
  //! Each match [from, to) (character boundaries, in order, not overlapping) replaced by
  //! `content`, whose characters take the range of the match's last character.
  void replace(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
               std::string_view content);
  //! `prefix` put before a non-empty text; its characters take the first character's range,
  //! or with `empty_span` the empty range where that character begins (the byte-level
  //! pre-tokenizer's prefix space covers no input).
  void prepend(std::string_view prefix, bool empty_span = false);
  //! Only bytes [from, to) kept (character boundaries).
  void keep(std::size_t from, std::size_t to);

 private:
  friend class NormalizedBuilder;
  std::string text_;
  std::vector<Span> align_;  //!< one per byte of text_
  std::size_t original_begin_ = 0;
};

//! Builds a NormalizedText character by character, as a per-character transformation does.
class NormalizedBuilder {
 public:
  explicit NormalizedBuilder(std::size_t original_begin, std::size_t reserve = 0);
  void push(char32_t c, Span span);
  //! Bytes already in UTF-8, all from `span`.
  void push_bytes(std::string_view bytes, Span span);
  NormalizedText finish() &&;

 private:
  NormalizedText out_;
};

}  // namespace vornek::tokenizer
