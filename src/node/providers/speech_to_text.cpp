/*
 * Connects the whisper.cpp, fal and faster-whisper speech-to-text back-ends to their JavaScript
 * classes. Callbacks read the JavaScript arguments first, then either finish at once or pass
 * native values to a coroutine whose outcome settles a promise. The whisper.cpp factories share
 * one template and differ only in the class they wrap the transcriber in, while fal's factory is
 * synchronous. Wrapped objects hold their back-end through a shared_ptr, so a running call and
 * several JavaScript objects can use the same one. The two register functions at the end tie the
 * callbacks to member names.
 */
#include "node/providers/speech_to_text.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "audio/stt_backend.hpp"
#include "audio/whisper_cpp_provider.hpp"
#include "common/try.hpp"
#include "llm/compute/whisper_cpp_transcriber.hpp"
#include "llm/providers/fal.hpp"
#include "napi/async_factory.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
#include "node/errors/llm_error.hpp"
#include "node/providers/media_member.hpp"
#include "node/providers/model_lifecycle.hpp"
#include "node/providers/provider_options.hpp"
#include "node/types/media_values.hpp"
#include "node/types/members.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::napi {

// The table through which read_whisper_options converts its `model` field. The specialization has
// to stand before that use, because a template may not be specialized after it has been
// instantiated implicitly.
template <>
struct StringEnum<audio::WhisperModel> {
  static constexpr std::string_view kName = "JsWhisperModel";
  // These texts must equal the values in kWhisperModels, which is what callers get from the
  // exported enumeration. A new size needs a row in both arrays and both array lengths raised.
  static constexpr std::array<std::pair<std::string_view, audio::WhisperModel>, 5> kVariants{{
      {"tiny", audio::WhisperModel::Tiny},
      {"base", audio::WhisperModel::Base},
      {"small", audio::WhisperModel::Small},
      {"medium", audio::WhisperModel::Medium},
      {"largeV3", audio::WhisperModel::LargeV3},
  }};
};

}  // namespace vornek::napi

