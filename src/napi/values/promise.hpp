#pragma once
// Awaiting promises that JavaScript callbacks return.
//
// then_catch() hangs two JavaScript functions on the promise, "then" and "catch" (the catch is
// attached to the promise that then() returned, so it also sees a then callback that throws).
// Whichever runs first sends the outcome over a one-shot channel to the waiting native task:
// the converted value, or a binding error made from the rejection reason. When both functions
// are collected without having run (the promise never settled), the channel closes empty.
//
// The two functions are light closures over the attachment's record, made by a small script
// that each environment compiles once: creating native functions for every promise costs far
// more. The waiting task runs on in the callback (the thread's loop runs there, host_loop.hpp).

#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "napi/host_loop.hpp"
#include "napi/values/json.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::napi {

//! The waiting end of an awaited promise: a converted value or an error; nullopt when the
//! channel closed without an outcome.
template <class T>
using PromiseReceiver = runtime::OneshotReceiver<Result<T>>;

//! Converts a resolved value to T (JavaScript thread).
template <class T>
using ResolvedConverter = Result<T> (*)(napi_env env, napi_value value);

//! The converters of then_catch_json, then_catch_opt_json and then_catch_void, for callers that
//! follow a promise by other means (PromiseCallee).
Result<JsonValue> resolved_as_json(napi_env env, napi_value value);
Result<std::optional<JsonValue>> resolved_as_opt_json(napi_env env, napi_value value);
Result<std::monostate> resolved_ignored(napi_env env, napi_value value);

//! What one attachment does when its promise settles: the then and catch functions of every
//! attachment in an environment are the same two native functions, each called with the
//! attachment's record (JavaScript thread). The catch function hangs on the promise that `then`
//! returned, so a then function that throws reaches it too.
class PromiseCallbacks {
 public:
  virtual ~PromiseCallbacks() = default;
  //! The then function's body; undefined, or null with an exception thrown.
  virtual napi_value fulfilled(napi_env env, napi_value value) = 0;
  //! The catch function's body.
  virtual napi_value rejected(napi_env env, napi_value reason) = 0;
  //! The then function's body for a value that a reply converter already converted
  //! (PromiseRaw::attach_converted); a record that converts nothing takes it as the value.
  virtual napi_value converted(napi_env env, napi_value value) { return fulfilled(env, value); }
  //! Whether the record is done with its promise once one of its callbacks has returned without
  //! throwing; it is then freed at once. One that may still answer (a record armed only after its
  //! attachment, whose thenable called back during it) says no and stays for its callbacks'
  //! collection.
  virtual bool done() const { return true; }
};

//! What the then function hands a record: the value, or its JSON text as json_text_function
//! writes it (read in JavaScript, so that a reply object costs one string, or a few pieces when
//! long, not a Node-API call per property; a failure to read it is thrown there, as a record's
//! own throw would be).
enum class Delivery : unsigned char { Value, JsonText };

class PromiseRaw {
 public:
  PromiseRaw(napi_env env, napi_value promise) : env_(env), promise_(promise) {}

  napi_value value() const { return promise_; }

  template <class T>
  Result<PromiseReceiver<T>> then_catch(ResolvedConverter<T> convert) const;
  //! The same for a caller that acts on the outcome itself, on this thread: `sink` is called
  //! once, in the then or catch function, with the converted value or the error; never when the
  //! promise never settles. On failure here `sink` is not called.
  template <class T, class Sink>
  Result<void> then_catch_here(ResolvedConverter<T> convert, Sink sink) const;

  //! The resolved value as JSON.
  Result<PromiseReceiver<JsonValue>> then_catch_json() const;
  //! undefined and null resolve to nullopt; anything else as JSON.
  Result<PromiseReceiver<std::optional<JsonValue>>> then_catch_opt_json() const;
  //! The resolved value is ignored.
  Result<PromiseReceiver<std::monostate>> then_catch_void() const;
  Result<PromiseReceiver<bool>> then_catch_bool() const;

  //! Marks the promise's rejection as handled (promise.catch(() => {})).
  Result<void> ignore_rejection() const;

  //! Attaches the then and catch functions of `record`, which they own together: it is freed once
  //! no callback can reach it again (the catch function has run, or the then function returned
  //! without throwing and the record is done()), or else once both are collected (also after a
  //! failure here, once it was handed to them). For a caller that acts on the outcome itself, on
  //! this thread, instead of a task awaiting it.
  Result<void> attach(std::unique_ptr<PromiseCallbacks> record,
                      Delivery delivery = Delivery::Value) const;

  //! The same with a reply converter (reply_converter_js.hpp): on a native promise, the then
  //! function hands the record what the converter made of the value (`converted`), or the value's
  //! JSON text when the converter left it to the native reader (`fulfilled`); on any other
  //! thenable, or without a converter, this is attach(record, Delivery::JsonText).
  Result<void> attach_converted(std::unique_ptr<PromiseCallbacks> record,
                                napi_value converter) const;

 private:
  napi_env env_;
  napi_value promise_;
};

namespace detail {

// The outcome's way on: the first of the two functions to run converts it and hands it to
// `sink` (called once, with the converted value or the error).
template <class T, class Sink>
class CallbackRecord final : public PromiseCallbacks {
 public:
  CallbackRecord(Sink sink, ResolvedConverter<T> convert)
      : sink_(std::move(sink)), convert_(convert) {}

  napi_value fulfilled(napi_env env, napi_value value) override {
    auto converted = convert_(env, value);
    if (!converted) {
      // Rejects the promise then() returned; the catch function hands the error on.
      Error::throw_and_log(env, std::move(converted.error()), "Error in Promise.then");
      return nullptr;
    }
    deliver(Result<T>(std::move(*converted)));
    return undefined_or_throw(env, "Error in Promise.then");
  }

  napi_value rejected(napi_env env, napi_value reason) override {
    if (sink_) deliver(Result<T>(std::unexpected(Error::from_js_value(env, reason))));
    return undefined_or_throw(env, "Error in Promise.catch");
  }

 private:
  void deliver(Result<T> outcome) {
    if (!sink_) return;
    Sink sink = std::move(*sink_);
    sink_.reset();
    sink(std::move(outcome));
  }

  static napi_value undefined_or_throw(napi_env env, const char* context) {
    auto undefined = get_undefined(env);
    if (!undefined) {
      Error::throw_and_log(env, std::move(undefined.error()), context);
      return nullptr;
    }
    return *undefined;
  }

  std::optional<Sink> sink_;
  ResolvedConverter<T> convert_;
};

// The sink of then_catch: the waiting task's channel (a send nobody waits for is dropped).
template <class T>
struct SendTo {
  runtime::OneshotSender<Result<T>> sender;
  void operator()(Result<T> outcome) { sender.send(std::move(outcome)); }
};

}  // namespace detail

template <class T>
Result<PromiseReceiver<T>> PromiseRaw::then_catch(ResolvedConverter<T> convert) const {
  auto [sender, receiver] = runtime::oneshot<Result<T>>();
  auto attached = then_catch_here<T>(convert, detail::SendTo<T>{std::move(sender)});
  if (!attached) return std::unexpected(std::move(attached.error()));
  return std::move(receiver);
}

template <class T, class Sink>
Result<void> PromiseRaw::then_catch_here(ResolvedConverter<T> convert, Sink sink) const {
  return attach(std::make_unique<detail::CallbackRecord<T, Sink>>(std::move(sink), convert));
}

}  // namespace vornek::napi
