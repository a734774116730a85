/*
 * Builds the native callbacks behind the provider's media members from one template, instantiated
 * per operation with a request reader, a provider operation, a result writer and a host key. A
 * call first asks the provider whether the method can run in place on this thread; if so, the host
 * calls it directly and the reply settles a promise made here, otherwise the request moves into a
 * task that has its own promise. Two instantiations also expose their inner steps, so that calls
 * driven from JavaScript can fall back to the same native code at the point where they stop. The
 * two constexpr tables at the end are what the rest of the program sees.
 */
#include "node/providers/custom_media.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/try.hpp"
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

// One default of any kind is enough, even one that belongs to another operation: with only
// `video_defaults` set, a `generateImage` call also leaves the in-place path and runs as a task.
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
  // Null unless the converter returned something other than undefined; `called` tests this field
  // alone, and on null passes `holder` to the native reader.
  napi_value json = nullptr;
  napi_value holder = nullptr;
};

// The converter is a pair of JavaScript functions: element 0 converts the request, element 1 hands
// over what element 0 left for the native reader. The statuses are chained, so the first failing
// step skips the ones after it and ends in the fallback at the bottom.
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
  // Only undefined means "not converted". A JavaScript null has the type `napi_null`, so it would
  // be returned as the converted value.
  if (status == napi_ok && type != napi_undefined) return {json, nullptr};
  // Reached with `status` still ok only when the converter declined. After a failure the two steps
  // below are skipped and the caller gets the request as it came in.
  napi_value holder = nullptr;
  if (status == napi_ok) status = napi::sys::napi_get_element(env, converter, 1, &take);
  if (status == napi_ok)
    status = napi::sys::napi_call_function(env, undefined, take, 0, nullptr, &holder);
  if (status != napi_ok) {
    // A converter that threw leaves its exception pending, and most Node-API calls refuse to run
    // while one is. The native reader needs it gone before it starts on the original request.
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
  // Repeats the template argument as a member so that `driven` can reach it from the call type
  // alone.
  static constexpr const napi::RequestConverterSource* kRequests = Requests;
  static constexpr const napi::ReplyConverterSource* kReply = Reply;

  static napi::Result<napi_value> member(napi_env env, napi_callback_info info) {
    return called(env, info, true);
  }
  //! The member with its argument read natively, the request converter left out.
  static napi::Result<napi_value> reading(napi_env env, napi_callback_info info) {
    return called(env, info, false);
  }

  // The steps of the member's calls made in JavaScript (DrivenMediaMember says what each does).

  static napi::Result<napi_value> bound_here(napi_env env, napi_callback_info info) {
    VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
    // The instance arrives as an argument and not as `this`, because the driver calls this step as
    // a plain function. The result is left unchecked on purpose of the fallback: a failed unwrap
    // ends in undefined, and the driver then applies the native member to the same `this`.
    auto self = napi::unwrap<JsCustomProvider>(env, call->args[0]);
    napi_value function = nullptr;
    // The defaults test is the one that `called` makes, so the driver and the native member agree
    // that an instance with defaults goes through a task.
    if (self && !holds_capability_defaults((*self)->inner->capability_defaults()))
      function = bound_function_here(*(*self)->inner->host(), *Key);
    if (function != nullptr) return function;
    // An exception still pending when a callback returns is thrown into JavaScript. Clearing it
    // keeps the answer a plain undefined, which the driver takes as "use the native member".
    napi::clear_pending_exception(env);
    return napi::get_undefined(env);
  }

  static napi::Result<napi_value> failure(napi_env env, napi_callback_info info) {
    VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
    VORNEK_TRY_VALUE(self, napi::unwrap<JsCustomProvider>(env, call->args[0]));
    // The driver passes its own constants here, THROWN 0, UNFOLLOWED 1, RAISED 2 and UNSETTLED 3,
    // and the number is cast straight to the enum. The two sets must therefore change together.
    VORNEK_TRY_VALUE(stage, napi::from_napi<std::uint32_t>(env, call->args[1]));
    llm::LlmError error = bound_call_failure(
        *(*self)->inner->host(), *Key, static_cast<BoundCallFailure>(*stage), env, call->args[2]);
    // Reading the reason may leave what a getter of it threw: the failure's text says so, and the
    // native member's guard clears it too.
    napi::clear_pending_exception(env);
    // The reason is returned as a value and not thrown, since the driver passes it to the `reject`
    // it holds, at a moment of its choosing.
    return napi::detail::rejection_reason(env, errors::llm_error_to_napi(error));
  }

  static napi::Result<napi_value> read_text(napi_env env, napi_callback_info info) {
    VORNEK_TRY_VALUE(call, napi::read_call_info<4>(env, info));
    VORNEK_TRY_VALUE(self, napi::unwrap<JsCustomProvider>(env, call->args[0]));
    // The result has two layers. The outer error means that the text could not be taken at all and
    // is thrown; the inner one is a reply that was read and found to be a failure, and it rejects
    // the promise through `reject`.
    auto read = read_bound_reply_text<Native>(*(*self)->inner->host(), *Key, env, call->args[1]);
    if (!read) {
      // As a record reading the text throws: the rejection that follows is a raised one.
      napi::Error::throw_and_log(env, std::move(read.error()), "Error in Promise.then");
      // Null goes with the exception that is now pending. The driver's fulfilment callback does
      // not catch it, so it rejects the promise that `then` returned and arrives at the `catch`
      // callback, which still finds the call open because `end` comes after this step.
      return nullptr;
    }
    // Members of a class template are instantiated only when used, so this move out of the reply
    // has to compile just for the driven members, not for an operation whose `Native` is void.
    napi::Result<napi_value> value =
        *read ? napi::detail::converted_outcome(env, Value{std::move(**read)})
              : napi::Result<napi_value>(std::unexpected(errors::llm_error_to_napi(read->error())));
    // Arguments 2 and 3 are the promise's `resolve` and `reject`. A reply that was read but could
    // not be turned into a JavaScript value also lands in `value`'s error, and so picks `reject`.
    napi_value settle = call->args[value ? 2 : 3];
    napi_value outcome =
        value ? *value : napi::detail::rejection_reason(env, std::move(value.error()));
    napi_value ignored = nullptr;
    napi_status status =
        napi::sys::napi_call_function(env, call->this_value, settle, 1, &outcome, &ignored);
    if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Failed to settle"));
    return napi::get_undefined(env);
  }

  static napi::Result<napi_value> follow_returned(napi_env env, napi_callback_info info) {
    auto call = napi::begin_async_member<JsCustomProvider, 1>(env, info);
    if (!call) return std::unexpected(std::move(call.error()));
    // The host is reached through this copy of the shared pointer, which keeps the provider alive
    // for as long as the lambda below uses it.
    std::shared_ptr<llm::CustomProvider> provider = call->self->inner;
    napi_value returned = call->call.args[0];
    // The driver has already called the method, so only its return value is followed here; calling
    // the method again would run the operation twice. The lambda ignores the converter arguments,
    // which leaves the reply to the native path through `settle`.
    return call_in_place(env, std::move(call->keep),
                         [&](HostReply<Native> reply, napi_value, ConvertedReply) {
                           return follow_bound_reply<Native>(*provider->host(), *Key, env, returned,
                                                             std::move(reply));
                         });
  }

 private:
  static napi::Result<napi_value> called(napi_env env, napi_callback_info info, bool convert) {
    auto call = napi::begin_async_member<JsCustomProvider, 1>(env, info);
    if (!call) return std::unexpected(std::move(call.error()));
    // A copy of the shared pointer, because the task path moves it into the task's body, which can
    // outlive this call.
    std::shared_ptr<llm::CustomProvider> provider = call->self->inner;
    // The provider alone says whether the method is called in place: known before the request
    // is read.
    const bool in_place = !holds_capability_defaults(provider->capability_defaults()) &&
                          bound_method_callable_here(*provider->host(), *Key);
    napi_value argument = call->call.args[0];
    if constexpr (Requests != nullptr) {
      // `convert` is false when the driver has already run the converter. The argument is then
      // what the converter left, and must not go through it a second time.
      if (in_place && convert) {
        RequestInJs written = request_in_js(env, *Requests, argument);
        if (written.json != nullptr) {
          return call_in_place(env, std::move(call->keep), [&](auto... replies) {
            return call_bound_method_here_with<Native>(*provider->host(), *Key, env, written.json,
                                                       std::move(replies)...);
          });
        }
        // From here the native reader takes over, with either the converter's holder or the
        // untouched request.
        argument = written.holder;
      }
    }
    // Reading happens on the JavaScript thread for both paths, before a promise is made or the
    // method is called, so an unreadable request has nothing to undo.
    auto request = Read(env, argument);
    if (!request) return std::unexpected(std::move(request.error()));
    if (!in_place) {
      // The provider, the request and the keep hook all move into the task, and none of them may
      // be used after this line.
      return napi::execute_future<Value>(env, Media::body(std::move(provider), std::move(*request)),
                                         std::move(call->keep));
    }
    // The captures by reference are sound because `call_in_place` runs the lambda before it
    // returns; what has to live until the reply comes is in the callbacks that it passes in.
    return call_in_place(env, std::move(call->keep), [&](auto... replies) {
      return call_bound_method_here<HostRequest, Native>(
          *provider->host(), *Key, env, host_request(*request), std::move(replies)...);
    });
  }

  // Makes the member's promise and calls the method in place with `call_method(reply,
  // converter, converted)`; a call that fails before the method's promise is followed rejects it.
  template <class CallMethod>
  static napi::Result<napi_value> call_in_place(napi_env env, napi::SettleHook keep,
                                                CallMethod&& call_method) {
    // The hook is tied to the promise and not to this call, since the method's reply can come long
    // after the function has returned.
    auto made = napi::JsDeferred<Value>::create(env, std::move(keep));
    if (!made) return std::unexpected(std::move(made.error()));
    auto [deferred, promise] = std::move(*made);
    napi_value converter = nullptr;
    // Stays empty when there is no converter for the reply, or when one could not be made here.
    // The reply then takes the native route through `reply` alone.
    ConvertedReply converted;
    if constexpr (Reply != nullptr) {
      converter = napi::reply_converter(env, *Reply);
      if (converter != nullptr) {
        // Each callback owns a clone of the deferred, because which of them will settle the
        // promise is known only when the reply arrives. `mutable` lets the callback move its clone
        // out as it settles.
        converted = [deferred = deferred.clone()](napi_env env, napi_value value) mutable {
          // `value` is already the member's JavaScript result, so it resolves the promise as it
          // stands, without being built into a `Value` first.
          std::move(deferred).resolve_with(env, value);
        };
      }
    }
    HostReply<Native> reply =
        [deferred = deferred.clone()](std::expected<Native, llm::LlmError> outcome) mutable {
          settle(std::move(deferred), std::move(outcome));
        };
    auto called = call_method(std::move(reply), converter, std::move(converted));
    // The third handle on the deferred, kept back for a call that fails on the spot.
    if (!called) std::move(deferred).reject(errors::llm_error_to_napi(called.error()));
    // Returned after a failed call too, so the caller sees that failure as a rejection of the
    // promise and not as an exception from the member.
    return promise;
  }

  using Request = typename Media::Request;
  // The host's form of the request: `listVoices` sends none.
  using HostRequest = std::conditional_t<Media::kTakesRequest, Request, std::monostate>;
  // Returns a reference, so that the request is not copied on its way to the host. That is why the
  // empty form below is a static object: a local one would be gone before the caller read it.
  static const HostRequest& host_request(const Request& request) {
    if constexpr (Media::kTakesRequest) {
      return request;
    } else {
      static constexpr std::monostate kNone{};
      return kNone;
    }
  }

  // An error rejects whatever the operation; only a success depends on `Native`. The void case is
  // chosen at compile time, since an `expected<void, ...>` holds no value that the last branch
  // could move out.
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

// With both converters left at null, the `if constexpr` blocks drop out, and the request and the
// reply are handled natively.
template <auto Read, auto Operation, auto Write, const std::string_view* Key,
          const napi::RequestConverterSource* Requests = nullptr,
          const napi::ReplyConverterSource* Reply = nullptr>
constexpr napi_callback custom_media =
    napi::js_callback<CustomMediaCall<Read, Operation, Write, Key, Requests, Reply>::member>;

// The host's operation keys.
namespace host_key {
// The keys are named objects because the template takes their addresses, which requires static
// storage. They are not the JavaScript names: `generate3d` looks up "generate_3d".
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

// The members whose request and reply JavaScript converts.
using GenerateImageCall = CustomMediaCall<image_request_from_js, &CustomProvider::generate_image,
                                          image_result_to_js_object, &host_key::kGenerateImage,
                                          &kImageRequestReads, &kImageResultReply>;
using RemoveBackgroundCall =
    CustomMediaCall<background_removal_request_from_js, &CustomProvider::remove_background,
                    image_result_to_js_object, &host_key::kRemoveBackground,
                    &kBackgroundRemovalRequestReads, &kImageResultReply>;

template <class Call>
constexpr DrivenMediaMember driven(std::string_view js_name) {
  // The order must follow the fields of DrivenMediaMember. The last five have the same callback
  // type, so two that changed places would still compile and the driver would call the wrong step.
  return {js_name,
          Call::kRequests,
          Call::kReply,
          napi::js_callback<Call::reading>,
          napi::js_callback<Call::bound_here>,
          napi::js_callback<Call::failure>,
          napi::js_callback<Call::read_text>,
          napi::js_callback<Call::follow_returned>};
}

// Each name must also be in the table below: the installer looks the member up on the prototype by
// this name and puts the driven function in its place.
constexpr std::array kDrivenMediaMembers{
    driven<GenerateImageCall>("generateImage"),
    driven<RemoveBackgroundCall>("removeBackground"),
};

// Order is by byte, so digits come before capitals: `generate3d` precedes `generateImage` because
// '3' (0x33) is less than 'I' (0x49). A new member goes in at its sorted place. `upscaleImage`
// passes null for the request converter, so only its reply is converted in JavaScript.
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
    CustomMediaMember{"generateImage", napi::js_callback<GenerateImageCall::member>},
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
    CustomMediaMember{"removeBackground", napi::js_callback<RemoveBackgroundCall::member>},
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
// Moving `generateImage` ahead of `generate3d`, for example, stops the build here.
static_assert(std::ranges::is_sorted(kCustomMediaMembers, {}, &CustomMediaMember::js_name),
              "the class block merges these members by byte order of their names");

}  // namespace

// The span views an array with static storage, so callers may keep it for the life of the program.
std::span<const CustomMediaMember> custom_media_members() {
  return kCustomMediaMembers;
}

std::span<const DrivenMediaMember> driven_media_members() {
  return kDrivenMediaMembers;
}

}  // namespace vornek::node::providers
