/*
 * Offers one JavaScript class over three music back-ends. Each static factory reads its own kind
 * of options, pairs a model id with a slot and wraps both in the same native type. From then on
 * the instance members see only the slot, so they need no branch on which factory made the object.
 */
#include "node/music/model.hpp"

#include <utility>

#include "audio/music/musicgen_backend.hpp"
#include "audio/music/stable_audio_pipeline.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "node/music/audiogen.hpp"
#include "node/music/musicgen.hpp"
#include "node/music/stable_audio.hpp"
#include "node/music/stable_audio_cell.hpp"
#include "node/types/members.hpp"

namespace vornek::node::music {

namespace {

using napi::Result;

Result<napi_value> js_musicgen(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_musicgen_options(env, call->args[0]));
  // Taken while the options are whole, since the next statement moves them into the slot. For
  // `{variant: "large"}` the id is "musicgen-large".
  std::string model_id = musicgen_model_id(*options);
  return napi::checked_factory_instance(
      *call, JsMusicModel{std::move(model_id), musicgen_slot(std::move(*options))}, "musicgen");
}

Result<napi_value> js_audio_gen(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_audiogen_options(env, call->args[0]));
  return napi::checked_factory_instance(
      *call, JsMusicModel{std::string(kAudioGenModelId), audiogen_slot(std::move(*options))},
      "audioGen");
}

Result<napi_value> js_stable_audio(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(config, read_stable_audio_config(env, call->args[0]));
  // Nothing is loaded here: the slot stores the configuration and the loader in a new cell, and
  // the first call that asks for the back-end runs the load. A load failure therefore rejects that
  // call's promise and not this factory.
  JsMusicModel native{std::string(kStableAudioModelId),
                      MusicBackendSlot::stable_audio(std::move(*config), stable_audio_loader())};
  return napi::checked_factory_instance(*call, std::move(native), "stableAudio");
}

}  // namespace

void declare_music_model_class() {
  napi::declare_class<JsMusicModel>();
}

void register_music_model_members() {
  using napi::js_callback;
  // Spelled out here because `register_backend_members` takes a single `create` factory and this
  // class has three. The callbacks are the same templates, so a shared member added there must be
  // added here too.
  napi::class_block<JsMusicModel>()
      .static_method("audioGen", js_callback<js_audio_gen>)
      .method("generateMusic", js_callback<js_music_generate<JsMusicModel, MusicOperation::Music>>)
      .method("generateSfx", js_callback<js_music_generate<JsMusicModel, MusicOperation::Sfx>>)
      .getter("modelId", types::member_callback<JsMusicModel, &stored_model_id<JsMusicModel>>)
      .static_method("musicgen", js_callback<js_musicgen>)
      .static_method("stableAudio", js_callback<js_stable_audio>)
      .method("streamGenerateMusic",
              js_callback<js_music_stream<JsMusicModel, MusicOperation::Music>>)
      .method("streamGenerateSfx", js_callback<js_music_stream<JsMusicModel, MusicOperation::Sfx>>)
      .commit();
}

}  // namespace vornek::node::music
