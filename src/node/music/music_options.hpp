#pragma once
// Reading the keys of the music classes' options objects. A key that is undefined or null is
// absent and takes its default; a key of another type fails with " on {Options}.{key}" appended.

#include <optional>
#include <string_view>
#include <utility>

#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"

namespace vornek::node::music {

template <class T>
napi::Result<std::optional<T>> read_music_option(const napi::FieldReader& read,
                                                 std::string_view key) {
  auto value = read.optional<std::optional<T>>(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<T>();
  return std::move(**value);
}

}  // namespace vornek::node::music
