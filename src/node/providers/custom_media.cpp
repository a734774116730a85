#include "node/providers/custom_media.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "llm/providers/custom_provider.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/reply_converter_js.hpp"
#include "napi/values/request_converter_js.hpp"
#include "node/providers/audio_result.hpp"
#include "node/providers/custom_host.hpp"
#include "node/providers/custom_provider.hpp"
#include "node/providers/media_member.hpp"
#include "node/types/media_replies_js.hpp"
#include "node/types/media_requests_js.hpp"
#include "node/types/media_values.hpp"

namespace vornek::node::providers {
namespace {

bool holds_capability_defaults(const llm::CustomProviderDefaults& defaults) {
  return defaults.speech_defaults || defaults.music_defaults || defaults.voice_cloning_defaults ||
         defaults.image_generation_defaults || defaults.upscale_defaults ||
         defaults.video_defaults || defaults.transcription_defaults || defaults.three_d_defaults ||
         defaults.background_removal_defaults;
}

// The request's JSON object as `source`'s converter makes it in JavaScript, or, when it leaves
// the request to the native reader, what that must read instead (the request itself when no
// converter can be made here).
struct RequestInJs {
  napi_value json = nullptr;
  napi_value holder = nullptr;
};

RequestInJs request_in_js(napi_env env, const napi::RequestConverterSource& source,
                          napi_value request) {
  napi_value converter = napi::request_converter(env, source);
  if (converter == nullptr) return {nullptr, request};
  napi_value convert = nullptr;
  napi_value take = nullptr;
  napi_value undefined = nullptr;
  napi_value json = nullptr;
  napi_valuetype type = napi_undefined;
  napi_status status = napi::sys::napi_get_element(env, converter, 0, &convert);
  if (status == napi_ok) status = napi::sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, undefined, convert, 1, &request, &json);
  if (status == napi_ok) status = napi::sys::napi_typeof(env, json, &type);
  if (status == napi_ok && type != napi_undefined) return {json, nullptr};
  napi_value holder = nullptr;
  if (status == napi_ok) status = napi::sys::napi_get_element(env, converter, 1, &take);
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, undefined, take, 0, nullptr, &holder);
  if (status != napi_ok) {
    napi::clear_pending_exception(env);
    return {nullptr, request};
  }
  return {nullptr, holder};
}

// Every member answers through the instance's host: the subclass method bound for the
// operation, or the host's own unsupported answer. When that method was bound on this thread
// and no defaults step has to run first, the member calls it in place and its promise settles
// the member's: no task, no hand-over. Otherwise the operation runs as a task of the runtime.
// `Requests`, when given, reads and writes the request of a call in place in JavaScript;
// `Reply`, when given, converts the method's reply to the member's result in JavaScript.
template <auto Read, auto Operation, auto Write, const std::string_view* Key,
          const napi::RequestConverterSource* Requests, const napi::ReplyConverterSource* Reply>
struct CustomMediaCall {
  using Media = MediaMember<&JsCustomProvider::inner, Read, Operation, Write, nullptr>;
  using Value = typename Media::Value;
  using Native = typename Media::Native;

  static napi::Result<napi_value> member(napi_env env, napi_callback_info info) {
    auto call = napi::begin_async_member<JsCustomProvider, 1>(env, info);
    if (!call) return std::unexpected(std::move(call.error()));
    std::shared_ptr<llm::CustomProvider> provider = call->self->inner;
    // The provider alone says whether the method is called in place: known before the request
    // is read.
    const bool in_place = !holds_capability_defaults(provider->capability_defaults()) &&
                          bound_method_callable_here(*provider->host(), *Key);
    napi_value argument = call->call.args[0];
    if constexpr (Requests != nullptr) {
      if (in_place) {
        RequestInJs written = request_in_js(env, *Requests, argument);
        if (written.json != nullptr) {
          return call_in_place(env, std::move(call->keep), [&](auto... replies) {
            return call_bound_method_here_with<Native>(*provider->host(), *Key, env, written.json,
                                                       std::move(replies)...);
          });
        }
        argument = written.holder;
      }
    }
    auto request = Read(env, argument);
    if (!request) return std::unexpected(std::move(request.error()));
    if (!in_place) {
      return napi::execute_future<Value>(env, Media::body(std::move(provider), std::move(*request)),
                                         std::move(call->keep));
    }
    return call_in_place(env, std::move(call->keep), [&](auto... replies) {
      return call_bound_method_here<HostRequest, Native>(
          *provider->host(), *Key, env, host_request(*request), std::move(replies)...);
    });
  }

 private:
  // Makes the member's promise and calls the method in place with `call_method(reply,
  // converter, converted)`; a call that fails before the method's promise is followed rejects it.
  template <class CallMethod>
  static napi::Result<napi_value> call_in_place(napi_env env, napi::SettleHook keep,
                                                CallMethod&& call_method) {
    auto made = napi::JsDeferred<Value>::create(env, std::move(keep));
    if (!made) return std::unexpected(std::move(made.error()));
    auto [deferred, promise] = std::move(*made);
    napi_value converter = nullptr;
    ConvertedReply converted;
    if constexpr (Reply != nullptr) {
      converter = napi::reply_converter(env, *Reply);
      if (converter != nullptr) {
        converted = [deferred = deferred.clone()](napi_env env, napi_value value) mutable {
          std::move(deferred).resolve_with(env, value);
        };
      }
    }
    HostReply<Native> reply =
        [deferred = deferred.clone()](std::expected<Native, llm::LlmError> outcome) mutable {
          settle(std::move(deferred), std::move(outcome));
        };
    auto called = call_method(std::move(reply), converter, std::move(converted));
    if (!called) std::move(deferred).reject(errors::llm_error_to_napi(called.error()));
    return promise;
  }

