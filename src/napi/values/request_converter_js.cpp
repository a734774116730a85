#include "napi/values/request_converter_js.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "napi/guarded_call.hpp"
#include "napi/values/function.hpp"

namespace vornek::napi {
namespace {

// The maker of a converter: (reads, shape) => [convert, takeHolder]. The JSON object is made by
// a factory of its key list (a `{[key]: value}` literal: every key an own data property, as the
// native writer defines them), one for each set of fields present. The holder has every key of
// the reads as an own property, so that nothing inherited is read in its place: the values read,
// a getter that throws again what a read threw, and after them getters that read the request
// itself, for the fields not read yet. The tables made here are objects without a prototype, and
// the code made from text takes its parameters as one list: an array filled here would go
// through any setter that JavaScript gave Array.prototype or Object.prototype.
constexpr std::string_view kRequestConverterSource = R"((function (readsText, shapeText) {
  'use strict';
  // Built-ins are taken once, here, so that JavaScript that changes them later changes nothing
  // a conversion does.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const isInteger = Number.isInteger;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const parse = JSON.parse;
  const quote = JSON.stringify;
  const FunctionOf = Function;
  const isWellFormed = uncurry(String.prototype.isWellFormed);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const reads = parse(readsText);
  const fields = parse(shapeText).f;
  if (fields.length !== reads.length || reads.length > 30) throw new TypeError('reads and fields differ');
  const count = reads.length;
  const keys = create(null);
  const kinds = create(null);
  const required = create(null);
  const jsonKeys = create(null);
  const omitted = create(null);
  for (let i = 0; i < count; i++) {
    keys[i] = reads[i][0];
    kinds[i] = reads[i][1];
    required[i] = reads[i][2] === 1;
    jsonKeys[i] = fields[i][0];
    omitted[i] = fields[i].length > 3 && fields[i][3] === 1;
  }
  // The fields in the byte order of their JSON keys (ASCII, so code unit order).
  const order = create(null);
  for (let i = 0; i < count; i++) {
    let at = i;
    for (; at > 0 && jsonKeys[order[at - 1]] > jsonKeys[i]; at--) order[at] = order[at - 1];
    order[at] = i;
  }

  const list = (n) => {
    let text = '';
    for (let i = 0; i < n; i++) text += `${i > 0 ? ', ' : ''}v${i}`;
    return text;
  };
  const params = list(count);
  // A function of the fields' values (in the reads' order) making the object of the fields
  // that `mask` holds.
  function factoryFor(mask) {
    let body = '';
    for (let n = 0; n < count; n++) {
      const i = order[n];
      if ((mask & (1 << i)) !== 0) body += `[${quote(jsonKeys[i])}]: v${i},`;
    }
    return new FunctionOf(params, `"use strict"; return {${body}};`);
  }
  const factories = create(null);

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
  const leave = (what) => {
    holder = what;
    return undefined;
  };

  // The converter, made as code of its own from the reads: each key read by its name, checked
  // before the next is read, then the values written as the JSON form writes them.
  function fits(i) {
    const v = `v${i}`;
    const absent = required[i] ? 'false' : `${v} === undefined`;
    if (kinds[i] === 's') return `${absent} || typeof ${v} === 'string'`;
    if (kinds[i] === 'u32') {
      return `${absent} || (typeof ${v} === 'number' && isInteger(${v}) && ${v} >= 0 && ${v} <= 4294967295)`;
    }
    return `${v} === undefined`;  // parameters: only an absent one is written here
  }
  let source = '"use strict"; return function convertRequest(request) {\n' +
    "if ((typeof request !== 'object' || request === null) && typeof request !== 'function') return leave(request);\n";
  for (let i = 0; i < count; i++) source += `let v${i};\n`;
  for (let i = 0; i < count; i++) {
    source += `try { v${i} = request[${quote(keys[i])}]; } catch (error) { ` +
      `return leave(holderOf(request, [${list(i)}], ${i}, error, true)); }\n` +
      `if (!(${fits(i)})) return leave(holderOf(request, [${list(i + 1)}], ${i + 1}, undefined, false));\n`;
  }
  let mask = '0';
  for (let i = 0; i < count; i++) {
    const v = `v${i}`;
    if (kinds[i] === 'parameters') {
      source += `${v} = null;\n`;
    } else if (kinds[i] === 's') {
      source += `if (${v} !== undefined) ${v} = isWellFormed(${v}) ? ${v} : toWellFormed(${v});\n`;
    } else {
      source += `if (${v} !== undefined) ${v} = ${v} + 0;\n`;
    }
    if (kinds[i] !== 'parameters' && omitted[i]) {
      mask += ` | (${v} !== undefined ? ${1 << i} : 0)`;
    } else {
      if (kinds[i] !== 'parameters') source += `if (${v} === undefined) ${v} = null;\n`;
      mask += ` | ${1 << i}`;
    }
  }
  source += `const m = ${mask};\nlet make = factories[m];\n` +
    'if (make === undefined) make = factories[m] = factoryFor(m);\n' +
    `return make(${list(count)});\n};`;
  const convert = new FunctionOf('isInteger, isWellFormed, toWellFormed, holderOf, leave, factories, factoryFor',
    source)(isInteger, isWellFormed, toWellFormed, holderOf, leave, factories, factoryFor);
  const takeHolder = () => {
    const taken = holder;
    holder = undefined;
    return taken;
  };
  return [convert, takeHolder];
}))";

napi_value make_request_converter(napi_env env, const RequestConverterSource& source) {
  napi_value maker = run_source_or_null(env, kRequestConverterSource);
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
  // A converter that could not be made is not tried again: its requests are read natively.
  return function_made_once(env, &source, [](napi_env env, const void* key) {
    return make_request_converter(env, *static_cast<const RequestConverterSource*>(key));
  });
}

}  // namespace vornek::napi
