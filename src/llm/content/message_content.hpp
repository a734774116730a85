#pragma once
// MessageContent: what a chat message carries: plain text, one image, or a list of parts. Its
// JSON form has no tag: a string, an image object ({"source", "media_type"}, no "type") or an
// array of part objects, tried in that order when read.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/content/content_part.hpp"

namespace vornek::llm {

struct MessageContent : std::variant<std::string, ImageContent, std::vector<ContentPart>> {
  using variant::variant;
  using Text = std::string;
  using Image = ImageContent;
  using Parts = std::vector<ContentPart>;

  //! The text: Text's own; for Parts the texts of the text parts joined with "\n" (empty ones
  //! included), absent when there is none; absent for Image.
  std::optional<std::string> as_text() const;
  //! The content as an owned list of parts: one part for Text or Image, a copy of Parts.
  std::vector<ContentPart> to_parts() const;
  //! The images inside, in order (Image's own, or the image parts'); file, audio and video
  //! parts never count. The references live as long as this content.
  std::vector<std::reference_wrapper<const ImageContent>> image_parts() const;
};

}  // namespace vornek::llm
