#pragma once
// UTF-8 validation for values read from the environment.

#include <string_view>

namespace vornek::telemetry {

//! True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;

}  // namespace vornek::telemetry
