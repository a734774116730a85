#include "common/white_space.hpp"

#include <algorithm>
#include <iterator>

namespace vornek::common {

namespace {

// The White_Space characters outside ASCII, as UTF-8. Each begins with a lead byte, so a match
// at either end of a text is a whole character.
constexpr std::string_view kWideWhiteSpace[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t white_space_prefix(std::string_view text) {
  if (is_ascii_white_space(text.front())) return 1;
  const auto* wide = std::find_if(std::begin(kWideWhiteSpace), std::end(kWideWhiteSpace),
                                  [&](std::string_view w) { return text.starts_with(w); });
  return wide == std::end(kWideWhiteSpace) ? 0 : wide->size();
}

std::size_t white_space_suffix(std::string_view text) {
  if (is_ascii_white_space(text.back())) return 1;
  const auto* wide = std::find_if(std::begin(kWideWhiteSpace), std::end(kWideWhiteSpace),
                                  [&](std::string_view w) { return text.ends_with(w); });
  return wide == std::end(kWideWhiteSpace) ? 0 : wide->size();
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (!text.empty())
    if (const std::size_t n = white_space_prefix(text))
      text.remove_prefix(n);
    else
      break;
  while (!text.empty())
    if (const std::size_t n = white_space_suffix(text))
      text.remove_suffix(n);
    else
      break;
  return text;
}

}  // namespace vornek::common
