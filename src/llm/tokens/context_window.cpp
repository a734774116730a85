#include "llm/tokens/context_window.hpp"

#include <array>
#include <utility>

namespace vornek::llm::tokens {

namespace {
// First match wins, so "gpt-4.1" must come before anything it could also contain.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 7> k_context_windows{{
    {"gpt-4.1", 1048576},
    {"gpt-4o", 128000},
    {"o3", 200000},
    {"o4", 200000},
    {"claude", 200000},
    {"gemini-2.5", 1048576},
    {"gemini-2.0", 1048576},
}};
constexpr std::uint32_t k_default_context_window = 128000;
}  // namespace

std::uint32_t context_window_for_model(std::string_view model) {
  for (const auto& [family, window] : k_context_windows) {
    if (model.find(family) != std::string_view::npos) return window;
  }
  return k_default_context_window;
}

}  // namespace vornek::llm::tokens
