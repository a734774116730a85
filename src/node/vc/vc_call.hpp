#pragma once
// The call convention of the two voice-conversion classes (`RvcBackend`, `VcModel`): each holds
// the model id "rvc" and a shared back-end, and their members differ only in the native type
// they unwrap. Both call the back-end through the voice-conversion interface; each call holds a
// share of it until its body ends, so releasing the object mid-call frees nothing under the call.
//
// A call converts its arguments on the JavaScript thread (a bad one throws, no promise), keeps
// `this` until the promise settles, and runs its body on the task runtime; a VcError rejects
// with its class (errors/vc_error.hpp).
//
// A stream holds back one converted block: a block goes to `onChunk` only once the next one has
// arrived, so the last block can be marked final without a separate closing call, and a failing
// block discards the one held before it. The promise settles only after every chunk queued has
// reached `onChunk`.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/deferred.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "node/types/members.hpp"

namespace vornek::audio::vc {
class RvcBackend;
class VoiceConversionBackend;
}  // namespace vornek::audio::vc

namespace vornek::node::vc {

using VcBackendHandle = std::shared_ptr<audio::vc::VoiceConversionBackend>;

//! "rvc": the model id of both classes.
inline constexpr std::string_view kRvcModelId = "rvc";

//! A new back-end with the settings of `JsRvcOptions` (undefined or null: every default). A key
//! that is undefined keeps its default; null or another type fails, naming the key; a NaN
//! `retrievalBlend` fails too, since it would silence every sample of every conversion.
napi::Result<std::shared_ptr<audio::vc::RvcBackend>> build_rvc_backend(napi_env env,
                                                                       napi_value options);

//! The bodies' starts, after the prologue: arguments converted, promise made, body started.
//! `keep` goes with the promise.
napi::Result<napi_value> start_convert_voice(napi_env env, napi::SettleHook keep,
                                             VcBackendHandle backend, napi_value source_path,
                                             napi_value target_voice);
napi::Result<napi_value> start_list_target_voices(napi_env env, napi::SettleHook keep,
                                                  VcBackendHandle backend);
napi::Result<napi_value> start_register_target_voice(napi_env env, napi::SettleHook keep,
                                                     VcBackendHandle backend, napi_value first,
                                                     napi_value second);
napi::Result<napi_value> start_stream_convert_pcm(napi_env env, napi::SettleHook keep,
                                                  VcBackendHandle backend, napi_value samples,
                                                  napi_value target_voice, napi_value on_chunk);

//! `convertVoice(sourcePath, targetVoice)` -> promise of {bytes, sampleRate, durationSeconds?}.
template <napi::JsClass T>
napi::Result<napi_value> js_convert_voice(napi_env env, napi_callback_info info) {
  auto member = napi::begin_async_member<T, 2>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return start_convert_voice(env, std::move(member->keep), member->self->backend,
                             member->call.args[0], member->call.args[1]);
}

//! `listTargetVoices()` -> promise of [{id, sampleRateHz, label?}].
template <napi::JsClass T>
napi::Result<napi_value> js_list_target_voices(napi_env env, napi_callback_info info) {
  auto member = napi::begin_async_member<T, 0>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return start_list_target_voices(env, std::move(member->keep), member->self->backend);
}

//! `registerTargetVoice(a, b)` -> promise of undefined.
template <napi::JsClass T>
napi::Result<napi_value> js_register_target_voice(napi_env env, napi_callback_info info) {
  auto member = napi::begin_async_member<T, 2>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return start_register_target_voice(env, std::move(member->keep), member->self->backend,
                                     member->call.args[0], member->call.args[1]);
}

//! `streamConvertPcm(samples, targetVoice, onChunk)` -> promise of undefined.
template <napi::JsClass T>
napi::Result<napi_value> js_stream_convert_pcm(napi_env env, napi_callback_info info) {
  auto member = napi::begin_async_member<T, 3>(env, info);
  if (!member) return std::unexpected(std::move(member.error()));
  return start_stream_convert_pcm(env, std::move(member->keep), member->self->backend,
                                  member->call.args[0], member->call.args[1], member->call.args[2]);
}

template <napi::JsClass T>
napi::Result<napi_value> stored_model_id(napi_env env, const T& self) {
  return napi::to_napi(env, std::string_view(self.model_id));
}

//! The member block of a voice-conversion class: its static factory and the shared members,
//! in name order (the factory's name falls among the shared ones differently in each class).
template <napi::JsClass T>
void register_vc_members(std::string_view factory_name, napi_callback factory) {
  using napi::js_callback;
  napi::class_block<T>()
      .sorted_at_commit()
      .static_method(factory_name, factory)
      .method("convertVoice", js_callback<js_convert_voice<T>>)
      .method("listTargetVoices", js_callback<js_list_target_voices<T>>)
      .getter("modelId", types::member_callback<T, &stored_model_id<T>>)
      .method("registerTargetVoice", js_callback<js_register_target_voice<T>>)
      .method("streamConvertPcm", js_callback<js_stream_convert_pcm<T>>)
      .commit();
}

}  // namespace vornek::node::vc
