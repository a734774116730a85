#pragma once
// UTF-8 checks and repair for bytes from outside (reply bodies, environment variables).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::common {

//! Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);

//! Where bytes stop being well-formed UTF-8: the index of the first ill-formed sequence and its
//! length as utf8_lossy counts it, no length when the bytes just end inside a character.
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};

//! The first fault of `bytes`; none when they are well-formed.
std::optional<Utf8Fault> utf8_fault(std::string_view bytes);

//! `bytes` as UTF-8 text: each ill-formed sequence (its longest prefix that could still have
//! begun a character, or else one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vornek::common
