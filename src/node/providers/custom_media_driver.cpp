#include "node/providers/custom_media_driver.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "napi/callback.hpp"
#include "napi/env_state.hpp"
#include "napi/host_loop.hpp"
#include "napi/values/function.hpp"
#include "napi/values/reply_converter_js.hpp"
#include "napi/values/request_converter_js.hpp"
#include "node/providers/custom_media.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// `(isPromise, setImmediate, hold, release) => drive`, where `drive(steps)` makes the member of
// one DrivenMediaMember from its native steps and its two converters. A call follows the method's
// promise as the native member follows it (PromiseRaw::attach_converted, whose attacher this
// mirrors): its `then` with the fulfilment callback, then `catch` on what that returned. The
// failure stages are BoundCallFailure's numbers.
constexpr std::string_view kDriverSource = R"((function (isPromise, setImmediate, hold, release) {
  'use strict';
  const THROWN = 0, UNFOLLOWED = 1, RAISED = 2, UNSETTLED = 3;
  // Built-ins are taken once, here, so that JavaScript that changes them later changes nothing a
  // call does (but for the promise's own `then` and `catch`, looked up as the native member
  // looks them up).
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const construct = Reflect.construct;
  const PromiseOf = Promise;
  const promiseThen = Promise.prototype.then;
  // Its own `constructor`, undefined, has `then` make its promises with the built-in Promise,
  // whatever JavaScript puts on Promise.prototype or Promise[Symbol.species] later.
  const settledPromise = Promise.resolve();
  defineProperty(settledPromise, 'constructor', { __proto__: null, value: undefined });
  // A failure found during the call rejects the member's promise at the next microtask, as a
  // native member's does: the caller gets it pending.
  const later = (act) => { apply(promiseThen, settledPromise, [act]); };
  const rejectedLater = (reason) => new PromiseOf((resolve, reject) => later(() => reject(reason)));

  // A call's `call` holds what its end needs; its `token` is held only by the callbacks on the
  // method's promise, so that it is collected once those are collected unrun. The registry then
  // ends a call that nothing can settle any more.
  const register = Function.prototype.call.bind(FinalizationRegistry.prototype.register);
  const unsettled = new FinalizationRegistry((call) => {
    if (call.ended) return;
    const { self, reject } = call;
    end(call);
    reject(call.failure(self, UNSETTLED, undefined));
  });
  // Registering costs more than the rest of a call, and nearly every method settles before the
  // event loop turns: the calls that wait are handed to the registry only when they still wait
  // after a turn. From then on such a call also holds the event loop. The tokens wait in a chain
  // of their own (no array, whose elements a setter on Array.prototype could take).
  let waiting = null;
  function waitLater(token) {
    if (waiting === null) setImmediate(sweep);
    token.next = waiting;
    waiting = token;
  }
  function sweep() {
    let token = waiting;
    waiting = null;
    while (token !== null) {
      const call = token.call;
      const next = token.next;
      token.next = null;
      if (!call.ended) {
        register(unsettled, token, call);
        call.held = true;
        hold();
      }
      token = next;
    }
  }
  // An ended call lets go of its instance and its promise at once: the registry may hold it a
  // while longer, and a `then` of the method's promise may keep its callbacks.
  function end(call) {
    call.ended = true;
    call.self = call.resolve = call.reject = undefined;
    if (call.held) {
      call.held = false;
      release();
    }
  }

  return function drive(steps) {
    const { name, member, reading, boundHere, failure, readText, followReturned } = steps;
    const convertRequest = steps.requests[0], takeHolder = steps.requests[1];
    const convertReply = steps.reply[0], takeText = steps.reply[1];

    // The first of a call's callbacks to run once the call has attached them ends it; one that
    // runs while they are being attached (a `then` of the method's promise that calls back at
    // once) is not heard, as it is not by the native member.
    function fulfilled(token, value) {
      const call = token.call;
      if (call.ended || !call.armed) return;
      const converted = convertReply(value);
      if (converted !== undefined) {
        const resolve = call.resolve;
        end(call);
        resolve(converted);
        return;
      }
      // Settles the call, or throws (and the call is raised).
      readText(call.self, takeText(), call.resolve, call.reject);
      end(call);
    }
    function raised(token, reason) {
      const call = token.call;
      if (call.ended || !call.armed) return;
      const { self, reject } = call;
      end(call);
      reject(failure(self, RAISED, reason));
    }

    const driven = function (request = undefined) {
      if (new.target !== undefined) return construct(member, [request], new.target);
      const self = this;
      const method = boundHere(self);
      if (method === undefined) return apply(member, self, [request]);
      // A request the converter cannot make (or whose reading threw) is read natively, from
      // what the converter read of it.
      let json;
      try {
        json = convertRequest(request);
      } catch {
        return apply(reading, self, [request]);
      }
      if (json === undefined) {
        let holder;
        try {
          holder = takeHolder();
        } catch {
          holder = request;
        }
        return apply(reading, self, [holder]);
      }
      let returned;
      try {
        returned = method(json);
      } catch (thrown) {
        return rejectedLater(failure(self, THROWN, thrown));
      }
      if (!isPromise(returned)) return apply(followReturned, self, [returned]);
      return new PromiseOf((resolve, reject) => start(self, returned, resolve, reject));
    };

    function start(self, returned, resolve, reject) {
      const call = { self, resolve, reject, failure, armed: false, ended: false, held: false };
      const token = { call, next: null };
      try {
        follow(returned, token);
        call.armed = true;
      } catch {
        const reason = failure(self, UNFOLLOWED, undefined);
        end(call);
        later(() => reject(reason));
        return;
      }
      waitLater(token);
    }
    // The callbacks close over the token alone: what else a call had in hand (its instance, its
    // request) goes with the call.
    function follow(returned, token) {
      returned.then((value) => fulfilled(token, value)).catch((reason) => raised(token, reason));
    }
    defineProperty(driven, 'name', { __proto__: null, value: name });
    return driven;
  };
}))";

