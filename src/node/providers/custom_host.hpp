#pragma once
// The host of a `CustomProvider` whose work JavaScript does: each capability operation calls the
// method of the JavaScript object bound for it, with the request as one snake_case JSON value,
// awaits the promise the method returns and reads the reply into the operation's record.
//
// Binding happens once, on the JavaScript thread; afterwards the host is only read, from any
// thread, and reaches JavaScript only through the methods' threadsafe functions (never blocking a
// thread: the call and the promise are awaited through one-shot hand-overs).
//
// Failures, each an LlmError naming the snake_case operation key ("clone_voice"):
// - a method the object does not have: Unsupported "CustomProvider does not override `{key}`"
//   ("CustomProvider::embed not implemented" for `embed`; `stream` is never bound and always
//   fails with its own Unsupported text);
// - a failed exchange: Provider, carrying the provider id, with "CustomProvider: failed to
//   serialize `{key}` request: …", "… host method `{key}` dispatch failed: …", "… host method
//   `{key}` raised: …" or "… failed to deserialize `{key}` response: …".
// A promise that is collected unsettled, or left pending when its environment closes, ends its
// call as raised with "GenericFailure, the promise was dropped unsettled": the host holds neither
// the promise nor its callbacks, so an abandoned call never pins its object.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "llm/llm_error.hpp"
#include "napi/error.hpp"

namespace vornek::llm {
class CustomProviderHost;
}

namespace vornek::node::providers {

//! How a host holds the object whose methods it calls.
enum class HostReceiver : unsigned char {
  //! For an object nothing else keeps alive (`Model.custom` of an object literal).
  Strong,
  //! For the `CustomProvider` instance that owns the host itself: holding it strongly would keep
  //! the instance, its native value and the host alive through one another forever.
  Weak,
};

//! Binds the capability methods of `object` (JavaScript thread): for each method of the binding
//! table found on the object or on its prototypes (all but the last two of its chain, at most
//! 32), the most derived definition, called with `object` as `this`. A property that is not a
//! function is skipped. Fails (GenericFailure) with "CustomProvider: failed to bind `this` for
//! method `{method}`: …" or "CustomProvider: failed to build threadsafe function for `{method}`:
//! …"; what was made so far is released then.
napi::Result<std::shared_ptr<llm::CustomProviderHost>> bind_js_methods(
    std::string provider_id, napi_env env, napi_value object,
    HostReceiver receiver = HostReceiver::Strong);

//! A host with no bound methods: every capability operation fails as not overridden.
std::shared_ptr<llm::CustomProviderHost> unbound_js_host(std::string provider_id);

//! Answers a call made by call_bound_method_here: the operation's result, or the failure of the
//! exchange (worded as the host words it).
template <class Result>
using HostReply = std::move_only_function<void(std::expected<Result, llm::LlmError> outcome)>;

//! Answers a call made by call_bound_method_here whose reply a reply converter made into its
//! JavaScript form (napi/values/reply_converter_js.hpp): that value, valid during the call only.
using ConvertedReply = std::move_only_function<void(napi_env env, napi_value converted)>;

//! True when `operation` of `host` can be run at once on the calling thread: `host` binds
//! JavaScript methods, has one for `operation`, and this thread is its environment's JavaScript
//! thread. A call started there in JavaScript then needs no task: the method is called in place
//! and its promise answers on the same thread.
bool bound_method_callable_here(const llm::CustomProviderHost& host, std::string_view operation);

//! The function bound for `operation` of `host` on the calling thread, or null where
//! bound_method_callable_here says no. Valid during the current call only.
napi_value bound_function_here(const llm::CustomProviderHost& host, std::string_view operation);

//! Where a call of a bound method made in JavaScript itself (custom_media_driver.hpp) failed.
enum class BoundCallFailure : unsigned char {
  Thrown,      //!< the method threw: `reason` is what it threw
  Unfollowed,  //!< the `then` or `catch` of its promise could not be called
  Raised,      //!< its promise rejected (or a reply conversion threw): `reason` is the reason
  Unsettled,   //!< its promise was collected unsettled
};

//! The failure of such a call, worded as the host words that of a call it makes itself.
llm::LlmError bound_call_failure(const llm::CustomProviderHost& host, std::string_view operation,
                                 BoundCallFailure stage, napi_env env, napi_value reason);

//! A reply that a reply converter left to the native reader (`text`, as its `takeText` answers
//! it), read as `operation`'s Result; a failure to read it is the host's "failed to deserialize"
//! one. Fails with the napi error when `text` is no text at all (JavaScript thread).
template <class Result>
napi::Result<std::expected<Result, llm::LlmError>> read_bound_reply_text(
    const llm::CustomProviderHost& host, std::string_view operation, napi_env env, napi_value text);

//! Hangs `reply` on `returned`, what a bound method called in JavaScript returned when that is not
//! a native promise: its `then` is followed as call_bound_method_here follows it (a failure to
//! follow it is returned, and `reply` is never answered then).
template <class Result>
std::expected<void, llm::LlmError> follow_bound_reply(const llm::CustomProviderHost& host,
                                                      std::string_view operation, napi_env env,
                                                      napi_value returned, HostReply<Result> reply);

//! Runs `operation` of `host` on the calling thread, after bound_method_callable_here said so:
//! writes `request` as the operation's JSON, calls the bound method with it and hangs `reply` on
//! the promise it returns. `reply` is answered once, when that promise settles (or, should it be
//! collected unsettled, later from the thread's loop, as dropped unsettled). A failure before the
//! method's promise is followed (the request cannot be written, the method throws or returns no
//! promise) is returned instead, and `reply` is never answered then. Request and Result are
//! those of the capability operations (std::monostate for `list_voices`, void for
//! `delete_voice`). With a `converter` (of Result's reply), a reply that it converts answers
//! `converted` instead of `reply`; one that it leaves to the native reader is read as without.
template <class Request, class Result>
std::expected<void, llm::LlmError> call_bound_method_here(const llm::CustomProviderHost& host,
                                                          std::string_view operation, napi_env env,
                                                          const Request& request,
                                                          HostReply<Result> reply,
                                                          napi_value converter = nullptr,
                                                          ConvertedReply converted = nullptr);

//! The same with the request's JSON object made already (`argument`, valid during the call):
//! nothing is written natively. Result is that of an operation whose member makes its request's
//! object in JavaScript.
template <class Result>
std::expected<void, llm::LlmError> call_bound_method_here_with(const llm::CustomProviderHost& host,
                                                               std::string_view operation,
                                                               napi_env env, napi_value argument,
                                                               HostReply<Result> reply,
                                                               napi_value converter = nullptr,
                                                               ConvertedReply converted = nullptr);

}  // namespace vornek::node::providers
