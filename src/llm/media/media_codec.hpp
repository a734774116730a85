/*
 * Describes each media record to the codec as a constexpr table that pairs a key with a pointer to
 * the member it fills. The overloads differ only in their empty std::type_identity tag, so a table
 * can be had without building a record. Tables refer to members and not to other tables: the
 * generated records name their `media` member, and the layout of a MediaOutput is written down
 * once, in its own table. The keys are plain strings, so renaming a member leaves the serialized
 * form alone, while editing a key changes it without a compile error.
 */
#pragma once
// The record-codec tables of the media records: media types, media outputs, the generated
// media records, transcription segments, the audio and image results and voice handles. It brings
// in nlohmann/json.hpp: the record headers themselves stay free of it.
//
// Optional fields are marked optional, not defaulted: the array forms must give them (null
// allowed). Only the results' `usage`, `audio_seconds` and `image_count` may be left off an
// array's end.

#include <type_traits>

#include "codec/record.hpp"
#include "events/json_field_codec.hpp"
#include "llm/media/generated_media.hpp"
#include "llm/media/media_output.hpp"
#include "llm/media/media_results.hpp"
#include "llm/media/media_type.hpp"
#include "llm/media/voice_handle.hpp"
#include "llm/token_usage_codec.hpp"

namespace vornek::llm {

// The one media type with data of its own. The enum table below ties this record to the tag
// "other", so such a value carries its MIME text next to the tag: {"type": "other", "mime":
// "audio/x-test"}.
constexpr auto codec_record(std::type_identity<OtherMedia>) {
  using namespace codec::fields;
  return record("Other", field("mime", &OtherMedia::mime));
}

// The tags are the native names in snake case, in MediaKind's order.
constexpr auto codec_enum(std::type_identity<MediaType>) {
  using namespace codec::fields;
  using K = MediaKind;
  // The tag sits under the key "type" inside the value's own object, so a PNG is {"type": "png"}.
  // Tags are spelled by hand and are neither file extensions nor MIME types: WebP is "web_p" and
  // WebM is "web_m", yet WebmAudio is "webm_audio". Formats outside the list go through the last
  // entry, the only one with fields.
  return internally_tagged(
      "MediaType", "type", unit_variant<MediaTag<K::Png>>("png"),
      unit_variant<MediaTag<K::Jpeg>>("jpeg"), unit_variant<MediaTag<K::WebP>>("web_p"),
      unit_variant<MediaTag<K::Gif>>("gif"), unit_variant<MediaTag<K::Svg>>("svg"),
      unit_variant<MediaTag<K::Bmp>>("bmp"), unit_variant<MediaTag<K::Tiff>>("tiff"),
      unit_variant<MediaTag<K::Avif>>("avif"), unit_variant<MediaTag<K::Ico>>("ico"),
      unit_variant<MediaTag<K::Mp4>>("mp4"), unit_variant<MediaTag<K::WebM>>("web_m"),
      unit_variant<MediaTag<K::Mov>>("mov"), unit_variant<MediaTag<K::Avi>>("avi"),
      unit_variant<MediaTag<K::Mkv>>("mkv"), unit_variant<MediaTag<K::Mp3>>("mp3"),
      unit_variant<MediaTag<K::Wav>>("wav"), unit_variant<MediaTag<K::Ogg>>("ogg"),
      unit_variant<MediaTag<K::Flac>>("flac"), unit_variant<MediaTag<K::Aac>>("aac"),
      unit_variant<MediaTag<K::M4a>>("m4a"), unit_variant<MediaTag<K::WebmAudio>>("webm_audio"),
      unit_variant<MediaTag<K::Glb>>("glb"), unit_variant<MediaTag<K::Gltf>>("gltf"),
      unit_variant<MediaTag<K::Obj>>("obj"), unit_variant<MediaTag<K::Fbx>>("fbx"),
      unit_variant<MediaTag<K::Usdz>>("usdz"), unit_variant<MediaTag<K::Stl>>("stl"),
      unit_variant<MediaTag<K::Ply>>("ply"), unit_variant<MediaTag<K::Pdf>>("pdf"),
      struct_variant<OtherMedia>("other", "Other"));
}

constexpr auto codec_record(std::type_identity<MediaOutput>) {
  using namespace codec::fields;
  // The content may sit in `url`, `base64` or `raw_content`. All three are optional and
  // independent, and the table neither asks for one of them nor rules out several; code that needs
  // the bytes has to check which are set. The media type and the metadata are plain fields.
  return record(
      "MediaOutput", optional("url", &MediaOutput::url), optional("base64", &MediaOutput::base64),
      optional("raw_content", &MediaOutput::raw_content),
      field("media_type", &MediaOutput::media_type), optional("file_size", &MediaOutput::file_size),
      field("metadata", &MediaOutput::metadata));
}

constexpr auto codec_record(std::type_identity<GeneratedImage>) {
  using namespace codec::fields;
  // Width and height are separate options, so a record may hold one without the other.
  return record("GeneratedImage", field("media", &GeneratedImage::media),
                optional("width", &GeneratedImage::width),
                optional("height", &GeneratedImage::height));
}

constexpr auto codec_record(std::type_identity<GeneratedVideo>) {
  using namespace codec::fields;
  // The array form takes five values in this order, with null for what is unknown: [media, 1920,
  // 1080, null, 24] is a video of unknown length at 24 frames per second.
  return record("GeneratedVideo", field("media", &GeneratedVideo::media),
                optional("width", &GeneratedVideo::width),
                optional("height", &GeneratedVideo::height),
                optional("duration_seconds", &GeneratedVideo::duration_seconds),
                optional("fps", &GeneratedVideo::fps));
}

constexpr auto codec_record(std::type_identity<GeneratedAudio>) {
  using namespace codec::fields;
  // Duration comes before the sample rate: [media, 2.5, 48000, 1] is two and a half seconds of
  // one-channel sound at 48000 Hz. Swapping two entries here would change the meaning of such
  // arrays.
  return record("GeneratedAudio", field("media", &GeneratedAudio::media),
                optional("duration_seconds", &GeneratedAudio::duration_seconds),
                optional("sample_rate", &GeneratedAudio::sample_rate),
                optional("channels", &GeneratedAudio::channels));
}

constexpr auto codec_record(std::type_identity<Generated3DModel>) {
  using namespace codec::fields;
  // The two flags are plain fields, neither optional nor defaulted. The false they start with in
  // the struct serves code that builds the record and does not make their keys optional here. The
  // counts can be null, which keeps "unknown" apart from zero.
  return record("Generated3DModel", field("media", &Generated3DModel::media),
                optional("vertex_count", &Generated3DModel::vertex_count),
                optional("face_count", &Generated3DModel::face_count),
                field("has_textures", &Generated3DModel::has_textures),
                field("has_animations", &Generated3DModel::has_animations));
}

constexpr auto codec_record(std::type_identity<TranscriptionSegment>) {
  using namespace codec::fields;
  // Only the speaker may be null: [0.0, 1.5, "hello", null] is a piece from a transcript that did
  // not tell speakers apart.
  return record("TranscriptionSegment", field("start", &TranscriptionSegment::start),
                field("end", &TranscriptionSegment::end),
                field("text", &TranscriptionSegment::text),
                optional("speaker", &TranscriptionSegment::speaker));
}

constexpr auto codec_record(std::type_identity<AudioResult>) {
  using namespace codec::fields;
  // Cost is optional while usage and seconds are defaulted: a missing cost stays unknown, whereas
  // a missing counter takes its default value and can no longer be told from one that was given as
  // that value.
  return record("AudioResult", field("audio", &AudioResult::audio),
                field("timing", &AudioResult::timing), optional("cost", &AudioResult::cost),
                defaulted("usage", &AudioResult::usage),
                defaulted("audio_seconds", &AudioResult::audio_seconds),
                field("metadata", &AudioResult::metadata));
}

constexpr auto codec_record(std::type_identity<ImageResult>) {
  using namespace codec::fields;
  // Timing, cost, usage and metadata recur in all the result tables, with no shared helper behind
  // them. A change to one of these keys has to be made in each table by hand, or the results stop
  // having a common form.
  return record("ImageResult", field("images", &ImageResult::images),
                field("timing", &ImageResult::timing), optional("cost", &ImageResult::cost),
                defaulted("usage", &ImageResult::usage),
                defaulted("image_count", &ImageResult::image_count),
                field("metadata", &ImageResult::metadata));
}

// The other results have no reader in the system; their tables give the object form that every
// result shares, so that they are written as the two above are.
constexpr auto codec_record(std::type_identity<VideoResult>) {
  using namespace codec::fields;
  // Follows the audio table, with `video_seconds` as the counter beside usage.
  return record("VideoResult", field("videos", &VideoResult::videos),
                field("timing", &VideoResult::timing), optional("cost", &VideoResult::cost),
                defaulted("usage", &VideoResult::usage),
                defaulted("video_seconds", &VideoResult::video_seconds),
                field("metadata", &VideoResult::metadata));
}

constexpr auto codec_record(std::type_identity<ThreeDResult>) {
  using namespace codec::fields;
  // The only result without a counter of its own: nothing here matches the seconds or image counts
  // of the others.
  return record("ThreeDResult", field("models", &ThreeDResult::models),
                field("timing", &ThreeDResult::timing), optional("cost", &ThreeDResult::cost),
                defaulted("usage", &ThreeDResult::usage),
                field("metadata", &ThreeDResult::metadata));
}

constexpr auto codec_record(std::type_identity<TranscriptionResult>) {
  using namespace codec::fields;
  // Three entries describe the transcript before the shared ones begin, so timing is fourth here
  // and second in the other results. Text and segments are both plain fields, and neither is
  // derived from the other here; only the language may be unknown.
  return record("TranscriptionResult", field("text", &TranscriptionResult::text),
                field("segments", &TranscriptionResult::segments),
                optional("language", &TranscriptionResult::language),
                field("timing", &TranscriptionResult::timing),
                optional("cost", &TranscriptionResult::cost),
                defaulted("usage", &TranscriptionResult::usage),
                defaulted("audio_seconds", &TranscriptionResult::audio_seconds),
                field("metadata", &TranscriptionResult::metadata));
}

constexpr auto codec_record(std::type_identity<VoiceHandle>) {
  using namespace codec::fields;
  // A voice handle is not a result: it has no timing, cost or usage. Nothing in it is defaulted
  // either, so its array form needs all six entries, with null for an unknown language or
  // description.
  return record("VoiceHandle", field("id", &VoiceHandle::id), field("name", &VoiceHandle::name),
                field("provider", &VoiceHandle::provider),
                optional("language", &VoiceHandle::language),
                optional("description", &VoiceHandle::description),
                field("metadata", &VoiceHandle::metadata));
}

}  // namespace vornek::llm
