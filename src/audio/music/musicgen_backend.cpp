/*
 * Turns a text prompt into a mono clip, returned whole as a WAV file or streamed in chunks, with
 * one class serving both model families. A request is checked first; then the shared slot supplies
 * the loaded model or runs the load, which opens the library, fetches two files and builds the
 * model on the blocking pool. Generation takes the model's lock and runs on that pool too, because
 * a model serves one caller at a time. Generations hold the immutable setup and the slot by shared
 * pointer, so one in flight does not depend on the backend object still existing.
 */
#include "audio/music/musicgen_backend.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "audio/music/checkpoint_weights.hpp"
#include "audio/music/music_blocking.hpp"
#include "audio/music/musicgen_generation.hpp"
#include "audio/wav_writer.hpp"
#include "codec/float_text.hpp"
#include "common/blocking_file.hpp"
#include "common/white_space.hpp"
#include "model_cache/download_progress.hpp"
#include "model_cache/hub_client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/engine_slot.hpp"
#include "runtime/error.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "tensor/device.hpp"
#include "tensor/torch_api.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::audio::music {

namespace {

// All the two back-ends differ in beyond their options.
struct MusicGenTraits {
  std::string_view model_name;  //!< in the 60-second message
  // Text of the error a stream carries when its worker finds the slot empty.
  std::string_view not_loaded;
  // Goes into the WAV header and the reported duration. The config's own sampling_rate is not
  // consulted for either, so the two have to agree.
  std::uint32_t sample_rate;
  std::size_t chunk_samples;  //!< half a second
};

// The last two numbers go together: half a second at 32000 Hz is 16000 samples, at 16000 Hz 8000.
// A changed rate needs its chunk size changed with it.
constexpr MusicGenTraits k_musicgen_traits{
    "MusicGen", "musicgen backend not loaded (internal invariant violated)", 32000, 16000};
constexpr MusicGenTraits k_audiogen_traits{
    "AudioGen", "audiogen backend not loaded (internal invariant violated)", 16000, 8000};

// The longest clip either model is asked for, whatever the configured cap.
constexpr float k_musicgen_max_seconds = 60.0f;
// One weights file is asked for by this exact name; no index of split weights is looked up.
constexpr const char* k_musicgen_weights_file = "model.safetensors";
constexpr const char* k_musicgen_tokenizer_file = "tokenizer.json";

// What one back-end was made with. It is frozen behind a pointer to const once the backend is
// constructed, so coroutines and pool threads read it without a lock.
struct MusicGenSetup {
  std::string id;
  std::string repo;
  std::string revision;
  // Handed to the Hub client as its staging directory; absent leaves the choice to the client.
  std::optional<std::string> cache_dir;
  float max_duration_seconds = 30.0f;
  MusicGenConfig config;
  // Points at one of the two constants above, which live as long as the program. Validation and
  // the workers dereference it without a null check.
  const MusicGenTraits* traits = nullptr;
  MusicTorchApi* api = nullptr;  //!< the library's when null
  // Must hold a callable: calling an empty std::function throws. The factories fill it through
  // musicgen_generation_or_default.
  MusicGenGenerate generate;
};

// A loaded model. The tokenizer is only read; the model only under `lock`, since its position
// table grows in place during a generation.
struct LoadedMusicGen {
  // Inside the initialisers the bare names mean the parameters, which hide the members of the same
  // name; in the body they would be moved-from objects.
  LoadedMusicGen(tokenizer::Tokenizer tokenizer, std::unique_ptr<TorchMusicGen> model)
      : tokenizer(std::move(tokenizer)), model(std::move(model)) {}
  tokenizer::Tokenizer tokenizer;
  std::unique_ptr<TorchMusicGen> model;
  // Taken in two ways: generate awaits it without holding a thread, while the stream worker,
  // already on a pool thread, blocks on it.
  runtime::Mutex lock;
};

// The model, loaded by the first request that needs it.
using MusicGenState = runtime::EngineSlot<LoadedMusicGen, MusicError>;

using MusicGenSharedSetup = std::shared_ptr<const MusicGenSetup>;
using MusicGenSharedState = std::shared_ptr<MusicGenState>;
using MusicGenSamples = std::expected<std::vector<float>, MusicError>;

// Checks run from the prompt to the configured cap, and the first failure is the one reported.
// With the default cap of 30, a request for 45 s passes the fixed limit and fails on the cap; one
// for 75 s fails on the fixed limit even if the cap is 120. Exactly 60 s passes the fixed limit.
std::expected<void, MusicError> musicgen_validate_request(const MusicGenSetup& setup,
                                                          std::string_view prompt,
                                                          float duration_seconds) {
  if (common::trim_unicode_white_space(prompt).empty()) {
    return std::unexpected(MusicError::invalid_input("prompt is empty"));
  }
  const std::string duration = codec::format_f32_plain(duration_seconds);
  // Written as a negated "greater than" so that NaN, which compares false with everything, is
  // refused along with zero, negatives and infinity. The later comparisons would let NaN through.
  if (!(duration_seconds > 0.0f && std::isfinite(duration_seconds))) {
    return std::unexpected(
        MusicError::invalid_input("duration_seconds must be positive and finite, got " + duration));
  }
  if (duration_seconds > k_musicgen_max_seconds) {
    return std::unexpected(MusicError::invalid_input(
        "max " + codec::format_f32_plain(k_musicgen_max_seconds) + "s for " +
        std::string(setup.traits->model_name) + " (got " + duration + "s)"));
  }
  // A NaN cap compares false: no cap beyond the fixed one.
  if (duration_seconds > setup.max_duration_seconds) {
    return std::unexpected(
        MusicError::invalid_input("requested duration " + duration + "s exceeds configured cap " +
                                  codec::format_f32_plain(setup.max_duration_seconds) + "s"));
  }
  return {};
}

// Local paths of the downloaded files, handed from the fetch to the blocking build.
struct MusicGenFiles {
  std::string weights;
  std::string tokenizer;
};

// The repository's two files, from the Hub cache or downloaded into it. Every failure, the
// client's settings included, is the repository's HfHub error; a repository id or revision that
// could name another path is refused by the client before any request.
runtime::Awaitable<std::expected<MusicGenFiles, MusicError>> fetch_musicgen_files(
    MusicGenSharedSetup setup) {
  // Captures the setup by reference, which holds because both the lambda and the parameter live in
  // this coroutine's frame across its suspensions.
  const auto failed = [&setup](std::string text) {
    return std::unexpected(MusicError::hf_hub(setup->repo, common::FileError{0, std::move(text)}));
  };
  model_cache::HubOverrides overrides;
  overrides.staging_dir = setup->cache_dir;
  auto opening = model_cache::HubClient::open(std::move(overrides));
  std::expected<model_cache::HubClient, model_cache::HubOpenError> client =
      co_await std::move(opening);
  if (!client) co_return failed(std::move(client.error().text));
  MusicGenFiles files;
  // Each file name is paired with the field its path goes to. The pointers stay valid across the
  // awaits because `files` sits in the coroutine frame and is not moved before the loop ends.
  const std::pair<const char*, std::string*> wanted[] = {
      {k_musicgen_weights_file, &files.weights},
      {k_musicgen_tokenizer_file, &files.tokenizer},
  };
  // The downloads run one after the other, weights first, and the first failure ends the fetch:
  // the tokenizer is not requested once the weights have failed.
  for (const auto& [file, path] : wanted) {
    auto downloading = client->download(setup->repo, setup->revision, file,
                                        std::make_shared<model_cache::NoProgress>());
    std::expected<std::string, std::string> fetched = co_await std::move(downloading);
    if (!fetched) co_return failed(std::move(fetched.error()));
    *path = std::move(*fetched);
  }
  co_return files;
}

// An interface passed in through the seams is used as it is, so the library is not opened at all;
// otherwise the opening is awaited and its error passed on.
runtime::Awaitable<std::expected<MusicTorchApi*, MusicError>> musicgen_api(MusicTorchApi* given) {
  if (given) co_return given;
  auto opening = open_music_torch_api_blocking();
  std::expected<MusicTorchApi*, MusicError> api = co_await std::move(opening);
  co_return api;
}

// The tokenizer, the weights read from the mapped checkpoint and the model built from them.
// Blocking: seconds of disk and CPU at the published sizes.
std::expected<std::shared_ptr<LoadedMusicGen>, MusicError> build_musicgen_model(
    MusicTorchApi& api, const MusicGenFiles& files, const MusicGenConfig& config) {
  // The tokenizer comes first, so an unusable tokenizer file is reported before the checkpoint is
  // read.
  auto tokenizer = tokenizer::Tokenizer::from_file(files.tokenizer);
  if (!tokenizer) {
    return std::unexpected(
        MusicError::other("tokenizer load failed: " + tokenizer.error().message()));
  }
  // The model keeps the tensors it reads; the map goes when the build is done.
  const std::unique_ptr<TorchWeightMap> weights = api.new_weight_map(tensor::TorchDtype::F32);
  // Fills the map on the CPU before the builder looks anything up in it. The map was created as
  // F32, so the tensors are converted to that type as they are read.
  if (auto read = read_checkpoint_weights(files.weights, tensor::Device::cpu(), *weights, {});
      !read) {
    return std::unexpected(MusicError::tensor(read.error()));
  }
  // The empty scope makes the builder look up names exactly as the checkpoint spells them, such as
  // "decoder.lm_heads.0.weight".
  auto model = api.build_musicgen(config, *weights, "");
  if (!model) return std::unexpected(MusicError::tensor(model.error()));
  return std::make_shared<LoadedMusicGen>(std::move(*tokenizer), std::move(*model));
}

// Runs the three stages of a load in order of what they need: the library, the files, then the
// build. Opening the library first means that a failure there costs no download.
runtime::Awaitable<std::expected<std::shared_ptr<LoadedMusicGen>, MusicError>> load_musicgen(
    MusicGenSharedSetup setup) {
  using Loaded = std::expected<std::shared_ptr<LoadedMusicGen>, MusicError>;
  auto opening = musicgen_api(setup->api);
  std::expected<MusicTorchApi*, MusicError> api = co_await std::move(opening);
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto fetching = fetch_musicgen_files(setup);
  std::expected<MusicGenFiles, MusicError> files = co_await std::move(fetching);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // The closure owns the file paths and a share of the setup, since the build reads both by
  // reference on another thread. Only the interface is held as a plain pointer.
  auto building = music_blocking<std::shared_ptr<LoadedMusicGen>>(
      [api = *api, files = std::move(*files), setup]() -> Loaded {
        return build_musicgen_model(*api, files, setup->config);
      });
  Loaded built = co_await std::move(building);
  co_return built;
}

runtime::Awaitable<std::expected<std::shared_ptr<LoadedMusicGen>, MusicError>>
ensure_musicgen_loaded(MusicGenSharedSetup setup, MusicGenSharedState state) {
  // The slot gets a factory and not a started load, so load_musicgen is called only if the slot
  // asks for it. The lambda holds its own share of the setup for that.
  auto loading = state->get_or_load([setup] { return load_musicgen(setup); });
  auto loaded = co_await std::move(loading);
  co_return loaded;
}

// The model a request runs on, once the request is valid: a refused request loads nothing.
runtime::Awaitable<std::expected<std::shared_ptr<LoadedMusicGen>, MusicError>> musicgen_model_for(
    MusicGenSharedSetup setup, MusicGenSharedState state, std::string_view prompt,
    float duration_seconds) {
  // `prompt` is only a view: the calling coroutine keeps the string in its frame while it awaits
  // this one, and nothing here stores the view past the check.
  if (auto valid = musicgen_validate_request(*setup, prompt, duration_seconds); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  auto loading = ensure_musicgen_loaded(std::move(setup), std::move(state));
  std::expected<std::shared_ptr<LoadedMusicGen>, MusicError> loaded = co_await std::move(loading);
  co_return loaded;
}

// One generation's samples; the caller holds the model's lock.
MusicGenSamples generate_musicgen_clip(const MusicGenSetup& setup, LoadedMusicGen& model,
                                       std::string_view prompt, float duration_seconds) {
  return setup.generate(model.tokenizer, *model.model, setup.config, prompt, duration_seconds);
}

// Streamed generation on a blocking-pool thread: it takes the model's lock blocking the thread,
// generates the whole clip, then queues it in chunks as the consumer takes them, and stops at
// the first chunk nobody is left to take. The caller drops the sender after this returns, so
// the stream has ended only once the model is free again.
void musicgen_stream_worker(const MusicGenSetup& setup, const MusicGenState& state,
                            const runtime::BoundedSender<MusicStreamItem>& sender,
                            const std::string& prompt, float duration_seconds) {
  // stream_generate has awaited the load before it starts this worker, so the slot should be
  // filled. An empty one is reported through the stream, the only way left to reach the consumer.
  const std::shared_ptr<LoadedMusicGen> model = state.loaded();
  if (!model) {
    (void)sender.send_blocking(
        MusicStreamItem(std::unexpected(MusicError::other(std::string(setup.traits->not_loaded)))));
    return;
  }
  // Held until the function returns, queueing included. The channel is bounded, so a slow consumer
  // also keeps other requests for this model waiting.
  runtime::MutexGuard guard = model->lock.lock_blocking();
  MusicGenSamples samples = generate_musicgen_clip(setup, *model, prompt, duration_seconds);
  if (!samples) {
    (void)sender.send_blocking(MusicStreamItem(std::unexpected(std::move(samples.error()))));
    return;
  }
  const std::vector<float>& values = *samples;
  const std::size_t size = setup.traits->chunk_samples;
  // Cuts the clip into half-second pieces, the last one possibly shorter. At 32000 Hz, 40000
  // samples give [0, 16000), [16000, 32000) and [32000, 40000), and only the last has its end
  // equal to the size and so carries the final flag. An empty clip sends no chunk and therefore no
  // flag.
  for (std::size_t start = 0; start < values.size(); start += size) {
    const std::size_t end = std::min(start + size, values.size());
    AudioChunk chunk{std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(start),
                                        values.begin() + static_cast<std::ptrdiff_t>(end)),
                     std::nullopt, end == values.size()};
    if (!sender.send_blocking(MusicStreamItem(std::move(chunk)))) return;
  }
}

// Music and sound-effect calls take the same path here: the model behind the slot decides what is
// heard, not the method called. The public methods hand shared copies of both members to static
// coroutines, which touch no `this` after that.
class MusicGenBackend final : public MusicBackend {
 public:
  explicit MusicGenBackend(MusicGenSetup setup)
      : setup_(std::make_shared<const MusicGenSetup>(std::move(setup))),
        state_(std::make_shared<MusicGenState>()) {}

