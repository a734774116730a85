#pragma once
// ContentKind: what a piece of stored content is, as the content stores classify it. Its wire
// names (content_codec.hpp) are the enumerators in snake case, in this order.

#include <cstdint>

namespace vornek::llm {

enum class ContentKind : std::uint8_t {
  Image,
  Audio,
  Video,
  Document,
  ThreeDModel,
  Cad,
  Archive,
  Font,
  Code,
  Data,
  Other,
};

}  // namespace vornek::llm
