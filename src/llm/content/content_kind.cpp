// The two classification tables of ContentKind: by MIME text and by file extension.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/ascii_case.hpp"
#include "llm/content/content_kind.hpp"

namespace vornek::llm {

namespace {

// Compares whole words and is case-sensitive, so callers pass text that is already lower-cased and
// the lists hold lower-case entries.
template <std::size_t N>
bool listed(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// In this and the following lists the array size must equal the number of entries. Too many
// entries do not compile, but a size that is too large fills the rest with empty words, and those
// would match the empty subtype of "application" or "application/". Here that would turn such a
// text from Other into Document.
constexpr std::array<std::string_view, 10> kDocumentSubtypes{
    "pdf",
    "rtf",
    "msword",
    "epub+zip",
    "vnd.oasis.opendocument.text",
    "vnd.oasis.opendocument.spreadsheet",
    "vnd.oasis.opendocument.presentation",
    "vnd.openxmlformats-officedocument.wordprocessingml.document",
    "vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "vnd.openxmlformats-officedocument.presentationml.presentation",
};
constexpr std::array<std::string_view, 9> kDataSubtypes{
    "json",
    "yaml",
    "toml",
    "x-yaml",
    "x-toml",
    "ld+json",
    "x-parquet",
    "vnd.apache.arrow.file",
    "vnd.apache.arrow.stream",
};
// These subtypes are matched exactly, so "epub+zip" does not count as "zip"; it is found in the
// document list.
constexpr std::array<std::string_view, 8> kArchiveSubtypes{
    "zip", "gzip", "x-tar", "x-bzip", "x-bzip2", "vnd.rar", "x-7z-compressed", "x-zip-compressed",
};
constexpr std::array<std::string_view, 11> kCadSubtypes{
    "iges",  "step",  "acad",    "x-iges",  "x-step",         "x-acad",
    "x-dxf", "x-dwg", "vnd.dwg", "vnd.dxf", "vnd.ms-pki.stl",
};
// Unlike the lists above, these are searched for anywhere inside the subtype, so a short word
// added here can catch unrelated subtypes.
constexpr std::array<std::string_view, 6> kModelWords{"gltf", "ply", "usdz", "fbx", "obj", "stl"};

// Expects the lower-cased text after the slash. The exact lists come first and the loose word
// search last, so a listed subtype keeps its kind even when it contains a model word:
// "vnd.ms-pki.stl" contains "stl" but is returned as Cad.
ContentKind application_kind(std::string_view subtype) {
  if (listed(subtype, kDocumentSubtypes)) return ContentKind::Document;
  if (listed(subtype, kDataSubtypes)) return ContentKind::Data;
  if (listed(subtype, kArchiveSubtypes)) return ContentKind::Archive;
  if (listed(subtype, kCadSubtypes)) return ContentKind::Cad;
  // Must stay ahead of the word search: "fontobject" contains "obj", so without this line the
  // subtype would become ThreeDModel.
  if (subtype == "vnd.ms-fontobject") return ContentKind::Font;
  if (subtype == "octet-stream") return ContentKind::Other;
  // Finds vendor and suffixed forms without listing each one: "x-gltf" and "gltf-buffer" both
  // contain "gltf" and give ThreeDModel.
  for (std::string_view word : kModelWords)
    if (subtype.find(word) != std::string_view::npos) return ContentKind::ThreeDModel;
  return ContentKind::Other;
}

// Names are lower case and have no dot, as the lookup compares them with lower-cased text. The
// size has to follow each added or removed row: a spare row would be an empty name paired with
// Image, the enumerator of value 0, and an empty extension would then be found as an image. The
// lookup takes the first match, so a name listed twice would keep the kind of its earlier row.
constexpr std::array<std::pair<std::string_view, ContentKind>, 131> kExtensionKinds{{
    {"png", ContentKind::Image},
    {"jpg", ContentKind::Image},
    {"jpeg", ContentKind::Image},
    {"gif", ContentKind::Image},
    {"tif", ContentKind::Image},
    {"tiff", ContentKind::Image},
    {"bmp", ContentKind::Image},
    {"svg", ContentKind::Image},
    {"ico", ContentKind::Image},
    {"webp", ContentKind::Image},
    {"avif", ContentKind::Image},
    {"heic", ContentKind::Image},
    {"heif", ContentKind::Image},
    {"mp3", ContentKind::Audio},
    {"wav", ContentKind::Audio},
    {"ogg", ContentKind::Audio},
    {"aac", ContentKind::Audio},
    {"m4a", ContentKind::Audio},
    {"wma", ContentKind::Audio},
    {"flac", ContentKind::Audio},
    {"opus", ContentKind::Audio},
    {"mp4", ContentKind::Video},
    {"mov", ContentKind::Video},
    {"mkv", ContentKind::Video},
    {"avi", ContentKind::Video},
    {"wmv", ContentKind::Video},
    {"flv", ContentKind::Video},
    {"m4v", ContentKind::Video},
    {"webm", ContentKind::Video},
    {"md", ContentKind::Document},
    {"markdown", ContentKind::Document},
    {"pdf", ContentKind::Document},
    {"doc", ContentKind::Document},
    {"docx", ContentKind::Document},
    {"ppt", ContentKind::Document},
    {"pptx", ContentKind::Document},
    {"xls", ContentKind::Document},
    {"xlsx", ContentKind::Document},
    {"odt", ContentKind::Document},
    {"ods", ContentKind::Document},
    {"odp", ContentKind::Document},
    {"rtf", ContentKind::Document},
    {"txt", ContentKind::Document},
    {"htm", ContentKind::Document},
    {"html", ContentKind::Document},
    {"epub", ContentKind::Document},
    {"glb", ContentKind::ThreeDModel},
    {"gltf", ContentKind::ThreeDModel},
    {"obj", ContentKind::ThreeDModel},
    {"fbx", ContentKind::ThreeDModel},
    {"usd", ContentKind::ThreeDModel},
    {"usdz", ContentKind::ThreeDModel},
    {"stl", ContentKind::ThreeDModel},
    {"ply", ContentKind::ThreeDModel},
    {"dae", ContentKind::ThreeDModel},
    {"3ds", ContentKind::ThreeDModel},
    {"abc", ContentKind::ThreeDModel},
    {"blend", ContentKind::ThreeDModel},
    {"stp", ContentKind::Cad},
    {"step", ContentKind::Cad},
    {"igs", ContentKind::Cad},
    {"iges", ContentKind::Cad},
    {"dwg", ContentKind::Cad},
    {"dxf", ContentKind::Cad},
    {"sat", ContentKind::Cad},
    {"x_t", ContentKind::Cad},
    {"x_b", ContentKind::Cad},
    {"ipt", ContentKind::Cad},
    {"iam", ContentKind::Cad},
    {"prt", ContentKind::Cad},
    {"asm", ContentKind::Cad},
    {"sldprt", ContentKind::Cad},
    {"sldasm", ContentKind::Cad},
    {"zip", ContentKind::Archive},
    {"tar", ContentKind::Archive},
    {"tgz", ContentKind::Archive},
    {"gz", ContentKind::Archive},
    {"bz2", ContentKind::Archive},
    {"xz", ContentKind::Archive},
    {"7z", ContentKind::Archive},
    {"rar", ContentKind::Archive},
    {"zst", ContentKind::Archive},
    {"ttf", ContentKind::Font},
    {"otf", ContentKind::Font},
    {"eot", ContentKind::Font},
    {"woff", ContentKind::Font},
    {"woff2", ContentKind::Font},
    {"c", ContentKind::Code},
    {"h", ContentKind::Code},
    {"rs", ContentKind::Code},
    {"py", ContentKind::Code},
    {"js", ContentKind::Code},
    {"ts", ContentKind::Code},
    {"go", ContentKind::Code},
    {"cc", ContentKind::Code},
    {"hh", ContentKind::Code},
    {"cs", ContentKind::Code},
    {"rb", ContentKind::Code},
    {"kt", ContentKind::Code},
    {"sh", ContentKind::Code},
    {"tsx", ContentKind::Code},
    {"jsx", ContentKind::Code},
    {"cpp", ContentKind::Code},
    {"cxx", ContentKind::Code},
    {"hpp", ContentKind::Code},
    {"php", ContentKind::Code},
    {"lua", ContentKind::Code},
    {"zsh", ContentKind::Code},
    {"ps1", ContentKind::Code},
    {"sql", ContentKind::Code},
    {"vue", ContentKind::Code},
    {"java", ContentKind::Code},
    {"bash", ContentKind::Code},
    {"fish", ContentKind::Code},
    {"swift", ContentKind::Code},
    {"scala", ContentKind::Code},
    {"astro", ContentKind::Code},
    {"svelte", ContentKind::Code},
    {"yml", ContentKind::Data},
    {"yaml", ContentKind::Data},
    {"json", ContentKind::Data},
    {"jsonl", ContentKind::Data},
    {"ndjson", ContentKind::Data},
    {"toml", ContentKind::Data},
    {"csv", ContentKind::Data},
    {"tsv", ContentKind::Data},
    {"xml", ContentKind::Data},
    {"ipc", ContentKind::Data},
    {"arrow", ContentKind::Data},
    {"parquet", ContentKind::Data},
    {"feather", ContentKind::Data},
}};

}  // namespace

ContentKind content_kind_from_mime(std::string_view mime) {
  // The views below point into this string, so it must outlive them; a view of the returned
  // temporary would dangle.
  const std::string lower = common::ascii_lowered(mime);
  const std::string_view text = lower;
  const std::size_t slash = text.find('/');
  const std::string_view type = text.substr(0, slash);
  // Without a slash, slash is npos, and npos + 1 wraps to 0, which would make the whole text its
  // own subtype. The test gives an empty subtype instead. "Image/PNG" splits into "image" and
  // "png"; "font" alone is all type and still gives Font.
  const std::string_view subtype =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (type == "font") return ContentKind::Font;
  if (type == "text") {
    // Text is split by exact subtype, and what is not named here or in the next test falls to
    // Code, "text/plain" included. A parameter stays part of the subtype, so "text/csv;
    // charset=utf-8" misses the test for "csv" and is Code as well.
    if (subtype == "rtf" || subtype == "html" || subtype == "markdown" || subtype == "richtext")
      return ContentKind::Document;
    if (subtype == "csv" || subtype == "tab-separated-values") return ContentKind::Data;
    return ContentKind::Code;
  }
  // For these types the subtype is not looked at, so an unknown one, or a parameter after it, does
  // not change the kind.
  if (type == "image") return ContentKind::Image;
  if (type == "audio") return ContentKind::Audio;
  if (type == "video") return ContentKind::Video;
  if (type == "model") return ContentKind::ThreeDModel;
  if (type == "application") return application_kind(subtype);
  return ContentKind::Other;
}

// Scans the table from the top for an exact match. "PNG" is lowered to "png" and gives Image,
// while ".png", "tar.gz" and an empty extension match no row and give Other.
ContentKind content_kind_from_extension(std::string_view extension) {
  const std::string lower = common::ascii_lowered(extension);
  for (const auto& [listed_extension, kind] : kExtensionKinds)
    if (lower == listed_extension) return kind;
  return ContentKind::Other;
}

}  // namespace vornek::llm
