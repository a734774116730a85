#include "napi/values/reply_converter_js.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json_text_js.hpp"

namespace vornek::napi {
namespace {

// The maker of a converter: (copies, shape text, builders maker, texts) => [convert, takeText].
// The readers of a shape take a copy and its nesting level and answer the value in its
// JavaScript form, or FAIL to leave the whole reply to the native reader. They accept only what
// the native reader reads to the same value:
// - strings, with lone surrogates replaced, as the reader's UTF-8 makes them;
// - unsigned integers that the text carries as integers (up to 2^32 - 1), -0 as 0; doubles,
//   -0 as 0 (the text writes it "0"); no 32-bit floats (the text reader rounds them its own way);
// - records in their object form only, unknown keys skipped when they hold plain JSON;
// - internally tagged sums whose object holds the tag and the variant's own fields only;
// - JSON values, with keys in the byte order the native map keeps (keys with code units from
//   0xD800 on, whose UTF-16 order is not that order, are left to the native reader);
// - nothing nested LIMIT levels deep, well within the native reader's own limit.
// Objects are made with every key an own data property, as the native writers define them: by
// factories of one key list each (`{[key]: value}` literals; a "__proto__" key is an own key
// there too) for lists of a few short keys, or property by property.
constexpr std::string_view kReplyConverterSource =
    R"((function (copies, shapeText, makeBuilders, texts) {
  'use strict';
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const { copy, textOfCopy, Members, NativeText } = copies;
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const hasOwn = Object.hasOwn;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const apply = Reflect.apply;
  const quote = JSON.stringify;
  const ArrayOf = Array;
  const FunctionOf = Function;
  const isWellFormed = uncurry(String.prototype.isWellFormed);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const sort = uncurry(Array.prototype.sort);
  const FAIL = create(null);
  const UNSET = create(null);
  const LIMIT = 100;
  const MAX_FACTORIES = 256;
  const FACTORY_KEYS = 16;
  const FACTORY_KEY_LENGTH = 64;
  // Fails here, not on a reply, where this JavaScript makes no code from text.
  new FunctionOf('return 0')();

  const never = () => FAIL;
  const readString = (v) => (typeof v === 'string' ? (isWellFormed(v) ? v : toWellFormed(v)) : FAIL);
  const readBool = (v) => (typeof v === 'boolean' ? v : FAIL);
  const unsigned = (max) => (v) => (typeof v === 'number' && isInteger(v) && v >= 0 && v <= max ? v + 0 : FAIL);
  const readDouble = (v) => (typeof v === 'number' ? (v === 0 ? 0 : v) : FAIL);

  // A factory of objects with `keys`, from an array of their values.
  function factory(keys) {
    let source = '"use strict"; return (v) => ({';
    for (let i = 0; i < keys.length; i++) source += `${i > 0 ? ',' : ''}[${quote(keys[i])}]: v[${i}]`;
    return new FunctionOf(`${source}});`)();
  }

  const dataFactories = create(null);
  let dataFactoryCount = 0;
  // Factories are kept for the key lists that recur (few keys, each short); any other object is
  // made property by property, so that no long key is held or compiled.
  function dataObject(keys, values) {
    let list = keys.length <= FACTORY_KEYS ? '' : undefined;
    for (let i = 0; list !== undefined && i < keys.length; i++) {
      list = keys[i].length <= FACTORY_KEY_LENGTH ? `${list}${keys[i].length}:${keys[i]}` : undefined;
    }
    let make = list === undefined ? undefined : dataFactories[list];
    if (make === undefined && list !== undefined && dataFactoryCount < MAX_FACTORIES) {
      make = dataFactories[list] = factory(keys);
      dataFactoryCount++;
    }
    if (make !== undefined) return make(values);
    const out = {};
    for (let i = 0; i < keys.length; i++) {
      defineProperty(out, keys[i], { __proto__: null, value: values[i], writable: true, enumerable: true, configurable: true });
    }
    return out;
  }

  // Keys whose code units all lie below 0xD800 sort by code unit as their UTF-8 bytes do.
  function plainKey(key) {
    for (let i = 0; i < key.length; i++) if (charCodeAt(key, i) >= 0xd800) return false;
    return true;
  }

