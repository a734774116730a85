// Feeds arbitrary text, as a model reply's, to the scan for the artifacts written into it
// (fenced code blocks and SVG documents). None may crash or read outside the text; every
// artifact's content is a piece of the text, and scanning again gives the same artifacts.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "llm/providers/inline_artifacts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornek::llm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Artifact> found = extract_inline_artifacts(text);
  for (const Artifact& artifact : found) {
    std::visit(
        [&](const auto& kind) {
          if constexpr (requires { kind.content; }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(kind.content)>, std::string>) {
              if (text.find(kind.content) == std::string_view::npos) __builtin_trap();
            }
          }
        },
        static_cast<const Artifact::variant&>(artifact));
  }
  if (extract_inline_artifacts(text) != found) __builtin_trap();
  return 0;
}
