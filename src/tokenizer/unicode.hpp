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

bool is_white_space(char32_t c) noexcept;   //!< White_Space
bool is_alphabetic(char32_t c) noexcept;    //!< Alphabetic
bool is_numeric(char32_t c) noexcept;       //!< Nd, Nl or No
bool is_alphanumeric(char32_t c) noexcept;  //!< alphabetic or numeric
//! \w of Unicode regular expressions: Alphabetic, Mn, Mc, Me, Nd, Pc or Join_Control.
bool is_word(char32_t c) noexcept;

// The files' own library tests these classes against the Unicode tables of older versions,
// bundled with it: a character assigned since is outside the class there, and a character
// whose category changed since is in the class it was in then. Token ids must agree with it,
// so the classes below answer as those versions did.

//! Cc, Cf, Co or Cs as of Unicode 8.0, which BERT's clean-up drops (tab, line feed and return
//! excepted): unassigned code points are not in it.
bool is_bert_control(char32_t c) noexcept;
//! A P* category as of Unicode 8.0, or ASCII punctuation: what BERT's pre-tokenizer and the
//! Punctuation pre-tokenizer isolate.
bool is_bert_punctuation(char32_t c) noexcept;
//! Mn as of Unicode 8.0: the accents BERT's normalizer strips after decomposing.
bool is_bert_accent(char32_t c) noexcept;
//! Mn, Mc or Me as of Unicode 9.0: what the StripAccents normalizer removes.
bool is_combining_mark(char32_t c) noexcept;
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
//! Whether the normalisation forms know `c`: the files' library normalises with the tables of
//! Unicode 11.0, which leave a character assigned since as it is (no decomposition, combining
//! class 0, composing with nothing).
bool normalization_knows(char32_t c) noexcept;
//! Whether a normalisation segment starts at `c`: text may be normalised segment by segment.
bool starts_segment(char32_t c, NormalForm form);
//! `segment` in `form`.
std::u32string normalize(std::u32string_view segment, NormalForm form);

}  // namespace vornek::tokenizer::unicode
