#pragma once
// ContentHandle: a reference to content that a content store holds. Only `id` decides which
// content a store acts on; the rest is what the store knew when it made the handle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "llm/content/content_kind.hpp"

namespace vornek::llm {

// Here and in the other content records, the members that a designated initializer may leave
// out start as `= {}`: g++ -Wextra warns of members left out that have no initializer.
struct ContentHandle {
  std::string id;  //!< the store's identifier of the content
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type = {};     //!< when known
  std::optional<std::uint64_t> byte_size = {};   //!< when known
  std::optional<std::string> display_name = {};  //!< a name to show, when there is one

  bool operator==(const ContentHandle&) const = default;

  //! Reads a handle on its own (object, or array [id, kind, mime_type, byte_size,
  //! display_name] that may end after kind). A whole float from 0 to 2^53 is taken as a
  //! byte size: JavaScript numbers reach us as doubles.
  static std::expected<ContentHandle, codec::CodecError> deserialize(codec::JsonValue value);
  //! {"id", "kind", then each of mime_type, byte_size, display_name that is present}.
  codec::JsonValue to_json_value() const;
};

}  // namespace vornek::llm
