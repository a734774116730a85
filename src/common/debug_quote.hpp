#pragma once
// The debug form of a text, as error messages and debug texts show it: between double quotes,
// with quotes, backslashes and control characters escaped (\", \\, \n, \r, \t, \0, and \u{hex}
// for the other C0 and C1 controls and DEL). Every other byte is kept as it is.

#include <string>
#include <string_view>

namespace vornek::common {

void debug_quote_into(std::string& out, std::string_view text);

inline std::string debug_quote(std::string_view text) {
  std::string out;
  debug_quote_into(out, text);
  return out;
}

//! As debug_quote, and also writes as \u{hex} every character that does not print (the control,
//! format, private-use, unassigned and separator categories, except the space) and every
//! combining mark (Grapheme_Extend), so that a message shows exactly which characters a text
//! holds. Bytes that are not UTF-8 are kept as they are.
std::string debug_quote_unicode(std::string_view text);

}  // namespace vornek::common
