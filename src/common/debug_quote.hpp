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

}  // namespace vornek::common
