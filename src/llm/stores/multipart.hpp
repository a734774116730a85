#pragma once
// The multipart bodies in which the provider file stores upload content, written byte for byte
// as each service expects them, and the boundaries that separate their parts.
//
// The writers are pure: they neither check nor escape more than each form prescribes. A caller
// first refuses file names and media types with control characters (has_control_character): a CR
// or LF there would end a part header early and let the text after it pass as headers or parts
// of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornek::llm {

inline constexpr std::string_view kGeminiBoundaryPrefix = "----vornek-gemini-";
inline constexpr std::string_view kOpenAiBoundaryPrefix = "----VornekBoundary";
inline constexpr std::string_view kAnthropicBoundaryPrefix = "----vornek-boundary-";

//! `prefix` followed by the 32 lower-case hex digits of a fresh version-4 UUID: a new boundary
//! for every body, so that no content can contain the boundary by chance or on purpose.
std::string multipart_boundary(std::string_view prefix);

//! Whether `text` holds a byte from 0 to 31 or 127: such a text may not go into a part header.
bool has_control_character(std::string_view text) noexcept;

//! multipart/related: a JSON part {"file":{"display_name":...}}, then the content under
//! "Content-Type: {mime_type}".
std::string gemini_multipart_body(std::string_view boundary, std::string_view display_name,
                                  std::string_view mime_type, std::span<const std::uint8_t> bytes);

//! multipart/form-data: the field "purpose", then the field "file" with the file name (every
//! backslash doubled, then every double quote preceded by a backslash) and the media type, or
//! "application/octet-stream" when there is none.
std::string openai_multipart_body(std::string_view boundary, std::span<const std::uint8_t> bytes,
                                  std::string_view file_name,
                                  const std::optional<std::string>& mime_type,
                                  std::string_view purpose);

//! multipart/form-data: one field `field_name` holding the content, with the file name as it is
//! and the media type, or "application/octet-stream" when there is none.
std::string anthropic_multipart_body(std::string_view boundary, std::string_view field_name,
                                     std::string_view file_name,
                                     const std::optional<std::string>& mime_type,
                                     std::span<const std::uint8_t> bytes);

}  // namespace vornek::llm
