#pragma once
// MessageContent: what a chat message carries: plain text, one image, or a list of parts. Its
// JSON form has no tag: a string, an image object ({"source", "media_type"}, no "type") or an
// array of part objects, tried in that order when read.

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
};

}  // namespace vornek::llm
