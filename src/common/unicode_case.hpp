#pragma once
// Full Unicode lower-casing of UTF-8 text, with the rules that need no language: one character
// may become several ("İ" becomes "i̇"), and a capital sigma at the end of a word becomes the
// final sigma "ς". ICU does the work; this header keeps it out of its includers.

#include <string>
#include <string_view>

namespace vornek::common {

//! `text` lower-cased, as UTF-8. A byte sequence that is not UTF-8 comes out as U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace vornek::common