  std::string_view id() const override { return setup_->id; }

  // Fills the slot ahead of the first request, through the same function that requests use. The
  // model pointer is dropped here; the slot is what later calls read.
  runtime::Awaitable<std::expected<void, AudioError>> load() override {
    auto loading = ensure_musicgen_loaded(setup_, state_);
    std::expected<std::shared_ptr<LoadedMusicGen>, MusicError> loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(to_audio_error(loaded.error()));
    co_return std::expected<void, AudioError>();
  }

  // Never loads and takes no lock.
  runtime::Awaitable<bool> is_loaded() override {
    co_return state_->loaded() != nullptr;
  }

  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_music(
      std::string prompt, float duration_seconds) override {
    return generate(setup_, state_, std::move(prompt), duration_seconds);
  }
  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_sfx(
      std::string prompt, float duration_seconds) override {
    return generate(setup_, state_, std::move(prompt), duration_seconds);
  }
  runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_music(
      std::string prompt, float duration_seconds) override {
    return stream_generate(setup_, state_, std::move(prompt), duration_seconds);
  }
  runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_sfx(
      std::string prompt, float duration_seconds) override {
    return stream_generate(setup_, state_, std::move(prompt), duration_seconds);
  }

 private:
  static runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate(
      MusicGenSharedSetup setup, MusicGenSharedState state, std::string prompt,
      float duration_seconds) {
    // `setup` and `state` are copied, not moved, since the setup is needed again below; `prompt`
    // is lent as a view and moved only later, into the worker.
    auto loading = musicgen_model_for(setup, state, prompt, duration_seconds);
    std::expected<std::shared_ptr<LoadedMusicGen>, MusicError> loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::shared_ptr<LoadedMusicGen> model = std::move(*loaded);
    // Waiting for the lock suspends this coroutine and no thread. It is taken before the blocking
    // job is submitted, so queued requests do not occupy pool threads while another clip is being
    // generated.
    auto locking = model->lock.lock();
    runtime::MutexGuard guard = co_await std::move(locking);
    // Minutes of CPU: on the blocking pool, not on a runtime worker. The lock goes with the
    // work, so that a caller who stops waiting cannot free the model while it is still in use.
    auto generating = music_blocking<std::vector<float>>(
        [setup, model, guard = std::move(guard), prompt = std::move(prompt),
         duration_seconds]() mutable -> MusicGenSamples {
          MusicGenSamples samples =
              generate_musicgen_clip(*setup, *model, prompt, duration_seconds);
          // Frees the model as soon as the samples exist, rather than when the closure happens to
          // be destroyed. The WAV encoding below needs only the samples.
          guard.unlock();
          return samples;
        });
    MusicGenSamples samples = co_await std::move(generating);
    if (!samples) co_return std::unexpected(std::move(samples.error()));
    const std::uint32_t rate = setup->traits->sample_rate;
    MusicOutput output;
    output.bytes = audio::encode_wav_pcm16(*samples, rate, 1);
    // The length comes from the samples produced, not from the request: 48000 samples at 32000 Hz
    // report 1.5 seconds.
    output.duration_seconds = static_cast<float>(samples->size()) / static_cast<float>(rate);
    output.sample_rate = rate;
    output.channels = 1;
    output.format = AudioFormat::Wav;
    co_return output;
  }

