// FalProvider as a compute-job provider and as the runner of fal's media endpoints.
#include <asio/awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "llm/llm_error.hpp"
#include "llm/providers/fal.hpp"
#include "llm/wire/fal.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::llm {

using codec::JsonValue;

namespace {

// The time is this machine's clock when the handle is made, after the submission was answered, not
// a time reported by fal.
JobHandle fal_handle(std::string id, std::string model) {
  return JobHandle{.id = std::move(id),
                   .provider = std::string(FalProvider::kProviderName),
                   .model = std::move(model),
                   .submitted_at = common::UtcTime::now()};
}

// Joins what polling brought back with the handle of its job. The cost is not set here, so the
// readers below pass on its default.
ComputeResult fal_compute_result(FalPollOutcome outcome, JobHandle job) {
  ComputeResult result;
  result.output = std::move(outcome.output);
  result.timing = outcome.timing;
  result.metadata = std::move(outcome.metadata);
  result.job = std::move(job);
  return result;
}

// Submits and then polls until the job ends or the polls run out. The provider comes as a
// shared_ptr and the request by value, so both live in the coroutine frame and survive its
// suspensions even if the caller lets go of them.
runtime::Awaitable<std::expected<ComputeResult, LlmError>> fal_run_job(
    std::shared_ptr<const FalProvider> self, ComputeRequest request, std::uint32_t max_polls) {
  // Only the input and the webhook are moved out; request.model is needed again for the event, the
  // handle and the polling.
  auto submitting = fal::submit(self->queue_access(), request.model, std::move(request.input),
                                std::move(request.webhook));
  std::expected<wire::FalQueueSubmitResponse, LlmError> submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  VORNEK_EVENT(telemetry::Level::Debug, fal::kFalTarget, "fal.ai compute job submitted (via run)",
               field("request_id", submitted->request_id), field("model", request.model));
  // The handle copies the request id and has to be made before the polling call, which moves the
  // id away.
  JobHandle job = fal_handle(submitted->request_id, request.model);
  // The status and response URLs that came with the submission go to the poller; fal_job_result,
  // starting from a bare handle, has none to give.
  auto polling =
      fal::poll_until_done(self->queue_access(), request.model, std::move(submitted->request_id),
                           std::move(submitted->status_url), std::move(submitted->response_url),
                           self->job_poll_interval(), max_polls);
  std::expected<FalPollOutcome, LlmError> outcome = co_await std::move(polling);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return fal_compute_result(std::move(*outcome), std::move(job));
}

// The first half of fal_run_job: it ends once the job is accepted, and the returned handle is what
// status, result and cancel take later.
runtime::Awaitable<std::expected<JobHandle, LlmError>> fal_submit_job(
    std::shared_ptr<const FalProvider> self, ComputeRequest request) {
  auto submitting = fal::submit(self->queue_access(), request.model, std::move(request.input),
                                std::move(request.webhook));
  std::expected<wire::FalQueueSubmitResponse, LlmError> submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  VORNEK_EVENT(telemetry::Level::Debug, fal::kFalTarget, "fal.ai compute job submitted",
               field("request_id", submitted->request_id), field("model", request.model));
  // The id and the model can be moved now because the event above has already read them.
  co_return fal_handle(std::move(submitted->request_id), std::move(request.model));
}

// Maps fal's status words to a JobStatus with a single request and no waiting. A failed request is
// an error of this call; a failed job is a successful answer holding JobFailed.
runtime::Awaitable<std::expected<JobStatus, LlmError>> fal_job_status(
    std::shared_ptr<const FalProvider> self, std::string model, std::string id) {
  auto asking = fal::fetch_status(self->queue_access(), std::move(model), std::move(id));
  std::expected<wire::FalStatusResponse, LlmError> status = co_await std::move(asking);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->status == "IN_QUEUE") co_return JobStatus(JobQueued{});
  if (status->status == "IN_PROGRESS") co_return JobStatus(JobRunning{});
  if (status->status == "COMPLETED") {
    // "COMPLETED" means only that the job has ended. Whether it worked is told by the error field,
    // so that must be looked at first.
    if (status->error) co_return JobStatus(JobFailed{std::move(*status->error)});
    co_return JobStatus(JobCompleted{});
  }
  // A word not known here does not count as an end: the job is reported as queued, so a caller
  // that polls keeps asking, and the warning shows the word that came.
  VORNEK_EVENT(telemetry::Level::Warn, fal::kFalTarget,
               "unknown fal.ai queue status, treating as Queued", field("status", status->status));
  co_return JobStatus(JobQueued{});
}

