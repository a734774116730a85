// The music pipelines timed on random weights, for bench/stable_audio.js and bench/musicgen.js:
// the real models of the libtorch library, built from weights made in memory (no file), each
// wrapped in a decorator that times its calls, so that the pipeline's own generation runs and
// its phases can be told apart. The build of the weights and the models is timed on its own and
// never counted in the generation.
//
//   stableAudioBench(preset, seconds, tokenizerPath) -> promise of {audioSeconds, wallSeconds,
//     encodeMs, samplingMs, transformerMs, evaluations, decodeMs, buildMs, transformerFlops}
//   musicgenBench(preset, seconds, tokenizerPath) -> promise of {audioSeconds, wallSeconds,
//     encodeMs, decoderMs, passes, decodeMs, buildMs, decoderFlops, firstStepsMs, lastStepsMs}
//
// preset: "tiny" (the tests' shapes) or "small" (the published small model). samplingMs runs
// from the first transformer evaluation to the end of the last, the sampler's own arithmetic
// included; transformerMs is the evaluations alone. The FLOP counts are taken per call from the
// shapes each model call is given, so they count the work the pipeline really asked for.
// MusicGen's decoder time holds the start of the guided generation (the text's keys and values)
// and its steps, one pass each; firstStepsMs and lastStepsMs are the median step of the first
// and of the last tenth of the steps, which a cache that works keeps alike.
#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../native/audio/music/checkpoint_writer.hpp"
#include "../native/audio/music/musicgen_fixture.hpp"
#include "../native/audio/music/stable_audio_fixture.hpp"
#include "audio/music/dit_config.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_config.hpp"
#include "audio/music/musicgen_generation.hpp"
#include "audio/music/prompt_conditioner.hpp"
#include "audio/music/stable_audio_keys.hpp"
#include "audio/music/stable_audio_pipeline.hpp"
#include "audio/music/t5_conditioner.hpp"
#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "random_weights.hpp"
#include "runtime/blocking.hpp"
#include "test_support.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::test {
namespace music_bench {

using audio::music::DitConfig;
using audio::music::EncodedPrompt;
using audio::music::HostArray;
using audio::music::MusicGenConfig;
using audio::music::MusicGenDecoderConfig;
using audio::music::MusicTorchApi;
using audio::music::PromptConditioner;
using audio::music::StableAudioModels;
using audio::music::TorchDit;
using audio::music::TorchMusicGen;
using audio::music::TorchOobleck;
using audio::music::TorchWeightMap;
using tensor::TensorSpec;
using Clock = std::chrono::steady_clock;

constexpr const char* k_prompt = "an upbeat drum and bass loop with a warm synth pad";

struct StableAudioFigures {
  double audio_seconds = 0;
  double wall_seconds = 0;
  double encode_ms = 0;
  double sampling_ms = 0;
  double transformer_ms = 0;
  double evaluations = 0;
  double decode_ms = 0;
  double build_ms = 0;
  double transformer_flops = 0;
};

struct MusicGenFigures {
  double audio_seconds = 0;
  double wall_seconds = 0;
  double encode_ms = 0;
  double decoder_ms = 0;
  double passes = 0;
  double decode_ms = 0;
  double build_ms = 0;
  double decoder_flops = 0;
  double first_steps_ms = 0;
  double last_steps_ms = 0;
};

//! A figure's key in the JavaScript result and its member, in the order of the result's keys.
template <class Figures>
struct FigureKey {
  const char* key;
  double Figures::*member;
};

inline constexpr FigureKey<StableAudioFigures> k_stable_audio_figure_keys[] = {
    {"audioSeconds", &StableAudioFigures::audio_seconds},
    {"wallSeconds", &StableAudioFigures::wall_seconds},
    {"encodeMs", &StableAudioFigures::encode_ms},
    {"samplingMs", &StableAudioFigures::sampling_ms},
    {"transformerMs", &StableAudioFigures::transformer_ms},
    {"evaluations", &StableAudioFigures::evaluations},
    {"decodeMs", &StableAudioFigures::decode_ms},
    {"buildMs", &StableAudioFigures::build_ms},
    {"transformerFlops", &StableAudioFigures::transformer_flops},
};

inline constexpr FigureKey<MusicGenFigures> k_musicgen_figure_keys[] = {
    {"audioSeconds", &MusicGenFigures::audio_seconds},
    {"wallSeconds", &MusicGenFigures::wall_seconds},
    {"encodeMs", &MusicGenFigures::encode_ms},
    {"decoderMs", &MusicGenFigures::decoder_ms},
    {"passes", &MusicGenFigures::passes},
    {"decodeMs", &MusicGenFigures::decode_ms},
    {"buildMs", &MusicGenFigures::build_ms},
    {"decoderFlops", &MusicGenFigures::decoder_flops},
    {"firstStepsMs", &MusicGenFigures::first_steps_ms},
    {"lastStepsMs", &MusicGenFigures::last_steps_ms},
};

template <class Figures>
napi::Result<napi_value> figures_object(napi_env env, const Figures& figures,
                                        std::span<const FigureKey<Figures>> keys) {
  napi::ResultObject out(env);
  for (const FigureKey<Figures>& k : keys) out.required(k.key, figures.*k.member);
  return out.finish();
}

}  // namespace music_bench
}  // namespace vornek::test

