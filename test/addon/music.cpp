// Objects of the real music classes over back-ends the tests describe, so that the JavaScript
// tests call the classes' own members (argument reading, result object, chunk delivery, error
// classes, the Stable Audio cell) without a model.
//
//   musicOverFake(className, spec, options?) -> a new instance of `className` ("MusicModel",
//     "AudioGenBackend", "MusicgenBackend", "StableAudioBackend"). StableAudioBackend, and
//     MusicModel with `spec.stableAudio`, hold the Stable Audio form: its cell loads the fake
//     (after `loadDelayMs`, failing the first `failLoads` loads with the tensor error "fake load
//     failed"), `options` being their JsStableAudioOptions. The others hold the fake itself.
//   musicWriteTinyStableAudio(path): writes a tiny Stable Audio checkpoint (seeded, the published
//     layout's names) to `path`.
//   musicOverTinyStableAudio(className, options) -> a StableAudioBackend or MusicModel over the
//     real pipeline, whose cell builds the tiny models from `options` (their localWeightsPath a
//     tiny checkpoint, their tokenizerPath a T5 tokenizer.json); musicFakeRecord counts its loads.
//   musicWriteMusicGenCheckpoint(path, preset): the seeded checkpoint of the tests' tiny model
//     of `preset` ("audiogen" or "musicgen"), every tensor the model reads.
//   musicOverMusicGenConfig(className, options) -> an AudioGenBackend, MusicgenBackend or
//     MusicModel ("MusicModel.audioGen", "MusicModel.musicgen") over the real back-end built by
//     the factory's configuration overload from the options and the tiny model of its kind.
//   musicStableAudioConfig(object) -> {hfRepo, tokenizerPath, localWeightsPath (null when
//     absent), variant, cpu, f32} of a StableAudioBackend or Stable Audio MusicModel; null for a
//     MusicModel of the shared form.
//   musicFakeRecord() -> {loads, calls: [{operation, prompt, duration}]}: what the fakes of the
//     last musicOverFake call saw ("music", "sfx", "streamMusic", "streamSfx"); durations as the
//     back-end received them (32-bit floats; "inf" or "NaN" when not finite).
//
// The fake, by `spec`: `validate` (the Stable Audio request check first); a result of
// `byteCount` bytes 0, 1, 2, ..., `sampleRate`, `channels`, `duration` (absent: none);
// `generateError`, `openError` ({kind: index of the music error's kind, text, and for the Hub
// kind `repo`, for the I/O kind an OS error `code`}); a stream of one
// chunk per length in `chunks`, the values of chunk i all i, `latency` on each when set, the
// last chunk final unless `streamError` follows them as the stream's last item.
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../native/audio/music/checkpoint_writer.hpp"
#include "../native/audio/music/musicgen_fixture.hpp"
#include "../native/audio/music/stable_audio_fixture.hpp"
#include "audio/music/dit_config.hpp"
#include "audio/music/music_backend.hpp"
#include "audio/music/music_error.hpp"
#include "audio/music/music_torch_api.hpp"
#include "audio/music/musicgen_backend.hpp"
#include "audio/music/musicgen_config.hpp"
#include "audio/music/oobleck_config.hpp"
#include "audio/music/stable_audio_pipeline.hpp"
#include "audio/music/t5_config.hpp"
#include "common/blocking_file.hpp"
#include "common/try.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/primitives.hpp"
#include "node/music/audiogen.hpp"
#include "node/music/model.hpp"
#include "node/music/musicgen.hpp"
#include "node/music/stable_audio.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::test {
namespace music_test {

using audio::music::MusicError;
using audio::music::MusicOutput;
using audio::music::MusicStream;
using audio::music::MusicStreamItem;
using napi::JsonValue;
using node::music::MusicAccess;
using node::music::MusicBackendSlot;

struct FakeCall {
  std::string operation;
  std::string prompt;
  float duration = 0;
};

// What the fakes of the latest object saw; the tests of one file run one after another.
struct FakeRecord {
  std::mutex lock;
  int loads = 0;
  std::vector<FakeCall> calls;
};

std::shared_ptr<FakeRecord>& current_record() {
  static std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  return record;
}

MusicError music_error_of(const JsonValue& spec) {
  const auto kind = spec.value("kind", 6);
  std::string text = spec.value("text", std::string("fake failure"));
  switch (kind) {
    case 0:
      return MusicError::engine_not_available();
    case 1:
      return MusicError::not_yet_implemented(std::move(text));
    case 2:
      return MusicError::hf_hub(spec.value("repo", std::string("some/repo")),
                                common::FileError{0, std::move(text)});
    case 3:
      return MusicError::io(common::FileError{spec.value("code", 0), std::move(text)});
    case 4:
      return MusicError::tensor(std::move(text));
    case 5:
      return MusicError::invalid_input(std::move(text));
    default:
      return MusicError::other(std::move(text));
  }
}

class FakeMusicBackend final : public audio::music::MusicBackend {
 public:
  FakeMusicBackend(JsonValue spec, std::shared_ptr<FakeRecord> record)
      : spec_(std::move(spec)), record_(std::move(record)) {}

