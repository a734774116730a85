/*
 * Makes, for one kind of reply, a pair of JavaScript functions that turn a reply into its finished
 * JavaScript value without handing its JSON text to native code. reply_converter() keys each
 * converter by its source's address, and make_reply_converter() does the work: it runs the script
 * below to get a maker function, runs the source's builders script, and calls the maker with the
 * shape and texts as JSON strings. The maker compiles the shape into nested readers and returns
 * [convert, takeText]. convert copies the reply and runs the readers over that copy; if one
 * answers FAIL, the copy's text is kept for takeText to hand out. A step that fails natively ends
 * in nullptr, which stands for having no converter.
 */
#include "napi/values/reply_converter_js.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "codec/text_writer.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json_text_js.hpp"

namespace vornek::napi {
namespace {

// The maker of a converter: (copies, shape text, builders maker, texts as a JSON array) =>
// [convert, takeText]. The readers of a shape take a copy and its nesting level and answer the
// value in its JavaScript form, or FAIL to leave the whole reply to the native reader. They
// accept only what the native reader reads to the same value:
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
// there too) for lists of a few short keys, or property by property. Arrays get their elements
// through put(), as assignable() allows, and the code made from text takes what it names from a
// scope object, so that no setter that JavaScript gives Array.prototype or Object.prototype sees
// what is made here.
constexpr std::string_view kReplyConverterSource =
    R"((function (copies, shapeText, makeBuilders, textsText) {
  'use strict';
  // Built-ins are taken once, here, and called without a property look-up on the way, so that
  // JavaScript that changes them later changes nothing a conversion does.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const { copy, textOfCopy, Members, Items, NativeText } = copies;
  const isInteger = Number.isInteger;
  const hasOwn = Object.hasOwn;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const prototypeOf = Object.getPrototypeOf;
  const ownNames = Object.getOwnPropertyNames;
  const parse = JSON.parse;
  const quote = JSON.stringify;
  const ArrayOf = Array;
  const FunctionOf = Function;
  const arrayPrototype = Array.prototype;
  const objectPrototype = Object.prototype;
  const isWellFormed = uncurry(String.prototype.isWellFormed);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const FAIL = create(null);
  const UNSET = create(null);
  const LIMIT = 100;
  const MAX_FACTORIES = 256;
  const FACTORY_KEYS = 16;
  const FACTORY_KEY_LENGTH = 64;
  // Fails here, not on a reply, where this JavaScript makes no code from text.
  new FunctionOf('return 0')();

  // Whether an array made here can take its elements 0 to count - 1 by assignment. Assigned, an
  // index that the array lacks is looked up in Array.prototype and Object.prototype (and whatever
  // JavaScript put between them) first, and a setter found there would run and take the value.
  // Array.prototype holds no index while its length is 0, and Object.prototype lists its indices
  // first, in order. The answer holds while no other JavaScript runs, as none does in a reader.
  function assignable(count) {
    if (arrayPrototype.length !== 0 || prototypeOf(arrayPrototype) !== objectPrototype) return false;
    if (count <= 16) {
      for (let i = 0; i < count; i++) if (hasOwn(objectPrototype, i)) return false;
      return true;
    }
    const names = ownNames(objectPrototype);
    return names.length === 0 || !indexBelow(names[0], count);
  }

  // Whether `key` is an array index below `count`.
  function indexBelow(key, count) {
    const index = +key;
    return isInteger(index) && index >= 0 && index < count && `${index}` === key;
  }

  // Gives `array`, made here, its element `index`: assigned where `plain` (assignable), defined
  // otherwise.
  function put(array, index, value, plain) {
    if (plain) {
      array[index] = value;
    } else {
      defineProperty(array, index, { __proto__: null, value, writable: true, enumerable: true, configurable: true });
    }
  }

  const never = () => FAIL;
  const readString = (v) => (typeof v === 'string' ? (isWellFormed(v) ? v : toWellFormed(v)) : FAIL);
  const readBool = (v) => (typeof v === 'boolean' ? v : FAIL);
  const unsigned = (max) => (v) => (typeof v === 'number' && isInteger(v) && v >= 0 && v <= max ? v + 0 : FAIL);
  const readDouble = (v) => (typeof v === 'number' ? (v === 0 ? 0 : v) : FAIL);

  // The array of what `read` makes of each copy of `items`, or FAIL.
  function arrayOf(items, depth, read) {
    const out = new ArrayOf(items.count);
    const plain = assignable(items.count);
    let i = 0;
    for (let item = items.first; item !== null; item = item.next) {
      const value = read(item.value, depth + 1);
      if (value === FAIL) return FAIL;
      put(out, i++, value, plain);
    }
    return out;
  }

