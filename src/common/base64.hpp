#pragma once
// Base64 in the standard alphabet of RFC 4648 ("+" and "/"), padded with "=" to a multiple of
// four characters.

#include <cstdint>
#include <span>
#include <string>

namespace vornek::common {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace vornek::common
