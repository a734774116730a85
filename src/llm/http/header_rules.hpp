#pragma once
// Which header names and values may go on the wire, and how received values are kept.

#include <optional>
#include <string>
#include <string_view>

#include "llm/http/http_headers.hpp"

namespace vornek::llm {

//! A token of HTTP: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name) noexcept;
//! No control byte other than tab: bytes 0-8, 10-31 and 127 are refused, 128 and up are not.
bool is_valid_header_value(std::string_view value) noexcept;
//! A received value as it is kept: itself when every byte is a tab or in 0x20..0x7E, else empty.
std::string kept_header_value(std::string_view value);

//! Whether `text` holds a CR, LF or NUL byte: what would end a header line early, or cut it.
bool has_line_break_or_nul(std::string_view text) noexcept;
//! For a request about to be built from configured headers (keys, custom names, extras),
//! checked before any HttpClient sees them, a JavaScript one included: none when no name or
//! value holds CR, LF or NUL, else the text of the refusal, prefixed by "{owner}: ". The text
//! names the header when its name is clean and never shows a value, which may be a key. Callers
//! fail with it as a request failure, as the built-in transport refuses such a header.
std::optional<std::string> header_injection_text(const HttpHeaders& headers,
                                                 std::string_view owner);

}  // namespace vornek::llm