  // A factory of objects with the keys of `chain` ({ key, value, next }, in order), from a chain
  // of their values.
  function factory(chain) {
    let body = '';
    for (let member = chain; member !== null; member = member.next) {
      body += `[${quote(member.key)}]: ${member === chain ? 'p' : '(p = p.next)'}.value,`;
    }
    return new FunctionOf('p', `"use strict"; return {${body}};`);
  }

  const dataFactories = create(null);
  let dataFactoryCount = 0;
  // Factories are kept for the key lists that recur (few keys, each short); any other object is
  // made property by property, so that no long key is held or compiled.
  function dataObject(chain, count) {
    let list = count <= FACTORY_KEYS ? '' : undefined;
    for (let member = chain; list !== undefined && member !== null; member = member.next) {
      const key = member.key;
      list = key.length <= FACTORY_KEY_LENGTH ? `${list}${key.length}:${key}` : undefined;
    }
    let make = list === undefined ? undefined : dataFactories[list];
    if (make === undefined && list !== undefined && dataFactoryCount < MAX_FACTORIES) {
      make = dataFactories[list] = factory(chain);
      dataFactoryCount++;
    }
    if (make !== undefined) return make(chain);
    const out = {};
    for (let member = chain; member !== null; member = member.next) {
      defineProperty(out, member.key, { __proto__: null, value: member.value, writable: true, enumerable: true, configurable: true });
    }
    return out;
  }

  // Keys whose code units all lie below 0xD800 sort by code unit as their UTF-8 bytes do.
  function plainKey(key) {
    for (let i = 0; i < key.length; i++) if (charCodeAt(key, i) >= 0xd800) return false;
    return true;
  }

  // The `count` members of `chain` sorted by key (distinct, as an object's are), merged in
  // n log n.
  function sorted(chain, count) {
    if (count < 2) return chain;
    const half = count >> 1;
    let end = chain;
    for (let i = 1; i < half; i++) end = end.next;
    let right = end.next;
    end.next = null;
    right = sorted(right, count - half);
    let left = sorted(chain, half);
    let head = null;
    let last = null;
    while (left !== null && right !== null) {
      let next;
      if (left.key < right.key) {
        next = left;
        left = left.next;
      } else {
        next = right;
        right = right.next;
      }
      if (last === null) head = next;
      else last.next = next;
      last = next;
    }
    last.next = left !== null ? left : right;
    return head;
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
    if (v instanceof Items) return arrayOf(v, depth, json);
    if (v.count === 0) return {};
    let read = null;  // the members read, in a chain of their own, the last first
    for (let member = v.first; member !== null; member = member.next) {
      if (!plainKey(member.key)) return FAIL;
      const value = json(member.value, depth + 1);
      if (value === FAIL) return FAIL;
      read = { key: member.key, value, next: read };
    }
    return dataObject(sorted(read, v.count), v.count);
  }