  function json(v, depth) {
    switch (typeof v) {
      case 'string': return isWellFormed(v) ? v : toWellFormed(v);
      case 'number': return v === 0 ? 0 : v;
      case 'boolean': return v;
      default: break;
    }
    if (v === null) return null;
    if (depth >= LIMIT || v instanceof NativeText) return FAIL;
    if (isArray(v)) {
      const out = new ArrayOf(v.length);
      for (let i = 0; i < v.length; i++) {
        const item = json(v[i], depth + 1);
        if (item === FAIL) return FAIL;
        out[i] = item;
      }
      return out;
    }
    const entries = v.entries;
    const count = entries.length >> 1;
    const keys = [];
    const values = [];
    for (let n = 0; n < count; n++) {
      const key = entries[2 * n];
      if (!plainKey(key)) return FAIL;
      const value = json(entries[2 * n + 1], depth + 1);
      if (value === FAIL) return FAIL;
      keys[n] = key;
      values[n] = value;
    }
    if (count === 0) return {};
    if (count <= FACTORY_KEYS) {
      insertionSort(keys, values);
      return dataObject(keys, values);
    }
    const order = [];
    for (let n = 0; n < count; n++) order[n] = n;
    sort(order, (a, b) => (keys[a] < keys[b] ? -1 : 1));
    const sortedKeys = [];
    const sortedValues = [];
    for (let n = 0; n < count; n++) {
      sortedKeys[n] = keys[order[n]];
      sortedValues[n] = values[order[n]];
    }
    return dataObject(sortedKeys, sortedValues);
  }

  // Sorts a few distinct keys, and their values with them.
  function insertionSort(keys, values) {
    for (let n = 1; n < keys.length; n++) {
      const key = keys[n];
      const value = values[n];
      let at = n;
      for (; at > 0 && keys[at - 1] > key; at--) {
        keys[at] = keys[at - 1];
        values[at] = values[at - 1];
      }
      keys[at] = key;
      values[at] = value;
    }
  }

  // What a record skips: anything the native reader reads as JSON within the limit.
  function skippable(v, depth) {
    if (typeof v !== 'object' || v === null) return true;
    if (depth >= LIMIT || v instanceof NativeText) return false;
    if (isArray(v)) {
      for (let i = 0; i < v.length; i++) if (!skippable(v[i], depth + 1)) return false;
      return true;
    }
    const entries = v.entries;
    for (let i = 1; i < entries.length; i += 2) if (!skippable(entries[i], depth + 1)) return false;
    return true;
  }

  // The value a defaulted field takes when absent: its type's empty value.
  function emptyOf(shape) {
    switch (shape) {
      case 's': return () => '';
      case 'b': return () => false;
      case 'u8': case 'u32': case 'u64': case 'f64': return () => 0;
      case 'j': return () => null;
      default: break;
    }
    if (typeof shape === 'object' && hasOwn(shape, 'o')) return () => undefined;
    if (typeof shape === 'object' && hasOwn(shape, 'l')) return () => new ArrayOf(0);
    return never;
  }

  // Reads the members of a record's object into its fields, in declaration order; `tag`, when
  // given, is the key of a sum's tag, skipped, and no other unknown key is taken then. The
  // returned reader answers the fields' values, or FAIL.
  function fieldsReader(fields) {
    const count = fields.length;
    const index = create(null);
    const readers = [];
    const marks = [];
    const empties = [];
    for (let i = 0; i < count; i++) {
      index[fields[i][0]] = i;
      readers[i] = compile(fields[i][2]);
      marks[i] = fields[i][1];
      empties[i] = marks[i] === 'd' ? emptyOf(fields[i][2]) : never;
    }
    return (entries, depth, tag) => {
      const vals = [];
      for (let i = 0; i < count; i++) vals[i] = UNSET;
      for (let i = 0; i < entries.length; i += 2) {
        const key = entries[i];
        if (key === tag) continue;
        const at = index[key];
        if (at === undefined) {
          if (tag !== undefined || !skippable(entries[i + 1], depth + 1)) return FAIL;
          continue;
        }
        const value = readers[at](entries[i + 1], depth + 1);
        if (value === FAIL) return FAIL;
        vals[at] = value;
      }
      for (let i = 0; i < count; i++) {
        if (vals[i] !== UNSET) continue;
        if (marks[i] === 'r') return FAIL;
        const value = marks[i] === 'd' ? empties[i]() : undefined;
        if (value === FAIL) return FAIL;
        vals[i] = value;
      }
      return vals;
    };
  }

  function builderOf(name) {
    const builder = hasOwn(builders, name) ? builders[name] : undefined;
    if (typeof builder !== 'function') throw new TypeError(`no builder for ${name}`);
    return builder;
  }

