#pragma once
// MediaType: the file type of a generated media item. Twenty-nine named types carry nothing;
// Other carries the MIME text that none of them covers.
//
// It is a sum of one empty tag per named type and OtherMedia, in MediaKind's order, so that
// index() is the kind. JSON form (media_codec.hpp): internally tagged by "type", the tag being
// the native name in snake case ("web_p", "webm_audio"); "other" adds "mime".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/error.hpp"
#include "codec/fwd.hpp"

namespace vornek::llm {

enum class MediaKind : std::uint8_t {
  Png,
  Jpeg,
  WebP,
  Gif,
  Svg,
  Bmp,
  Tiff,
  Avif,
  Ico,
  Mp4,
  WebM,
  Mov,
  Avi,
  Mkv,
  Mp3,
  Wav,
  Ogg,
  Flac,
  Aac,
  M4a,
  WebmAudio,
  Glb,
  Gltf,
  Obj,
  Fbx,
  Usdz,
  Stl,
  Ply,
  Pdf,
  Other,  //!< always last: the one kind with data
};

//! A named media type, which carries nothing.
template <MediaKind K>
struct MediaTag {
  friend constexpr bool operator==(MediaTag, MediaTag) = default;
};

//! A media type none of the named ones covers.
struct OtherMedia {
  std::string mime;
  friend bool operator==(const OtherMedia&, const OtherMedia&) = default;
};

namespace media_detail {
template <std::size_t... I>
std::variant<MediaTag<static_cast<MediaKind>(I)>..., OtherMedia> variant_of_kinds(
    std::index_sequence<I...>);
using MediaVariant = decltype(variant_of_kinds(
    std::make_index_sequence<static_cast<std::size_t>(MediaKind::Other)>()));
}  // namespace media_detail

struct MediaType : media_detail::MediaVariant {
  using media_detail::MediaVariant::MediaVariant;

  MediaKind kind() const noexcept { return static_cast<MediaKind>(index()); }
  //! Other's MIME text; null for a named type.
  const std::string* other_mime() const noexcept {
    const auto* other = std::get_if<OtherMedia>(this);
    return other ? &other->mime : nullptr;
  }

  friend bool operator==(const MediaType&, const MediaType&) = default;

  //! The named type whose MIME text (canonical or one of its aliases) equals `mime` once ASCII
  //! letters are lower-cased, whole and untrimmed (parameters count); else Other holding the
  //! lower-cased text. Fbx is never the answer: its text is the generic binary type.
  static MediaType from_mime(std::string_view mime);
  //! The canonical MIME text; Other's stored text exactly. Valid while this value lives.
  std::string_view mime_type() const noexcept;
  //! mime_type() as a new string.
  std::string to_mime_string() const { return std::string(mime_type()); }

  //! Reads one media type: {"type": tag, ...} or [tag, ...]; see media_codec.hpp.
  static std::expected<MediaType, codec::CodecError> deserialize(codec::JsonValue value);
};

}  // namespace vornek::llm
