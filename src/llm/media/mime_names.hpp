#pragma once
// Names derived from MIME texts and paths: the file extension a store gives a MIME type, the
// type to announce when none is known, and the file name to announce for a local file.

#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm {

//! The extension (no dot) for a MIME text, compared whole after lower-casing ASCII letters; none
//! for an absent, empty or unlisted text (parameters and spaces make a text unlisted). Not the
//! inverse of MediaType::mime_type: "application/zip" has an extension but no media type.
std::optional<std::string> mime_to_extension(std::optional<std::string_view> mime);

//! `mime` when present, even empty; else "application/octet-stream".
std::string mime_or_octet_stream(std::optional<std::string_view> mime);

//! The last component of a path as bytes: empty and "." components are not counted; none for a
//! path without components (empty, "/", ".") or whose last component is "..". Views `path`.
std::optional<std::string_view> path_last_component(std::string_view path);

//! `name` when present, even empty; else the path's last component when it is valid UTF-8.
std::optional<std::string> file_name_of_path(std::optional<std::string_view> name,
                                             std::string_view path);

}  // namespace vornek::llm