  std::string_view id() const override { return "fake-music"; }

  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_music(
      std::string prompt, float duration) override {
    co_return generate("music", std::move(prompt), duration);
  }
  runtime::Awaitable<std::expected<MusicOutput, MusicError>> generate_sfx(std::string prompt,
                                                                          float duration) override {
    co_return generate("sfx", std::move(prompt), duration);
  }
  runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_music(
      std::string prompt, float duration) override {
    co_return open("streamMusic", std::move(prompt), duration);
  }
  runtime::Awaitable<std::expected<MusicStream, MusicError>> stream_generate_sfx(
      std::string prompt, float duration) override {
    co_return open("streamSfx", std::move(prompt), duration);
  }

 private:
  std::expected<void, MusicError> record(std::string operation, const std::string& prompt,
                                         float duration) {
    {
      std::lock_guard guard(record_->lock);
      record_->calls.push_back({std::move(operation), prompt, duration});
    }
    if (spec_.value("validate", false)) {
      return audio::music::StableAudioPipeline::validate_request(prompt, duration);
    }
    return {};
  }

  std::expected<MusicOutput, MusicError> generate(std::string operation, std::string prompt,
                                                  float duration) {
    if (auto valid = record(std::move(operation), prompt, duration); !valid)
      return std::unexpected(std::move(valid.error()));
    if (spec_.contains("generateError"))
      return std::unexpected(music_error_of(spec_["generateError"]));
    MusicOutput output;
    output.bytes.resize(spec_.value("byteCount", 0));
    for (std::size_t i = 0; i < output.bytes.size(); ++i)
      output.bytes[i] = static_cast<std::uint8_t>(i);
    output.sample_rate = spec_.value("sampleRate", 16000u);
    output.channels = spec_.value("channels", static_cast<std::uint16_t>(1));
    if (spec_.contains("duration")) output.duration_seconds = spec_["duration"].get<float>();
    return output;
  }

  static runtime::Awaitable<void> produce(JsonValue spec,
                                          runtime::BoundedSender<MusicStreamItem> sender) {
    const std::vector<std::size_t> lengths = spec.value("chunks", std::vector<std::size_t>{});
    const bool failing = spec.contains("streamError");
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      audio::music::AudioChunk chunk;
      chunk.samples.assign(lengths[i], static_cast<float>(i));
      if (spec.contains("latency")) chunk.elapsed_seconds = spec["latency"].get<float>();
      chunk.is_final = !failing && i + 1 == lengths.size();
      auto sending = sender.send(MusicStreamItem(std::move(chunk)));
      if (!co_await std::move(sending)) co_return;
    }
    if (failing) {
      auto sending =
          sender.send(MusicStreamItem(std::unexpected(music_error_of(spec["streamError"]))));
      (void)co_await std::move(sending);
    }
  }

  std::expected<MusicStream, MusicError> open(std::string operation, std::string prompt,
                                              float duration) {
    if (auto valid = record(std::move(operation), prompt, duration); !valid)
      return std::unexpected(std::move(valid.error()));
    if (spec_.contains("openError")) return std::unexpected(music_error_of(spec_["openError"]));
    auto [sender, receiver] =
        runtime::bounded_channel<MusicStreamItem>(audio::music::kMusicStreamCapacity);
    runtime::spawn(*runtime::Runtime::current(), produce(spec_, std::move(sender)));
    return std::move(receiver);
  }

  JsonValue spec_;
  std::shared_ptr<FakeRecord> record_;
};

runtime::Awaitable<MusicAccess> load_fake(JsonValue spec, std::shared_ptr<FakeRecord> record) {
  const auto delay = std::chrono::milliseconds(spec.value("loadDelayMs", 0));
  if (delay.count() > 0) co_await runtime::sleep(delay);
  int load = 0;
  {
    std::lock_guard guard(record->lock);
    load = ++record->loads;
  }
  if (load <= spec.value("failLoads", 0)) {
    co_return std::unexpected(MusicError::tensor("fake load failed"));
  }
  co_return std::make_shared<FakeMusicBackend>(std::move(spec), std::move(record));
}

