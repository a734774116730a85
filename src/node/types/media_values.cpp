/*
 * Converts between plain JavaScript objects and the native records of the media operations, in two
 * directions. The readers open a FieldReader under the name of the JavaScript type, take the keys
 * one after another and return at the first failure, so a partly filled record never leaves them.
 * The result writers convert timing and usage to JavaScript values up front, then hand them to a
 * ResultObject together with the record's own fields, required keys before optional ones. Failures
 * travel back as Result errors, and no state is kept between calls.
 */
#include "node/types/media_values.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/completion_response.hpp"
#include "node/types/result_lists.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::types {
namespace {

using napi::FieldReader;
using napi::RawValue;
using napi::Result;

// An absent `parameters` is the JSON null; null itself is kept as given.
Result<events::OwnedJson> media_parameters(const FieldReader& read) {
  VORNEK_TRY_VALUE(parameters, read.optional<napi::JsonValue>("parameters"));
  // The first `*` opens the Result and yields the optional, so this tests for an absent key. A
  // given null arrives as a set optional and takes the path below.
  if (!*parameters) return events::OwnedJson(napi::JsonValue(nullptr));
  return events::OwnedJson(std::move(**parameters));
}

std::optional<float> media_narrowed(std::optional<double> value) {
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

// Counts above 2^53 lose their lowest bits, as every millisecond count does.
std::optional<double> media_count(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  // 9007199254740993 (2^53 + 1) becomes 9007199254740992, while every count up to 2^53 is exact.
  return static_cast<double>(*value);
}

// Runs `write` over the items in order and gathers the handles into one JavaScript array; the
// first item that fails ends the list with its error. The items come as a mutable reference so
// that `write` may move their contents out, which means a caller must not rely on them afterwards.
// No handle scope is opened here, so the collected handles stay valid in the caller's scope until
// the array is built.
template <class Generated, class Write>
Result<napi_value> media_list(napi_env env, std::vector<Generated>& items, Write&& write) {
  std::vector<RawValue> out;
  out.reserve(items.size());
  for (Generated& item : items) {
    VORNEK_TRY_VALUE(object, write(item));
    out.push_back(RawValue{*object});
  }
  return napi::to_napi(env, std::move(out));
}

// The keys every result shares, written around the result's own: timing and metadata among
// the always-present keys, cost and usage first of the optional ones.
struct MediaCommon {
  RawValue timing;
  // Empty when the record has no usage, which makes the writers leave the key out instead of
  // writing null.
  std::optional<RawValue> usage;
};

// Works for any record with a `timing` and an optional `usage`. It only borrows the record, so
// callers can still move the other fields out afterwards. When both conversions would fail, the
// error of timing is the one reported.
template <class R>
Result<MediaCommon> media_common(napi_env env, const R& result) {
  VORNEK_TRY_VALUE(timing, request_timing_to_js_object(env, result.timing));
  std::optional<RawValue> usage;
  if (result.usage) {
    VORNEK_TRY_VALUE(object, token_usage_to_js_object(env, *result.usage));
    usage = RawValue{*object};
  }
  return MediaCommon{RawValue{*timing}, usage};
}

}  // namespace

// The order of the reads is visible to callers: for {width: "x"} the missing prompt is reported
// and width is never looked at. kImageRequest in media_requests_js.cpp lists the same keys in the
// same order for the JavaScript side, so the two have to change together.
Result<llm::ImageRequest> image_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsImageRequest");
  llm::ImageRequest out;
  VORNEK_TRY_ASSIGN(out.prompt, read.required<std::string>("prompt"));
  VORNEK_TRY_ASSIGN(out.negative_prompt, read.optional<std::string>("negativePrompt"));
  VORNEK_TRY_ASSIGN(out.width, read.optional<std::uint32_t>("width"));
  VORNEK_TRY_ASSIGN(out.height, read.optional<std::uint32_t>("height"));
  VORNEK_TRY_ASSIGN(out.num_images, read.optional<std::uint32_t>("numImages"));
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::UpscaleRequest> upscale_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsUpscaleRequest");
  llm::UpscaleRequest out;
  VORNEK_TRY_ASSIGN(out.image_url, read.required<std::string>("imageUrl"));
  // Read into a local because the record holds a float while the reader yields a double. Being
  // required, the value needs no check for absence before it is narrowed.
  VORNEK_TRY_VALUE(scale, read.required<double>("scale"));
  out.scale = static_cast<float>(*scale);
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

// Mirrored by kBackgroundRemovalRequest in media_requests_js.cpp; a key added, reordered or made
// required here has to be changed there as well.
Result<llm::BackgroundRemovalRequest> background_removal_request_from_js(napi_env env,
                                                                         napi_value value) {
  FieldReader read(env, value, "JsBackgroundRemovalRequest");
  llm::BackgroundRemovalRequest out;
  VORNEK_TRY_ASSIGN(out.image_url, read.required<std::string>("imageUrl"));
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::VideoRequest> video_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsVideoRequest");
  llm::VideoRequest out;
  VORNEK_TRY_ASSIGN(out.prompt, read.required<std::string>("prompt"));
  VORNEK_TRY_ASSIGN(out.image_url, read.optional<std::string>("imageUrl"));
  VORNEK_TRY_VALUE(duration, read.optional<double>("durationSeconds"));
  // An absent duration stays unset in the record, so later code can tell it from a duration of 0.
  out.duration_seconds = media_narrowed(*duration);
  VORNEK_TRY_ASSIGN(out.negative_prompt, read.optional<std::string>("negativePrompt"));
  VORNEK_TRY_ASSIGN(out.width, read.optional<std::uint32_t>("width"));
  VORNEK_TRY_ASSIGN(out.height, read.optional<std::uint32_t>("height"));
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::ThreeDRequest> three_d_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsThreeDRequest");
  llm::ThreeDRequest out;
  VORNEK_TRY_VALUE(prompt, read.optional<std::string>("prompt"));
  // The record's prompt is a plain string, so after this step an absent prompt and a given "" can
  // no longer be told apart.
  out.prompt = std::move(*prompt).value_or("");
  VORNEK_TRY_ASSIGN(out.image_url, read.optional<std::string>("imageUrl"));
  VORNEK_TRY_ASSIGN(out.format, read.optional<std::string>("format"));
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::TranscriptionRequest> transcription_request_from_js(napi_env env,
                                                                napi_value value) {
  FieldReader read(env, value, "JsTranscriptionRequest");
  llm::TranscriptionRequest out;
  VORNEK_TRY_ASSIGN(out.audio_url, read.required<std::string>("audioUrl"));
  VORNEK_TRY_ASSIGN(out.language, read.optional<std::string>("language"));
  VORNEK_TRY_VALUE(diarize, read.optional<bool>("diarize"));
  // The record keeps a plain bool, so absent and false end up the same. A value that does not
  // convert to bool has already returned its error above.
  out.diarize = diarize->value_or(false);
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

// Only `text` is required. `voice` and `voiceUrl` are read independently, so both, one or neither
// may be set in the record.
Result<llm::SpeechRequest> speech_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsSpeechRequest");
  llm::SpeechRequest out;
  VORNEK_TRY_ASSIGN(out.text, read.required<std::string>("text"));
  VORNEK_TRY_ASSIGN(out.voice, read.optional<std::string>("voice"));
  VORNEK_TRY_ASSIGN(out.voice_url, read.optional<std::string>("voiceUrl"));
  VORNEK_TRY_ASSIGN(out.language, read.optional<std::string>("language"));
  VORNEK_TRY_VALUE(speed, read.optional<double>("speed"));
  out.speed = media_narrowed(*speed);
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::MusicRequest> music_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsMusicRequest");
  llm::MusicRequest out;
  VORNEK_TRY_ASSIGN(out.prompt, read.required<std::string>("prompt"));
  VORNEK_TRY_VALUE(duration, read.optional<double>("durationSeconds"));
  out.duration_seconds = media_narrowed(*duration);
  VORNEK_TRY_ASSIGN(out.model, read.optional<std::string>("model"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::VoiceCloneRequest> voice_clone_request_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsVoiceCloneRequest");
  llm::VoiceCloneRequest out;
  VORNEK_TRY_ASSIGN(out.name, read.required<std::string>("name"));
  // An absent array is an error, but an empty one passes, since its length is not checked here.
  VORNEK_TRY_ASSIGN(out.reference_urls, read.required<std::vector<std::string>>("referenceUrls"));
  VORNEK_TRY_ASSIGN(out.language, read.optional<std::string>("language"));
  VORNEK_TRY_ASSIGN(out.description, read.optional<std::string>("description"));
  VORNEK_TRY_ASSIGN(out.parameters, media_parameters(read));
  return out;
}

Result<llm::VoiceHandle> voice_handle_from_js(napi_env env, napi_value value) {
  FieldReader read(env, value, "JsVoiceHandle");
  llm::VoiceHandle out;
  VORNEK_TRY_ASSIGN(out.id, read.required<std::string>("id"));
  VORNEK_TRY_ASSIGN(out.name, read.required<std::string>("name"));
  VORNEK_TRY_ASSIGN(out.provider, read.required<std::string>("provider"));
  VORNEK_TRY_ASSIGN(out.language, read.optional<std::string>("language"));
  VORNEK_TRY_ASSIGN(out.description, read.optional<std::string>("description"));
  // Unlike `parameters`, absence is not turned into null here: a handle without the key fails, one
  // with metadata: null reads. Being the last key, it is reported only when all the others have
  // read.
  VORNEK_TRY_VALUE(metadata, read.required<napi::JsonValue>("metadata"));
  out.metadata = events::OwnedJson(std::move(*metadata));
  return out;
}

Result<napi_value> image_result_to_js_object(napi_env env, llm::ImageResult result) {
  // Done before the images are moved out below, and a failure here returns before any image is
  // converted.
  VORNEK_TRY_VALUE(common, media_common(env, result));
  napi::ResultObject out(env);
  out.required("images", JsGeneratedImage::collect(std::move(result.images)))
      .required("timing", common->timing)
      .required("metadata", result.metadata.get());
  // The image count is a plain number in the record; wrapping it in an optional that is always set
  // makes a count of 0 appear as imageCount: 0 instead of being left out.
  out.optional("cost", result.cost)
      .optional("usage", common->usage)
      .optional("imageCount", std::optional<std::uint32_t>(result.image_count));
  return out.finish();
}

// Follows the same steps as the image writer. `videoSeconds` is wrapped in an always-set optional,
// so 0 is still written.
Result<napi_value> video_result_to_js_object(napi_env env, llm::VideoResult result) {
  VORNEK_TRY_VALUE(common, media_common(env, result));
  napi::ResultObject out(env);
  out.required("videos", JsGeneratedVideo::collect(std::move(result.videos)))
      .required("timing", common->timing)
      .required("metadata", result.metadata.get());
  out.optional("cost", result.cost)
      .optional("usage", common->usage)
      .optional("videoSeconds", std::optional<double>(result.video_seconds));
  return out.finish();
}

Result<napi_value> three_d_result_to_js_object(napi_env env, llm::ThreeDResult result) {
  // The models are converted before timing and usage, so an error in a model is reported ahead of
  // one in those.
  VORNEK_TRY_VALUE(models, media_list(env, result.models, [&](llm::Generated3DModel& model)
                                          -> Result<napi_value> {
    // Moves the media out of the model; the flags and counts read below are separate members and
    // keep their values.
    VORNEK_TRY_VALUE(media,
                     napi::to_napi(env, JsMediaOutput::from_media_output(std::move(model.media))));
    napi::ResultObject item(env);
    item.required("media", RawValue{*media})
        .required("hasTextures", model.has_textures)
        .required("hasAnimations", model.has_animations);
    // These counts are 64-bit in the record and go through media_count to become JavaScript
    // numbers; an unset count leaves its key out.
    item.optional("vertexCount", media_count(model.vertex_count))
        .optional("faceCount", media_count(model.face_count));
    return item.finish();
  }));
  VORNEK_TRY_VALUE(common, media_common(env, result));
  napi::ResultObject out(env);
  out.required("models", RawValue{*models})
      .required("timing", common->timing)
      .required("metadata", result.metadata.get());
  out.optional("cost", result.cost).optional("usage", common->usage);
  return out.finish();
}

Result<napi_value> transcription_result_to_js_object(napi_env env,
                                                     llm::TranscriptionResult result) {
  // Segments are only read here, hence the const reference, although media_list would allow moving
  // from them. Their order in the array is that of the record.
  VORNEK_TRY_VALUE(segments, media_list(env, result.segments, [&](const llm::TranscriptionSegment&
                                                                 segment) -> Result<napi_value> {
    napi::ResultObject item(env);
    item.required("text", segment.text)
        .required("start", segment.start)
        .required("end", segment.end);
    item.optional("speaker", segment.speaker);
    return item.finish();
  }));
  VORNEK_TRY_VALUE(common, media_common(env, result));
  napi::ResultObject out(env);
  out.required("text", result.text)
      .required("segments", RawValue{*segments})
      .required("timing", common->timing)
      .required("metadata", result.metadata.get());
  // `audioSeconds` is wrapped so that it is always written, even as 0, while the other three keys
  // appear only when set.
  out.optional("language", result.language)
      .optional("cost", result.cost)
      .optional("usage", common->usage)
      .optional("audioSeconds", std::optional<double>(result.audio_seconds));
  return out.finish();
}

// Takes the handle by value so that its strings can be moved into the object; each is moved
// exactly once. The metadata is lent through get() instead, and the handle lives until the object
// is finished.
Result<napi_value> voice_handle_to_js_object(napi_env env, llm::VoiceHandle handle) {
  napi::ResultObject out(env);
  out.required("id", std::move(handle.id))
      .required("name", std::move(handle.name))
      .required("provider", std::move(handle.provider))
      .required("metadata", handle.metadata.get());
  out.optional("language", std::move(handle.language))
      .optional("description", std::move(handle.description));
  return out.finish();
}

// Owns the vector, so each handle can be moved into its object without copying strings. One handle
// that fails to convert fails the whole array.
Result<napi_value> voice_list_to_js_array(napi_env env, std::vector<llm::VoiceHandle> voices) {
  return media_list(env, voices, [&](llm::VoiceHandle& voice) {
    return voice_handle_to_js_object(env, std::move(voice));
  });
}

}  // namespace vornek::node::types
