#pragma once
// Base64 in the standard alphabet of RFC 4648 ("+" and "/"), padded with "=" to a multiple of
// four characters.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::common {

std::string base64_encode(std::span<const std::uint8_t> bytes);

//! The bytes of `text`, read strictly: the standard alphabet only, padding required, no
//! whitespace, and the unused bits of the last symbol zero (so only the canonical form of any
//! bytes decodes). Fails with a text naming the fault: "Invalid symbol {byte}, offset {i}.",
//! "Invalid last symbol {byte}, offset {i}." (unused bits set), "Invalid input length: {n}" (a
//! lone symbol at the end) or "Invalid padding" (missing or short).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace vornek::common
