/*
 * Turns a text prompt into interleaved stereo samples and hands them out as one WAV file or as a
 * stream of chunks. Whole-clip and streamed requests both go through generate_samples, which
 * validates, encodes the prompt under a lock and then gives one blocking task everything that
 * sampling and decoding need. Loading fills a weight map first and builds the three models from it
 * in a second blocking task. Tensor errors travel unchanged through the inner helpers and become
 * MusicError in the coroutines or the blocking tasks they start.
 */
#include "audio/music/stable_audio_pipeline.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include "audio/music/dit_config.hpp"
#include "audio/music/music_blocking.hpp"
#include "audio/music/oobleck_config.hpp"
#include "audio/music/stable_audio_weights.hpp"
#include "audio/music/t5_conditioner.hpp"
#include "audio/music/t5_config.hpp"
#include "audio/wav_writer.hpp"
#include "codec/float_text.hpp"
#include "common/white_space.hpp"
#include "runtime/blocking.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vornek::audio::music {

namespace {

using StableAudioShared = std::shared_ptr<const StableAudioPipeline>;

// One request's sampling and decoding, with its own references to the shared components.
struct StableAudioJob {
  // Shared ownership keeps the three components alive for the whole job, even if the pipeline is
  // released while the job is still running.
  std::shared_ptr<const DiffusionSampler> sampler;
  std::shared_ptr<const TorchDit> transformer;
  std::shared_ptr<const TorchOobleck> autoencoder;
  //! The mask is not read, but is kept with the embedding until the job ends.
  EncodedPrompt prompt;
  std::uint64_t seed = 0;
  float duration_seconds = 0;
};

// Batch item 0 of audio [B, K, N] as 2N values: left, right, left, ... A single channel goes to
// both sides; channels past the second are left out.
std::expected<std::vector<float>, tensor::TensorError> interleave_stable_audio(
    const HostArray& audio) {
  const auto& shape = audio.shape;
  std::size_t count = 1;
  // The sign tests come before the casts below, where a negative dimension would turn into a huge
  // unsigned one. Zero samples are accepted and give an empty result, while zero batches or
  // channels are refused.
  bool fits = shape.size() == 3 && shape[0] >= 1 && shape[1] >= 1 && shape[2] >= 0;
  for (std::size_t i = 0; fits && i < shape.size(); ++i) {
    fits = !__builtin_mul_overflow(count, static_cast<std::size_t>(shape[i]), &count);
  }
  // The copy below reads through raw pointers, so the shape must account for exactly the values
  // present: [1, 2, 44032] needs 88064 of them. A product that overflowed is refused here too.
  if (!fits || count != audio.values.size()) {
    return std::unexpected(tensor::TensorError::shape(
        "the autoencoder's output is not one [batch, channels, samples] array"));
  }
  const auto frames = static_cast<std::size_t>(shape[2]);
  // The channels lie one after the other, so the right channel starts one channel length after the
  // left. With shape [1, 2, 3] and values 0 to 5, the output is 0, 3, 1, 4, 2, 5. Later batch
  // items lie behind the first and are not reached.
  const float* left = audio.values.data();
  const float* right = shape[1] > 1 ? left + frames : left;
  std::vector<float> out;
  out.reserve(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

// Runs from noise to samples on the calling thread without suspending, so it belongs on the
// blocking pool. The first error from the sampler or the decoder is returned as it is, and the
// caller wraps it.
std::expected<std::vector<float>, tensor::TensorError> run_stable_audio_job(
    const StableAudioJob& job) {
  // A batch of one starting at second 0: it cannot be refused.
  const NumericConds conds = *build_numeric_conds(1, 0.0f, job.duration_seconds);
  // In 32-bit float, product and ceiling both: 1 s gives 86 frames, 0.001 s one.
  const float frames = std::ceil(job.duration_seconds * k_stable_audio_frames_per_second);
  // The duration has already passed validate_request, so it is above 0 and at most 60. The frame
  // count therefore lies between 1 and 5160 (60 × 86), and the cast cannot meet NaN or a value out
  // of range.
  const auto length = static_cast<std::size_t>(frames);
  // The same dimensions are kept twice because the sampler takes unsigned sizes and HostArray
  // signed ones. The two must stay equal: the sampler's values are later labelled with
  // latent_shape. One second gives [1, 64, 86].
  const std::vector<std::size_t> shape{1, k_stable_audio_latent_channels, length};
  const std::vector<std::int64_t> latent_shape{
      1, static_cast<std::int64_t>(k_stable_audio_latent_channels),
      static_cast<std::int64_t>(length)};
  // Shared by the denoising calls: the shape is set once and each call replaces only the values.
  // The lambda below captures this array, the job and the conditions by reference, so it must not
  // outlive this function.
  HostArray x{latent_shape, {}};
  // One transformer evaluation per call, conditioned on the prompt alone: no unconditional pass
  // and no guidance scale.
  const DenoiseFn denoise = [&](std::span<const float> values,
                                float t) -> std::expected<std::vector<float>, tensor::TensorError> {
    x.values.assign(values.begin(), values.end());
    // The noise level goes in as a one-element span because the batch holds one item. It points at
    // the parameter, which lives until the call returns.
    auto out = job.transformer->forward(x, job.prompt.embedding, std::span<const float>(&t, 1),
                                        conds.seconds_start, conds.seconds_total);
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(out->values);
  };
  auto latents = job.sampler->sample(shape, job.seed, denoise);
  if (!latents) return std::unexpected(std::move(latents.error()));
  auto audio = job.autoencoder->decode(HostArray{latent_shape, std::move(*latents)});
  if (!audio) return std::unexpected(std::move(audio.error()));
  return interleave_stable_audio(*audio);
}

// Seconds since `started`, whole seconds and nanoseconds together, as the chunk carries them.
float stable_audio_elapsed(std::chrono::steady_clock::time_point started) {
  // A steady clock keeps the result from jumping when the system time is changed. For 2.5 s, whole
  // is 2 and nanos is 500000000; the sum is made in double and narrowed to float only at the end.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(static_cast<double>(whole.count()) +
                            static_cast<double>(nanos.count()) / 1e9);
}

// Parameters are taken by value because the task outlives the call that spawned it. Holding the
// pipeline here also keeps it alive while generate_samples, a member coroutine, is suspended.
runtime::Awaitable<void> stable_audio_stream_worker(
    StableAudioShared pipeline, std::string prompt, std::uint64_t seed, float duration_seconds,
    runtime::BoundedSender<MusicStreamItem> sender) {
  const auto started = std::chrono::steady_clock::now();
  auto generating = pipeline->generate_samples(std::move(prompt), seed, duration_seconds);
  std::expected<std::vector<float>, MusicError> samples = co_await std::move(generating);
  if (!samples) {
    // The result of this send is ignored, since the worker ends here whether or not the item was
    // taken.
    auto sending = sender.send(MusicStreamItem(std::unexpected(std::move(samples.error()))));
    co_await std::move(sending);
    co_return;
  }
  const std::vector<float>& values = *samples;
  // The loop below would send nothing for an empty clip, so one empty chunk with the final flag
  // set is sent in its place.
  if (values.empty()) {
    auto sending =
        sender.send(MusicStreamItem(AudioChunk{{}, stable_audio_elapsed(started), true}));
    co_await std::move(sending);
    co_return;
  }
  // 50000 values go out as 22050, 22050 and 5900, with the flag true on the third alone; 44100
  // values make exactly two chunks, the second flagged because the test is >=. The chunk size must
  // stay even, or a left value would be parted from its right one.
  for (std::size_t start = 0; start < values.size(); start += k_stable_audio_chunk_values) {
    const std::size_t end = std::min(start + k_stable_audio_chunk_values, values.size());
    // The time is taken as each chunk is built. The whole clip is ready before the first one, so
    // that chunk already carries the generation time, and later ones add the time spent waiting to
    // send.
    AudioChunk chunk{std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(start),
                                        values.begin() + static_cast<std::ptrdiff_t>(end)),
                     stable_audio_elapsed(started),
                     start + k_stable_audio_chunk_values >= values.size()};
    auto sending = sender.send(MusicStreamItem(std::move(chunk)));
    auto sent = co_await std::move(sending);
    // The consumer has gone: nobody takes the rest.
    if (!sent) co_return;
  }
}

}  // namespace

