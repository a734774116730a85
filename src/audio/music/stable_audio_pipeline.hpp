#pragma once
// The Stable Audio pipeline: a prompt encoded by the text conditioner, seeded noise walked down
// to latents by the diffusion sampler calling the transformer, the latents decoded by the
// autoencoder into stereo audio at 44100 Hz, returned as a WAV file or streamed in chunks.
//
// Only the conditioner is serialised (it keeps state between calls): its lock is held around the
// encode alone, on a runtime worker. Sampling and decoding run on the blocking pool, one task per
// request, over components that are read-only once built, so concurrent requests on one pipeline
// run side by side. The pipeline itself never changes after it is built.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/music/diffusion_sampler.hpp"
#include "audio/music/dit_config.hpp"
#include "audio/music/music_backend.hpp"
#include "audio/music/music_error.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/oobleck_config.hpp"
#include "audio/music/prompt_conditioner.hpp"
#include "audio/music/t5_config.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/mutex.hpp"
#include "tensor/device.hpp"
#include "tensor/torch_api.hpp"

namespace vornek::audio::music {

//! The published checkpoint layout: it picks the transformer preset and the sampler.
enum class StableAudioVariant : std::uint8_t {
  Small,    //!< "small", the default: the `small` transformer, eight fixed noise levels
  Open1_0,  //!< "open1_0": the `open1_0` transformer, a Karras schedule of 100 steps
};

struct StableAudioConfig {
  //! The repository the checkpoint is fetched from when there is no local file.
  std::string hf_repo;
  //! The T5 tokenizer.json the conditioner reads.
  std::string tokenizer_path;
  //! A local safetensors file holding the whole checkpoint; the Hub is not asked then.
  std::optional<std::string> local_weights_path;
  StableAudioVariant variant = StableAudioVariant::Small;
  tensor::Device device;
  tensor::TorchDtype dtype = tensor::TorchDtype::F32;
};

//! Every output's rate, and its channel count (interleaved left, right).
inline constexpr std::uint32_t k_stable_audio_sample_rate = 44100;
inline constexpr std::uint16_t k_stable_audio_channels = 2;
//! Latent frames per second of audio: fixed, so a clip comes out slightly shorter than asked
//! (the autoencoder's 512 samples per frame make 86.13 frames a second at 44100 Hz).
inline constexpr float k_stable_audio_frames_per_second = 86.0f;
inline constexpr std::size_t k_stable_audio_latent_channels = 64;
inline constexpr float k_stable_audio_max_seconds = 60.0f;
//! The prompt's length in tokens, padded or cut.
inline constexpr std::size_t k_stable_audio_prompt_tokens = 64;
//! Interleaved values per streamed chunk: 11025 stereo frames, a quarter of a second.
inline constexpr std::size_t k_stable_audio_chunk_values = 22050;

//! The shapes the pipeline builds its three models in: the variant's presets, or a test's tiny
//! ones over a checkpoint written to match.
struct StableAudioModels {
  T5Config text_encoder;
  DitConfig transformer;
  OobleckConfig autoencoder;

  //! T5-base, the variant's transformer preset and the default autoencoder.
  static StableAudioModels of(StableAudioVariant variant);
};

class StableAudioPipeline {
 public:
  //! Reads the weights (the local file, else the Hub's), then builds the conditioner, the
  //! transformer and the autoencoder from them on the blocking pool. Every failure is Tensor
  //! with the underlying text; a pool task that failed is Other "blocking task join failed: {}".
  static runtime::Awaitable<std::expected<std::shared_ptr<const StableAudioPipeline>, MusicError>>
  load(StableAudioConfig config);
  //! load through `api` in place of the libtorch library's interface, building `models`.
  static runtime::Awaitable<std::expected<std::shared_ptr<const StableAudioPipeline>, MusicError>>
  load_with(MusicTorchApi& api, StableAudioConfig config, StableAudioModels models);

  //! A pipeline over components already built (the loader's last step, and the tests').
  StableAudioPipeline(std::unique_ptr<PromptConditioner> conditioner,
                      std::shared_ptr<const TorchDit> transformer,
                      std::shared_ptr<const TorchOobleck> autoencoder, StableAudioVariant variant);

  //! A refused request: an empty or white-space prompt, then a duration that is not positive
  //! and finite, then one above 60 seconds (exactly 60 passes). The values are quoted by their
  //! shortest digits ("60.000004", "-0", "NaN").
  static std::expected<void, MusicError> validate_request(std::string_view prompt,
                                                          float duration_seconds);

  //! The variant's sampler.
  static std::shared_ptr<const DiffusionSampler> make_sampler(StableAudioVariant variant);

  //! The clip's interleaved stereo samples: ceil(duration × 86) latent frames from the noise of
  //! `seed`, decoded. A mono decode is copied to both channels.
  runtime::Awaitable<std::expected<std::vector<float>, MusicError>> generate_samples(
      std::string prompt, std::uint64_t seed, float duration_seconds) const;

  //! generate_samples as a 16-bit PCM WAV file, with the generated length as its duration.
  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate(std::string prompt,
                                                                      std::uint64_t seed,
                                                                      float duration_seconds) const;

  //! Starts a worker task on the current runtime that generates the whole clip and queues it in
  //! chunks of 22050 values (at most 4 unread), each with the seconds since the worker started;
  //! a failure, validation included, is the stream's single item. The worker holds the pipeline
  //! and ends at its first chunk the consumer no longer takes. Returns at once. Called off the
  //! runtime, it starts nothing and the stream ends at once.
  static MusicStream stream_generate(std::shared_ptr<const StableAudioPipeline> pipeline,
                                     std::string prompt, std::uint64_t seed,
                                     float duration_seconds);

  std::uint32_t sample_rate() const noexcept { return k_stable_audio_sample_rate; }
  StableAudioVariant variant() const noexcept { return variant_; }

 private:
  // Held by the lock: one encode at a time.
  std::unique_ptr<PromptConditioner> conditioner_;
  runtime::Mutex conditioner_lock_;
  std::shared_ptr<const DiffusionSampler> sampler_;
  std::shared_ptr<const TorchDit> transformer_;
  std::shared_ptr<const TorchOobleck> autoencoder_;
  StableAudioVariant variant_;
};

//! The music back-end over one loaded pipeline: id "stable-audio", the life-cycle defaults (the
//! pipeline is loaded when the back-end exists), seed 0 for every request, and the sound-effect
//! forms the same as the music forms. The stream operations never fail themselves.
class StableAudioBackend final : public MusicBackend {
 public:
  explicit StableAudioBackend(std::shared_ptr<const StableAudioPipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}

  std::string_view id() const override { return "stable-audio"; }
  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_music(
      std::string prompt, float duration_seconds) override;
  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_sfx(
      std::string prompt, float duration_seconds) override;
  runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_music(
      std::string prompt, float duration_seconds) override;
  runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_sfx(
      std::string prompt, float duration_seconds) override;

 private:
  std::shared_ptr<const StableAudioPipeline> pipeline_;
};

}  // namespace vornek::audio::music
