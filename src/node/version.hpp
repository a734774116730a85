#pragma once

#include <string_view>

namespace vornek::node {

inline constexpr std::string_view kVersion = "0.6.70";

//! Registers the exported function `version`.
void register_version_export();

}  // namespace vornek::node