// The sampler is chosen here from the variant, so the caller must pass a transformer that goes
// with that variant. The three pointers must not be null, as requests use them without a test.
StableAudioPipeline::StableAudioPipeline(std::unique_ptr<PromptConditioner> conditioner,
                                         std::shared_ptr<const TorchDit> transformer,
                                         std::shared_ptr<const TorchOobleck> autoencoder,
                                         StableAudioVariant variant)
    : conditioner_(std::move(conditioner)),
      sampler_(make_sampler(variant)),
      transformer_(std::move(transformer)),
      autoencoder_(std::move(autoencoder)),
      variant_(variant) {}

std::expected<void, MusicError> StableAudioPipeline::validate_request(std::string_view prompt,
                                                                      float duration_seconds) {
  // Trimming only decides whether anything is left; the prompt is later encoded as it was given,
  // outer white space included.
  if (common::trim_unicode_white_space(prompt).empty()) {
    return std::unexpected(MusicError::invalid_input("prompt is empty"));
  }
  // Written as a negated comparison so that NaN, which compares false with everything, is refused.
  // Infinity passes the first half and is stopped by isfinite, so it gets this message and not the
  // one about the cap.
  if (!(duration_seconds > 0.0f && std::isfinite(duration_seconds))) {
    return std::unexpected(
        MusicError::invalid_input("duration_seconds must be positive and finite, got " +
                                  codec::format_f32_plain(duration_seconds)));
  }
  if (duration_seconds > k_stable_audio_max_seconds) {
    return std::unexpected(
        MusicError::invalid_input("duration_seconds " + codec::format_f32_plain(duration_seconds) +
                                  " exceeds Stable Audio cap of " +
                                  codec::format_f32_plain(k_stable_audio_max_seconds) + "s"));
  }
  return {};
}