Result<MusicBackendSlot> stable_audio_slot(napi_env env, napi_value options, JsonValue spec,
                                           std::shared_ptr<FakeRecord> record) {
  VORNEK_TRY_VALUE(config, node::music::read_stable_audio_config(env, options));
  return MusicBackendSlot::stable_audio(
      std::move(*config), [spec = std::move(spec), record](audio::music::StableAudioConfig) {
        return load_fake(spec, record);
      });
}

// A new object of the music class `class_name` over `slot`: "StableAudioBackend",
// "AudioGenBackend", "MusicgenBackend", and MusicModel for any other name.
Result<napi_value> music_object(napi_env env, std::string_view class_name, std::string model_id,
                                MusicBackendSlot slot) {
  using namespace node::music;
  if (class_name == "StableAudioBackend") {
    return napi::instance_from_native(env,
                                      JsStableAudioBackend{std::move(model_id), std::move(slot)});
  }
  if (class_name == "AudioGenBackend") {
    return napi::instance_from_native(env, JsAudioGenBackend{std::move(model_id), std::move(slot)});
  }
  if (class_name == "MusicgenBackend") {
    return napi::instance_from_native(env, JsMusicgenBackend{std::move(model_id), std::move(slot)});
  }
  return napi::instance_from_native(env, JsMusicModel{std::move(model_id), std::move(slot)});
}

Result<napi_value> js_music_write_tiny_stable_audio(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  const std::vector<tensor::TensorSpec> all =
      audio::music::testing::stable_audio_checkpoint_tensors(
          audio::music::testing::tiny_stable_audio_models());
  auto written = audio::music::testing::write_random_checkpoint(*path, all, 11);
  if (!written) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, written.error().message()));
  }
  return napi::to_napi(env, napi::Undefined{});
}

runtime::Awaitable<MusicAccess> load_tiny_stable_audio(audio::music::StableAudioConfig config,
                                                       std::shared_ptr<FakeRecord> record) {
  {
    std::lock_guard guard(record->lock);
    ++record->loads;
  }
  auto api = audio::music::music_torch_api();
  if (!api) co_return std::unexpected(MusicError::tensor(api.error()));
  auto loading = audio::music::StableAudioPipeline::load_with(
      **api, std::move(config), audio::music::testing::tiny_stable_audio_models());
  auto pipeline = co_await std::move(loading);
  if (!pipeline) co_return std::unexpected(std::move(pipeline.error()));
  co_return std::make_shared<audio::music::StableAudioBackend>(std::move(*pipeline));
}

Result<napi_value> js_music_over_tiny_stable_audio(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<2>(env, info));
  VORNEK_TRY_VALUE(class_name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(config, node::music::read_stable_audio_config(env, call->args[1]));
  auto record = std::make_shared<FakeRecord>();
  current_record() = record;
  MusicBackendSlot slot = MusicBackendSlot::stable_audio(
      std::move(*config), [record](audio::music::StableAudioConfig c) {
        return load_tiny_stable_audio(std::move(c), record);
      });
  return music_object(env, *class_name, "stable-audio", std::move(slot));
}

// The tests' tiny model of either back-end: "audiogen" its 16 kHz codec, else MusicGen's.
audio::music::MusicGenConfig tiny_config_of(bool audiogen) {
  return audiogen ? audio::music::testing::tiny_audiogen_config()
                  : audio::music::testing::tiny_musicgen_config();
}

Result<napi_value> js_music_write_musicgen_checkpoint(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<2>(env, info));
  VORNEK_TRY_VALUE(path, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(preset, napi::from_napi<std::string>(env, call->args[1]));
  auto written = audio::music::testing::write_musicgen_checkpoint(
      *path, tiny_config_of(*preset == "audiogen"), 7);
  if (!written) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure, written.error().message()));
  }
  return napi::to_napi(env, napi::Undefined{});
}

// The real back-ends through the factories' configuration overloads; className is
// "AudioGenBackend", "MusicgenBackend", "MusicModel.audioGen" or "MusicModel.musicgen", the
// options read as that factory reads them.
Result<napi_value> js_music_over_musicgen_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<2>(env, info));
  VORNEK_TRY_VALUE(class_name, napi::from_napi<std::string>(env, call->args[0]));
  using namespace node::music;
  const bool audiogen = class_name->find("udio") != std::string::npos;
  std::string model_id;
  MusicBackendHandle backend;
  if (audiogen) {
    VORNEK_TRY_VALUE(options, read_audiogen_options(env, call->args[1]));
    model_id = std::string(kAudioGenModelId);
    backend = audio::music::make_audiogen_backend(std::move(*options), tiny_config_of(true));
  } else {
    VORNEK_TRY_VALUE(options, read_musicgen_options(env, call->args[1]));
    model_id = musicgen_model_id(*options);
    backend = audio::music::make_musicgen_backend(std::move(*options), tiny_config_of(false));
  }
  return music_object(env, *class_name, std::move(model_id),
                      MusicBackendSlot::shared(std::move(backend)));
}

