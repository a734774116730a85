// The text-to-speech back-end behind a TtsProvider, for the JavaScript tests: the class itself
// offers no synthesis, so these reach its back-end directly.
//
//   ttsEncodeWav(samples, sampleRate, channels) -> Buffer: the WAV encoder's bytes.
//   ttsLoad(provider), ttsUnload(provider) -> promise of undefined (rejects with the audio
//     error's text); ttsIsLoaded(provider) -> promise of a boolean.
//   ttsSynthesize(provider, text, options?) -> promise of {audio: Buffer, sampleRate, channels,
//     durationSeconds?} (rejects with the text-to-speech error's text). `options` holds the
//     per-call settings: engine ("kokoro", "vibevoice", "qwen3_tts"), voice, language,
//     sampleRate, cacheDir.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "audio/tts/tts_backend.hpp"
#include "audio/wav_writer.hpp"
#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/result_object.hpp"
#include "node/providers/tts_provider.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace tts_test {

using audio::tts::SynthesizedAudio;
using audio::tts::TtsBackend;
using audio::tts::TtsEngine;
using audio::tts::TtsOptions;
using Backend = std::shared_ptr<TtsBackend>;

// A type of this namespace's own around the back-end's result, so that the conversion below can be
// specialised for it.
struct SpokenAudio {
  SynthesizedAudio audio;
};

}  // namespace tts_test
}  // namespace vornek::test

namespace vornek::napi {

// Stands in `vornek::napi` because a specialisation must be declared in a namespace enclosing its
// primary template, and comes before js_synthesize, whose promise of a SpokenAudio needs it.
template <>
struct ToNapiValue<test::tts_test::SpokenAudio> {
  static Result<napi_value> to_napi_value(napi_env env, test::tts_test::SpokenAudio value) {
    ResultObject out(env);
    // Only the sample bytes are moved out of `value`; the rate, channels and duration read after
    // this are untouched by the move.
    out.required("audio", Buffer(std::move(value.audio.audio)))
        .required("sampleRate", value.audio.sample_rate)
        .required("channels", static_cast<std::uint32_t>(value.audio.channels));
    // Stays empty when the back-end gave no duration, which is then distinct from a duration of 0.
    std::optional<double> duration;
    if (value.audio.duration_seconds) duration = *value.audio.duration_seconds;
    out.optional("durationSeconds", duration);
    return out.finish();
  }
};

}  // namespace vornek::napi

namespace vornek::test {
namespace tts_test {

// Returns a further share of the provider's back-end, so a running coroutine keeps it alive even
// if the JavaScript object is collected meanwhile.
Result<Backend> backend_of(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(self, napi::unwrap<node::providers::JsTtsProvider>(env, value));
  return (*self)->provider;
}

// Null and undefined give the default options; otherwise the first field that fails to read ends
// the call with its error.
Result<TtsOptions> read_call_options(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  TtsOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, "TtsCallOptions");
  VORNEK_TRY_VALUE(engine, read.optional<std::string>("engine"));
  VORNEK_TRY_VALUE(voice, read.optional<std::string>("voice"));
  VORNEK_TRY_VALUE(language, read.optional<std::string>("language"));
  VORNEK_TRY_VALUE(sample_rate, read.optional<std::uint32_t>("sampleRate"));
  VORNEK_TRY_VALUE(cache_dir, read.optional<std::string>("cacheDir"));
  // The name is matched against engine_name's own spelling, so "vibevoice" selects the second
  // entry; a name that matches none of the three leaves `options.engine` at its default.
  if (*engine) {
    for (TtsEngine e : {TtsEngine::Kokoro, TtsEngine::VibeVoice, TtsEngine::Qwen3Tts}) {
      if (audio::tts::engine_name(e) == **engine) options.engine = e;
    }
  }
  // The single `*` removes only the Result; the optional inside is passed on, so an absent field
  // stays empty rather than becoming an empty string or 0.
  options.voice = std::move(*voice);
  options.language = std::move(*language);
  options.sample_rate = *sample_rate;
  options.cache_dir = std::move(*cache_dir);
  return options;
}

// Works synchronously and returns the Buffer itself, not a promise. The samples arrive as doubles
// and are narrowed to the floats the encoder takes.
Result<napi_value> js_encode_wav(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<3>(env, info));
  VORNEK_TRY_VALUE(samples, napi::from_napi<std::vector<double>>(env, call->args[0]));
  VORNEK_TRY_VALUE(rate, napi::from_napi<std::uint32_t>(env, call->args[1]));
  VORNEK_TRY_VALUE(channels, napi::from_napi<std::uint32_t>(env, call->args[2]));
  std::vector<float> floats(samples->begin(), samples->end());
  return napi::to_napi(env, napi::Buffer(audio::encode_wav_pcm16(
                                floats, *rate, static_cast<std::uint16_t>(*channels))));
}

