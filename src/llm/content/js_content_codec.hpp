#pragma once
// The record-codec tables of the JavaScript-side content parts (codec/record.hpp), for the files
// that read them. Every member after the required ones is defaulted, so that an array form may
// end after any of them; absent members are written as null (only tests write these records).

#include <type_traits>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/content/js_content_part.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<JsImageSource>) {
  using namespace codec::fields;
  return record("JsImageSource", field("sourceType", &JsImageSource::source_type),
                defaulted("url", &JsImageSource::url), defaulted("data", &JsImageSource::data),
                defaulted("provider", &JsImageSource::provider),
                defaulted("id", &JsImageSource::id),
                defaulted("handleId", &JsImageSource::handle_id),
                defaulted("handleKind", &JsImageSource::handle_kind));
}
constexpr auto codec_record(std::type_identity<JsImageContent>) {
  using namespace codec::fields;
  return record("JsImageContent", field("source", &JsImageContent::source),
                defaulted("mediaType", &JsImageContent::media_type));
}
constexpr auto codec_record(std::type_identity<JsAudioContent>) {
  using namespace codec::fields;
  return record("JsAudioContent", field("source", &JsAudioContent::source),
                defaulted("mediaType", &JsAudioContent::media_type),
                defaulted("durationSeconds", &JsAudioContent::duration_seconds));
}
constexpr auto codec_record(std::type_identity<JsVideoContent>) {
  using namespace codec::fields;
  return record("JsVideoContent", field("source", &JsVideoContent::source),
                defaulted("mediaType", &JsVideoContent::media_type),
                defaulted("durationSeconds", &JsVideoContent::duration_seconds));
}
constexpr auto codec_record(std::type_identity<JsFileContent>) {
  using namespace codec::fields;
  return record("JsFileContent", field("source", &JsFileContent::source),
                field("mediaType", &JsFileContent::media_type),
                defaulted("filename", &JsFileContent::filename));
}
constexpr auto codec_record(std::type_identity<JsContentPart>) {
  using namespace codec::fields;
  return record("JsContentPart", field("partType", &JsContentPart::part_type),
                defaulted("text", &JsContentPart::text), defaulted("image", &JsContentPart::image),
                defaulted("audio", &JsContentPart::audio),
                defaulted("video", &JsContentPart::video), defaulted("file", &JsContentPart::file));
}

}  // namespace vornek::llm