// Any variant other than Open1_0 takes the fixed noise levels, just as StableAudioModels::of gives
// it the small transformer. A new variant needs a choice in both places.
std::shared_ptr<const DiffusionSampler> StableAudioPipeline::make_sampler(
    StableAudioVariant variant) {
  // Neither can be refused: the list is not empty and the steps are more than one.
  if (variant == StableAudioVariant::Open1_0) {
    return *KarrasSampler::create(k_stable_audio_open_steps, k_stable_audio_open_sigma_min,
                                  k_stable_audio_open_sigma_max);
  }
  return *FixedSigmaSampler::create(std::vector<float>(std::begin(k_stable_audio_small_sigmas),
                                                       std::end(k_stable_audio_small_sigmas)));
}

runtime::Awaitable<std::expected<StableAudioShared, MusicError>> StableAudioPipeline::load(
    StableAudioConfig config) {
  auto opening = open_music_torch_api_blocking();
  std::expected<MusicTorchApi*, MusicError> api = co_await std::move(opening);
  if (!api) co_return std::unexpected(std::move(api.error()));
  const StableAudioModels models = StableAudioModels::of(config.variant);
  auto loading = load_with(**api, std::move(config), models);
  std::expected<StableAudioShared, MusicError> loaded = co_await std::move(loading);
  co_return loaded;
}

StableAudioModels StableAudioModels::of(StableAudioVariant variant) {
  return {.text_encoder = T5Config::t5_base(),
          .transformer =
              variant == StableAudioVariant::Open1_0 ? DitConfig::open1_0() : DitConfig::small(),
          .autoencoder = OobleckConfig::default_config()};
}

