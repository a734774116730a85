#pragma once
// ContentHint: what the caller of a content store's `put` knows about the content. Every field
// is optional; a store detects or defaults what the hint leaves open.

#include <cstdint>
#include <optional>
#include <string>

#include "codec/fwd.hpp"
#include "llm/content/content_kind.hpp"

namespace vornek::llm {

struct ContentHint {
  std::optional<ContentKind> kind_hint = {};
  std::optional<std::string> mime_type = {};
  std::optional<std::string> display_name = {};
  std::optional<std::uint64_t> byte_size = {};  //!< the size the caller announces, in bytes

  bool operator==(const ContentHint&) const = default;

  //! An object of the fields that hold a value ("kind_hint" as the kind's name); {} for an
  //! empty hint. Never fails.
  codec::JsonValue to_json_value() const;
};

}  // namespace vornek::llm