  // What a record skips: anything the native reader reads as JSON within the limit.
  function skippable(v, depth) {
    if (typeof v !== 'object' || v === null) return true;
    if (depth >= LIMIT || v instanceof NativeText) return false;
    for (let entry = v.first; entry !== null; entry = entry.next) if (!skippable(entry.value, depth + 1)) return false;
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
    const plain = assignable(count);
    for (let i = 0; i < count; i++) {
      index[fields[i][0]] = i;
      put(readers, i, compile(fields[i][2]), plain);
      put(marks, i, fields[i][1], plain);
      put(empties, i, marks[i] === 'd' ? emptyOf(fields[i][2]) : never, plain);
    }
    return (members, depth, tag) => {
      const vals = new ArrayOf(count);
      const plainVals = assignable(count);
      for (let i = 0; i < count; i++) put(vals, i, UNSET, plainVals);
      for (let member = members.first; member !== null; member = member.next) {
        const key = member.key;
        if (key === tag) continue;
        const at = index[key];
        if (at === undefined) {
          if (tag !== undefined || !skippable(member.value, depth + 1)) return FAIL;
          continue;
        }
        const value = readers[at](member.value, depth + 1);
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

  // A record's reader, made as code of its own from its fields: each key's value read by its
  // field's reader, the fields not met settled by their marks, and the record's object made by
  // the factory of the keys its optional fields hold (one for each set, made on first use).
  // What the code names comes from `scope`, an object without a prototype.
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
    // The object's members, as code: the required ones, and each optional one by its bit.
    let fixed = '';
    for (let k = 0; k < spec.required.length; k++)
      fixed += `[${quote(spec.required[k][0])}]: f${at(spec.required[k][1])},`;
    const extras = spec.optional.length;
    const extra = create(null);
    let mask = '0';
    for (let k = 0; k < extras; k++) {
      const field = at(spec.optional[k][1]);
      extra[k] = `[${quote(spec.optional[k][0])}]: f${field},`;
      mask += ` | (f${field} !== undefined ? ${1 << k} : 0)`;
    }
    const scope = create(null);
    let names = 'Members, FAIL, UNSET, LIMIT, skippable, factories, factoryOf';
    let params = '';
    scope.Members = Members;
    scope.FAIL = FAIL;
    scope.UNSET = UNSET;
    scope.LIMIT = LIMIT;
    scope.skippable = skippable;
    scope.factories = create(null);
    for (let i = 0; i < count; i++) {
      params += `${i > 0 ? ', ' : ''}f${i}`;
      names += `, r${i}, d${i}`;
      scope[`r${i}`] = compile(fields[i][2]);
      scope[`d${i}`] = fields[i][1] === 'd' ? emptyOf(fields[i][2]) : never;
    }
    scope.factoryOf = (bits) => {
      let body = fixed;
      for (let k = 0; k < extras; k++) if ((bits & (1 << k)) !== 0) body += extra[k];
      return new FunctionOf(params, `"use strict"; return {${body}};`);
    };
    // Named after the record, so that a profile shows whose reader runs.
    let source = `"use strict"; const {${names}} = scope;\n` +
      `return function read${identifier(shape.r)}(v, depth) {\n` +
      'if (!(v instanceof Members) || depth >= LIMIT) return FAIL;\n' +
      'const n = depth + 1;\n';
    for (let i = 0; i < count; i++) source += `let f${i} = UNSET;\n`;
    source += 'for (let e = v.first; e !== null; e = e.next) {\nconst x = e.value;\nswitch (e.key) {\n';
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
    source += `const m = ${mask};\nlet make = factories[m];\n` +
      'if (make === undefined) make = factories[m] = factoryOf(m);\n' +
      `return make(${params});\n};`;
    return new FunctionOf('scope', source)(scope);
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
      let name;
      for (let member = v.first; member !== null; member = member.next) {
        if (member.key === tag) {
          name = member.value;
          break;
        }
      }
      if (typeof name !== 'string') return FAIL;
      const variant = variants[name];
      if (variant === undefined) return FAIL;
      if (variant.read === null) return v.count === 1 ? build(variant.index, null) : FAIL;
      const vals = variant.read(v, depth, tag);
      return vals === FAIL ? FAIL : build(variant.index, vals);
    };
  }

  function listReader(item) {
    return (v, depth) => (v instanceof Items && depth < LIMIT ? arrayOf(v, depth, item) : FAIL);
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

  const builders = makeBuilders(record, parse(textsText));
  const read = compile(parse(shapeText));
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

// `texts` as a JSON array, which JavaScript parses into an array of its own (an array filled
// from here would go through any setter that JavaScript gave Array.prototype).
std::string texts_text(std::span<const std::string_view> texts) {
  // An empty span gives "[]", which parses to an empty array, so a source without texts needs no
  // case of its own. Two texts x and y give ["x","y"].
  std::string out = "[";
  // The order of the span is kept, so element i of the parsed array is texts[i]. The maker passes
  // that array on as the second argument of the builders function, where a text can be told from
  // the others only by its position.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The comma goes before each element but the first: three texts get commas at i = 1 and i = 2.
    // One after the last element would make JSON.parse throw in the maker, and there would be no
    // converter at all.
    if (i > 0) out += ',';
    // The texts may hold quotes, backslashes or control characters, so each has to become a
    // complete JSON string literal here. The script parses the whole array in one go, which means
    // that a single badly quoted text would cost the converter, not just that text.
    codec::append_quoted(out, texts[i]);
  }
  out += ']';
  return out;
}

// Answers the [convert, takeText] array, or nullptr when a step fails. The steps run from the
// shared copy functions to the two scripts, then the two strings, then the call that ties them
// together. The result is a plain handle, valid only as long as the handle scope it was made in;
// no reference to it is created here, so keeping it for later replies is the business of
// function_made_once().
napi_value make_reply_converter(napi_env env, const ReplyConverterSource& source) {
  // The script takes copy, textOfCopy and the classes Members, Items and NativeText from this
  // object. The readers tell objects from arrays with instanceof, so the classes have to be the
  // very ones that copy() makes its results from. With a different set, each record, sum and list
  // reader would answer FAIL and the replies would go as text.
  napi_value copies = json_copy_functions(env);
  if (copies == nullptr) return nullptr;
  // Running the source only yields the maker function, as it is one function expression in
  // parentheses; its body runs at the call further down. Everything declared in the body therefore
  // belongs to one converter: its compiled readers, its object factories, its pending text and its
  // RECORD mark. A record spec made with the `record` function of another converter carries
  // another mark and is refused.
  napi_value maker = run_source_or_null(env, kReplyConverterSource);
  // This must yield a function as well, which the maker calls with `record` and the parsed texts.
  // The object it returns needs an own key for each name in the shape: a record's name must lead
  // to what record() returned, a sum's name to a function that takes the variant's index and its
  // field values (null for a variant without fields). A wrong entry throws a TypeError while the
  // shape is compiled, before any reply is read.
  napi_value builders = run_source_or_null(env, source.builders);
  // Both handles are checked before either is used. A null napi_value is no JavaScript value, so
  // it must not get into the argument array.
  if (maker == nullptr || builders == nullptr) return nullptr;
  // The shape is JSON that compile() walks from the outside in. For example {"l":{"o":"u32"}}
  // becomes a list reader around an optional reader around an integer reader: the reply [7,null]
  // gives [7, undefined], while [7,-1] makes the inner reader answer FAIL, which arrayOf passes
  // up, so the whole reply goes as text. A shape that compile() does not know raises no error; it
  // becomes a reader that always answers FAIL.
  std::string shape = source.shape();
  std::string texts = texts_text(source.texts());
  // The slots follow the maker's parameters: copies, shape text, builders maker, texts. Slots 1
  // and 3 start out null and are filled by the two string calls below; the call to the maker is
  // reached only when both have succeeded, so no null slot is ever passed.
  napi_value args[4] = {copies, nullptr, builders, nullptr};
  napi_value global = nullptr;
  napi_value converter = nullptr;
  // From here on each step runs only while status is still napi_ok, so the first failure skips the
  // rest and is the one tested at the end. The sizes are passed explicitly, so the strings are not
  // measured up to a terminating NUL.
  napi_status status = sys::napi_create_string_utf8(env, shape.data(), shape.size(), &args[1]);
  if (status == napi_ok)
    status = sys::napi_create_string_utf8(env, texts.data(), texts.size(), &args[3]);
  // The global object serves only as the receiver that napi_call_function requires. The maker
  // never reads `this`.
  if (status == napi_ok) status = sys::napi_get_global(env, &global);
  // The maker does all its compiling in this call, so a reply pays only for reading, and for an
  // object factory when it brings a new set of keys. Take a record with optional keys b and c, in
  // that order: they have the bits 1 and 2, so a reply holding only c gives the mask 2. The
  // factory for mask 2 is made on the first such reply and reused by later ones. The call throws
  // where JavaScript may not make code from strings, as the script tries that first.
  if (status == napi_ok) status = sys::napi_call_function(env, global, maker, 4, args, &converter);
  // One test covers the two strings, the global object and the call. When the maker threw,
  // napi_call_function reports napi_pending_exception and leaves the exception pending in the
  // environment.
  if (status != napi_ok) {
    // Having no converter is an ordinary outcome, since replies can still go as JSON text. A
    // pending exception left behind would make later Node-API calls on this thread fail, and would
    // be thrown into JavaScript once the native callback returns.
    clear_pending_exception(env);
    // PromiseRaw::attach_converted documents what happens without a converter: the record is
    // attached with Delivery::JsonText.
    return nullptr;
  }
  // The two functions share one text slot, so takeText belongs right after a convert that returned
  // undefined, before the next convert. A successful convert does not touch the slot, and an older
  // text would still be in it. A null or undefined reply is not copied at all: it leaves the text
  // "null". takeText empties the slot, so a long text is not kept alive and a second call gets
  // undefined.
  return converter;
}

}  // namespace

// The key is the address of `source`, not its contents: two equal sources at different addresses
// get a converter each. The source should therefore stay at one address for as long as its
// converter may be asked for, as with an object of static storage duration. A temporary would not
// do, because another source placed at the same address later would be taken for it.
napi_value reply_converter(napi_env env, const ReplyConverterSource& source) {
  // A converter that could not be made is not tried again: its kind goes as text.
  return function_made_once(env, &source, [](napi_env env, const void* key) {
    // The lambda captures nothing; the source reaches it through `key`, the same pointer that was
    // passed in as &source with its type erased. The cast has to name exactly that type, so the
    // two must be changed together.
    return make_reply_converter(env, *static_cast<const ReplyConverterSource*>(key));
  });
}

}  // namespace vornek::napi
