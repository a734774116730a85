/*
 * Byte-level checks that decide which header names and values may be sent, which received values
 * are kept, and which configured headers are refused. Bytes are compared as unsigned char, so
 * those from 0x80 up do not turn negative where char is signed.
 */
#include "llm/http/header_rules.hpp"

#include <algorithm>

#include "common/debug_quote.hpp"

namespace vornek::llm {

namespace {

bool is_token_byte(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_byte(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::string kept_header_value(std::string_view value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  return visible ? std::string(value) : std::string();
}

bool has_line_break_or_nul(std::string_view text) noexcept {
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> header_injection_text(const HttpHeaders& headers,
                                                 std::string_view owner) {
  for (const auto& [name, value] : headers) {
    // The name is tested before its value, so the message below quotes only a name already known
    // to hold no line break or NUL.
    if (has_line_break_or_nul(name))
      return std::string(owner) + ": a header name holds CR, LF or NUL";
    if (has_line_break_or_nul(value))
      return std::string(owner) + ": the value of header " + common::debug_quote(name) +
             " holds CR, LF or NUL";
  }
  return std::nullopt;
}

}  // namespace vornek::llm
