#pragma once
// ImageSource: where the bytes of a media part come from. Despite the name it is the source of
// every kind of media part (image, audio, video, file). It only names the content: resolving a
// handle or a provider file is the business of the renderers and the content stores.
//
// JSON form: an object tagged by "type" ("url", "base64", "file", "provider_file", "handle")
// with the variant's members, all required; content_codec.hpp holds the tables.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "llm/content/content_handle.hpp"
#include "llm/content/content_write_error.hpp"
#include "llm/content/provider_id.hpp"

namespace vornek::llm {

struct UrlSource {
  std::string url;
  bool operator==(const UrlSource&) const = default;
};

//! The content inline; its media type is the enclosing part's `media_type`.
struct Base64Source {
  std::string data;  //!< base64 text of the bytes
  bool operator==(const Base64Source&) const = default;
};

//! A file on the machine that runs the module.
struct FileSource {
  //! The path's bytes as the file system takes them: any bytes on POSIX, so a path need not be
  //! UTF-8; the JSON writers refuse one that is not ("path contains invalid UTF-8 characters").
  std::string path;
  bool operator==(const FileSource&) const = default;
};

//! A file already uploaded to a provider's file service.
struct ProviderFileSource {
  ProviderId provider = ProviderId::OpenAi;
  std::string id;  //!< the provider's file identifier
  bool operator==(const ProviderFileSource&) const = default;
};

//! Content held by a content store.
struct HandleSource {
  ContentHandle handle;
  bool operator==(const HandleSource&) const = default;
};

struct ImageSource
    : std::variant<UrlSource, Base64Source, FileSource, ProviderFileSource, HandleSource> {
  using variant::variant;
  using Url = UrlSource;
  using Base64 = Base64Source;
  using File = FileSource;
  using ProviderFile = ProviderFileSource;
  using Handle = HandleSource;

  //! Reads one source, or none for JSON null. The tag must be a string here (an index is
  //! taken only for a source inside a part); the members beside it are set aside until the tag
  //! is known and then read as the variant's fields.
  static std::expected<std::optional<ImageSource>, codec::CodecError> deserialize_value(
      codec::JsonValue value);
  //! The source's object: "type" and the variant's members; a handle's absent optional members
  //! are left out. Fails only for a file path that is not UTF-8.
  std::expected<codec::JsonValue, ContentWriteError> to_json_value() const;
};

}  // namespace vornek::llm
