#include "napi/values/request_converter_js.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/function.hpp"

namespace vornek::napi {
namespace {

// The maker of a converter: (reads, shape) => [convert, takeHolder]. The JSON object is made by
// a factory of its key list (a `{[key]: value}` literal: every key an own data property, as the
// native writer defines them), one for each set of fields present. The holder has every key of
// the reads as an own property, so that nothing inherited is read in its place: the values read,
// a getter that throws again what a read threw, and after them getters that read the request
// itself, for the fields not read yet.
constexpr std::string_view kRequestConverterSource = R"((function (readsText, shapeText) {
  'use strict';
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const isInteger = Number.isInteger;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const quote = JSON.stringify;
  const FunctionOf = Function;
  const isWellFormed = uncurry(String.prototype.isWellFormed);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const reads = JSON.parse(readsText);
  const fields = JSON.parse(shapeText).f;
  if (fields.length !== reads.length || reads.length > 30) throw new TypeError('reads and fields differ');
  const count = reads.length;
  const keys = [];
  const kinds = [];
  const required = [];
  const jsonKeys = [];
  const omitted = [];
  for (let i = 0; i < count; i++) {
    keys[i] = reads[i][0];
    kinds[i] = reads[i][1];
    required[i] = reads[i][2] === 1;
    jsonKeys[i] = fields[i][0];
    omitted[i] = fields[i][3] === 1;
  }
  // The fields in the byte order of their JSON keys (ASCII, so code unit order).
  const order = [];
  for (let i = 0; i < count; i++) {
    let at = i;
    for (; at > 0 && jsonKeys[order[at - 1]] > jsonKeys[i]; at--) order[at] = order[at - 1];
    order[at] = i;
  }

  const factories = create(null);
  function factoryFor(mask) {
    let source = '"use strict"; return (v) => ({';
    let first = true;
    for (let n = 0; n < count; n++) {
      const i = order[n];
      if ((mask & (1 << i)) === 0) continue;
      source += `${first ? '' : ','}[${quote(jsonKeys[i])}]: v[${i}]`;
      first = false;
    }
    return new FunctionOf(`${source}});`)();
  }
  // Fails here, not on a request, where this JavaScript makes no code from text.
  factories[(1 << count) - 1] = factoryFor((1 << count) - 1);

  function fits(kind, value, isRequired) {
    if (value === undefined) return !isRequired || kind === 'parameters';
    if (kind === 's') return typeof value === 'string';
    if (kind === 'u32') return typeof value === 'number' && isInteger(value) && value >= 0 && value <= 4294967295;
    return false;
  }

  function holderOf(request, values, read, thrown, threw) {
    const holder = create(null);
    for (let i = 0; i < count; i++) {
      const key = keys[i];
      if (i < read) {
        defineProperty(holder, key, { __proto__: null, value: values[i], writable: true, enumerable: true, configurable: true });
      } else if (i === read && threw) {
        defineProperty(holder, key, { __proto__: null, get() { throw thrown; }, enumerable: true, configurable: true });
      } else {
        defineProperty(holder, key, { __proto__: null, get() { return request[key]; }, enumerable: true, configurable: true });
      }
    }
    return holder;
  }

  let holder;
  const convert = (request) => {
    if ((typeof request !== 'object' || request === null) && typeof request !== 'function') {
      holder = request;
      return undefined;
    }
    const values = [];
    for (let i = 0; i < count; i++) {
      let value;
      try {
        value = request[keys[i]];
      } catch (error) {
        holder = holderOf(request, values, i, error, true);
        return undefined;
      }
      values[i] = value;
      if (!fits(kinds[i], value, required[i])) {
        holder = holderOf(request, values, i + 1, undefined, false);
        return undefined;
      }
    }
    let mask = 0;
    const out = [];
    for (let i = 0; i < count; i++) {
      const value = values[i];
      if (kinds[i] === 'parameters') {
        out[i] = null;
      } else if (value === undefined) {
        if (omitted[i]) continue;
        out[i] = null;
      } else {
        out[i] = typeof value === 'string' ? (isWellFormed(value) ? value : toWellFormed(value)) : value + 0;
      }
      mask |= 1 << i;
    }
    let make = factories[mask];
    if (make === undefined) make = factories[mask] = factoryFor(mask);
    return make(out);
  };
  const takeHolder = () => {
    const taken = holder;
    holder = undefined;
    return taken;
  };
  return [convert, takeHolder];
}))";

napi_value run_request_source(napi_env env, std::string_view source) {
  napi_value result = nullptr;
  if (run_source(env, source, &result) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return result;
}

napi_value make_request_converter(napi_env env, const RequestConverterSource& source) {
  napi_value maker = run_request_source(env, kRequestConverterSource);
  if (maker == nullptr) return nullptr;
  std::string shape = source.shape();
  napi_value args[2] = {nullptr, nullptr};
  napi_value global = nullptr;
  napi_value converter = nullptr;
  napi_status status =
      sys::napi_create_string_utf8(env, source.reads.data(), source.reads.size(), &args[0]);
  if (status == napi_ok)
    status = sys::napi_create_string_utf8(env, shape.data(), shape.size(), &args[1]);
  if (status == napi_ok) status = sys::napi_get_global(env, &global);
  if (status == napi_ok) status = sys::napi_call_function(env, global, maker, 2, args, &converter);
  if (status != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return converter;
}

}  // namespace

napi_value request_converter(napi_env env, const RequestConverterSource& source) {
  std::shared_ptr<EnvState> state = env_state(env);
  auto [found, inserted] = state->js_converters.try_emplace(&source, nullptr);
  napi_value converter = nullptr;
  if (!inserted) {
    // A converter that could not be made is not tried again: its requests are read natively.
    if (found->second == nullptr ||
        sys::napi_get_reference_value(env, found->second, &converter) != napi_ok)
      return nullptr;
    return converter;
  }
  converter = make_request_converter(env, source);
  if (converter == nullptr ||
      sys::napi_create_reference(env, converter, 1, &found->second) != napi_ok) {
    found->second = nullptr;
    return nullptr;
  }
  return converter;
}

}  // namespace vornek::napi