// The address of api is captured by the building task and used after suspensions, so the object
// must outlive this coroutine.
runtime::Awaitable<std::expected<StableAudioShared, MusicError>> StableAudioPipeline::load_with(
    MusicTorchApi& api, StableAudioConfig config, StableAudioModels models) {
  // Both branches below fill this one map, and the build then reads it. The blocking tasks hold
  // their own references, so it cannot vanish while a pool thread is using it.
  std::shared_ptr<TorchWeightMap> weights = api.new_weight_map(config.dtype);
  if (config.local_weights_path) {
    // The path and device are copied into the task, because config is still needed afterwards for
    // the tokenizer path and the variant.
    auto reading = music_blocking<void>([path = *config.local_weights_path, device = config.device,
                                         weights]() -> std::expected<void, MusicError> {
      auto read = load_stable_audio_weights(path, device, *weights);
      if (!read) return std::unexpected(MusicError::tensor(read.error()));
      return {};
    });
    std::expected<void, MusicError> read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
  } else {
    auto fetching = fetch_stable_audio_weights(config.hf_repo, config.device, weights);
    std::expected<void, tensor::TensorError> fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(MusicError::tensor(fetched.error()));
  }
  // The components keep the tensors they read; the map goes with this task.
  auto building = music_blocking<StableAudioShared>(
      [api = &api, weights, tokenizer_path = std::move(config.tokenizer_path),
       variant = config.variant,
       models = std::move(models)]() -> std::expected<StableAudioShared, MusicError> {
        // The scopes "conditioner", "dit" and "oobleck" here and below are the leading parts of
        // the names stable_audio_key produces, so a change to one side must be made on the other.
        // The models are built in turn, and the first failure leaves the rest unbuilt.
        auto conditioner = T5Conditioner::load(*api, *weights, "conditioner", models.text_encoder,
                                               tokenizer_path, k_stable_audio_prompt_tokens);
        if (!conditioner) return std::unexpected(MusicError::tensor(conditioner.error()));
        auto transformer = api->build_dit(models.transformer, *weights, "dit");
        if (!transformer) return std::unexpected(MusicError::tensor(transformer.error()));
        auto autoencoder = api->build_oobleck(models.autoencoder, *weights, "oobleck");
        if (!autoencoder) return std::unexpected(MusicError::tensor(autoencoder.error()));
        // The transformer and autoencoder become shared and const at this point, which lets each
        // job hold them. The conditioner stays owned by the pipeline alone, since it is used only
        // under the lock.
        return std::make_shared<const StableAudioPipeline>(
            std::move(*conditioner), std::shared_ptr<const TorchDit>(std::move(*transformer)),
            std::shared_ptr<const TorchOobleck>(std::move(*autoencoder)), variant);
      });
  std::expected<StableAudioShared, MusicError> built = co_await std::move(building);
  co_return built;
}

