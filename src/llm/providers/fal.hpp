#pragma once
// FalProvider: fal.ai as a chat model (and, through its queue, a runner of media jobs).
//
// A completion goes to the route of its request (fal_llm.hpp): an OpenAI-compatible route is
// one POST to the direct-run host; a prompt route runs as a job of the queue (fal_queue.hpp),
// polled at the provider's interval. A stream is always one POST to the direct-run host, read as
// server-sent events. The option base_url moves the queue only.
//
// The key travels only in the "Authorization" header ("Key ..."); debug texts show
// "<redacted>". Immutable after construction; calls may run concurrently.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_string.hpp"
#include "llm/completion_model.hpp"
#include "llm/compute/compute_job.hpp"
#include "llm/compute/compute_provider.hpp"
#include "llm/compute/compute_requests.hpp"
#include "llm/embedding_model.hpp"
#include "llm/embedding_response.hpp"
#include "llm/media/generated_media.hpp"
#include "llm/media/media_results.hpp"
#include "llm/providers/fal_llm.hpp"
#include "llm/providers/fal_queue.hpp"

namespace vornek::llm {

class HttpClient;
class FalEmbeddingModel;

//! The options of FalProvider::create.
struct FalOptions {
  std::optional<std::string> api_key = {};
  std::optional<std::string> model = {};
  std::optional<std::string> base_url = {};  //!< the queue's base URL
  //! OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter or AnyLlm; the media forms are
  //! chosen per request, never configured.
  std::optional<FalLlmEndpoint::Kind> endpoint = {};
  bool enterprise = false;
  bool auto_route_modality = true;
  //! Construction fields of the engine only (tests point them at a fake): the direct-run host
  //! and the interval between two status requests of a queue job.
  std::string direct_base_url = std::string(fal::kDirectBaseUrl);
  std::chrono::nanoseconds poll_interval = fal::kDefaultPollInterval;
};

//! Also a compute-job provider on fal's queue (submit, status, result, cancel, run) and the
//! runner of fal's media endpoints: each media operation is one queue job on the request's
//! model, else the operation's default endpoint, whose result document is read into the
//! operation's result record.
class FalProvider final : public CompletionModel,
                          public Transcription,
                          public std::enable_shared_from_this<FalProvider> {
 public:
  static constexpr std::string_view kProviderName = "fal";
  static constexpr std::string_view kDefaultModel = "anthropic/claude-sonnet-4.5";
  static constexpr std::uint32_t kLlmMaxPolls = 180;
  static constexpr std::uint32_t kJobMaxPolls = 300;
  static constexpr std::uint32_t kSpeechMaxPolls = 240;
  static constexpr std::uint32_t kVideoMaxPolls = 1200;

  //! The key from the options, the key resolvers or FAL_KEY (its error when none); the route
  //! and transport from `endpoint` and `enterprise`: without an endpoint, enterprise promotes
  //! the chat route to AnyLlm{enterprise} (with a warning). `transport`: the HttpClient to send
  //! through; null builds the provider default one.
  static std::expected<std::shared_ptr<FalProvider>, LlmError> create(
      FalOptions options, std::shared_ptr<HttpClient> transport = {});

  //! `endpoint` for enterprise accounts: the chat and Responses routes become AnyLlm{enterprise}
  //! (with a warning: they have no enterprise form), the prompt routes their enterprise form,
  //! the embeddings route stays.
  static FalLlmEndpoint promote_enterprise_endpoint(FalLlmEndpoint endpoint);

  struct Fields {
    common::SecretString api_key;
    std::string queue_base_url;
    std::string direct_base_url;
    std::string model;
    FalLlmEndpoint endpoint;
    //! Present when completions run through the queue: the interval between status requests.
    std::optional<std::chrono::nanoseconds> queue_poll_interval;
    bool auto_route_modality = true;
    //! The interval of compute jobs and of a direct-transport provider's embedding model.
    std::chrono::nanoseconds poll_interval = fal::kDefaultPollInterval;
    std::shared_ptr<HttpClient> http;
  };
  explicit FalProvider(Fields fields) : fields_(std::move(fields)) {}

  const FalLlmEndpoint& endpoint() const noexcept { return fields_.endpoint; }
  const std::optional<std::chrono::nanoseconds>& queue_poll_interval() const noexcept {
    return fields_.queue_poll_interval;
  }
  bool auto_route_modality() const noexcept { return fields_.auto_route_modality; }
  const std::string& queue_base_url() const noexcept { return fields_.queue_base_url; }
  const std::string& direct_base_url() const noexcept { return fields_.direct_base_url; }
  //! The interval of this provider's compute jobs: the queue transport's, else the provider's.
  std::chrono::nanoseconds job_poll_interval() const noexcept {
    return fields_.queue_poll_interval.value_or(fields_.poll_interval);
  }
  //! The key, base URL and client of queue exchanges.
  FalQueueAccess queue_access() const {
    return FalQueueAccess{fields_.api_key, fields_.queue_base_url, fields_.http};
  }
  //! The model and routing of body building.
  FalLlmRouting routing() const {
    return FalLlmRouting{fields_.endpoint, fields_.auto_route_modality, fields_.model};
  }
  //! The request of a direct call: a POST of `body` with the JSON content type and the key.
  std::expected<HttpRequest, LlmError> direct_request(std::string url,
                                                      const codec::JsonValue& body) const;

  //! The embedding model of this provider: "openai/text-embedding-3-small", 1536 dimensions.
  std::shared_ptr<FalEmbeddingModel> embedding_model() const;

  //! The provider's fields, the key shown as "<redacted>".
  std::string debug_string() const;

  std::string model_id() const override { return fields_.model; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;
  std::shared_ptr<HttpClient> http_client() const override { return fields_.http; }
  const ModelAccessor* optional_accessor() const override { return nullptr; }

  // The compute-job interface. A handle names the job by its id and model only: status,
  // result and cancel build their URLs from the queue base URL.
  std::string provider_id() const override { return std::string(kProviderName); }
  runtime::Awaitable<std::expected<JobHandle, LlmError>> submit(ComputeRequest request) override;
  //! Never Cancelled: the queue has no such state.
  runtime::Awaitable<std::expected<JobStatus, LlmError>> status(const JobHandle& job) override;
  //! Polls the job to its end (at most kJobMaxPolls status requests).
  runtime::Awaitable<std::expected<ComputeResult, LlmError>> result(JobHandle job) override;
  runtime::Awaitable<std::expected<void, LlmError>> cancel(const JobHandle& job) override;
  //! Submits and polls with the submission reply's URLs (kJobMaxPolls).
  runtime::Awaitable<std::expected<ComputeResult, LlmError>> run(ComputeRequest request) override;
  //! One job, submitted with the request's webhook and polled at most `max_polls` times.
  runtime::Awaitable<std::expected<ComputeResult, LlmError>> run_compute_job(
      ComputeRequest request, std::uint32_t max_polls) const;

  // The media operations.
  runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> transcribe(
      TranscriptionRequest request) override;
  runtime::Awaitable<std::expected<AudioResult, LlmError>> text_to_speech(
      SpeechRequest request) const;
  runtime::Awaitable<std::expected<AudioResult, LlmError>> generate_music(
      MusicRequest request) const;
  //! The same job as generate_music.
  runtime::Awaitable<std::expected<AudioResult, LlmError>> generate_sfx(MusicRequest request) const;
  runtime::Awaitable<std::expected<ImageResult, LlmError>> generate_image(
      ImageRequest request) const;
  runtime::Awaitable<std::expected<ImageResult, LlmError>> upscale_image(
      UpscaleRequest request) const;
  //! upscale_image on its own endpoint when the request names no model.
  runtime::Awaitable<std::expected<ImageResult, LlmError>> upscale_image_aura(
      UpscaleRequest request) const;
  runtime::Awaitable<std::expected<ImageResult, LlmError>> upscale_image_clarity(
      UpscaleRequest request) const;
  runtime::Awaitable<std::expected<ImageResult, LlmError>> upscale_image_creative(
      UpscaleRequest request) const;
  runtime::Awaitable<std::expected<ImageResult, LlmError>> remove_background(
      BackgroundRemovalRequest request) const;
  runtime::Awaitable<std::expected<VideoResult, LlmError>> text_to_video(
      VideoRequest request) const;
  //! Fails before any request when the request has no `image_url`.
  runtime::Awaitable<std::expected<VideoResult, LlmError>> image_to_video(
      VideoRequest request) const;
  runtime::Awaitable<std::expected<ThreeDResult, LlmError>> generate_3d(
      ThreeDRequest request) const;

  // Readers of job outputs.
  //! The clip under "audio_url", "audio" or "audio_file" (tried in that order).
  static std::expected<GeneratedAudio, LlmError> audio_output(const codec::JsonValue& output);
  //! The file under "video".
  static std::expected<GeneratedVideo, LlmError> video_output(const codec::JsonValue& output);
  //! A chunk of a whisper reply with a text and two numeric timestamps; none otherwise.
  static std::optional<TranscriptionSegment> whisper_segment(const codec::JsonValue& chunk);

 private:
  Fields fields_;
};

//! fal's OpenAI-compatible embeddings route, run as a queue job.
class FalEmbeddingModel final : public EmbeddingModel,
                                public std::enable_shared_from_this<FalEmbeddingModel> {
 public:
  static constexpr std::string_view kEmbeddingRoute = "openrouter/router/openai/v1/embeddings";
  static constexpr std::string_view kDefaultModel = "openai/text-embedding-3-small";
  static constexpr std::size_t kDimensions = 1536;

  FalEmbeddingModel(FalQueueAccess access, std::string model,
                    std::chrono::nanoseconds poll_interval)
      : access_(std::move(access)), model_(std::move(model)), poll_interval_(poll_interval) {}

  //! The reply of the route as an EmbeddingResponse: one vector per "data" element (an element
  //! without an "embedding" array gives an empty one), usage when both prompt and total token
  //! counts are non-negative integers.
  static std::expected<EmbeddingResponse, LlmError> read_reply(std::string model,
                                                               const codec::JsonValue& reply);

  std::string debug_string() const;
  std::chrono::nanoseconds poll_interval() const noexcept { return poll_interval_; }
  const FalQueueAccess& access() const noexcept { return access_; }

  std::string model_id() const override { return model_; }
  std::size_t dimensions() const override { return kDimensions; }
  runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override;
  std::shared_ptr<HttpClient> http_client() const override { return access_.http; }

 private:
  FalQueueAccess access_;
  std::string model_;
  std::chrono::nanoseconds poll_interval_;
};

}  // namespace vornek::llm
