/*
 * Derives file extensions and announced names from MIME texts and paths. The extension comes from
 * a scan of a fixed table, and the file name falls back to the path's last component when the
 * caller gives none. The functions share no mutable state, so they can be called in any order.
 */
#include "llm/media/mime_names.hpp"

#include <array>
#include <utility>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"

namespace vornek::llm {

namespace {

// Keys must be in lower case, because the lookup lowers only the text it is given.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kMimeExtensions{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/ogg", "ogg"},
    {"audio/flac", "flac"},
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/json", "json"},
    {"model/gltf+json", "gltf"},
    {"model/gltf-binary", "glb"},
}};

}  // namespace

std::optional<std::string> mime_to_extension(std::optional<std::string_view> mime) {
  if (!mime || mime->empty()) return std::nullopt;
  const std::string lower = common::ascii_lowered(*mime);
  for (const auto& [key, extension] : kMimeExtensions)
    if (lower == key) return std::string(extension);
  return std::nullopt;
}

std::string mime_or_octet_stream(std::optional<std::string_view> mime) {
  return mime ? std::string(*mime) : std::string("application/octet-stream");
}

std::optional<std::string_view> path_last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // For "a/b/" the parts are "a", "b" and an empty one, so the answer stays "b". After the last
  // part, start becomes size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Only a final ".." gives none: "../a" yields "a", while "a/../." yields none because the "."
  // was skipped.
  if (last && *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> file_name_of_path(std::optional<std::string_view> name,
                                             std::string_view path) {
  if (name) return std::string(*name);
  const auto last = path_last_component(path);
  if (!last || !common::utf8_valid(*last)) return std::nullopt;
  return std::string(*last);
}

}  // namespace vornek::llm
