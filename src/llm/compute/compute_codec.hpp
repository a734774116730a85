#pragma once
// The record-codec tables of the capability request records (compute_requests.hpp). It brings in
// nlohmann/json.hpp: the record header itself stays free of it.
//
// Optional fields are marked optional, so that the array form must still give them (null
// allowed), and left out on writing when they hold nothing; the fields with a default are the
// only ones an array may leave off its end.

#include <type_traits>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/compute/compute_requests.hpp"
#include "llm/content/content_codec.hpp"

namespace vornek::llm {

constexpr auto codec_record(std::type_identity<SpeechRequest>) {
  using namespace codec::fields;
  using R = SpeechRequest;
  return record(
      "SpeechRequest", field("text", &R::text), optional("voice", &R::voice).omit_when_empty(),
      optional("voice_url", &R::voice_url).omit_when_empty(),
      optional("language", &R::language).omit_when_empty(),
      optional("speed", &R::speed).omit_when_empty(),
      optional("model", &R::model).omit_when_empty(), defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<MusicRequest>) {
  using namespace codec::fields;
  using R = MusicRequest;
  return record("MusicRequest", field("prompt", &R::prompt),
                optional("duration_seconds", &R::duration_seconds).omit_when_empty(),
                optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<VoiceCloneRequest>) {
  using namespace codec::fields;
  using R = VoiceCloneRequest;
  return record("VoiceCloneRequest", field("name", &R::name),
                field("reference_urls", &R::reference_urls),
                optional("language", &R::language).omit_when_empty(),
                optional("description", &R::description).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<ImageRequest>) {
  using namespace codec::fields;
  using R = ImageRequest;
  return record("ImageRequest", field("prompt", &R::prompt),
                optional("negative_prompt", &R::negative_prompt).omit_when_empty(),
                optional("width", &R::width).omit_when_empty(),
                optional("height", &R::height).omit_when_empty(),
                optional("num_images", &R::num_images).omit_when_empty(),
                optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<UpscaleRequest>) {
  using namespace codec::fields;
  using R = UpscaleRequest;
  return record("UpscaleRequest", field("image_url", &R::image_url), field("scale", &R::scale),
                optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<VideoRequest>) {
  using namespace codec::fields;
  using R = VideoRequest;
  return record("VideoRequest", field("prompt", &R::prompt),
                optional("image_url", &R::image_url).omit_when_empty(),
                optional("duration_seconds", &R::duration_seconds).omit_when_empty(),
                optional("negative_prompt", &R::negative_prompt).omit_when_empty(),
                optional("width", &R::width).omit_when_empty(),
                optional("height", &R::height).omit_when_empty(),
                optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

// `audio_source` is defaulted (an array may end before it) and still optional in every other
// way: null is none, and none is left out on writing.
constexpr auto codec_record(std::type_identity<TranscriptionRequest>) {
  using namespace codec::fields;
  using R = TranscriptionRequest;
  return record("TranscriptionRequest", field("audio_url", &R::audio_url),
                defaulted("audio_source", &R::audio_source).omit_when_empty(),
                optional("language", &R::language).omit_when_empty(),
                defaulted("diarize", &R::diarize), optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<ThreeDRequest>) {
  using namespace codec::fields;
  using R = ThreeDRequest;
  return record("ThreeDRequest", defaulted("prompt", &R::prompt),
                optional("image_url", &R::image_url).omit_when_empty(),
                optional("format", &R::format).omit_when_empty(),
                optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

constexpr auto codec_record(std::type_identity<BackgroundRemovalRequest>) {
  using namespace codec::fields;
  using R = BackgroundRemovalRequest;
  return record("BackgroundRemovalRequest", field("image_url", &R::image_url),
                optional("model", &R::model).omit_when_empty(),
                defaulted("parameters", &R::parameters));
}

}  // namespace vornek::llm
