#pragma once
// ContentPart: one part of a message's content (text, image, file, audio or video) and the
// media records its media variants hold. Each media record names its bytes by an ImageSource.
//
// JSON form: an object tagged by "type" ("text", "image", "file", "audio", "video"); a media
// record's fields stand beside the tag. The writers leave out absent optional members (a file
// part always has "media_type") and write a duration that is not finite as null.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "llm/content/image_source.hpp"

namespace vornek::llm {

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

struct ImageContent {
  ImageSource source;
  std::optional<std::string> media_type = {};  //!< MIME type; free text, checked by nobody here
  bool operator==(const ImageContent&) const = default;

  //! {"source", "media_type"} without a "type": the form of a message whose whole content is
  //! this image. Fails only for a file path that is not UTF-8.
  std::expected<codec::JsonValue, ContentWriteError> to_json_value() const;
};

struct FileContent {
  ImageSource source;
  std::string media_type;  //!< always present, possibly empty
  std::optional<std::string> filename = {};
  bool operator==(const FileContent&) const = default;
};

struct AudioContent {
  ImageSource source;
  std::optional<std::string> media_type = {};
  std::optional<float> duration_seconds = {};
  bool operator==(const AudioContent&) const = default;
};

struct VideoContent {
  ImageSource source;
  std::optional<std::string> media_type = {};
  std::optional<float> duration_seconds = {};
  bool operator==(const VideoContent&) const = default;
};

//! Variant order is the order of the index tags 0 to 4.
struct ContentPart : std::variant<TextPart, ImageContent, FileContent, AudioContent, VideoContent> {
  using variant::variant;
  using Text = TextPart;
  using Image = ImageContent;
  using File = FileContent;
  using Audio = AudioContent;
  using Video = VideoContent;

  //! Reads one part: an object tagged by a string "type", or an array of the tag and the
  //! fields. The members beside the tag are set aside, so a source's tag may be its index.
  static std::expected<ContentPart, codec::CodecError> deserialize(codec::JsonValue value);
  //! The part as a JsonValue object. Fails only for a file path that is not UTF-8.
  std::expected<codec::JsonValue, ContentWriteError> to_json_value() const;
  //! The parts as a JsonValue array, one object per part. Fails only for a file source whose
  //! path is not UTF-8 ("path contains invalid UTF-8 characters"); then nothing is returned.
  static std::expected<codec::JsonValue, ContentWriteError> serialize_value(
      std::span<const ContentPart> parts);
  //! Appends the same array as compact text, members in declaration order. Paths are checked
  //! before anything is written, so a failure appends nothing.
  static std::expected<void, ContentWriteError> serialize_json_list(
      std::string& out, std::span<const ContentPart> parts);
};

}  // namespace vornek::llm
