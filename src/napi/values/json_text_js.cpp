#include "napi/values/json_text_js.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "napi/env_state.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"

namespace vornek::napi {
namespace {

// The reader, over `nativeText(value, depth)`, which reads a value natively at its depth (and
// throws as the native reader fails), and Node's `isProxy` and `isExternal`. It mirrors
// json.cpp's `from_js`:
// - objects: the keys a for-in loop visits (own and inherited, enumerable, no symbols: the keys
//   Node-API lists), each property read once, in that order, undefined ones left out;
// - arrays (true arrays, not proxies): the length read once, then each element;
// - strings: lone surrogates become U+FFFD, as Node-API's UTF-8 copy makes them;
// - numbers: whole ones from -2^31 to 2^32 - 1 are integers, every other finite one a float,
//   whose text is given a ".0" when it would read as an integer.
// Depth is counted as the native reader counts it, which fails at kMaxJsonDepth.
constexpr std::string_view kReaderSource = R"((function (nativeText, isProxy, isExternal) {
  'use strict';
  const MAX_DEPTH = 128;  // kMaxJsonDepth
  // Built-ins are taken once, here, and called without a property look-up on the way (a `call`
  // of our own, no regular expression, no Map), so that JavaScript that changes them later
  // changes nothing the reader does.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const quote = JSON.stringify;
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const isFinite = Number.isFinite;
  const prototypeOf = Object.getPrototypeOf;
  const objectPrototype = Object.prototype;
  const isWellFormed = uncurry(String.prototype.isWellFormed);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const includes = uncurry(String.prototype.includes);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const toText = String;
  // Most keys recur from call to call: short ones are kept quoted, up to a bound.
  const quotedKeys = Object.create(null);
  let quotedKeyCount = 0;

  function needsEscape(text) {
    for (let i = 0; i < text.length; i++) {
      const code = charCodeAt(text, i);
      if (code < 0x20 || code === 0x22 || code === 0x5c) return true;
    }
    return false;
  }

  function stringText(text) {
    if (!isWellFormed(text)) text = toWellFormed(text);
    return needsEscape(text) ? quote(text) : '"' + text + '"';
  }

  function keyText(key) {
    let text = quotedKeys[key];
    if (text === undefined) {
      text = stringText(key);
      if (key.length <= 64 && quotedKeyCount < 1024) {
        quotedKeys[key] = text;
        quotedKeyCount++;
      }
    }
    return text;
  }

  // A proxy above an object would see its traps run in another order by a for-in loop than by
  // Node-API's listing of keys: such an object is read natively. The walk stops at the first
  // proxy, so none of its traps runs.
  function proxyAbove(object) {
    for (let above = prototypeOf(object); above !== null && above !== objectPrototype;
         above = prototypeOf(above)) {
      if (isProxy(above)) return true;
    }
    return false;
  }

  function numberText(number, depth) {
    if (isInteger(number)) {
      const text = toText(number);
      if (number >= -2147483648 && number <= 4294967295) return text;
      return includes(text, 'e') ? text : text + '.0';
    }
    return isFinite(number) ? toText(number) : nativeText(number, depth);
  }

  function arrayText(array, depth) {
    const length = array.length;
    let text = '[';
    for (let i = 0; i < length; i++) {
      if (i > 0) text += ',';
      text += write(array[i], depth + 1);
    }
    return text + ']';
  }

  function objectText(object, depth) {
    let text = '{';
    let first = true;
    for (const key in object) {
      const field = object[key];
      if (field === undefined) continue;
      const written = write(field, depth + 1);
      text += (first ? '' : ',') + keyText(key) + ':' + written;
      first = false;
    }
    return text + '}';
  }

  function write(value, depth) {
    if (depth >= MAX_DEPTH) return nativeText(value, depth);
    switch (typeof value) {
      case 'string':
        return stringText(value);
      case 'number':
        return numberText(value, depth);
      case 'boolean':
        return value ? 'true' : 'false';
      case 'object':
        if (value === null) return 'null';
        if (isProxy(value)) return nativeText(value, depth);
        if (isArray(value)) return arrayText(value, depth);
        if (prototypeOf(value) === null && isExternal(value)) return nativeText(value, depth);
        if (proxyAbove(value)) return nativeText(value, depth);
        return objectText(value, depth);
      default:  // undefined, symbols, functions, big integers
        return nativeText(value, depth);
    }
  }