  static runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate(
      MusicGenSharedSetup setup, MusicGenSharedState state, std::string prompt,
      float duration_seconds) {
    // Validation and loading finish before a stream exists, so their failures are the call's own
    // error. Failures from generation onwards arrive as an item of the stream.
    auto loading = musicgen_model_for(setup, state, prompt, duration_seconds);
    std::expected<std::shared_ptr<LoadedMusicGen>, MusicError> loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto channel = runtime::bounded_channel<MusicStreamItem>(kMusicStreamCapacity);
    // Detached: the worker holds the setup and the state until it ends, whoever has gone.
    std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
    // There may be no current runtime, hence the null test before the spawn. The closure takes the
    // sender with it, so the stream's sending end lives exactly as long as the worker's closure.
    const bool started =
        runtime &&
        runtime->spawn_blocking([setup, state, sender = std::move(channel.first),
                                 prompt = std::move(prompt), duration_seconds]() mutable {
          try {
            musicgen_stream_worker(*setup, *state, sender, prompt, duration_seconds);
          } catch (...) {
            // The pool would swallow it, and the stream would end as if the clip were empty.
            (void)sender.send_blocking(MusicStreamItem(std::unexpected(
                music_join_failure(runtime::describe_exception(std::current_exception())))));
          }
        });
    if (!started) {
      co_return std::unexpected(music_join_failure("the runtime takes no more work"));
    }
    co_return std::move(channel.second);
  }

