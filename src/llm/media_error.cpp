/*
 * Builds the two kinds of media error and words the sentence for each.
 */
#include "llm/media_error.hpp"

#include <fmt/format.h>

namespace vornek::llm {

MediaError MediaError::too_large(std::uint64_t size, std::uint64_t max) {
  return MediaError(TooLarge{size, max});
}
MediaError MediaError::invalid(std::string message, std::optional<std::string> note) {
  return MediaError(Invalid{std::move(message), std::move(note)});
}

std::string MediaError::message() const {
  if (const auto* v = get<TooLarge>())
    return fmt::format("media too large: {} bytes (max {})", v->size, v->max);
  // With two variants, whatever is not TooLarge is Invalid; a third would need its own branch
  // before this dereference.
  return "invalid media: " + get<Invalid>()->message;
}

}  // namespace vornek::llm
