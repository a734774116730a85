// The MIME texts of the media types, both directions from one table.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/ascii_case.hpp"
#include "llm/media/media_type.hpp"

namespace vornek::llm {

namespace {

// A row's position is its MediaKind value, so rows and enumerators must be added or moved
// together. A forgotten row still compiles: it shifts the later ones and leaves an empty text at
// the end.
struct MediaMime {
  std::string_view canonical;
  std::array<std::string_view, 2> aliases;  //!< empty entries are unused
};

// Indexed by MediaKind; Other has no entry.
constexpr std::array<MediaMime, static_cast<std::size_t>(MediaKind::Other)> kMediaMimes{{
    {"image/png", {}},
    {"image/jpeg", {"image/jpg"}},
    {"image/webp", {}},
    {"image/gif", {}},
    {"image/svg+xml", {}},
    {"image/bmp", {"image/x-bmp"}},
    {"image/tiff", {}},
    {"image/avif", {}},
    {"image/x-icon", {"image/vnd.microsoft.icon"}},
    {"video/mp4", {}},
    {"video/webm", {}},
    {"video/quicktime", {}},
    {"video/x-msvideo", {}},
    {"video/x-matroska", {}},
    {"audio/mpeg", {"audio/mp3"}},
    {"audio/wav", {"audio/wave", "audio/x-wav"}},
    {"audio/ogg", {}},
    {"audio/flac", {}},
    {"audio/aac", {}},
    {"audio/mp4", {"audio/m4a", "audio/x-m4a"}},
    {"audio/webm", {}},
    {"model/gltf-binary", {}},
    {"model/gltf+json", {}},
    {"model/obj", {}},
    {"application/octet-stream", {}},
    {"model/vnd.usdz+zip", {}},
    {"model/stl", {}},
    {"application/x-ply", {}},
    {"application/pdf", {}},
}};

template <std::size_t... I>
MediaType named_media(std::size_t index, std::index_sequence<I...>) {
  MediaType out = OtherMedia{};
  ((index == I ? (out = MediaTag<static_cast<MediaKind>(I)>{}, 0) : 0), ...);
  return out;
}

}  // namespace

MediaType MediaType::from_mime(std::string_view mime) {
  const std::string lower = common::ascii_lowered(mime);
  for (std::size_t i = 0; i < kMediaMimes.size(); ++i) {
    // The generic binary type stands for arbitrary content, never for Fbx in particular.
    if (static_cast<MediaKind>(i) == MediaKind::Fbx) continue;
    const MediaMime& entry = kMediaMimes[i];
    bool hit = lower == entry.canonical;
    // Without the check for empty entries, an empty MIME text would match Png's unused aliases and
    // come back as Png.
    for (std::string_view alias : entry.aliases) hit = hit || (!alias.empty() && lower == alias);
    if (hit) return named_media(i, std::make_index_sequence<kMediaMimes.size()>());
  }
  return OtherMedia{std::move(lower)};
}

std::string_view MediaType::mime_type() const noexcept {
  // Other must be handled first: its index is 29, one past the table's last row, which is 28 for
  // Pdf.
  if (const std::string* other = other_mime()) return *other;
  return kMediaMimes[index()].canonical;
}

}  // namespace vornek::llm
