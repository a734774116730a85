#pragma once
// The text form of Zarn identifiers and band keys: RFC 4648 base32hex in lower case (0-9, a-v),
// most significant bits first, without padding. The decoder is strict, so that one byte string
// has exactly one text: only those 32 characters, no final group of 1, 3 or 6 characters, and
// the unused low bits of the last character zero.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::memory::zarn {

std::string base32hex_encode(std::span<const std::uint8_t> bytes);

//! The bytes of `text`, or nothing when it is not a text the encoder could have written.
std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view text);

//! As base32hex_decode, into `out` without allocating: true when `text` decodes to exactly
//! `out.size()` bytes, which it then holds.
bool base32hex_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

//! Whether `c` is one of the 32 characters of the alphabet.
bool is_base32hex_char(char c) noexcept;

}  // namespace vornek::memory::zarn