namespace vornek::node::providers {
namespace speech_to_text_members {
namespace {

using napi::Result;
using Transcriber = std::shared_ptr<llm::WhisperCppTranscriber>;

// JsWhisperOptions: every field optional, null as absent, the model "small" when absent.
Result<audio::WhisperCppOptions> read_whisper_options(napi_env env, napi_value value) {
  // Checked before a FieldReader is built, so a missing options object never has its fields read.
  // This path returns the default-constructed options, so the model comes from the struct's own
  // initializer and not from the value_or below; the two have to agree for a missing object and {}
  // to mean the same.
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  audio::WhisperCppOptions options;
  if (*none) return options;
  napi::FieldReader read(env, value, "JsWhisperOptions");
  // Each read returns on failure, so with several bad fields the first in this order is the one
  // reported. Undefined and null both arrive as an empty optional.
  VORNEK_TRY_VALUE(model, read.nullable<audio::WhisperModel>("model"));
  VORNEK_TRY_VALUE(device, read.nullable<std::string>("device"));
  VORNEK_TRY_VALUE(language, read.nullable<std::string>("language"));
  VORNEK_TRY_VALUE(diarize, read.nullable<bool>("diarize"));
  VORNEK_TRY_VALUE(cache_dir, read.nullable<std::string>("cacheDir"));
  // The dereference unwraps the Result and leaves the optional, which may still be empty. For
  // {language: "de"} the model becomes Small and language "de", while device, diarize and
  // cache_dir stay unset for the provider to deal with.
  options.model = std::move(*model).value_or(audio::WhisperModel::Small);
  options.device = std::move(*device);
  options.language = std::move(*language);
  options.diarize = std::move(*diarize);
  options.cache_dir = std::move(*cache_dir);
  return options;
}

// The body of both whisper.cpp factories: the options' check, then an instance of the class
// the factory was called on, around a transcriber that has loaded nothing.
template <class T, class Wrap>
runtime::Awaitable<Result<napi::FactoryProduct<T>>> whisper_factory_body(
    audio::WhisperCppOptions options, napi::JsRef receiver, std::string_view factory, Wrap wrap) {
  // This check runs inside the coroutine, so options that convert but are refused here reject the
  // promise. A field of the wrong type fails earlier, in read_whisper_options, before there is a
  // promise.
  auto made = audio::WhisperCppProvider::create(std::move(options));
  if (!made) {
    co_return std::unexpected(napi::Error(napi::Status::GenericFailure, made.error().message()));
  }
  // The product carries the kept receiver and the factory's name along with the value, because the
  // JavaScript instance can be made only after this coroutine has finished.
  co_return napi::FactoryProduct<T>{wrap(llm::WhisperCppTranscriber::over(std::move(*made))),
                                    std::move(receiver), factory};
}

// Passed as the Wrap argument of js_whisper_factory; together with as_transcription it is the
// whole difference between what the two factories build.
JsWhisperCppProvider as_provider(Transcriber transcriber) {
  return JsWhisperCppProvider{std::move(transcriber)};
}

JsTranscription as_transcription(Transcriber transcriber) {
  return JsTranscription{std::move(transcriber)};
}

// T is the class to instantiate and Wrap the function that builds a T from a transcriber; the two
// must match. The factory text is held as a string_view across the asynchronous work, so it has to
// outlive it, as the literals passed by the two callers do.
template <class T, auto Wrap>
Result<napi_value> js_whisper_factory(napi_env env, napi_callback_info info,
                                      std::string_view factory) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<1>(env, info));
  // Converted before the coroutine is created, since a napi_value is valid only during the
  // callback. From here on only native values and the kept receiver travel on.
  VORNEK_TRY_VALUE(options, read_whisper_options(env, call->args[0]));
  return napi::execute_future<napi::FactoryProduct<T>>(
      env, whisper_factory_body<T>(std::move(*options), std::move(call->kept_this), factory, Wrap));
}

Result<napi_value> js_provider_create(napi_env env, napi_callback_info info) {
  return js_whisper_factory<JsWhisperCppProvider, as_provider>(env, info, "create");
}

Result<napi_value> js_transcription_whispercpp(napi_env env, napi_callback_info info) {
  return js_whisper_factory<JsTranscription, as_transcription>(env, info, "whispercpp");
}

// The transcriber is taken by value: the copy in the coroutine frame keeps it alive until loading
// ends, even if the JavaScript object is collected meanwhile. The unload and is-loaded bodies rely
// on the same thing.
runtime::Awaitable<Result<napi::Undefined>> whisper_load_body(Transcriber transcriber) {
  auto loading = transcriber->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(errors::llm_error_to_napi(loaded.error()));
  co_return napi::Undefined{};
}

runtime::Awaitable<Result<napi::Undefined>> whisper_unload_body(Transcriber transcriber) {
  auto unloading = transcriber->unload();
  auto unloaded = co_await std::move(unloading);
  if (!unloaded) co_return std::unexpected(errors::llm_error_to_napi(unloaded.error()));
  co_return napi::Undefined{};
}

// Unlike load and unload this has no error branch: the awaited answer is returned as it is.
runtime::Awaitable<Result<bool>> whisper_is_loaded_body(Transcriber transcriber) {
  auto asking = transcriber->is_loaded();
  co_return co_await std::move(asking);
}

// `transcribe` of either class: the request read now, the result object written when the
// promise settles.
template <auto Field, class Model>
constexpr napi_callback js_transcribe =
    media_member<Field, types::transcription_request_from_js, &Model::transcribe,
                 types::transcription_result_to_js_object>;

Result<napi_value> js_provider_id(napi_env env, const JsWhisperCppProvider& self) {
  return napi::to_napi(env, self.transcriber->provider_id());
}

// Goes through the llm::Transcription interface, so the same getter serves instances made by `fal`
// and by `whispercpp`.
Result<napi_value> js_transcription_provider_id(napi_env env, const JsTranscription& self) {
  return napi::to_napi(env, self.model->provider_id());
}

// Synchronous: the key is resolved now, and a missing one is thrown as the AuthError.
Result<napi_value> js_transcription_fal(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(options, JsFalOptions::from_optional_napi_value(env, call->args[0]));
  // Creation comes before the receiver check, so a provider error such as a missing key is
  // reported first even when `fal` was called on a wrong receiver.
  auto provider = llm::FalProvider::create(std::move(*options).into_options());
  if (!provider) return std::unexpected(errors::llm_error_to_napi(provider.error()));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsTranscription::kJsName));
  // The concrete provider is converted to a shared_ptr to the Transcription interface, after which
  // nothing in this class depends on fal.
  return napi::factory_instance(
      *call, JsTranscription{std::shared_ptr<llm::Transcription>(std::move(*provider))}, "fal");
}