  using Request = typename Media::Request;
  // The host's form of the request: `listVoices` sends none.
  using HostRequest = std::conditional_t<Media::kTakesRequest, Request, std::monostate>;
  static const HostRequest& host_request(const Request& request) {
    if constexpr (Media::kTakesRequest) {
      return request;
    } else {
      static constexpr std::monostate kNone{};
      return kNone;
    }
  }

  static void settle(napi::JsDeferred<Value> deferred,
                     std::expected<Native, llm::LlmError> outcome) {
    if (!outcome) {
      std::move(deferred).reject(errors::llm_error_to_napi(outcome.error()));
    } else if constexpr (std::is_void_v<Native>) {
      std::move(deferred).resolve(napi::Undefined{});
    } else {
      std::move(deferred).resolve(Value{std::move(*outcome)});
    }
  }
};

template <auto Read, auto Operation, auto Write, const std::string_view* Key,
          const napi::RequestConverterSource* Requests = nullptr,
          const napi::ReplyConverterSource* Reply = nullptr>
constexpr napi_callback custom_media =
    napi::js_callback<CustomMediaCall<Read, Operation, Write, Key, Requests, Reply>::member>;

// The host's operation keys.
namespace host_key {
constexpr std::string_view kCloneVoice = "clone_voice";
constexpr std::string_view kDeleteVoice = "delete_voice";
constexpr std::string_view kGenerate3d = "generate_3d";
constexpr std::string_view kGenerateImage = "generate_image";
constexpr std::string_view kGenerateMusic = "generate_music";
constexpr std::string_view kGenerateSfx = "generate_sfx";
constexpr std::string_view kImageToVideo = "image_to_video";
constexpr std::string_view kListVoices = "list_voices";
constexpr std::string_view kRemoveBackground = "remove_background";
constexpr std::string_view kTextToSpeech = "text_to_speech";
constexpr std::string_view kTextToVideo = "text_to_video";
constexpr std::string_view kTranscribe = "transcribe";
constexpr std::string_view kUpscaleImage = "upscale_image";
}  // namespace host_key

using llm::CustomProvider;
using namespace types;

constexpr std::array kCustomMediaMembers{
    CustomMediaMember{"cloneVoice",
                      custom_media<voice_clone_request_from_js, &CustomProvider::clone_voice,
                                   voice_handle_to_js_object, &host_key::kCloneVoice>},
    CustomMediaMember{"deleteVoice",
                      custom_media<voice_handle_from_js, &CustomProvider::delete_voice,
                                   kNoMediaResult, &host_key::kDeleteVoice>},
    CustomMediaMember{"generate3d",
                      custom_media<three_d_request_from_js, &CustomProvider::generate_3d,
                                   three_d_result_to_js_object, &host_key::kGenerate3d>},
    CustomMediaMember{"generateImage",
                      custom_media<image_request_from_js, &CustomProvider::generate_image,
                                   image_result_to_js_object, &host_key::kGenerateImage,
                                   &kImageRequestReads, &kImageResultReply>},
    CustomMediaMember{"generateMusic",
                      custom_media<music_request_from_js, &CustomProvider::generate_music,
                                   audio_result_to_js_object, &host_key::kGenerateMusic>},
    CustomMediaMember{"generateSfx",
                      custom_media<music_request_from_js, &CustomProvider::generate_sfx,
                                   audio_result_to_js_object, &host_key::kGenerateSfx>},
    CustomMediaMember{"imageToVideo",
                      custom_media<video_request_from_js, &CustomProvider::image_to_video,
                                   video_result_to_js_object, &host_key::kImageToVideo>},
    CustomMediaMember{"listVoices", custom_media<no_media_request, &CustomProvider::list_voices,
                                                 voice_list_to_js_array, &host_key::kListVoices>},
    CustomMediaMember{
        "removeBackground",
        custom_media<background_removal_request_from_js, &CustomProvider::remove_background,
                     image_result_to_js_object, &host_key::kRemoveBackground,
                     &kBackgroundRemovalRequestReads, &kImageResultReply>},
    CustomMediaMember{"textToSpeech",
                      custom_media<speech_request_from_js, &CustomProvider::text_to_speech,
                                   audio_result_to_js_object, &host_key::kTextToSpeech>},
    CustomMediaMember{"textToVideo",
                      custom_media<video_request_from_js, &CustomProvider::text_to_video,
                                   video_result_to_js_object, &host_key::kTextToVideo>},
    CustomMediaMember{"transcribe",
                      custom_media<transcription_request_from_js, &CustomProvider::transcribe,
                                   transcription_result_to_js_object, &host_key::kTranscribe>},
    CustomMediaMember{"upscaleImage",
                      custom_media<upscale_request_from_js, &CustomProvider::upscale_image,
                                   image_result_to_js_object, &host_key::kUpscaleImage, nullptr,
                                   &kImageResultReply>},
};
static_assert(std::ranges::is_sorted(kCustomMediaMembers, {}, &CustomMediaMember::js_name),
              "the class block merges these members by byte order of their names");

}  // namespace

std::span<const CustomMediaMember> custom_media_members() {
  return kCustomMediaMembers;
}

}  // namespace vornek::node::providers