  MusicGenSharedSetup setup_;
  MusicGenSharedState state_;
};

// A callable passed in wins; an empty one is replaced here, once, so that the generation path
// needs no test of its own.
MusicGenGenerate musicgen_generation_or_default(MusicGenGenerate generate) {
  if (generate) return generate;
  return [](const tokenizer::Tokenizer& tokenizer, TorchMusicGen& model,
            const MusicGenConfig& config, std::string_view prompt, float duration_seconds) {
    return generate_samples(tokenizer, model, config, prompt, duration_seconds);
  };
}

// Small leaves the switch for the final return, which also answers for a value outside the
// enumerators.
constexpr const char* musicgen_repo(MusicGenVariant variant) {
  switch (variant) {
    case MusicGenVariant::Medium:
      return "facebook/musicgen-medium";
    case MusicGenVariant::Large:
      return "facebook/musicgen-large";
    case MusicGenVariant::Small:
      break;
  }
  return "facebook/musicgen-small";
}

}  // namespace

std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options) {
  // Read before `options` is moved from: the order in which a call's arguments are evaluated is
  // not fixed.
  const MusicGenVariant variant = options.variant;
  return make_musicgen_backend(std::move(options), MusicGenConfig::musicgen(variant));
}

std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options) {
  return make_audiogen_backend(std::move(options), MusicGenConfig::audiogen());
}

