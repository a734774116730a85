#pragma once
// The call convention of the four music classes (`StableAudioBackend`, `MusicModel`,
// `AudioGenBackend`, `MusicgenBackend`): each holds a model id and a MusicBackendSlot, and their
// six shared members differ only in the native type they unwrap.
//
// A call converts its arguments on the JavaScript thread (a bad one throws, no promise), keeps
// `this` until the promise settles, and runs its body on the task runtime: the slot hands over
// the back-end (loading Stable Audio first where the slot holds its cell), the back-end runs the
// operation, and a MusicError rejects with its class (errors/music_error.hpp).
//
// Streams deliver each chunk to `onChunk` as {samples: Float32Array, isFinal, latencySeconds?},
// not awaited; what it returns is ignored and a throw is an uncaught exception of Node that does
// not stop the stream. The promise settles with `undefined` at the end of the stream (there is no
// closing call of `onChunk`), or rejects at a stream's error, and only after every chunk queued
// before has reached `onChunk`.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/deferred.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "node/types/members.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::audio::music {
class MusicBackend;
class MusicError;
struct StableAudioConfig;
}  // namespace vornek::audio::music

namespace vornek::node::music {

using MusicBackendHandle = std::shared_ptr<audio::music::MusicBackend>;
//! A body's back-end, or why there is none.
using MusicAccess = std::expected<MusicBackendHandle, audio::music::MusicError>;

//! How a Stable Audio slot loads its back-end: the pipeline's loader behind the Stable Audio
//! adapter in production (stable_audio_loader), a test's own in the test addon.
using StableAudioLoader =
    std::function<runtime::Awaitable<MusicAccess>(audio::music::StableAudioConfig config)>;

class StableAudioCell;

//! What a music object's calls run on: a back-end object it was built with (MusicGen, AudioGen,
//! which load their own engines inside each operation), or a Stable Audio cell that loads the
//! pipeline once, on the first call that needs it. Copies share the back-end or the cell.
class MusicBackendSlot {
 public:
  //! The shared form; a null back-end (its engine is not part of this build) makes every call
  //! fail with the engine-not-available error.
  static MusicBackendSlot shared(MusicBackendHandle backend);
  //! The Stable Audio form: an empty cell that `loader` fills from `config`.
  static MusicBackendSlot stable_audio(audio::music::StableAudioConfig config,
                                       StableAudioLoader loader);

  //! The back-end for one call (a runtime worker). The Stable Audio form waits for a load in
  //! progress, or loads itself; a failed load leaves the cell empty for the next call.
  runtime::Awaitable<MusicAccess> access() const;

  //! The Stable Audio form's configuration; null in the shared form.
  const audio::music::StableAudioConfig* stable_audio_config() const;

 private:
  MusicBackendHandle backend_;
  std::shared_ptr<StableAudioCell> cell_;
};

//! Which of the back-end's two forms a member runs.
enum class MusicOperation { Music, Sfx };

//! Steps 5 to 7 of a generation member, after the prologue: the prompt and the duration
//! converted, the promise made and the body started. `keep` goes with the promise.
napi::Result<napi_value> start_music_generation(napi_env env, napi::SettleHook keep,
                                                MusicBackendSlot slot, MusicOperation operation,
                                                napi_value prompt, napi_value duration);
//! The same for a stream member, with `onChunk` wrapped in its threadsafe function first.
napi::Result<napi_value> start_music_stream(napi_env env, napi::SettleHook keep,
                                            MusicBackendSlot slot, MusicOperation operation,
                                            napi_value prompt, napi_value duration,
                                            napi_value on_chunk);

//! `generateMusic` / `generateSfx` of T: (prompt, durationSeconds) -> promise of the result.
template <napi::JsClass T, MusicOperation Operation>
napi::Result<napi_value> js_music_generate(napi_env env, napi_callback_info info) {
  auto member = napi::begin_async_member<T, 2>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return start_music_generation(env, std::move(member->keep), member->self->slot, Operation,
                                member->call.args[0], member->call.args[1]);
}

//! `streamGenerateMusic` / `streamGenerateSfx` of T: (prompt, durationSeconds, onChunk) ->
//! promise of undefined.
template <napi::JsClass T, MusicOperation Operation>
napi::Result<napi_value> js_music_stream(napi_env env, napi_callback_info info) {
  auto member = napi::begin_async_member<T, 3>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return start_music_stream(env, std::move(member->keep), member->self->slot, Operation,
                            member->call.args[0], member->call.args[1], member->call.args[2]);
}

//! The `modelId` getter's answer: the id stored when the object was made, never the back-end's
//! own (see types::member_callback).
template <napi::JsClass T>
napi::Result<napi_value> stored_model_id(napi_env env, const T& self) {
  return napi::to_napi(env, std::string_view(self.model_id));
}

//! The member block of a class over one back-end (`StableAudioBackend`, `AudioGenBackend`,
//! `MusicgenBackend`): its static factory `create` and the shared members, in name order.
template <napi::JsClass T>
void register_backend_members(napi_callback create) {
  napi::class_block<T>()
      .static_method("create", create)
      .method("generateMusic", napi::js_callback<js_music_generate<T, MusicOperation::Music>>)
      .method("generateSfx", napi::js_callback<js_music_generate<T, MusicOperation::Sfx>>)
      .getter("modelId", types::member_callback<T, &stored_model_id<T>>)
      .method("streamGenerateMusic", napi::js_callback<js_music_stream<T, MusicOperation::Music>>)
      .method("streamGenerateSfx", napi::js_callback<js_music_stream<T, MusicOperation::Sfx>>)
      .commit();
}

}  // namespace vornek::node::music
