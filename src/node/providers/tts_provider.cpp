/*
 * Connects the text-to-speech back-end to JavaScript. An options argument passes through
 * read_tts_options into a native options value, js_create hands that to the back-end's own
 * factory, and the result is wrapped in an instance next to the engine it was built for. The two
 * getters answer from that stored engine and never touch the back-end. Registration is split into
 * three calls so that the class declaration, the enumeration export and the member block can each
 * take their own place in the load order.
 */
#include "node/providers/tts_provider.hpp"

#include <array>
#include <optional>
#include <utility>

#include "audio/tts/tts_model.hpp"
#include "audio/tts/tts_provider.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
#include "node/types/members.hpp"

namespace vornek::napi {

// Must stand ahead of the first use of the enumeration below, since a specialization has to be
// declared before the template is instantiated for that type.
template <>
struct StringEnum<audio::tts::TtsEngine> {
  static constexpr std::string_view kName = "JsTtsModel";
  static constexpr std::array<std::pair<std::string_view, audio::tts::TtsEngine>, 3> kVariants{
      {{"Kokoro82m", audio::tts::TtsEngine::Kokoro},
       {"VibeVoice", audio::tts::TtsEngine::VibeVoice},
       {"Qwen3Tts", audio::tts::TtsEngine::Qwen3Tts}}};
};

}  // namespace vornek::napi

namespace vornek::node::providers {
namespace tts_provider_members {
namespace {

using audio::tts::TtsEngine;
using audio::tts::TtsOptions;
using napi::Result;

// Keys read in order, each stopping the read when it fails; missing or undefined is absent,
// null goes to the key's conversion (and fails it).
Result<TtsOptions> read_tts_options(napi_env env, napi_value value) {
  // No options at all names Kokoro outright, and the reader below is only built for a value that
  // is neither undefined nor null. An object without `model` leaves the engine to
  // engine_or_default in js_create.
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return TtsOptions{.engine = TtsEngine::Kokoro};
  napi::FieldReader read(env, value, "JsTtsOptions");
  VORNEK_TRY_VALUE(model, read.optional<TtsEngine>("model"));
  VORNEK_TRY_VALUE(voice, read.optional<std::string>("voice"));
  VORNEK_TRY_VALUE(language, read.optional<std::string>("language"));
  VORNEK_TRY_VALUE(sample_rate, read.optional<std::uint32_t>("sampleRate"));
  VORNEK_TRY_VALUE(cache_dir, read.optional<std::string>("cacheDir"));
  // Filled by position, so this order must match the fields of TtsOptions; voice, language and
  // cacheDir are read as the same type, and swapping them would still compile.
  return TtsOptions{*model, std::move(*voice), std::move(*language), *sample_rate,
                    std::move(*cache_dir)};
}

Result<napi_value> js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_tts_options(env, call->args[0]));
  // Read before the options are moved into the back-end on the next line; afterwards they would be
  // in a moved-from state.
  const TtsEngine engine = options->engine_or_default();
  auto provider = audio::tts::TtsProvider::create(std::move(*options));
  if (!provider) {
    // Only the message of the back-end's error survives; the status is GenericFailure whatever
    // went wrong.
    return std::unexpected(napi::Error(napi::Status::GenericFailure, provider.error().message()));
  }
  return napi::factory_instance(*call, JsTtsProvider{engine, std::move(*provider)}, "create");
}

// The engine name: "kokoro", "vibevoice" or "qwen3_tts".
Result<napi_value> js_model(napi_env env, const JsTtsProvider& self) {
  return napi::to_napi(env, audio::tts::engine_name(self.engine));
}

// The engines this build lacks exist as names; their providers fail every load and synthesis.
Result<napi_value> js_engine_available(napi_env env, const JsTtsProvider& self) {
  return napi::to_napi(env, audio::tts::engine_in_this_build(self.engine));
}

Result<napi_value> tts_model_enumeration(napi_env env) {
  return napi::enumeration_object<TtsEngine>(env);
}

}  // namespace
}  // namespace tts_provider_members

void register_tts_provider_declaration() {
  napi::declare_class<JsTtsProvider>();
}

void register_tts_model_export() {
  napi::register_module_export(std::nullopt, "JsTtsModel",
                               tts_provider_members::tts_model_enumeration);
}

void register_tts_provider_block() {
  using namespace tts_provider_members;
  using types::member_callback;
  napi::class_block<JsTtsProvider>()
      .static_method("create", napi::js_callback<js_create>)
      .getter("engineAvailable", member_callback<JsTtsProvider, js_engine_available>)
      .getter("model", member_callback<JsTtsProvider, js_model>)
      .commit();
}

}  // namespace vornek::node::providers