  // `name` with every character that cannot stand in a JavaScript identifier dropped.
  function identifier(name) {
    let out = '';
    for (let i = 0; i < name.length; i++) {
      const code = charCodeAt(name, i);
      if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122) || code === 95)
        out += name[i];
    }
    return out;
  }

  // A copy of `list` with `last` after its elements (the parameters and body of a function made
  // from text), made without an iterator that JavaScript could have changed.
  function withLast(list, last) {
    const out = [];
    for (let i = 0; i < list.length; i++) out[i] = list[i];
    out[list.length] = last;
    return out;
  }

  // A record's reader, made as code of its own from its fields: each key's value read by its
  // field's reader, the fields not met settled by their marks, and the record's object made by
  // the factory of the keys its optional fields hold (one for each set, made on first use).
  function recordReader(shape) {
    const spec = hasOwn(builders, shape.r) ? builders[shape.r] : undefined;
    if (typeof spec !== 'object' || spec === null || spec.kind !== RECORD)
      throw new TypeError(`no builder for ${shape.r}`);
    const fields = shape.f;
    const count = fields.length;
    const at = (field) => {
      for (let i = 0; i < count; i++) if (fields[i][0] === field) return i;
      throw new TypeError(`no field ${field}`);
    };
    const fixed = [];
    const extra = [];
    for (let i = 0; i < spec.required.length; i++) fixed[i] = at(spec.required[i][1]);
    for (let i = 0; i < spec.optional.length; i++) extra[i] = at(spec.optional[i][1]);
    const params = [];
    const names = ['Members', 'FAIL', 'UNSET', 'LIMIT', 'skippable', 'factories', 'factoryOf'];
    const args = [Members, FAIL, UNSET, LIMIT, skippable, create(null), null];
    for (let i = 0; i < count; i++) {
      params[i] = `f${i}`;
      names[names.length] = `r${i}`;
      args[args.length] = compile(fields[i][2]);
      names[names.length] = `d${i}`;
      args[args.length] = fields[i][1] === 'd' ? emptyOf(fields[i][2]) : never;
    }
    args[6] = (mask) => {
      let body = '';
      for (let k = 0; k < fixed.length; k++) body += `[${quote(spec.required[k][0])}]: f${fixed[k]},`;
      for (let k = 0; k < extra.length; k++) {
        if ((mask & (1 << k)) !== 0) body += `[${quote(spec.optional[k][0])}]: f${extra[k]},`;
      }
      return apply(FunctionOf, null, withLast(params, `"use strict"; return {${body}};`));
    };
    // Named after the record, so that a profile shows whose reader runs.
    let source = `"use strict"; return function read${identifier(shape.r)}(v, depth) {\n` +
      'if (!(v instanceof Members) || depth >= LIMIT) return FAIL;\n' +
      'const e = v.entries;\nconst n = depth + 1;\n';
    for (let i = 0; i < count; i++) source += `let f${i} = UNSET;\n`;
    source += 'for (let i = 0; i < e.length; i += 2) {\nconst x = e[i + 1];\nswitch (e[i]) {\n';
    for (let i = 0; i < count; i++) {
      source += `case ${quote(fields[i][0])}: f${i} = r${i}(x, n); if (f${i} === FAIL) return FAIL; break;\n`;
    }
    source += 'default: if (!skippable(x, n)) return FAIL;\n}\n}\n';
    for (let i = 0; i < count; i++) {
      const mark = fields[i][1];
      if (mark === 'r') source += `if (f${i} === UNSET) return FAIL;\n`;
      else if (mark === 'o') source += `if (f${i} === UNSET) f${i} = undefined;\n`;
      else source += `if (f${i} === UNSET) { f${i} = d${i}(); if (f${i} === FAIL) return FAIL; }\n`;
    }
    let mask = '0';
    for (let k = 0; k < extra.length; k++) mask += ` | (f${extra[k]} !== undefined ? ${1 << k} : 0)`;
    source += `const m = ${mask};\nlet make = factories[m];\n` +
      'if (make === undefined) make = factories[m] = factoryOf(m);\n' +
      `return make(${params.join(', ')});\n};`;
    return apply(apply(FunctionOf, null, withLast(names, source)), null, args);
  }

  function sumReader(shape) {
    const tag = shape.t;
    const build = builderOf(shape.n);
    const variants = create(null);
    for (let i = 0; i < shape.v.length; i++) {
      const name = shape.v[i][0];
      const form = shape.v[i][1];
      const fields = shape.v[i][2];
      let read = never;
      if (form === 'u') read = null;
      else if (form === 's' && typeof fields === 'object' && fields !== null) read = fieldsReader(fields.f);
      variants[name] = { index: i, read };
    }
    return (v, depth) => {
      if (!(v instanceof Members) || depth >= LIMIT) return FAIL;
      const entries = v.entries;
      let name;
      for (let i = 0; i < entries.length; i += 2) {
        if (entries[i] === tag) {
          name = entries[i + 1];
          break;
        }
      }
      if (typeof name !== 'string') return FAIL;
      const variant = variants[name];
      if (variant === undefined) return FAIL;
      if (variant.read === null) return entries.length === 2 ? build(variant.index, null) : FAIL;
      const vals = variant.read(entries, depth, tag);
      return vals === FAIL ? FAIL : build(variant.index, vals);
    };
  }

  function listReader(item) {
    return (v, depth) => {
      if (!isArray(v) || depth >= LIMIT) return FAIL;
      const out = new ArrayOf(v.length);
      for (let i = 0; i < v.length; i++) {
        const value = item(v[i], depth + 1);
        if (value === FAIL) return FAIL;
        out[i] = value;
      }
      return out;
    };
  }

  function optionalReader(inner) {
    return (v, depth) => (v === null ? undefined : inner(v, depth));
  }

  function compile(shape) {
    switch (shape) {
      case 's': return readString;
      case 'b': return readBool;
      case 'u8': return unsigned(255);
      case 'u32': case 'u64': return unsigned(4294967295);
      case 'f64': return readDouble;
      case 'j': return json;
      default: break;
    }
    if (typeof shape !== 'object' || shape === null) return never;
    if (hasOwn(shape, 'l')) return listReader(compile(shape.l));
    if (hasOwn(shape, 'o')) return optionalReader(compile(shape.o));
    if (hasOwn(shape, 'r')) return recordReader(shape);
    if (hasOwn(shape, 't')) return sumReader(shape);
    return never;
  }

  // record(required, optional): a record's builder (see reply_converter_js.hpp).
  const RECORD = create(null);
  const record = (required, optional) => ({ __proto__: null, kind: RECORD, required, optional });

  const builders = makeBuilders(record, texts);
  const read = compile(JSON.parse(shapeText));
  let text;
  const convert = (value) => {
    if (value === undefined || value === null) {
      text = 'null';
      return undefined;
    }
    const copied = copy(value);
    const converted = read(copied, 0);
    if (converted !== FAIL) return converted;
    text = textOfCopy(copied);
    return undefined;
  };
  const takeText = () => {
    const taken = text;
    text = undefined;
    return taken;
  };
  return [convert, takeText];
}))";