// Pairs of member name and value: JsWhisperModel.LargeV3 evaluates to "largeV3", the text the
// `model` option accepts.
constexpr std::array<napi::EnumerationEntry, 5> kWhisperModels{{
    {"Tiny", "tiny"},
    {"Base", "base"},
    {"Small", "small"},
    {"Medium", "medium"},
    {"LargeV3", "largeV3"},
}};

Result<napi_value> whisper_model_enumeration(napi_env env) {
  return napi::enumeration_object(env, kWhisperModels);
}

// The faster-whisper back-end: settings only, its engine is not part of this build. It keeps
// the life-cycle defaults (nothing to load, always loaded).
class FasterWhisperStt final : public audio::SttBackend {
 public:
  explicit FasterWhisperStt(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  // Ignores its arguments and fails for every input. As a coroutine it delivers the error when
  // awaited, not at the call.
  runtime::Awaitable<std::expected<audio::Transcript, audio::SttError>> transcribe(
      std::string, std::optional<std::string>) override {
    co_return std::unexpected(
        audio::SttError::engine_not_available("faster-whisper is not part of this build"));
  }

 private:
  std::string id_;
};

Result<napi_value> faster_whisper_constructor(napi_env env, napi_callback_info info) {
  // When native code is creating the instance, as intoHandle does for its own class through
  // instance_from_native, there are no JavaScript arguments to read and the native side supplies
  // the value. Returning early keeps this path from wrapping a second one.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, types::read_constructor_call<JsFasterWhisperBackend>(env, info));
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, call->args[0]));
  audio::FasterWhisperConfig config;
  if (!*none) {
    napi::FieldReader read(env, call->args[0], "JsFasterWhisperConfig");
    VORNEK_TRY_VALUE(model_id, read.nullable<std::string>("modelId"));
    VORNEK_TRY_VALUE(model_dir, read.nullable<std::string>("modelDir"));
    VORNEK_TRY_VALUE(revision, read.nullable<std::string>("revision"));
    // Assigned only when given, so an absent or null modelId keeps the default of
    // FasterWhisperConfig. The other two fields are optional themselves and take over the empty
    // state.
    if (auto id = std::move(*model_id)) config.model_id = std::move(*id);
    config.model_dir = std::move(*model_dir);
    config.revision = std::move(*revision);
  }
  // Built after the overrides and before config is moved away below. A modelId of "abc" gives the
  // back-end name followed by ":abc".
  std::string id = std::string(audio::FasterWhisperConfig::kBackendName) + ":" + config.model_id;
  // The back-end gets a copy of id, so the later move into the wrapper leaves its own id() intact.
  auto backend = std::make_shared<FasterWhisperStt>(id);
  VORNEK_TRY_VALUE(
      wrapped, napi::wrap_constructed(
                   env, call->this_value,
                   JsFasterWhisperBackend{std::move(config), std::move(id), std::move(backend)}));
  return nullptr;
}

Result<napi_value> faster_whisper_id(napi_env env, const JsFasterWhisperBackend& self) {
  return napi::to_napi(env, self.id);
}

// Copies the settings and the id but shares the back-end. The source object stays usable, and
// calling this twice gives two handles over one back-end.
Result<napi_value> faster_whisper_into_handle(napi_env env, const JsFasterWhisperBackend& self) {
  return napi::instance_from_native(env, JsSttBackendHandle{self.config, self.id, self.backend});
}