std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options,
                                                    MusicGenConfig config) {
  return make_musicgen_backend(std::move(options), std::move(config), MusicGenSeams{});
}

std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options,
                                                    MusicGenConfig config) {
  return make_audiogen_backend(std::move(options), std::move(config), MusicGenSeams{});
}

std::shared_ptr<MusicBackend> make_musicgen_backend(MusicGenOptions options, MusicGenConfig config,
                                                    MusicGenSeams seams) {
  // Serves as both the id and the download source. With an explicit config the variant still picks
  // this name and nothing else; the model's sizes come from the config alone.
  const std::string repo = musicgen_repo(options.variant);
  return std::make_shared<MusicGenBackend>(MusicGenSetup{
      .id = repo,
      .repo = repo,
      .revision = "main",
      .cache_dir = std::move(options.cache_dir),
      .max_duration_seconds = options.max_duration_seconds,
      .config = std::move(config),
      .traits = &k_musicgen_traits,
      .api = seams.api,
      .generate = musicgen_generation_or_default(std::move(seams.generate)),
  });
}

std::shared_ptr<MusicBackend> make_audiogen_backend(AudioGenOptions options, MusicGenConfig config,
                                                    MusicGenSeams seams) {
  // The id stays fixed while the repository and revision follow the options, so pointing at
  // another repository does not change what callers see as the back-end's name.
  return std::make_shared<MusicGenBackend>(MusicGenSetup{
      .id = "audiogen-medium",
      .repo = std::move(options.repo_id),
      .revision = options.revision.value_or("main"),
      .cache_dir = std::move(options.cache_dir),
      .max_duration_seconds = options.max_duration_seconds,
      .config = std::move(config),
      .traits = &k_audiogen_traits,
      .api = seams.api,
      .generate = musicgen_generation_or_default(std::move(seams.generate)),
  });
}

}  // namespace vornek::audio::music