namespace vornek::napi {

template <>
struct ToNapiValue<test::music_bench::StableAudioFigures> {
  static Result<napi_value> to_napi_value(napi_env env, test::music_bench::StableAudioFigures f) {
    return test::music_bench::figures_object<test::music_bench::StableAudioFigures>(
        env, f, test::music_bench::k_stable_audio_figure_keys);
  }
};

template <>
struct ToNapiValue<test::music_bench::MusicGenFigures> {
  static Result<napi_value> to_napi_value(napi_env env, test::music_bench::MusicGenFigures f) {
    return test::music_bench::figures_object<test::music_bench::MusicGenFigures>(
        env, f, test::music_bench::k_musicgen_figure_keys);
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace music_bench {

napi::Error bench_failure(const std::string& text) {
  return napi::Error(napi::Status::GenericFailure, text);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- the arguments -------------------------------------------------------------------------

enum class Preset : std::uint8_t { Tiny, Small };

struct BenchRequest {
  Preset preset = Preset::Tiny;
  float seconds = 0;
  std::string tokenizer_path;
};

// Both exports take (preset, seconds, tokenizerPath).
Result<BenchRequest> read_request(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<3>(env, info));
  VORNEK_TRY_VALUE(preset, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(seconds, napi::from_napi<double>(env, call->args[1]));
  VORNEK_TRY_VALUE(tokenizer_path, napi::from_napi<std::string>(env, call->args[2]));
  BenchRequest request;
  if (*preset == "small") {
    request.preset = Preset::Small;
  } else if (*preset != "tiny") {
    return std::unexpected(
        bench_failure("preset must be \"tiny\" or \"small\", got \"" + *preset + "\""));
  }
  request.seconds = static_cast<float>(*seconds);
  request.tokenizer_path = std::move(*tokenizer_path);
  return request;
}

// ---- floating-point operations -------------------------------------------------------------

// Dimension `axis` of a [batch, ·, ·] array, 0 for another rank.
double bench_dim(const HostArray& array, std::size_t axis) {
  return array.shape.size() == 3 ? static_cast<double>(array.shape[axis]) : 0.0;
}

// Multiply-adds of the matrix products, two operations each; norms, activations, softmax and
// the rotary turn are left out (a few per cent at these widths).
double product(double rows, double inner, double cols) {
  return 2.0 * rows * inner * cols;
}

// One transformer evaluation of `frames` latent frames over a prompt of `tokens`: the channel
// maps at both ends, then per layer the self-attention (projections and the frames × frames
// scores and mix), the cross-attention over the prompt, the gated feed-forward and the
// modulation; and the prompt and time embeddings once.
double dit_flops(const DitConfig& c, double frames, double tokens) {
  const auto dim = static_cast<double>(c.embed_dim);
  const auto io = static_cast<double>(c.io_channels);
  const auto ctx = static_cast<double>(c.cond_token_dim);
  const auto inner = static_cast<double>(c.inner());
  const auto features = static_cast<double>(c.timestep_features_dim);
  const double ends = 2 * product(frames, io, io) + 2 * product(frames, io, dim);
  const double self_attention =
      product(frames, dim, 3 * dim) + 2 * product(frames, dim, frames) + product(frames, dim, dim);
  const double cross_attention = 2 * product(frames, dim, dim) + product(tokens, ctx, 2 * ctx) +
                                 2 * product(frames, dim, tokens);
  const double feed_forward = product(frames, dim, 2 * inner) + product(frames, inner, dim);
  const double modulation = product(1, dim, 6 * dim);
  const double embeddings =
      2 * product(tokens, ctx, ctx) + 3 * (product(1, features, dim) + product(1, dim, dim));
  return ends + embeddings +
         static_cast<double>(c.depth) *
             (self_attention + cross_attention + feed_forward + modulation);
}

// One decoder pass over `steps` positions attending to `states` text positions: per layer the
// causal self-attention (computed whole, then masked), the attention to the text and the
// feed-forward; the output heads at the last position, the only one the pass answers.
double musicgen_pass_flops(const MusicGenDecoderConfig& c, double steps, double states) {
  const auto h = static_cast<double>(c.hidden_size);
  const auto f = static_cast<double>(c.ffn_dim);
  const double self_attention = 4 * product(steps, h, h) + 2 * product(steps, h, steps);
  const double text_attention =
      2 * product(steps, h, h) + 2 * product(states, h, h) + 2 * product(steps, h, states);
  const double feed_forward = 2 * product(steps, h, f);
  const double heads =
      static_cast<double>(c.num_codebooks) * product(1, h, static_cast<double>(c.vocab_size));
  return static_cast<double>(c.num_hidden_layers) *
             (self_attention + text_attention + feed_forward) +
         heads;
}

// One guided step at `position` for `rows` batch rows attending to `states` text positions
// each: per layer the projections of the new position, its scores against the position + 1
// keys held and their mix, the attention to the text and the feed-forward; the heads.
double musicgen_step_flops(const MusicGenDecoderConfig& c, double position, double states,
                           double rows) {
  const auto h = static_cast<double>(c.hidden_size);
  const auto f = static_cast<double>(c.ffn_dim);
  const double self_attention = 4 * product(1, h, h) + 2 * product(1, h, position + 1);
  const double text_attention = 2 * product(1, h, h) + 2 * product(1, h, states);
  const double feed_forward = 2 * product(1, h, f);
  const double heads =
      static_cast<double>(c.num_codebooks) * product(1, h, static_cast<double>(c.vocab_size));
  return rows * (static_cast<double>(c.num_hidden_layers) *
                     (self_attention + text_attention + feed_forward) +
                 heads);
}

// The text's keys and values of a guided generation, computed once: `rows` texts padded to
// `states` positions.
double musicgen_start_flops(const MusicGenDecoderConfig& c, double states, double rows) {
  const auto h = static_cast<double>(c.hidden_size);
  return rows * static_cast<double>(c.num_hidden_layers) * 2 * product(states, h, h);
}

// ---- timing decorators ---------------------------------------------------------------------

// The calls of one phase: their summed time and the span from the first start to the last end.
// A phase's calls come one after the other (the pipelines serialise them), never at once.
struct PhaseClock {
  double ms = 0;
  std::size_t calls = 0;
  std::optional<Clock::time_point> first_start;
  Clock::time_point last_end;

  template <class F>
  auto time(F&& call) {
    const auto start = Clock::now();
    auto result = call();
    last_end = Clock::now();
    if (!first_start) first_start = start;
    ms += ms_between(start, last_end);
    ++calls;
    return result;
  }
  double span_ms() const { return first_start ? ms_between(*first_start, last_end) : 0.0; }
};

struct StableAudioClocks {
  PhaseClock encode;
  PhaseClock transformer;
  PhaseClock decode;
  double transformer_flops = 0;
};

class TimedConditioner final : public PromptConditioner {
 public:
  TimedConditioner(std::unique_ptr<PromptConditioner> inner,
                   std::shared_ptr<StableAudioClocks> clocks)
      : inner_(std::move(inner)), clocks_(std::move(clocks)) {}
  std::expected<EncodedPrompt, tensor::TensorError> encode(std::string_view prompt) override {
    return clocks_->encode.time([&] { return inner_->encode(prompt); });
  }

 private:
  std::unique_ptr<PromptConditioner> inner_;
  std::shared_ptr<StableAudioClocks> clocks_;
};

class TimedDit final : public TorchDit {
 public:
  TimedDit(std::unique_ptr<TorchDit> inner, DitConfig config,
           std::shared_ptr<StableAudioClocks> clocks)
      : inner_(std::move(inner)), config_(std::move(config)), clocks_(std::move(clocks)) {}
  std::expected<HostArray, tensor::TensorError> forward(
      const HostArray& x, const HostArray& cross_cond, std::span<const float> t,
      std::span<const float> seconds_start, std::span<const float> seconds_total) const override {
    // x is [batch, io_channels, frames], the prompt [batch, tokens, cond_token_dim].
    clocks_->transformer_flops +=
        bench_dim(x, 0) * dit_flops(config_, bench_dim(x, 2), bench_dim(cross_cond, 1));
    return clocks_->transformer.time(
        [&] { return inner_->forward(x, cross_cond, t, seconds_start, seconds_total); });
  }

 private:
  std::unique_ptr<TorchDit> inner_;
  DitConfig config_;
  std::shared_ptr<StableAudioClocks> clocks_;
};

class TimedOobleck final : public TorchOobleck {
 public:
  TimedOobleck(std::unique_ptr<TorchOobleck> inner, std::shared_ptr<StableAudioClocks> clocks)
      : inner_(std::move(inner)), clocks_(std::move(clocks)) {}
  std::expected<HostArray, tensor::TensorError> decode(const HostArray& latents) const override {
    return clocks_->decode.time([&] { return inner_->decode(latents); });
  }

 private:
  std::unique_ptr<TorchOobleck> inner_;
  std::shared_ptr<StableAudioClocks> clocks_;
};

// ---- Stable Audio --------------------------------------------------------------------------

struct BuiltStableAudio {
  std::shared_ptr<const audio::music::StableAudioPipeline> pipeline;
  double build_ms = 0;
};

using BuildOutcome = std::expected<BuiltStableAudio, std::string>;

// The whole checkpoint as the loader would map it, then the three models, each timed.
BuildOutcome build_stable_audio(MusicTorchApi& api, const StableAudioModels& models,
                                const std::string& tokenizer_path,
                                std::shared_ptr<StableAudioClocks> clocks) {
  const auto start = Clock::now();
  std::unique_ptr<TorchWeightMap> map = api.new_weight_map(tensor::TorchDtype::F32);
  RandomWeights weights(*map);
  for (const tensor::TensorSpec& t :
       audio::music::testing::stable_audio_checkpoint_tensors(models)) {
    if (auto inserted = weights.insert(audio::music::stable_audio_key(t.name), t.shape);
        !inserted) {
      return std::unexpected(inserted.error().message());
    }
  }
  auto conditioner =
      audio::music::T5Conditioner::load(api, *map, "conditioner", models.text_encoder,
                                        tokenizer_path, audio::music::k_stable_audio_prompt_tokens);
  if (!conditioner) return std::unexpected(conditioner.error().message());
  auto transformer = api.build_dit(models.transformer, *map, "dit");
  if (!transformer) return std::unexpected(transformer.error().message());
  auto autoencoder = api.build_oobleck(models.autoencoder, *map, "oobleck");
  if (!autoencoder) return std::unexpected(autoencoder.error().message());
  auto pipeline = std::make_shared<const audio::music::StableAudioPipeline>(
      std::make_unique<TimedConditioner>(std::move(*conditioner), clocks),
      std::make_shared<const TimedDit>(std::move(*transformer), models.transformer, clocks),
      std::make_shared<const TimedOobleck>(std::move(*autoencoder), clocks),
      audio::music::StableAudioVariant::Small);
  return BuiltStableAudio{std::move(pipeline), ms_between(start, Clock::now())};
}

// The library opens before the build clock starts: loading libtorch is no part of a model.
std::expected<MusicTorchApi*, std::string> open_music_api() {
  auto api = audio::music::music_torch_api();
  if (!api) return std::unexpected(api.error().message());
  return *api;
}

std::string join_failure(const std::string& cause) {
  return "blocking task failed: " + cause;
}

runtime::Awaitable<Result<StableAudioFigures>> stable_audio_body(BenchRequest request) {
  auto opening = runtime::run_blocking_or(
      open_music_api, [](const std::string& cause) -> std::expected<MusicTorchApi*, std::string> {
        return std::unexpected(join_failure(cause));
      });
  std::expected<MusicTorchApi*, std::string> api = co_await std::move(opening);
  if (!api) co_return std::unexpected(bench_failure(api.error()));

  const StableAudioModels models =
      request.preset == Preset::Small
          ? StableAudioModels::of(audio::music::StableAudioVariant::Small)
          : audio::music::testing::tiny_stable_audio_models();
  auto clocks = std::make_shared<StableAudioClocks>();
  auto building =
      runtime::run_blocking_or([api = *api, models, path = request.tokenizer_path,
                                clocks] { return build_stable_audio(*api, models, path, clocks); },
                               [](const std::string& cause) -> BuildOutcome {
                                 return std::unexpected(join_failure(cause));
                               });
  BuildOutcome built = co_await std::move(building);
  if (!built) co_return std::unexpected(bench_failure(built.error()));

  const auto start = Clock::now();
  auto generating = built->pipeline->generate_samples(k_prompt, 0, request.seconds);
  auto samples = co_await std::move(generating);
  const double wall = seconds_since(start);
  if (!samples) co_return std::unexpected(bench_failure(samples.error().message()));

  StableAudioFigures figures;
  figures.audio_seconds = static_cast<double>(samples->size()) /
                          (audio::music::k_stable_audio_channels *
                           static_cast<double>(audio::music::k_stable_audio_sample_rate));
  figures.wall_seconds = wall;
  figures.encode_ms = clocks->encode.ms;
  figures.sampling_ms = clocks->transformer.span_ms();
  figures.transformer_ms = clocks->transformer.ms;
  figures.evaluations = static_cast<double>(clocks->transformer.calls);
  figures.decode_ms = clocks->decode.ms;
  figures.build_ms = built->build_ms;
  figures.transformer_flops = clocks->transformer_flops;
  co_return figures;
}

// ---- MusicGen ------------------------------------------------------------------------------

struct MusicGenClocks {
  PhaseClock encode;
  PhaseClock decoder;
  PhaseClock decode;
  double decoder_flops = 0;
  //! Each guided step's time, in order.
  std::vector<double> step_ms;
};

// The steps of one guided generation, each timed on the decoder's clock and kept apart.
class TimedMusicGenSteps final : public audio::music::TorchMusicGenSteps {
 public:
  TimedMusicGenSteps(std::unique_ptr<audio::music::TorchMusicGenSteps> inner,
                     MusicGenDecoderConfig decoder, double states, MusicGenClocks& clocks)
      : inner_(std::move(inner)), decoder_(decoder), states_(states), clocks_(clocks) {}

  std::expected<audio::music::GuidedLogits, tensor::TensorError> next(
      std::span<const std::uint32_t> codes) override {
    clocks_.decoder_flops += musicgen_step_flops(decoder_, position_, states_, 2);
    ++position_;
    const double before = clocks_.decoder.ms;
    auto logits = clocks_.decoder.time([&] { return inner_->next(codes); });
    clocks_.step_ms.push_back(clocks_.decoder.ms - before);
    return logits;
  }

 private:
  std::unique_ptr<audio::music::TorchMusicGenSteps> inner_;
  MusicGenDecoderConfig decoder_;
  double states_;
  MusicGenClocks& clocks_;
  double position_ = 0;
};

class TimedMusicGen final : public TorchMusicGen {
 public:
  TimedMusicGen(std::unique_ptr<TorchMusicGen> inner, MusicGenDecoderConfig decoder,
                MusicGenClocks& clocks)
      : inner_(std::move(inner)), decoder_(decoder), clocks_(clocks) {}

  std::expected<HostArray, tensor::TensorError> encode_text(
      std::span<const std::uint32_t> ids) override {
    return clocks_.encode.time([&] { return inner_->encode_text(ids); });
  }
  std::expected<std::vector<std::vector<float>>, tensor::TensorError> last_logits(
      std::span<const std::uint32_t> ids, std::size_t steps,
      const HostArray& encoder_states) override {
    // The ids are one batch item's [K, steps]; the states [1, S, hidden_size].
    clocks_.decoder_flops +=
        musicgen_pass_flops(decoder_, static_cast<double>(steps), bench_dim(encoder_states, 1));
    return clocks_.decoder.time([&] { return inner_->last_logits(ids, steps, encoder_states); });
  }
  std::expected<std::unique_ptr<audio::music::TorchMusicGenSteps>, tensor::TensorError>
  start_guided(const HostArray& conditional, const HostArray& unconditional,
               std::size_t positions) override {
    // Both texts are padded to the longer one.
    const double states = std::max(bench_dim(conditional, 1), bench_dim(unconditional, 1));
    clocks_.decoder_flops += musicgen_start_flops(decoder_, states, 2);
    auto steps = clocks_.decoder.time(
        [&] { return inner_->start_guided(conditional, unconditional, positions); });
    if (!steps) return steps;
    return std::make_unique<TimedMusicGenSteps>(std::move(*steps), decoder_, states, clocks_);
  }
  std::expected<std::vector<float>, tensor::TensorError> decode_codes(
      std::span<const std::uint32_t> codes, std::size_t frames) override {
    return clocks_.decode.time([&] { return inner_->decode_codes(codes, frames); });
  }
  std::size_t position_rows() const override { return inner_->position_rows(); }

 private:
  std::unique_ptr<TorchMusicGen> inner_;
  MusicGenDecoderConfig decoder_;
  MusicGenClocks& clocks_;
};

// The median of the first (or last) tenth of `values`, at least one of them; 0 for none.
double median_of_tenth(const std::vector<double>& values, bool last) {
  if (values.empty()) return 0;
  const std::size_t count = std::max<std::size_t>(values.size() / 10, 1);
  const auto first = last ? values.end() - static_cast<std::ptrdiff_t>(count) : values.begin();
  std::vector<double> tenth(first, first + static_cast<std::ptrdiff_t>(count));
  std::nth_element(tenth.begin(), tenth.begin() + static_cast<std::ptrdiff_t>(count / 2),
                   tenth.end());
  return tenth[count / 2];
}

using MusicGenOutcome = std::expected<MusicGenFigures, std::string>;

// Build and generation in one pool task: generate_samples blocks its thread throughout.
MusicGenOutcome run_musicgen(MusicTorchApi& api, const BenchRequest& request) {
  const MusicGenConfig config = request.preset == Preset::Small
                                    ? MusicGenConfig::musicgen(audio::music::MusicGenVariant::Small)
                                    : audio::music::testing::tiny_musicgen_config();
  auto tokenizer = tokenizer::Tokenizer::from_file(request.tokenizer_path);
  if (!tokenizer) return std::unexpected("tokenizer load failed: " + tokenizer.error().message());

  const auto building = Clock::now();
  std::unique_ptr<TorchWeightMap> map = api.new_weight_map(tensor::TorchDtype::F32);
  RandomWeights weights(*map);
  for (const tensor::TensorSpec& t : audio::music::musicgen_tensors(config)) {
    if (auto inserted = weights.insert(t.name, t.shape); !inserted) {
      return std::unexpected(inserted.error().message());
    }
  }
  auto model = api.build_musicgen(config, *map, "");
  if (!model) return std::unexpected(model.error().message());
  map.reset();
  const double build_ms = ms_between(building, Clock::now());

  MusicGenClocks clocks;
  TimedMusicGen timed(std::move(*model), config.decoder, clocks);
  const auto start = Clock::now();
  auto samples =
      audio::music::generate_samples(*tokenizer, timed, config, k_prompt, request.seconds);
  const double wall = seconds_since(start);
  if (!samples) return std::unexpected(samples.error().message());

  MusicGenFigures figures;
  figures.audio_seconds =
      static_cast<double>(samples->size()) / static_cast<double>(config.audio_codec.sampling_rate);
  figures.wall_seconds = wall;
  figures.encode_ms = clocks.encode.ms;
  figures.decoder_ms = clocks.decoder.ms;
  figures.passes = static_cast<double>(clocks.step_ms.size());
  figures.decode_ms = clocks.decode.ms;
  figures.build_ms = build_ms;
  figures.decoder_flops = clocks.decoder_flops;
  figures.first_steps_ms = median_of_tenth(clocks.step_ms, false);
  figures.last_steps_ms = median_of_tenth(clocks.step_ms, true);
  return figures;
}

runtime::Awaitable<Result<MusicGenFigures>> musicgen_body(BenchRequest request) {
  auto opening = runtime::run_blocking_or(
      open_music_api, [](const std::string& cause) -> std::expected<MusicTorchApi*, std::string> {
        return std::unexpected(join_failure(cause));
      });
  std::expected<MusicTorchApi*, std::string> api = co_await std::move(opening);
  if (!api) co_return std::unexpected(bench_failure(api.error()));
  auto running =
      runtime::run_blocking_or([api = *api, request] { return run_musicgen(*api, request); },
                               [](const std::string& cause) -> MusicGenOutcome {
                                 return std::unexpected(join_failure(cause));
                               });
  MusicGenOutcome figures = co_await std::move(running);
  if (!figures) co_return std::unexpected(bench_failure(figures.error()));
  co_return std::move(*figures);
}

Result<napi_value> js_stable_audio_bench(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(request, read_request(env, info));
  return napi::execute_future<StableAudioFigures>(env, stable_audio_body(std::move(*request)));
}

Result<napi_value> js_musicgen_bench(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(request, read_request(env, info));
  return napi::execute_future<MusicGenFigures>(env, musicgen_body(std::move(*request)));
}

}  // namespace music_bench

void register_music_bench_exports() {
  using namespace music_bench;
  napi::register_function_export("stableAudioBench", napi::js_callback<js_stable_audio_bench>);
  napi::register_function_export("musicgenBench", napi::js_callback<js_musicgen_bench>);
}

}  // namespace vornek::test
