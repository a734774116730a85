#pragma once
// ContentKind: what a piece of stored content is, as the content stores classify it. Its wire
// names (content_codec.hpp) are the enumerators in snake case, in this order.

#include <cstdint>
#include <string_view>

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

//! The kind's wire name ("image", "three_d_model", ...), from the codec table that reads it.
std::string_view content_kind_name(ContentKind kind) noexcept;

//! The kind of a MIME text by its type and exact subtype, after lower-casing ASCII letters;
//! parameters are kept, so "application/json; charset=utf-8" is Other.
ContentKind content_kind_from_mime(std::string_view mime);
//! The kind of a file extension given without its dot, after lower-casing ASCII letters.
ContentKind content_kind_from_extension(std::string_view extension);

}  // namespace vornek::llm
