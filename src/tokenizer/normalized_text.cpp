/*
 * Edits a text together with a parallel array that holds one input range per byte, so that bytes
 * left after several edits still lead back to the input. The constructor fills the array character
 * by character; slice, replace, prepend and keep then change text and array in step, which keeps
 * their sizes equal. NormalizedBuilder fills the same members of a fresh object and gives it away
 * in finish().
 */
#include "tokenizer/normalized_text.hpp"

#include "tokenizer/unicode.hpp"

namespace vornek::tokenizer {

NormalizedText::NormalizedText(std::string_view text, std::size_t base)
    : text_(text), original_begin_(base) {
  align_.resize(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = unicode::char_length(static_cast<unsigned char>(text[i]));
    // Each byte of a character gets the whole character's range: with base 10, a two-byte
    // character at i = 3 gives both its bytes [13, 15).
    const Span span{static_cast<std::uint32_t>(base + i), static_cast<std::uint32_t>(base + i + n)};
    // The second bound keeps a character cut off by the end of the text from writing past align_.
    for (std::size_t k = 0; k < n && i + k < text.size(); ++k) align_[i + k] = span;
    i += n;
  }
}

NormalizedText NormalizedText::slice(std::size_t from, std::size_t to) const {
  NormalizedText out;
  out.text_ = text_.substr(from, to - from);
  out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(from),
                    align_.begin() + static_cast<std::ptrdiff_t>(to));
  // An empty slice has no first byte to ask, so it takes this piece's own start.
  out.original_begin_ = from < to ? align_[from].begin : original_begin_;
  return out;
}

void NormalizedText::replace(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                             std::string_view content) {
  if (matches.empty()) return;
  std::string text;
  std::vector<Span> align;
  text.reserve(text_.size());
  align.reserve(align_.size());
  std::size_t done = 0;
  for (const auto& [from, to] : matches) {
    text.append(text_, done, from - done);
    align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(done),
                 align_.begin() + static_cast<std::ptrdiff_t>(from));
    // An empty match at 3 takes the range of byte 2, the one before it; only an empty match at 0
    // has no such byte and gets an empty range at the piece's start.
    const Span span = to > 0 ? align_[to - 1]
                             : Span{static_cast<std::uint32_t>(original_begin_),
                                    static_cast<std::uint32_t>(original_begin_)};
    text.append(content);
    align.insert(align.end(), content.size(), span);
    done = to;
  }
  text.append(text_, done);
  align.insert(align.end(), align_.begin() + static_cast<std::ptrdiff_t>(done), align_.end());
  text_ = std::move(text);
  align_ = std::move(align);
}

void NormalizedText::prepend(std::string_view prefix, bool empty_span) {
  if (text_.empty() || prefix.empty()) return;
  text_.insert(0, prefix);
  // A copy, because the insert below shifts or reallocates the elements.
  const Span first = align_.front();
  align_.insert(align_.begin(), prefix.size(), empty_span ? Span{first.begin, first.begin} : first);
}

void NormalizedText::keep(std::size_t from, std::size_t to) {
  // Read before align_ is cut, while `from` still indexes the old array.
  if (from < to) original_begin_ = align_[from].begin;
  text_ = text_.substr(from, to - from);
  // The tail goes first: erasing the front would shift the position that `to` names.
  align_.erase(align_.begin() + static_cast<std::ptrdiff_t>(to), align_.end());
  align_.erase(align_.begin(), align_.begin() + static_cast<std::ptrdiff_t>(from));
}

NormalizedBuilder::NormalizedBuilder(std::size_t original_begin, std::size_t reserve) {
  out_.original_begin_ = original_begin;
  out_.text_.reserve(reserve);
  out_.align_.reserve(reserve);
}

void NormalizedBuilder::push(char32_t c, Span span) {
  // The growth in size tells how many UTF-8 bytes the character took, and so how many ranges to
  // add.
  const std::size_t before = out_.text_.size();
  unicode::append_utf8(out_.text_, c);
  out_.align_.insert(out_.align_.end(), out_.text_.size() - before, span);
}

void NormalizedBuilder::push_bytes(std::string_view bytes, Span span) {
  out_.text_.append(bytes);
  out_.align_.insert(out_.align_.end(), bytes.size(), span);
}

NormalizedText NormalizedBuilder::finish() && {
  return std::move(out_);
}

}  // namespace vornek::tokenizer
