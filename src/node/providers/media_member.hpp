#pragma once
// The asynchronous media members that provider classes share (`generateImage`, `textToSpeech`,
// `cloneVoice`, …): one request reader, one operation of the native provider, one result writer.
//
//   .method("generateImage", media_member<&JsFalProvider::provider, image_request_from_js,
//                                         &llm::FalProvider::generate_image,
//                                         image_result_to_js_object>)
//
// On the JavaScript thread the member reads its call, keeps `this` until the promise settles,
// unwraps the instance and reads its one argument (a failure is thrown and no promise is made);
// the body then runs on the task runtime holding its own share of the native provider, so an
// instance collected, or an environment torn down, while the call runs frees nothing the body
// still uses. The result is written on the JavaScript thread when the promise settles.
//
// Its coroutine bodies are compiled where a member is instantiated: a file that does so includes
// <asio/awaitable.hpp> first.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "llm/llm_error.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/member_call.hpp"
#include "node/errors/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::node::providers {

//! What a media member resolves with: the operation's result, written by `Write`.
template <class Native, auto Write>
struct MediaResultValue {
  Native result;
};

//! The request of an operation that takes none (`listVoices`): its argument is not read.
struct NoMediaRequest {};
inline napi::Result<NoMediaRequest> no_media_request(napi_env, napi_value) {
  return NoMediaRequest{};
}

//! No writer: an operation without a value (`deleteVoice`) resolves with undefined.
inline constexpr std::nullptr_t kNoMediaResult = nullptr;

namespace detail {

template <class Field>
struct MediaField;
template <class Self, class Handle>
struct MediaField<Handle Self::*> {
  using self = Self;
  using provider = typename Handle::element_type;
};

template <class Outcome>
struct MediaAwaited;
template <class T>
struct MediaAwaited<runtime::Awaitable<std::expected<T, llm::LlmError>>> {
  using type = T;
};

}  // namespace detail

template <auto Field, auto Read, auto Operation, auto Write, const std::string_view* Model>
struct MediaMember {
  using Self = typename detail::MediaField<decltype(Field)>::self;
  using Provider = typename detail::MediaField<decltype(Field)>::provider;
  using Request = typename std::invoke_result_t<decltype(Read), napi_env, napi_value>::value_type;
  static constexpr bool kTakesRequest = !std::is_same_v<Request, NoMediaRequest>;

  static auto start(Provider& provider, Request& request) {
    if constexpr (kTakesRequest) {
      return (provider.*Operation)(std::move(request));
    } else {
      return (provider.*Operation)();
    }
  }

  using Native = typename detail::MediaAwaited<decltype(start(std::declval<Provider&>(),
                                                              std::declval<Request&>()))>::type;
  using Value =
      std::conditional_t<std::is_void_v<Native>, napi::Undefined, MediaResultValue<Native, Write>>;

  // `provider` is the body's own share; `request` lives in this frame until the operation ends,
  // which an operation taking its request by reference (`delete_voice`) relies on.
  static runtime::Awaitable<napi::Result<Value>> body(std::shared_ptr<Provider> provider,
                                                      Request request) {
    if constexpr (Model != nullptr) {
      if (!request.model) request.model = std::string(*Model);
    }
    auto result = co_await start(*provider, request);
    if (!result) co_return std::unexpected(errors::llm_error_to_napi(result.error()));
    if constexpr (std::is_void_v<Native>) {
      co_return napi::Undefined{};
    } else {
      co_return Value{std::move(*result)};
    }
  }

  static napi::Result<napi_value> member(napi_env env, napi_callback_info info) {
    auto call = napi::begin_async_member<Self, 1>(env, info);
    if (!call) return std::unexpected(std::move(call.error()));
    auto request = Read(env, call->call.args[0]);
    if (!request) return std::unexpected(std::move(request.error()));
    return napi::execute_future<Value>(env, body(call->self->*Field, std::move(*request)),
                                       std::move(call->keep));
  }
};

//! The member's callback. `Model`, when given, is put into a request that names no model.
template <auto Field, auto Read, auto Operation, auto Write,
          const std::string_view* Model = nullptr>
constexpr napi_callback media_member =
    napi::js_callback<MediaMember<Field, Read, Operation, Write, Model>::member>;

}  // namespace vornek::node::providers

namespace vornek::napi {

template <class Native, auto Write>
struct ToNapiValue<node::providers::MediaResultValue<Native, Write>> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::providers::MediaResultValue<Native, Write> value) {
    return Write(env, std::move(value.result));
  }
};

}  // namespace vornek::napi