napi_value run_reply_source(napi_env env, std::string_view source) {
  napi_value result = nullptr;
  if (run_source(env, source, &result) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return result;
}

napi_value make_reply_converter(napi_env env, const ReplyConverterSource& source) {
  napi_value copies = json_copy_functions(env);
  if (copies == nullptr) return nullptr;
  napi_value maker = run_reply_source(env, kReplyConverterSource);
  napi_value builders = run_reply_source(env, source.builders);
  if (maker == nullptr || builders == nullptr) return nullptr;
  std::string shape = source.shape();
  std::span<const std::string_view> texts = source.texts();
  napi_value args[4] = {copies, nullptr, builders, nullptr};
  napi_value global = nullptr;
  napi_value converter = nullptr;
  napi_status status = sys::napi_create_string_utf8(env, shape.data(), shape.size(), &args[1]);
  if (status == napi_ok) status = sys::napi_create_array_with_length(env, texts.size(), &args[3]);
  for (std::size_t i = 0; status == napi_ok && i < texts.size(); ++i) {
    napi_value text = nullptr;
    status = sys::napi_create_string_utf8(env, texts[i].data(), texts[i].size(), &text);
    if (status == napi_ok)
      status = sys::napi_set_element(env, args[3], static_cast<std::uint32_t>(i), text);
  }
  if (status == napi_ok) status = sys::napi_get_global(env, &global);
  if (status == napi_ok) status = sys::napi_call_function(env, global, maker, 4, args, &converter);
  if (status != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return converter;
}

}  // namespace

napi_value reply_converter(napi_env env, const ReplyConverterSource& source) {
  std::shared_ptr<EnvState> state = env_state(env);
  auto [found, inserted] = state->js_converters.try_emplace(&source, nullptr);
  napi_value converter = nullptr;
  if (!inserted) {
    // A converter that could not be made is not tried again: its kind goes as text.
    if (found->second == nullptr ||
        sys::napi_get_reference_value(env, found->second, &converter) != napi_ok)
      return nullptr;
    return converter;
  }
  converter = make_reply_converter(env, source);
  if (converter == nullptr ||
      sys::napi_create_reference(env, converter, 1, &found->second) != napi_ok) {
    found->second = nullptr;
    return nullptr;
  }
  return converter;
}

}  // namespace vornek::napi
