#pragma once
// SHA-256 through OpenSSL.

#include <array>
#include <cstdint>
#include <span>

namespace vornek::common {

using Sha256Digest = std::array<std::uint8_t, 32>;

//! The SHA-256 digest of `bytes`. Never fails: a library that cannot compute it is a broken
//! installation and stops the process.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace vornek::common
