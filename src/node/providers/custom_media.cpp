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
#include "node/providers/audio_result.hpp"
#include "node/providers/custom_host.hpp"
#include "node/providers/custom_provider.hpp"
#include "node/providers/media_member.hpp"
#include "node/types/media_values.hpp"

namespace vornek::node::providers {
namespace {

bool holds_capability_defaults(const llm::CustomProviderDefaults& defaults) {
  return defaults.speech_defaults || defaults.music_defaults || defaults.voice_cloning_defaults ||
         defaults.image_generation_defaults || defaults.upscale_defaults ||
         defaults.video_defaults || defaults.transcription_defaults || defaults.three_d_defaults ||
         defaults.background_removal_defaults;
}

// Every member answers through the instance's host: the subclass method bound for the
// operation, or the host's own unsupported answer. When that method was bound on this thread
// and no defaults step has to run first, the member calls it in place and its promise settles
// the member's: no task, no hand-over. Otherwise the operation runs as a task of the runtime.
template <auto Read, auto Operation, auto Write, const std::string_view* Key>
struct CustomMediaCall {
  using Media = MediaMember<&JsCustomProvider::inner, Read, Operation, Write, nullptr>;
  using Value = typename Media::Value;
  using Native = typename Media::Native;

  static napi::Result<napi_value> member(napi_env env, napi_callback_info info) {
    auto call = napi::begin_async_member<JsCustomProvider, 1>(env, info);
    if (!call) return std::unexpected(std::move(call.error()));
    auto request = Read(env, call->call.args[0]);
    if (!request) return std::unexpected(std::move(request.error()));
    std::shared_ptr<llm::CustomProvider> provider = call->self->inner;
    if (holds_capability_defaults(provider->capability_defaults()) ||
        !bound_method_callable_here(*provider->host(), *Key)) {
      return napi::execute_future<Value>(env, Media::body(std::move(provider), std::move(*request)),
                                         std::move(call->keep));
    }
    auto made = napi::JsDeferred<Value>::create(env, std::move(call->keep));
    if (!made) return std::unexpected(std::move(made.error()));
    auto [deferred, promise] = std::move(*made);
    auto called = call_bound_method_here<HostRequest, Native>(
        *provider->host(), *Key, env, host_request(*request),
        [deferred = deferred.clone()](std::expected<Native, llm::LlmError> outcome) mutable {
          settle(std::move(deferred), std::move(outcome));
        });
    if (!called) std::move(deferred).reject(errors::llm_error_to_napi(called.error()));
    return promise;
  }

 private:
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

template <auto Read, auto Operation, auto Write, const std::string_view* Key>
constexpr napi_callback custom_media =
    napi::js_callback<CustomMediaCall<Read, Operation, Write, Key>::member>;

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
                                   image_result_to_js_object, &host_key::kGenerateImage>},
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
                     image_result_to_js_object, &host_key::kRemoveBackground>},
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
                                   image_result_to_js_object, &host_key::kUpscaleImage>},
};
static_assert(std::ranges::is_sorted(kCustomMediaMembers, {}, &CustomMediaMember::js_name),
              "the class block merges these members by byte order of their names");

}  // namespace

std::span<const CustomMediaMember> custom_media_members() {
  return kCustomMediaMembers;
}

}  // namespace vornek::node::providers
