// The context window of a model, by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornek::llm::tokens {

//! The window in tokens: the first known family whose text the name contains (case-sensitive),
//! else 128000.
std::uint32_t context_window_for_model(std::string_view model);

}  // namespace vornek::llm::tokens
