/*
 * Builds the JavaScript AudioGen class from two helpers: one reads an options object into
 * `AudioGenOptions`, the other makes a back-end from them and puts it in a shared slot. The static
 * factory chains both and pairs the slot with a fixed model id. The generate and stream members
 * come from the block shared with the other back-end classes, which needs only the object's `slot`
 * and `model_id`.
 */
#include "node/music/audiogen.hpp"

#include <optional>
#include <utility>

#include "audio/music/musicgen_backend.hpp"
#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/values/fields.hpp"

namespace vornek::node::music {

namespace {

using audio::music::AudioGenOptions;
using napi::Result;

Result<napi_value> js_audiogen_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, read_audiogen_options(env, call->args[0]));
  JsAudioGenBackend native{std::string(kAudioGenModelId), audiogen_slot(std::move(*options))};
  return napi::checked_factory_instance(*call, std::move(native), "create");
}

}  // namespace

Result<AudioGenOptions> read_audiogen_options(napi_env env, napi_value options) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, options));
  AudioGenOptions out;
  // Returns before the field reader is built, so no key is ever looked up on undefined or null.
  if (*none) return out;
  napi::FieldReader read(env, options, "JsAudioGenOptions");
  VORNEK_TRY_VALUE(repo_id, read.optional<std::string>("repoId"));
  VORNEK_TRY_VALUE(revision, read.optional<std::string>("revision"));
  VORNEK_TRY_VALUE(cache_dir, read.optional<std::string>("cacheDir"));
  VORNEK_TRY_VALUE(max_duration, read.optional<double>("maxDurationSeconds"));
  // The first star unwraps the result, the second the optional. An absent `repoId` skips the
  // assignment and leaves the struct's default standing, whereas `revision` and `cacheDir` are
  // assigned even when empty.
  if (*repo_id) out.repo_id = std::move(**repo_id);
  out.revision = std::move(*revision);
  out.cache_dir = std::move(*cache_dir);
  if (*max_duration) out.max_duration_seconds = static_cast<float>(**max_duration);
  return out;
}

MusicBackendSlot audiogen_slot(AudioGenOptions options) {
  return MusicBackendSlot::shared(audio::music::make_audiogen_backend(std::move(options)));
}

void declare_audiogen_class() {
  napi::declare_class<JsAudioGenBackend>();
}

void register_audiogen_members() {
  register_backend_members<JsAudioGenBackend>(napi::js_callback<js_audiogen_create>);
}

}  // namespace vornek::node::music