  return (value) => (value === undefined || value === null ? 'null' : write(value, 0));
}))";

// `value` as JSON text, read natively at `depth`, or thrown as the native reader fails (what it
// leaves pending, a getter's exception, stays).
napi_value text_or_throw(napi_env env, Result<JsonValue> json) {
  std::string text;
  if (json) {
    try {
      text = json->dump();
    } catch (const std::exception& e) {
      json = std::unexpected(Error(Status::GenericFailure, e.what()));
    }
  }
  if (!json) {
    Error::throw_and_log(env, std::move(json.error()), "Error in Promise.then");
    return nullptr;
  }
  napi_value out = nullptr;
  napi_status status = sys::napi_create_string_utf8(env, text.data(), text.size(), &out);
  if (status != napi_ok) {
    Error::throw_and_log(env, napi_failure(status, "JSON text too long for a JavaScript string"),
                         "Error in Promise.then");
    return nullptr;
  }
  return out;
}

// The JavaScript reader's way back for what it does not read itself: (value, depth).
napi_value native_text(napi_env env, napi_callback_info info) noexcept {
  std::size_t argc = 2;
  napi_value args[2] = {nullptr, nullptr};
  std::int32_t depth = 0;
  if (sys::napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok ||
      sys::napi_get_value_int32(env, args[1], &depth) != napi_ok) {
    Error::throw_and_log(env, Error(Status::GenericFailure), "Error in Promise.then");
    return nullptr;
  }
  return text_or_throw(env, json_from_js_at(env, args[0], depth));
}

// The whole reader, natively, for a Node that cannot run the JavaScript one: (value).
napi_value native_opt_text(napi_env env, napi_callback_info info) noexcept {
  std::size_t argc = 1;
  napi_value value = nullptr;
  if (sys::napi_get_cb_info(env, info, &argc, &value, nullptr, nullptr) != napi_ok) {
    Error::throw_and_log(env, Error(Status::GenericFailure), "Error in Promise.then");
    return nullptr;
  }
  auto json = resolved_as_opt_json(env, value);
  if (!json) return text_or_throw(env, std::unexpected(std::move(json.error())));
  return text_or_throw(env, *json ? std::move(**json) : JsonValue(nullptr));
}

// Node's `util.types`, or nothing before Node has `process.getBuiltinModule`.
constexpr std::string_view kTypesSource = R"((() => {
  if (typeof process !== 'object' || typeof process.getBuiltinModule !== 'function') return null;
  if (typeof String.prototype.isWellFormed !== 'function') return null;
  return process.getBuiltinModule('node:util').types;
})())";

napi_value run(napi_env env, std::string_view source) {
  napi_value result = nullptr;
  if (run_source(env, source, &result) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return result;
}

napi_value make_js_reader(napi_env env) {
  napi_value types = run(env, kTypesSource);
  napi_valuetype type = napi_undefined;
  if (types == nullptr || sys::napi_typeof(env, types, &type) != napi_ok || type != napi_object)
    return nullptr;
  napi_value maker = run(env, kReaderSource);
  napi_value args[3] = {nullptr, nullptr, nullptr};
  napi_value reader = nullptr;
  if (maker == nullptr ||
      sys::napi_create_function(env, "nativeText", 10, native_text, nullptr, &args[0]) !=
          napi_ok ||
      sys::napi_get_named_property(env, types, "isProxy", &args[1]) != napi_ok ||
      sys::napi_get_named_property(env, types, "isExternal", &args[2]) != napi_ok ||
      sys::napi_call_function(env, types, maker, 3, args, &reader) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return reader;
}

static_assert(kMaxJsonDepth == 128, "the reader's source states the depth");

}  // namespace

napi_value json_text_function(napi_env env) {
  std::shared_ptr<EnvState> state = env_state(env);
  napi_value reader = nullptr;
  if (state->json_text_function != nullptr) {
    if (sys::napi_get_reference_value(env, state->json_text_function, &reader) != napi_ok)
      return nullptr;
    return reader;
  }
  reader = make_js_reader(env);
  if (reader == nullptr &&
      sys::napi_create_function(env, "jsonText", 8, native_opt_text, nullptr, &reader) != napi_ok)
    return nullptr;
  if (sys::napi_create_reference(env, reader, 1, &state->json_text_function) != napi_ok)
    return nullptr;
  return reader;
}

}  // namespace vornek::napi
