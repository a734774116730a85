/*
 * Replaces some of the class's native media members with functions made by an embedded JavaScript
 * source. The installer evaluates that source once, calls the resulting factory with the built-ins
 * and loop callbacks it needs, and gets back `drive`. For each driven member it then bundles the
 * native steps, the converters and the existing native member into one object, and stores what
 * `drive` makes of it under the same name on the prototype. The native member stays reachable
 * through that object, so a driven call can hand over to it. When the pieces cannot be made, the
 * prototype is left as it is.
 */
#include "node/providers/custom_media_driver.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/env_state.hpp"
#include "napi/host_loop.hpp"
#include "napi/values/function.hpp"
#include "napi/values/object.hpp"
#include "napi/values/reply_converter_js.hpp"
#include "napi/values/request_converter_js.hpp"
#include "node/providers/custom_media.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// `(isPromise, setImmediate, { hold, release }) => drive`, where `drive(steps)` makes the member of
// one DrivenMediaMember from its native steps and its two converters. A call follows the method's
// promise as the native member follows it (PromiseRaw::attach_converted, whose attacher this
// mirrors): its `then` with the fulfilment callback, then `catch` on what that returned. The
// failure stages are BoundCallFailure's numbers.
constexpr std::string_view kDriverSource = R"((function (isPromise, setImmediate, loop) {
  'use strict';
  const { hold, release } = loop;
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
  // Holds and releases are paired per call. `sweep` marks a call as held just before it calls
  // this, and `end` releases only a marked call, so one that settles before the sweep does
  // neither. With three calls still waiting after a turn there are three holds, and each goes when
  // its own call ends.
  napi::hold_event_loop(*napi::env_state(env));
  return napi::get_undefined(env);
}
Result<napi_value> release_loop(napi_env env, napi_callback_info) {
  // Runs from `end`, whichever way the call finished: fulfilled, rejected, or found by the
  // finalization registry once nothing can settle it. In the last case the loop must be let go as
  // well, or a forgotten promise would keep the process running.
  napi::release_event_loop(*napi::env_state(env));
  return napi::get_undefined(env);
}

// A function property of the same kind as napi::data_property's values.
napi_property_descriptor method_property(const char* name, napi_callback callback) {
  // The null value is a placeholder: Node-API takes a descriptor with `method` set as a function
  // property and does not use its value. The name and the attributes are what is wanted from
  // `data_property`.
  napi_property_descriptor method = napi::data_property(name, nullptr);
  method.method = callback;
  return method;
}

// The steps object `drive` takes for `member`, whose own method the class has as `original`
// (what a call that is not in place, or made with `new`, goes to); nothing when its converters
// cannot be made here.
Result<std::optional<napi_value>> steps_of(napi_env env, const DrivenMediaMember& member,
                                           napi_value original) {
  // Both converter pointers are dereferenced without a test, so a member belongs in the driven
  // table only if it has a request converter and a reply converter.
  napi_value requests = napi::request_converter(env, *member.requests);
  napi_value reply = napi::reply_converter(env, *member.reply);
  // `drive` reads elements 0 and 1 of each converter as soon as it is called, so one missing
  // converter rules the member out. An empty result makes the installer skip this member only.
  if (requests == nullptr || reply == nullptr) return std::nullopt;
  // Becomes the driven function's own `name`, in place of the one its function expression would
  // have.
  VORNEK_TRY_VALUE(name, napi::to_napi(env, std::string(member.js_name)));
  // These property names are a contract with `drive`, which picks them out by name. A misspelt
  // callback would arrive as undefined and fail only when a call first needed that step. In a
  // plain in-place call just `boundHere` and the converters run; the other steps serve requests
  // and replies left to native readers, returned values that are not native promises, and
  // failures.
  VORNEK_TRY_VALUE(
      steps,
      napi::Object::with_properties(
          env, {napi::data_property("name", *name), napi::data_property("requests", requests),
                napi::data_property("reply", reply), napi::data_property("member", original),
                method_property("reading", member.reading),
                method_property("boundHere", member.bound_here),
                method_property("failure", member.failure),
                method_property("readText", member.read_text),
                method_property("followReturned", member.follow_returned)}));
  return steps->value();
}

// The driver's maker `drive`, or nothing where this JavaScript cannot make it.
Result<std::optional<napi::Function>> make_driver(napi_env env) {
  // `isPromise` recognises native promises and not other objects with a `then`. The driver sends
  // those others to `followReturned` instead of chaining on them itself.
  napi_value is_promise =
      napi::run_source_or_null(env, "process.getBuiltinModule('node:util').types.isPromise");
  // Evaluating the source gives only the outer function. `drive` does not exist until that
  // function is called with its three arguments below.
  napi_value factory = napi::run_source_or_null(env, kDriverSource);
  napi_value global = nullptr;
  if (is_promise == nullptr || factory == nullptr ||
      napi::sys::napi_get_global(env, &global) != napi_ok)
    return std::nullopt;
  // Read once while installing and kept by the factory, so later changes to the global do not
  // reach the driver.
  auto set_immediate =
      napi::Object(env, global).get_named_property("setImmediate", napi::ValueType::Function);
  if (!set_immediate) {
    // The failed look-up may have left an exception, for example from a getter. Missing pieces
    // mean "no driver" here and not an error, so nothing may stay pending when the native members
    // are kept.
    napi::clear_pending_exception(env);
    return std::nullopt;
  }
  // The factory takes both functions out of this object and calls them without a receiver, which
  // works because neither callback reads its call info.
  VORNEK_TRY_VALUE(loop, napi::Object::with_properties(
                             env, {method_property("hold", napi::js_callback<hold_loop>),
                                   method_property("release", napi::js_callback<release_loop>)}));
  // The order is that of the factory's parameters: `isPromise`, `setImmediate`, `loop`.
  const std::array<napi_value, 3> args{is_promise, *set_immediate, loop->value()};
  // Runs the factory's setup, which captures the built-ins and creates the finalization registry.
  // All driven members share that one registry and the one chain of waiting calls.
  VORNEK_TRY_VALUE(drive, napi::Function(env, factory).call(args));
  return napi::Function(env, *drive);
}

}  // namespace

Result<void> install_custom_media_driver(napi_env env, napi_value js_class) {
  VORNEK_TRY_VALUE(drive, make_driver(env));
  if (!*drive) return {};  // the native members stay
  VORNEK_TRY_VALUE(
      prototype,
      napi::Object(env, js_class).get_named_property("prototype", napi::ValueType::Object));
  const napi::Object members(env, *prototype);
  for (const DrivenMediaMember& member : driven_media_members()) {
    // Has to be read before the driven function is stored under the same name. Read afterwards,
    // `member` would be the driven function itself, and a call handed over to it would come
    // straight back.
    VORNEK_TRY_VALUE(original, members.get_field(member.js_name));
    VORNEK_TRY_VALUE(steps, steps_of(env, member, original->second));
    // Members are decided one by one: if `generateImage` has no converters here, it stays native
    // and `removeBackground` can still be driven.
    if (!*steps) continue;
    const std::array<napi_value, 1> args{**steps};
    VORNEK_TRY_VALUE(driven, (*drive)->call(args));
    // Calls made from now on find the driven function through the prototype; the native one is
    // reached only through the steps object.
    VORNEK_TRY_VALUE(set, members.set_field(member.js_name, *driven));
  }
  return {};
}

}  // namespace vornek::node::providers