// Takes its share of the back-end by value: the coroutine frame holds it until the work ends,
// after js_load has returned.
runtime::Awaitable<Result<napi::Undefined>> load_body(Backend backend, bool load) {
  auto running = load ? backend->load() : backend->unload();
  auto done = co_await std::move(running);
  if (!done) {
    // Only the message of the audio error crosses over; its kind is replaced by GenericFailure.
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, done.error().message()));
  }
  co_return napi::Undefined{};
}

// The back-end's answer is a plain value with no error to translate, unlike loading and synthesis.
runtime::Awaitable<Result<bool>> is_loaded_body(Backend backend) {
  auto asking = backend->is_loaded();
  co_return co_await std::move(asking);
}

// `options` lives in the coroutine frame, so it outlasts the awaited synthesis however the
// back-end takes it.
runtime::Awaitable<Result<SpokenAudio>> synthesize_body(Backend backend, std::string text,
                                                        TtsOptions options) {
  auto saying = backend->synthesize(std::move(text), options);
  auto audio = co_await std::move(saying);
  if (!audio) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, audio.error().message()));
  }
  co_return SpokenAudio{std::move(*audio)};
}

// `Load` is a template parameter because js_callback takes the function itself as a template
// argument: each direction needs a function of its own.
template <bool Load>
Result<napi_value> js_load(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  // A value that is not a provider returns its error here, before any promise exists; a failure of
  // the back-end itself rejects the promise instead.
  VORNEK_TRY_VALUE(backend, backend_of(env, call->args[0]));
  return napi::execute_future<napi::Undefined>(env, load_body(std::move(*backend), Load));
}

Result<napi_value> js_is_loaded(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(backend, backend_of(env, call->args[0]));
  return napi::execute_future<bool>(env, is_loaded_body(std::move(*backend)));
}

Result<napi_value> js_synthesize(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<3>(env, info));
  VORNEK_TRY_VALUE(backend, backend_of(env, call->args[0]));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(options, read_call_options(env, call->args[2]));
  // Every argument has been turned into a native value by now, since a napi_value is valid only
  // while its handle scope is open and the coroutine may outlive this callback.
  return napi::execute_future<SpokenAudio>(
      env, synthesize_body(std::move(*backend), std::move(*text), std::move(*options)));
}

}  // namespace tts_test

void register_tts_exports() {
  using namespace tts_test;
  napi::register_function_export("ttsEncodeWav", napi::js_callback<js_encode_wav>);
  // Loading and unloading are the two instances of one template; swapping the flags would swap
  // what the tests' calls do.
  napi::register_function_export("ttsLoad", napi::js_callback<js_load<true>>);
  napi::register_function_export("ttsUnload", napi::js_callback<js_load<false>>);
  napi::register_function_export("ttsIsLoaded", napi::js_callback<js_is_loaded>);
  napi::register_function_export("ttsSynthesize", napi::js_callback<js_synthesize>);
}

}  // namespace vornek::test
