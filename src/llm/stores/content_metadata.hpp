#pragma once
// ContentMetadata: what a content store's `metadata` answers about stored content.

#include <cstdint>
#include <optional>
#include <string>

#include "llm/content/content_kind.hpp"

namespace vornek::llm {

struct ContentMetadata {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type = {};
  std::optional<std::uint64_t> byte_size = {};  //!< in bytes
  std::optional<std::string> display_name = {};

  bool operator==(const ContentMetadata&) const = default;
};

}  // namespace vornek::llm
