#pragma once
// How the provider file stores build their request URLs: the base URL without its trailing
// slashes; a file id goes in as one path segment (common/percent_encoding.hpp).

#include <string>
#include <string_view>

namespace vornek::llm {

//! `base_url` with every trailing "/" removed.
std::string_view trim_base_url(std::string_view base_url) noexcept;

}  // namespace vornek::llm
