#pragma once
// Which header names and values may go on the wire, and how received values are kept.

#include <string>
#include <string_view>

namespace vornek::llm {

//! A token of HTTP: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name) noexcept;
//! No control byte other than tab: bytes 0-8, 10-31 and 127 are refused, 128 and up are not.
bool is_valid_header_value(std::string_view value) noexcept;
//! A received value as it is kept: itself when every byte is a tab or in 0x20..0x7E, else empty.
std::string kept_header_value(std::string_view value);

}  // namespace vornek::llm