runtime::Awaitable<std::expected<ComputeResult, LlmError>> fal_job_result(
    std::shared_ptr<const FalProvider> self, JobHandle job) {
  // A handle keeps the id and the model but no URLs, hence the two empty arguments. The limit is
  // the general kJobMaxPolls, even for a video job whose own operation would have used
  // kVideoMaxPolls.
  auto polling =
      fal::poll_until_done(self->queue_access(), job.model, job.id, std::nullopt, std::nullopt,
                           self->job_poll_interval(), FalProvider::kJobMaxPolls);
  std::expected<FalPollOutcome, LlmError> outcome = co_await std::move(polling);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The handle is moved into the result only now, since polling was started from its model and id.
  co_return fal_compute_result(std::move(*outcome), std::move(job));
}

// A media operation's job: the built input on `endpoint`, the output read by `read`.
template <class R>
using FalReader = std::expected<R, LlmError> (*)(ComputeResult);

// The common path of the media operations: wrap the input as a compute job, run it to its end,
// then let the reader turn the raw output into the typed result. The reader is a plain function
// pointer and runs only after a successful job, so it never sees a failed one.
template <class R>
runtime::Awaitable<std::expected<R, LlmError>> fal_media_job(
    std::shared_ptr<const FalProvider> self, std::string endpoint, JsonValue input,
    std::uint32_t max_polls, FalReader<R> read) {
  // No webhook is set: the operation waits for the job itself.
  ComputeRequest request;
  request.model = std::move(endpoint);
  request.input = std::move(input);
  auto running = self->run_compute_job(std::move(request), max_polls);
  std::expected<ComputeResult, LlmError> result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return read(std::move(*result));
}

// Lets a method that is not a coroutine refuse its arguments: the error arrives through co_await
// like an error from the job.
template <class R>
runtime::Awaitable<std::expected<R, LlmError>> fal_media_failure(LlmError error) {
  co_return std::unexpected(std::move(error));
}

// A 32-bit setting widened; null when it has no JSON number.
JsonValue fal_media_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

// Truncated toward zero, saturating; negative and NaN give 0.
std::string fal_duration_text(float seconds) {
  // Written as a negated comparison because NaN fails every comparison; "seconds <= 0" would let
  // it through to the cast.
  if (!(seconds > 0)) return "0";
  // As a float this constant rounds up to 4294967296. The next float below is 4294967040, which
  // fits, so the cast after this line stays in range; converting a larger value would be
  // undefined.
  if (seconds >= 4294967295.0f) return "4294967295";
  // The fraction is cut, not rounded: 5.9 gives "5" and 0.4 gives "0".
  return std::to_string(static_cast<std::uint32_t>(seconds));
}

