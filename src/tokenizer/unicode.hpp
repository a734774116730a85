#pragma once
// The character facts the tokenizer components test, with the meanings that tokenizer.json
// files were written against (general categories and binary properties from ICU), and UTF-8
// stepping over text already known to be well-formed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::tokenizer::unicode {

//! The length of the character whose first byte is `lead`.
inline std::size_t char_length(unsigned char lead) noexcept {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
//! The character at `text[at]`; `at` moves past it. `text` is well-formed UTF-8.
char32_t next_char(std::string_view text, std::size_t& at) noexcept;
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c) noexcept;      //!< White_Space
bool is_alphabetic(char32_t c) noexcept;       //!< Alphabetic
bool is_numeric(char32_t c) noexcept;          //!< Nd, Nl or No
bool is_alphanumeric(char32_t c) noexcept;     //!< alphabetic or numeric
bool is_punctuation(char32_t c) noexcept;      //!< a P* category
bool is_nonspacing_mark(char32_t c) noexcept;  //!< Mn
bool is_mark(char32_t c) noexcept;             //!< Mn, Mc or Me
//! Cc, Cf, Cn, Co or Cs: what BERT's cleaning drops (tab, line feed and return excepted).
bool is_other(char32_t c) noexcept;
//! The CJK ideograph blocks BERT isolates.
bool is_cjk_ideograph(char32_t c) noexcept;

//! Where each extended grapheme cluster of `text` (well-formed UTF-8) ends, in bytes, in order;
//! the last is text.size(). Characters stand alone if the segmentation rules cannot be loaded.
std::vector<std::size_t> grapheme_ends(std::string_view text);

//! The full lower-case mapping of `c` alone (no context: a capital sigma becomes "σ"), appended
//! to `out` as code points.
void lowercase(char32_t c, std::u32string& out);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };
//! Whether `text` is in `form` already (the common case, which costs no copy).
bool is_normalized(std::u32string_view text, NormalForm form);
//! Whether a normalisation segment starts at `c`: text may be normalised segment by segment.
bool starts_segment(char32_t c, NormalForm form);
//! `segment` in `form`.
std::u32string normalize(std::u32string_view segment, NormalForm form);

}  // namespace vornek::tokenizer::unicode