Result<napi_value> js_music_over_fake(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<3>(env, info));
  VORNEK_TRY_VALUE(class_name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(spec, napi::from_napi<JsonValue>(env, call->args[1]));
  auto record = std::make_shared<FakeRecord>();
  current_record() = record;
  const bool stable = *class_name == "StableAudioBackend" || spec->value("stableAudio", false);
  MusicBackendSlot slot;
  if (stable) {
    VORNEK_TRY_ASSIGN(slot, stable_audio_slot(env, call->args[2], *spec, record));
  } else {
    slot = MusicBackendSlot::shared(std::make_shared<FakeMusicBackend>(*spec, record));
  }
  std::string model_id = stable                             ? "stable-audio"
                         : *class_name == "AudioGenBackend" ? "audiogen-medium"
                         : *class_name == "MusicgenBackend" ? "musicgen-small"
                                                            : "fake-music";
  return music_object(env, *class_name, std::move(model_id), std::move(slot));
}

// The Stable Audio form's loading configuration, of either class that can hold it; null for the
// shared form.
Result<const audio::music::StableAudioConfig*> stable_audio_config_of(napi_env env,
                                                                      napi_value object) {
  if (auto backend = napi::unwrap<node::music::JsStableAudioBackend>(env, object)) {
    return (*backend)->slot.stable_audio_config();
  }
  VORNEK_TRY_VALUE(model, napi::unwrap<node::music::JsMusicModel>(env, object));
  return (*model)->slot.stable_audio_config();
}

Result<napi_value> js_music_stable_audio_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(config, stable_audio_config_of(env, call->args[0]));
  if (*config == nullptr) return napi::to_napi(env, JsonValue());
  const audio::music::StableAudioConfig& c = **config;
  return napi::to_napi(
      env, JsonValue{{"hfRepo", c.hf_repo},
                     {"tokenizerPath", c.tokenizer_path},
                     {"localWeightsPath",
                      c.local_weights_path ? JsonValue(*c.local_weights_path) : JsonValue()},
                     {"variant",
                      c.variant == audio::music::StableAudioVariant::Small ? "small" : "open1_0"},
                     {"cpu", c.device == tensor::Device::cpu()},
                     {"f32", c.dtype == tensor::TorchDtype::F32}});
}

// JSON has no infinity: a duration that is not finite is written "inf" or "NaN".
JsonValue duration_json(float duration) {
  if (std::isnan(duration)) return "NaN";
  if (std::isinf(duration)) return duration > 0 ? "inf" : "-inf";
  return static_cast<double>(duration);
}

Result<napi_value> js_music_fake_record(napi_env env, napi_callback_info) {
  std::shared_ptr<FakeRecord> record = current_record();
  std::lock_guard guard(record->lock);
  JsonValue calls = JsonValue::array();
  for (const FakeCall& call : record->calls) {
    calls.push_back({{"operation", call.operation},
                     {"prompt", call.prompt},
                     {"duration", duration_json(call.duration)}});
  }
  return napi::to_napi(env, JsonValue{{"loads", record->loads}, {"calls", std::move(calls)}});
}

}  // namespace music_test

void register_music_exports() {
  using namespace music_test;
  napi::register_function_export("musicOverFake", napi::js_callback<js_music_over_fake>);
  napi::register_function_export("musicFakeRecord", napi::js_callback<js_music_fake_record>);
  napi::register_function_export("musicWriteTinyStableAudio",
                                 napi::js_callback<js_music_write_tiny_stable_audio>);
  napi::register_function_export("musicOverTinyStableAudio",
                                 napi::js_callback<js_music_over_tiny_stable_audio>);
  napi::register_function_export("musicWriteMusicGenCheckpoint",
                                 napi::js_callback<js_music_write_musicgen_checkpoint>);
  napi::register_function_export("musicOverMusicGenConfig",
                                 napi::js_callback<js_music_over_musicgen_config>);
  napi::register_function_export("musicStableAudioConfig",
                                 napi::js_callback<js_music_stable_audio_config>);
}

}  // namespace vornek::test