// Gives none for a non-object, a missing key or a value that is not a string. The type test
// matters because get<std::string>() throws on other types.
std::optional<std::string> fal_string_member(const JsonValue& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Accepts whole, non-negative numbers only: 1024 gives 1024, while -1, 1024.5 and "1024" give
// none.
std::optional<std::uint64_t> fal_size_member(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("file_size");
  if (found == value.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // integer lands here, and the sign must be checked before the cast.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

// A file value (an object with "url", "content_type", "file_size"; anything else keeps only
// the default type and the copy).
MediaOutput fal_file_output(const JsonValue& value, std::string_view default_mime) {
  MediaOutput media;
  media.url = fal_string_member(value, "url");
  // Kept in a local because the view made from it on the next line points into this string.
  const auto mime = fal_string_member(value, "content_type");
  media.media_type = MediaType::from_mime(mime ? std::string_view(*mime) : default_mime);
  media.file_size = fal_size_member(value);
  media.metadata = value;
  return media;
}

// For a reply that gives the bare URL as a string: no type or size comes with it, so WAV is
// assumed and the size stays unset.
MediaOutput fal_url_output(std::string url) {
  MediaOutput media;
  media.url = std::move(url);
  media.media_type = MediaType::from_mime("audio/wav");
  return media;
}

LlmError fal_missing_audio() {
  return LlmError::serialization("missing 'audio_url', 'audio', or 'audio_file' field in response");
}

// Does not report an error for an incomplete reply: a missing text becomes empty, and missing
// chunks mean no segments. The raw output stays in the metadata, so a caller can still see what
// came.
std::expected<TranscriptionResult, LlmError> fal_read_transcription(ComputeResult result) {
  TranscriptionResult out;
  out.timing = result.timing;
  out.cost = result.cost;
  const JsonValue& document = result.output.get();
  if (document.is_object()) {
    out.text = fal_string_member(document, "text").value_or("");
    // Only the first inferred language is used. The emptiness test must come before front(), which
    // is undefined on an empty array.
    auto languages = document.find("inferred_languages");
    if (languages != document.end() && languages->is_array() && !languages->empty() &&
        languages->front().is_string())
      out.language = languages->front().get<std::string>();
    auto chunks = document.find("chunks");
    if (chunks != document.end() && chunks->is_array()) {
      // A chunk that whisper_segment cannot read is left out; the others are kept in order.
      for (const JsonValue& chunk : *chunks)
        if (auto segment = FalProvider::whisper_segment(chunk)) out.segments.push_back(*segment);
    }
    // Adds up the segments' lengths, not the span from first to last: 0 to 2 and 3 to 5 give 4
    // seconds, without the gap. A segment that ends at or before its start adds nothing.
    for (const TranscriptionSegment& segment : out.segments) {
      const double length = segment.end - segment.start;
      if (length > 0) out.audio_seconds += length;
    }
  }
  // This has to come last because document refers into result.output. Here the metadata is the
  // job's output, whereas the audio and video readers pass on the job's own metadata.
  out.metadata = std::move(result.output);
  return out;
}

// Serves both speech and music. One clip is taken from the output, and a reply without a
// recognised field fails the whole operation.
std::expected<AudioResult, LlmError> fal_read_audio(ComputeResult result) {
  auto clip = FalProvider::audio_output(result.output.get());
  if (!clip) return std::unexpected(std::move(clip.error()));
  AudioResult out;
  out.audio.push_back(std::move(*clip));
  out.timing = result.timing;
  out.cost = result.cost;
  out.metadata = std::move(result.metadata);
  return out;
}

std::expected<VideoResult, LlmError> fal_read_video(ComputeResult result) {
  auto video = FalProvider::video_output(result.output.get());
  if (!video) return std::unexpected(std::move(video.error()));
  VideoResult out;
  out.videos.push_back(std::move(*video));
  out.timing = result.timing;
  out.cost = result.cost;
  out.metadata = std::move(result.metadata);
  return out;
}

// fal's own content type wins over the default, which the callers choose: JPEG for generated
// images, PNG for upscaled and cut-out ones.
GeneratedImage fal_image(wire::FalImage image, std::string_view default_mime) {
  GeneratedImage out;
  out.media.url = std::move(image.url);
  out.media.media_type = MediaType::from_mime(
      image.content_type ? std::string_view(*image.content_type) : default_mime);
  out.width = image.width;
  out.height = image.height;
  return out;
}

// An object whose "images" is an empty list passes the check for the key, and can end as a result
// with no images. Output that is not an object skips that check and is left to the wire reader.
std::expected<ImageResult, LlmError> fal_read_images(ComputeResult result) {
  const JsonValue& output = result.output.get();
  // "images" is required: a reply without it is no image reply, not an empty one.
  if (output.is_object() && !output.contains("images"))
    return std::unexpected(
        LlmError::serialization("failed to parse image output: missing field `images`"));
  auto read = wire::FalImageOutput::from_value(output);
  if (!read)
    return std::unexpected(
        LlmError::serialization("failed to parse image output: " + read.error().message()));
  ImageResult out;
  for (wire::FalImage& image : read->images)
    out.images.push_back(fal_image(std::move(image), "image/jpeg"));
  // The count field has 32 bits, so a larger size is clamped instead of wrapping to a small
  // number.
  out.image_count = out.images.size() > std::numeric_limits<std::uint32_t>::max()
                        ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(out.images.size());
  out.timing = result.timing;
  out.cost = result.cost;
  return out;
}

// This output holds a single image instead of a list, so the count is fixed at 1 and a missing
// list needs no check.
std::expected<ImageResult, LlmError> fal_read_upscale(ComputeResult result) {
  auto read = wire::FalUpscaleOutput::from_value(result.output.get());
  if (!read)
    return std::unexpected(
        LlmError::serialization("failed to parse upscale output: " + read.error().message()));
  ImageResult out;
  out.images.push_back(fal_image(std::move(read->image), "image/png"));
  out.image_count = 1;
  out.timing = result.timing;
  out.cost = result.cost;
  return out;
}

// Reads the same single-image shape as an upscale, but also passes on the job's metadata and fills
// in the image's own fields.
std::expected<ImageResult, LlmError> fal_read_background(ComputeResult result) {
  auto read = wire::FalUpscaleOutput::from_value(result.output.get());
  if (!read)
    return std::unexpected(LlmError::serialization("fal bg removal: " + read.error().message()));
  ImageResult out;
  GeneratedImage image = fal_image(std::move(read->image), "image/png");
  // The URL is always set in this result, even when the reply has none; the upscale reader leaves
  // it unset in that case.
  if (!image.media.url) image.media.url = std::string();
  image.media.metadata = JsonValue::object();
  out.images.push_back(std::move(image));
  out.image_count = 1;
  out.timing = result.timing;
  out.cost = result.cost;
  out.metadata = std::move(result.metadata);
  return out;
}

std::expected<ThreeDResult, LlmError> fal_read_3d(ComputeResult result) {
  // The order is the preference: the first key with a usable value wins, binary glTF ahead of JSON
  // glTF, then USDZ and OBJ. The media type follows from the key, so a content type inside the
  // file value is not consulted.
  static constexpr std::pair<const char*, std::string_view> kKeys[] = {
      {"model_mesh", "model/gltf-binary"},
      {"model_glb", "model/gltf-binary"},
      {"glb", "model/gltf-binary"},
      {"model_gltf", "model/gltf+json"},
      {"gltf", "model/gltf+json"},
      {"usdz", "model/vnd.usdz+zip"},
      {"obj", "model/obj"}};
  const JsonValue& output = result.output.get();
  if (output.is_object() && !output.empty()) {
    for (const auto& [key, mime] : kKeys) {
      auto found = output.find(key);
      if (found == output.end()) continue;
      Generated3DModel model;
      // A model comes either as a bare URL string or as a file object; only the object can also
      // give a size.
      if (found->is_string()) {
        model.media.url = found->get<std::string>();
      } else if (auto url = fal_string_member(*found, "url")) {
        model.media.url = std::move(url);
        model.media.file_size = fal_size_member(*found);
      } else {
        // An unusable value does not end the search: {"model_mesh": null, "glb": "u"} yields the
        // model at "u".
        continue;
      }
      model.media.media_type = MediaType::from_mime(mime);
      model.media.metadata = *found;
      ThreeDResult out;
      out.models.push_back(std::move(model));
      out.timing = result.timing;
      out.cost = result.cost;
      out.metadata = std::move(result.metadata);
      return out;
    }
  }
  // Reached for output that is no object or is empty, and when none of the keys holds a URL.
  return std::unexpected(LlmError::serialization(
      "fal 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field"));
}

// The endpoint of an operation: the request's model, else the default.
std::string fal_endpoint(const std::optional<std::string>& model, std::string_view fallback) {
  return model ? *model : std::string(fallback);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compute jobs

runtime::Awaitable<std::expected<JobHandle, LlmError>> FalProvider::submit(ComputeRequest request) {
  // shared_from_this() needs the provider to be owned by a shared_ptr already; on any other object
  // it throws std::bad_weak_ptr. The same holds for the other methods here that call it.
  return fal_submit_job(shared_from_this(), std::move(request));
}

runtime::Awaitable<std::expected<JobStatus, LlmError>> FalProvider::status(const JobHandle& job) {
  // The coroutine takes the model and the id by value, so the caller's handle need not outlive
  // this call while the answer is pending.
  return fal_job_status(shared_from_this(), job.model, job.id);
}

runtime::Awaitable<std::expected<ComputeResult, LlmError>> FalProvider::result(JobHandle job) {
  return fal_job_result(shared_from_this(), std::move(job));
}

runtime::Awaitable<std::expected<void, LlmError>> FalProvider::cancel(const JobHandle& job) {
  return fal::cancel(queue_access(), job.model, job.id);
}

runtime::Awaitable<std::expected<ComputeResult, LlmError>> FalProvider::run(
    ComputeRequest request) {
  return run_compute_job(std::move(request), kJobMaxPolls);
}

// The one entry through which run and the media operations reach fal_run_job. The poll limit is a
// parameter because speech and video have limits of their own.
runtime::Awaitable<std::expected<ComputeResult, LlmError>> FalProvider::run_compute_job(
    ComputeRequest request, std::uint32_t max_polls) const {
  return fal_run_job(shared_from_this(), std::move(request), max_polls);
}

// ---------------------------------------------------------------------------------------------
// Media operations

runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> FalProvider::transcribe(
    TranscriptionRequest request) {
  // In nlohmann's notation a list made up of pairs that start with a string becomes an object,
  // here with a single member.
  JsonValue input = {{"audio_url", request.audio_url}};
  if (request.language) input["language"] = *request.language;
  // Sent only when asked for; otherwise the key is missing instead of false.
  if (request.diarize) input["diarize"] = true;
  // The caller's extra parameters are merged last, once the named fields are in place, and the
  // other operations keep this order too.
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<TranscriptionResult>(shared_from_this(),
                                            fal_endpoint(request.model, "fal-ai/whisper"),
                                            std::move(input), kJobMaxPolls, fal_read_transcription);
}

// Takes its own poll limit, kSpeechMaxPolls. Optional fields the request lacks are left out, so
// the endpoint's own defaults apply.
runtime::Awaitable<std::expected<AudioResult, LlmError>> FalProvider::text_to_speech(
    SpeechRequest request) const {
  JsonValue input = {{"text", request.text}};
  if (request.voice) input["voice"] = *request.voice;
  if (request.voice_url) input["voice_url"] = *request.voice_url;
  if (request.language) input["language"] = *request.language;
  if (request.speed) input["speed"] = fal_media_float(*request.speed);
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<AudioResult>(shared_from_this(),
                                    fal_endpoint(request.model, "fal-ai/kokoro"), std::move(input),
                                    kSpeechMaxPolls, fal_read_audio);
}

runtime::Awaitable<std::expected<AudioResult, LlmError>> FalProvider::generate_music(
    MusicRequest request) const {
  JsonValue input = {{"prompt", request.prompt}};
  // The duration goes out as a JSON number here and keeps its fraction; the video operations send
  // it as text in whole seconds.
  if (request.duration_seconds) input["duration"] = fal_media_float(*request.duration_seconds);
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<AudioResult>(shared_from_this(),
                                    fal_endpoint(request.model, "fal-ai/stable-audio"),
                                    std::move(input), kJobMaxPolls, fal_read_audio);
}

runtime::Awaitable<std::expected<AudioResult, LlmError>> FalProvider::generate_sfx(
    MusicRequest request) const {
  // Sound effects share everything with music, including the default endpoint, so a different
  // model has to be named in the request.
  return generate_music(std::move(request));
}

runtime::Awaitable<std::expected<ImageResult, LlmError>> FalProvider::generate_image(
    ImageRequest request) const {
  JsonValue input = {{"prompt", request.prompt}};
  // A size needs both sides. With only a width or only a height, nothing is sent and the given
  // side is ignored.
  if (request.width && request.height)
    input["image_size"] = {{"width", *request.width}, {"height", *request.height}};
  if (request.num_images) input["num_images"] = *request.num_images;
  if (request.negative_prompt) input["negative_prompt"] = *request.negative_prompt;
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<ImageResult>(shared_from_this(),
                                    fal_endpoint(request.model, "fal-ai/flux/schnell"),
                                    std::move(input), kJobMaxPolls, fal_read_images);
}

runtime::Awaitable<std::expected<ImageResult, LlmError>> FalProvider::upscale_image(
    UpscaleRequest request) const {
  JsonValue input = {{"image_url", request.image_url}, {"scale", fal_media_float(request.scale)}};
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<ImageResult>(shared_from_this(),
                                    fal_endpoint(request.model, "fal-ai/esrgan"), std::move(input),
                                    kJobMaxPolls, fal_read_upscale);
}

runtime::Awaitable<std::expected<ImageResult, LlmError>> FalProvider::upscale_image_aura(
    UpscaleRequest request) const {
  // Only the default model differs from upscale_image: a model named in the request is kept, and
  // the body, limit and reader are the same. The two variants below work alike.
  if (!request.model) request.model = "fal-ai/aura-sr";
  return upscale_image(std::move(request));
}

runtime::Awaitable<std::expected<ImageResult, LlmError>> FalProvider::upscale_image_clarity(
    UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/clarity-upscaler";
  return upscale_image(std::move(request));
}

runtime::Awaitable<std::expected<ImageResult, LlmError>> FalProvider::upscale_image_creative(
    UpscaleRequest request) const {
  if (!request.model) request.model = "fal-ai/creative-upscaler";
  return upscale_image(std::move(request));
}

// Unlike upscaling, which also sends a scale, this needs just the image URL; the reply then goes
// through fal_read_background.
runtime::Awaitable<std::expected<ImageResult, LlmError>> FalProvider::remove_background(
    BackgroundRemovalRequest request) const {
  JsonValue input = {{"image_url", request.image_url}};
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<ImageResult>(shared_from_this(),
                                    fal_endpoint(request.model, "fal-ai/birefnet"),
                                    std::move(input), kJobMaxPolls, fal_read_background);
}

namespace {

// The part of the body that both video operations share. It neither adds the image URL nor merges
// the extra parameters; the callers do that afterwards, in this order.
JsonValue fal_video_input(const VideoRequest& request) {
  JsonValue input = {{"prompt", request.prompt}};
  // Goes out as a string of whole seconds: 5.9 becomes "5", and a negative duration becomes "0".
  if (request.duration_seconds) input["duration"] = fal_duration_text(*request.duration_seconds);
  if (request.negative_prompt) input["negative_prompt"] = *request.negative_prompt;
  return input;
}

}  // namespace

runtime::Awaitable<std::expected<VideoResult, LlmError>> FalProvider::text_to_video(
    VideoRequest request) const {
  JsonValue input = fal_video_input(request);
  fal::merge_parameters(input, request.parameters.get());
  // Video jobs are polled up to kVideoMaxPolls, not the general job limit.
  return fal_media_job<VideoResult>(shared_from_this(),
                                    fal_endpoint(request.model, "fal-ai/minimax/video-01"),
                                    std::move(input), kVideoMaxPolls, fal_read_video);
}

runtime::Awaitable<std::expected<VideoResult, LlmError>> FalProvider::image_to_video(
    VideoRequest request) const {
  // Checked before any job is submitted, so a request without an image costs no network call. The
  // caller sees the error when it awaits the result.
  if (!request.image_url) {
    return fal_media_failure<VideoResult>(
        LlmError::invalid_input("image_url is required for image-to-video"));
  }
  JsonValue input = fal_video_input(request);
  // Set before the merge, so the extra parameters meet a complete body.
  input["image_url"] = *request.image_url;
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<VideoResult>(
      shared_from_this(), fal_endpoint(request.model, "fal-ai/kling-video/v2.1/pro/image-to-video"),
      std::move(input), kVideoMaxPolls, fal_read_video);
}

runtime::Awaitable<std::expected<ThreeDResult, LlmError>> FalProvider::generate_3d(
    ThreeDRequest request) const {
  // The prompt is sent even when an image URL is given too; the image does not replace it.
  JsonValue input = {{"prompt", request.prompt}};
  if (request.image_url) input["image_url"] = *request.image_url;
  if (request.format) input["output_format"] = *request.format;
  fal::merge_parameters(input, request.parameters.get());
  return fal_media_job<ThreeDResult>(shared_from_this(),
                                     fal_endpoint(request.model, "fal-ai/triposr"),
                                     std::move(input), kJobMaxPolls, fal_read_3d);
}

// ---------------------------------------------------------------------------------------------
// Readers

std::expected<GeneratedAudio, LlmError> FalProvider::audio_output(const JsonValue& output) {
  // Looks for the clip under three keys in a fixed order: "audio_url", "audio", "audio_file". The
  // first that is usable wins, and failing that the error names all three.
  if (!output.is_object() || output.empty()) return std::unexpected(fal_missing_audio());
  GeneratedAudio clip;
  // The value may be a URL string or a file object. Anything else, such as null, does not end the
  // search, which moves on to the next key.
  if (auto url = output.find("audio_url"); url != output.end()) {
    if (url->is_string()) {
      clip.media = fal_url_output(url->get<std::string>());
      return clip;
    }
    if (url->is_object()) {
      clip.media = fal_file_output(*url, "audio/wav");
      return clip;
    }
  }
  // This key ends the search whatever its value is. If it holds no object, the clip has no URL,
  // just the default type and a copy of the value in its metadata.
  if (auto audio = output.find("audio"); audio != output.end()) {
    clip.media = fal_file_output(*audio, "audio/wav");
    return clip;
  }
  if (auto file = output.find("audio_file"); file != output.end()) {
    if (file->is_string()) {
      clip.media = fal_url_output(file->get<std::string>());
      return clip;
    }
    if (file->is_object()) {
      clip.media = fal_file_output(*file, "audio/wav");
      return clip;
    }
  }
  return std::unexpected(fal_missing_audio());
}

// Only the presence of "video" is checked. An object there gives its URL, type and size, with MP4
// as the default type; for any other value the URL stays unset and the result still counts as
// success.
std::expected<GeneratedVideo, LlmError> FalProvider::video_output(const JsonValue& output) {
  if (output.is_object() && !output.empty()) {
    if (auto video = output.find("video"); video != output.end()) {
      GeneratedVideo out;
      out.media = fal_file_output(*video, "video/mp4");
      return out;
    }
  }
  return std::unexpected(LlmError::serialization("missing 'video' field in response"));
}

std::optional<TranscriptionSegment> FalProvider::whisper_segment(const JsonValue& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  auto text = chunk.find("text");
  auto stamp = chunk.find("timestamp");
  if (text == chunk.end() || !text->is_string()) return std::nullopt;
  // The size is checked before the two elements are indexed, because indexing past the end of a
  // const array is undefined. Elements after the second are ignored.
  if (stamp == chunk.end() || !stamp->is_array() || stamp->size() < 2) return std::nullopt;
  // Both ends must be numbers, so a chunk with an open end, like [3.2, null], is dropped along
  // with its text.
  if (!(*stamp)[0].is_number() || !(*stamp)[1].is_number()) return std::nullopt;
  TranscriptionSegment segment;
  segment.text = text->get<std::string>();
  segment.start = (*stamp)[0].get<double>();
  segment.end = (*stamp)[1].get<double>();
  // Optional: a chunk without a speaker is still a full segment.
  segment.speaker = fal_string_member(chunk, "speaker");
  return segment;
}

}  // namespace vornek::llm
