#pragma once
// Unicode white space: the 25 characters of the White_Space property (the ASCII blanks and
// controls 9 to 13, U+0085, no-break and typographic spaces, the line and paragraph separators,
// the ideographic space).

#include <string_view>

namespace vornek::common {

//! Whether `c` has the White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

//! `text` (UTF-8) without the white space characters at its start and end. Bytes that are not
//! well-formed UTF-8 are never white space: they stop the trimming on their side.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace vornek::common