// The caller must keep the pipeline alive while this runs, as members are read after the wait for
// the lock. Once the job is built it has its own references.
runtime::Awaitable<std::expected<std::vector<float>, MusicError>>
StableAudioPipeline::generate_samples(std::string prompt, std::uint64_t seed,
                                      float duration_seconds) const {
  // Checked before the lock is requested, so a refused request never waits behind another one's
  // encode.
  if (auto valid = validate_request(prompt, duration_seconds); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  // Declared outside the block so the result outlives the guard. The closing brace releases the
  // lock before sampling starts; without that scope, concurrent requests would run one after
  // another.
  std::optional<std::expected<EncodedPrompt, tensor::TensorError>> encoded;
  {
    auto locking = conditioner_lock_.lock();
    runtime::MutexGuard guard = co_await std::move(locking);
    encoded.emplace(conditioner_->encode(prompt));
  }
  // The outer optional is always filled by now; the first star opens it, and the test asks whether
  // the encode itself succeeded.
  if (!*encoded) co_return std::unexpected(MusicError::tensor(encoded->error()));
  StableAudioJob job{sampler_, transformer_,    autoencoder_, std::move(**encoded),
                     seed,     duration_seconds};
  // The job is moved into the task, so the pool thread uses nothing from this coroutine's frame.
  auto running = music_blocking<std::vector<float>>(
      [job = std::move(job)]() -> std::expected<std::vector<float>, MusicError> {
        auto samples = run_stable_audio_job(job);
        if (!samples) return std::unexpected(MusicError::tensor(samples.error()));
        return std::move(*samples);
      });
  std::expected<std::vector<float>, MusicError> samples = co_await std::move(running);
  co_return samples;
}

runtime::Awaitable<std::expected<MusicOutput, MusicError>> StableAudioPipeline::generate(
    std::string prompt, std::uint64_t seed, float duration_seconds) const {
  auto generating = generate_samples(std::move(prompt), seed, duration_seconds);
  std::expected<std::vector<float>, MusicError> samples = co_await std::move(generating);
  if (!samples) co_return std::unexpected(std::move(samples.error()));
  MusicOutput output;
  output.bytes =
      audio::encode_wav_pcm16(*samples, k_stable_audio_sample_rate, k_stable_audio_channels);
  // Measured from the samples produced, not from the request: values divided by 2 × 44100. Asking
  // for 1 s gives 86 frames of 512 samples, which is 88064 values and about 0.9985 s.
  output.duration_seconds =
      static_cast<float>(samples->size()) /
      static_cast<float>(k_stable_audio_channels * k_stable_audio_sample_rate);
  output.sample_rate = k_stable_audio_sample_rate;
  output.channels = k_stable_audio_channels;
  output.format = AudioFormat::Wav;
  co_return output;
}

MusicStream StableAudioPipeline::stream_generate(StableAudioShared pipeline, std::string prompt,
                                                 std::uint64_t seed, float duration_seconds) {
  // The sender is moved into the worker. When no worker starts, it is destroyed as this function
  // returns, and that is what ends the stream.
  auto [sender, receiver] =
      runtime::bounded_channel<MusicStreamItem>(audio::music::kMusicStreamCapacity);
  // The worker's handle is dropped: it runs to its end on its own, holding the pipeline. Off
  // the runtime there is no worker, and the stream ends empty.
  if (std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current()) {
    runtime::spawn(*runtime, stable_audio_stream_worker(std::move(pipeline), std::move(prompt),
                                                        seed, duration_seconds, std::move(sender)));
  }
  // The move must be written out, because a name from a structured binding is not moved implicitly
  // on return.
  return std::move(receiver);
}

runtime::Awaitable<std::expected<MusicOutput, MusicError>> StableAudioBackend::generate_music(
    std::string prompt, float duration_seconds) {
  // A local reference keeps the pipeline alive across the await even if the back-end is destroyed
  // in the meantime.
  StableAudioShared pipeline = pipeline_;
  // With the seed fixed at 0, repeating a request starts it from the same noise.
  auto generating = pipeline->generate(std::move(prompt), 0, duration_seconds);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  co_return output;
}

runtime::Awaitable<std::expected<MusicOutput, MusicError>> StableAudioBackend::generate_sfx(
    std::string prompt, float duration_seconds) {
  auto generating = generate_music(std::move(prompt), duration_seconds);
  std::expected<MusicOutput, MusicError> output = co_await std::move(generating);
  co_return output;
}

runtime::Awaitable<std::expected<MusicStream, MusicError>>
StableAudioBackend::stream_generate_music(std::string prompt, float duration_seconds) {
  // Completes once the worker has been started, without waiting for audio, so a bad prompt or
  // duration shows up as an item of the stream and not as an error here.
  co_return StableAudioPipeline::stream_generate(pipeline_, std::move(prompt), 0, duration_seconds);
}

runtime::Awaitable<std::expected<MusicStream, MusicError>> StableAudioBackend::stream_generate_sfx(
    std::string prompt, float duration_seconds) {
  auto starting = stream_generate_music(std::move(prompt), duration_seconds);
  std::expected<MusicStream, MusicError> stream = co_await std::move(starting);
  co_return stream;
}

}  // namespace vornek::audio::music