// The loop holds of the calls that still wait after a turn.
Result<napi_value> hold_loop(napi_env env, napi_callback_info) {
  napi::hold_event_loop(*napi::env_state(env));
  return napi::get_undefined(env);
}
Result<napi_value> release_loop(napi_env env, napi_callback_info) {
  napi::release_event_loop(*napi::env_state(env));
  return napi::get_undefined(env);
}

class DriverMaker {
 public:
  explicit DriverMaker(napi_env env) : env_(env) {}

  bool ok() const { return status_ == napi_ok; }
  napi_status status() const { return status_; }

  napi_value function(const char* name, napi_callback callback) {
    napi_value made = nullptr;
    if (ok())
      status_ =
          napi::sys::napi_create_function(env_, name, NAPI_AUTO_LENGTH, callback, nullptr, &made);
    return made;
  }
  napi_value property(napi_value object, const char* name) {
    napi_value value = nullptr;
    if (ok()) status_ = napi::sys::napi_get_named_property(env_, object, name, &value);
    return value;
  }
  void set(napi_value object, const char* name, napi_value value) {
    if (ok()) status_ = napi::sys::napi_set_named_property(env_, object, name, value);
  }
  napi_value call(napi_value function, std::size_t argc, const napi_value* argv) {
    napi_value undefined = nullptr;
    napi_value result = nullptr;
    if (ok()) status_ = napi::sys::napi_get_undefined(env_, &undefined);
    if (ok())
      status_ = napi::sys::napi_call_function(env_, undefined, function, argc, argv, &result);
    return result;
  }
  napi_value object() {
    napi_value made = nullptr;
    if (ok()) status_ = napi::sys::napi_create_object(env_, &made);
    return made;
  }
  napi_value string(std::string_view text) {
    napi_value made = nullptr;
    if (ok()) status_ = napi::sys::napi_create_string_utf8(env_, text.data(), text.size(), &made);
    return made;
  }

  // The steps object `drive` takes for `member`, whose own method the class has as `original`
  // (what a call that is not in place, or made with `new`, goes to), or null when its converters
  // cannot be made here.
  napi_value steps_of(const DrivenMediaMember& member, napi_value original) {
    napi_value requests = napi::request_converter(env_, *member.requests);
    napi_value reply = napi::reply_converter(env_, *member.reply);
    if (requests == nullptr || reply == nullptr) return nullptr;
    napi_value steps = object();
    set(steps, "name", string(member.js_name));
    set(steps, "requests", requests);
    set(steps, "reply", reply);
    set(steps, "member", original);
    set(steps, "reading", function("reading", member.reading));
    set(steps, "boundHere", function("boundHere", member.bound_here));
    set(steps, "failure", function("failure", member.failure));
    set(steps, "readText", function("readText", member.read_text));
    set(steps, "followReturned", function("followReturned", member.follow_returned));
    return steps;
  }

 private:
  napi_env env_;
  napi_status status_ = napi_ok;
};

}  // namespace

Result<void> install_custom_media_driver(napi_env env, napi_value js_class) {
  napi_value is_promise =
      napi::run_source_or_null(env, "process.getBuiltinModule('node:util').types.isPromise");
  napi_value factory = napi::run_source_or_null(env, kDriverSource);
  if (is_promise == nullptr || factory == nullptr) return {};  // the native members stay
  DriverMaker make(env);
  napi_value global = nullptr;
  napi_value set_immediate = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi::sys::napi_get_global(env, &global) != napi_ok ||
      napi::sys::napi_get_named_property(env, global, "setImmediate", &set_immediate) != napi_ok ||
      napi::sys::napi_typeof(env, set_immediate, &type) != napi_ok || type != napi_function) {
    napi::clear_pending_exception(env);
    return {};
  }
  const std::array<napi_value, 4> args{is_promise, set_immediate,
                                       make.function("hold", napi::js_callback<hold_loop>),
                                       make.function("release", napi::js_callback<release_loop>)};
  napi_value drive = make.call(factory, args.size(), args.data());
  napi_value prototype = make.property(js_class, "prototype");
  for (const DrivenMediaMember& member : driven_media_members()) {
    const std::string name(member.js_name);
    napi_value steps = make.steps_of(member, make.property(prototype, name.c_str()));
    if (steps == nullptr) continue;
    napi_value driven = make.call(drive, 1, &steps);
    make.set(prototype, name.c_str(), driven);
  }
  if (!make.ok()) {
    napi::clear_pending_exception(env);
    return std::unexpected(
        napi::napi_failure(make.status(), "Failed to make CustomProvider's media members"));
  }
  return {};
}

}  // namespace vornek::node::providers