Result<napi_value> handle_id(napi_env env, const JsSttBackendHandle& self) {
  return napi::to_napi(env, self.id);
}

// FasterWhisperStt does not override kind(), so the value comes from the SttBackend base class.
Result<napi_value> handle_provider_kind(napi_env env, const JsSttBackendHandle& self) {
  return napi::to_napi(env, self.backend->kind());
}

runtime::Awaitable<Result<napi::Undefined>> handle_load_body(
    std::shared_ptr<audio::SttBackend> backend) {
  auto loading = backend->load();
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // The message is rebuilt as a model-load error and sent as a plain GenericFailure, whereas the
    // whisper.cpp bodies above convert through llm_error_to_napi.
    co_return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    audio::SttError::model_load(loaded.error().message()).message()));
  }
  co_return napi::Undefined{};
}

Result<napi_value> js_handle_load(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsSttBackendHandle, 0>(env, info)));
  // The body receives its own reference to the back-end, and member->keep is handed to the future,
  // so neither depends on this callback's stack once it returns.
  return napi::execute_future<napi::Undefined>(env, handle_load_body(member->self->backend),
                                               std::move(member->keep));
}

}  // namespace
}  // namespace speech_to_text_members

void register_whisper_cpp_provider_class() {
  using namespace speech_to_text_members;
  using napi::js_callback;
  using types::member_callback;
  using T = JsWhisperCppProvider;
  // The declaration precedes the block, and both use the same class id and JavaScript name, which
  // is how the block finds its class.
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("create", js_callback<js_provider_create>)
      .method("isLoaded",
              js_callback<lifecycle_member<bool, &T::transcriber, whisper_is_loaded_body>>)
      .method("load",
              js_callback<lifecycle_member<napi::Undefined, &T::transcriber, whisper_load_body>>)
      .getter("providerId", member_callback<T, js_provider_id>)
      .method("transcribe", js_transcribe<&T::transcriber, llm::WhisperCppTranscriber>)
      .method("unload",
              js_callback<lifecycle_member<napi::Undefined, &T::transcriber, whisper_unload_body>>)
      .commit();
}

void register_transcription_classes() {
  using namespace speech_to_text_members;
  using napi::js_callback;
  using types::member_callback;
  using T = JsTranscription;
  using Handle = JsSttBackendHandle;
  using Backend = JsFasterWhisperBackend;
  napi::declare_class(napi::class_id_of<T>(), T::kJsName);
  napi::register_module_export(std::nullopt, "JsWhisperModel", whisper_model_enumeration);
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("fal", js_callback<js_transcription_fal>)
      .getter("providerId", member_callback<T, js_transcription_provider_id>)
      .method("transcribe", js_transcribe<&T::model, llm::Transcription>)
      .commit();
  // A second block for the class declared above: it adds `whispercpp` beside the members already
  // committed, without another declaration.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("whispercpp", js_callback<js_transcription_whispercpp>)
      .commit();
  // Both classes are declared before either block is committed. The handle gets no constructor in
  // its block; instances come from intoHandle.
  napi::declare_class(napi::class_id_of<Handle>(), Handle::kJsName);
  napi::declare_class(napi::class_id_of<Backend>(), Backend::kJsName);
  napi::ClassBlock(napi::class_id_of<Handle>(), Handle::kJsName)
      .getter("id", member_callback<Handle, handle_id>)
      .method("load", js_callback<js_handle_load>)
      .getter("providerKind", member_callback<Handle, handle_provider_kind>)
      .commit();
  napi::ClassBlock(napi::class_id_of<Backend>(), Backend::kJsName)
      .constructor(js_callback<faster_whisper_constructor>)
      .getter("id", member_callback<Backend, faster_whisper_id>)
      .method("intoHandle", member_callback<Backend, faster_whisper_into_handle>)
      .commit();
}

}  // namespace vornek::node::providers
