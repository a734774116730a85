#pragma once
// Content-kind detection: what the content stores file content under when the caller names no
// kind, from the declared MIME type, the first bytes or the file name, in that order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/content/content_kind.hpp"

namespace vornek::llm {

//! One file signature: a test of the content's first bytes and what it recognises.
struct ContentSignature {
  std::string_view mime;
  std::string_view extension;
  bool (*matches)(std::span<const std::uint8_t> bytes);
};

//! The signatures in the order they are tried: container formats that are zip archives inside
//! (epub, office documents) come before plain zip, so the specific entry wins.
std::span<const ContentSignature> content_signatures() noexcept;
//! The first signature that matches `bytes`, or null.
const ContentSignature* match_content_signature(std::span<const std::uint8_t> bytes) noexcept;

struct DetectedContent {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime = {};
  bool operator==(const DetectedContent&) const = default;
};

//! A declared MIME type of a known kind wins; then the first matching signature when its MIME is
//! of a known kind (a first match of kind Other ends the byte test); then the file name's
//! extension (the declared MIME, if any, is kept); else Other with the declared MIME.
DetectedContent detect_content_type(std::optional<std::span<const std::uint8_t>> bytes,
                                    std::optional<std::string_view> declared_mime,
                                    std::optional<std::string_view> file_name);

//! The number of bytes file detection looks at, read once from the file's start.
inline constexpr std::size_t kContentSniffBytes = 8192;

//! Detection of a file: a signature of a known kind in its first kContentSniffBytes bytes, else
//! its extension, with no MIME; an unreadable or empty file falls through to the extension.
//! Blocks on the read: call it where blocking is allowed.
DetectedContent detect_file_content_type(const std::string& path);

}  // namespace vornek::llm
