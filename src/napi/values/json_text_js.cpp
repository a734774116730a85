#include "napi/values/json_text_js.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "napi/callback.hpp"
#include "napi/env_state.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"

namespace vornek::napi {
namespace {

// The reader, over `nativeText(value, depth)`, which reads a value natively at its depth (and
// throws as the native reader fails), `longText(string)`, which escapes a long string natively,
// and Node's `isProxy` and `isExternal`. It mirrors
// json.cpp's `from_js`:
// - objects: the keys a for-in loop visits (own and inherited, enumerable, no symbols: the keys
//   Node-API lists), each property read once, in that order, undefined ones left out;
// - arrays (true arrays, not proxies): the length read once, then each element;
// - strings: lone surrogates become U+FFFD, as Node-API's UTF-8 copy makes them;
// - numbers: whole ones from -2^31 to 2^32 - 1 are integers, every other finite one a float,
//   whose text is given a ".0" when it would read as an integer.
// Depth is counted as the native reader counts it, which fails at kMaxJsonDepth.
constexpr std::string_view kReaderSource =
    R"((function (nativeText, longText, isProxy, isExternal) {
  'use strict';
  const MAX_DEPTH = 128;  // kMaxJsonDepth
  // A JavaScript string holds at most 2^29 - 24 characters, and a reply's text may be longer:
  // the text is handed over in pieces once it grows past PIECE (checked after each key and each
  // value, so that the text never holds more than PIECE and one token), and a string longer
  // than LONG_STRING (whose escaped text may be six times as long) is escaped natively.
  const PIECE = 1 << 24;
  const LONG_STRING = 1 << 24;
  // Built-ins are taken once, here, and called without a property look-up on the way (a `call`
  // of our own, no regular expression, no Map), so that JavaScript that changes them later
  // changes nothing the reader does.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const quote = JSON.stringify;
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const isFinite = Number.isFinite;
  const prototypeOf = Object.getPrototypeOf;
  const create = Object.create;
  const objectPrototype = Object.prototype;
  const isWellFormed = uncurry(String.prototype.isWellFormed);
  const toWellFormed = uncurry(String.prototype.toWellFormed);
  const includes = uncurry(String.prototype.includes);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const toText = String;
  // Most keys recur from call to call: short ones are kept quoted, up to a bound.
  const quotedKeys = create(null);
  let quotedKeyCount = 0;

  // What the current read has written: the text since the last piece, and the pieces before it
  // (strings, and native pieces: the texts of long strings and of what was read natively), in
  // an object without a prototype, so that no setter of Array.prototype sees them.
  let out = '';
  let pieces = null;
  let pieceCount = 0;

  function flush() {
    if (pieces === null) pieces = create(null);
    pieces[pieceCount++] = out;
    out = '';
  }

  // A text of the native reader: a string, or a native piece when too long for one.
  function writeNative(text) {
    if (typeof text === 'string') {
      out += text;
    } else {
      flush();
      pieces[pieceCount++] = text;
    }
  }

  function needsEscape(text) {
    for (let i = 0; i < text.length; i++) {
      const code = charCodeAt(text, i);
      if (code < 0x20 || code === 0x22 || code === 0x5c) return true;
    }
    return false;
  }

  function quotedText(text) {
    if (!isWellFormed(text)) text = toWellFormed(text);
    return needsEscape(text) ? quote(text) : '"' + text + '"';
  }

  function writeString(text) {
    if (text.length > LONG_STRING) {
      writeNative(longText(text));
    } else {
      out += quotedText(text);
    }
  }

  function writeKey(key) {
    let text = quotedKeys[key];
    if (text !== undefined) {
      out += text;
    } else if (key.length <= 64) {
      text = quotedText(key);
      if (quotedKeyCount < 1024) {
        quotedKeys[key] = text;
        quotedKeyCount++;
      }
      out += text;
    } else {
      writeString(key);
    }
  }

  // A proxy above an object would see its traps run in another order by a for-in loop than by
  // Node-API's listing of keys: such an object is read natively. The walk stops at the first
  // proxy, so none of its traps runs.
  function proxyAbove(object) {
    return proxyFrom(prototypeOf(object));
  }

  function proxyFrom(prototype) {
    for (let above = prototype; above !== null && above !== objectPrototype;
         above = prototypeOf(above)) {
      if (isProxy(above)) return true;
    }
    return false;
  }

  function writeNumber(number, depth) {
    if (isInteger(number)) {
      const text = toText(number);
      if (number >= -2147483648 && number <= 4294967295 || includes(text, 'e')) {
        out += text;
      } else {
        out += text + '.0';
      }
    } else if (isFinite(number)) {
      out += toText(number);
    } else {
      writeNative(nativeText(number, depth));
    }
  }

  function writeArray(array, depth) {
    const length = array.length;
    out += '[';
    for (let i = 0; i < length; i++) {
      if (i > 0) out += ',';
      write(array[i], depth + 1);
      if (out.length >= PIECE) flush();
    }
    out += ']';
  }

  function writeObject(object, depth) {
    out += '{';
    let first = true;
    for (const key in object) {
      const field = object[key];
      if (field === undefined) continue;
      if (!first) out += ',';
      first = false;
      writeKey(key);
      out += ':';
      if (out.length >= PIECE) flush();
      write(field, depth + 1);
      if (out.length >= PIECE) flush();
    }
    out += '}';
  }

  function write(value, depth) {
    if (depth >= MAX_DEPTH) return writeNative(nativeText(value, depth));
    switch (typeof value) {
      case 'string':
        return writeString(value);
      case 'number':
        return writeNumber(value, depth);
      case 'boolean':
        out += value ? 'true' : 'false';
        return;
      case 'object':
        if (value === null) {
          out += 'null';
        } else if (isProxy(value) || (prototypeOf(value) === null && isExternal(value))) {
          writeNative(nativeText(value, depth));
        } else if (isArray(value)) {
          writeArray(value, depth);
        } else if (proxyAbove(value)) {
          writeNative(nativeText(value, depth));
        } else {
          writeObject(value, depth);
        }
        return;
      default:  // undefined, symbols, functions, big integers
        return writeNative(nativeText(value, depth));
    }
  }

  // Copies: what write() reads of a value, read the same way (each property once, in the same
  // order, with the same values handed to the native reader at the same moments), kept so that a
  // checker can look at it without running anything of the value's, and its text can still be
  // written, the same, when the checker leaves it to the native reader. An object is a Members,
  // a list of its keys and the copies of their values; an array an Items, a list of the copies
  // of its elements; a value of the native reader the NativeText it gave; any other a primitive
  // that write() writes itself. The lists are chains of object literals, not arrays: the value's
  // getters run while a copy grows, and an element written to an array at an index it lacks
  // would go through any setter that JavaScript gave Array.prototype or Object.prototype there.
  class Members {
    first = null;  // { key, value, next }
    count = 0;
  }
  class Items {
    first = null;  // { value, next }
    count = 0;
  }
  class NativeText {
    text = null;
    constructor(text) { this.text = text; }
  }

  function copyArray(array, depth) {
    const length = array.length;
    const items = new Items();
    let last = null;
    for (let i = 0; i < length; i++) {
      const item = { value: copy(array[i], depth + 1), next: null };
      if (last === null) items.first = item;
      else last.next = item;
      last = item;
    }
    items.count = length;
    return items;
  }

  function copyObject(object, depth) {
    const members = new Members();
    let last = null;
    for (const key in object) {
      const field = object[key];
      if (field === undefined) continue;
      const member = { key, value: copy(field, depth + 1), next: null };
      if (last === null) members.first = member;
      else last.next = member;
      last = member;
      members.count++;
    }
    return members;
  }

  function copy(value, depth) {
    if (depth >= MAX_DEPTH) return new NativeText(nativeText(value, depth));
    switch (typeof value) {
      case 'string':
      case 'boolean':
        return value;
      case 'number':
        return isFinite(value) ? value : new NativeText(nativeText(value, depth));
      case 'object': {
        if (value === null) return null;
        if (isProxy(value)) return new NativeText(nativeText(value, depth));
        // What write() asks of the value's prototypes, asked once: none of them runs code.
        const above = prototypeOf(value);
        if (above === null && isExternal(value)) return new NativeText(nativeText(value, depth));
        if (isArray(value)) return copyArray(value, depth);
        if (above !== null && above !== objectPrototype && proxyFrom(above))
          return new NativeText(nativeText(value, depth));
        return copyObject(value, depth);
      }
      default:
        return new NativeText(nativeText(value, depth));
    }
  }

  // A copy's text: the text write() gives the value it was copied from.
  function writeCopy(value, depth) {
    switch (typeof value) {
      case 'string':
        return writeString(value);
      case 'number':
        return writeNumber(value, depth);
      case 'boolean':
        out += value ? 'true' : 'false';
        return;
      default:
        break;
    }
    if (value === null) {
      out += 'null';
    } else if (value instanceof NativeText) {
      writeNative(value.text);
    } else if (value instanceof Items) {
      out += '[';
      for (let item = value.first; item !== null; item = item.next) {
        if (item !== value.first) out += ',';
        writeCopy(item.value, depth + 1);
        if (out.length >= PIECE) flush();
      }
      out += ']';
    } else {
      out += '{';
      for (let member = value.first; member !== null; member = member.next) {
        if (member !== value.first) out += ',';
        writeKey(member.key);
        out += ':';
        if (out.length >= PIECE) flush();
        writeCopy(member.value, depth + 1);
        if (out.length >= PIECE) flush();
      }
      out += '}';
    }
  }

  // The text that `writeValue` writes, or its pieces with their count as `length`. A getter may
  // start another read (a thenable may call back at once), so each read keeps the state of the
  // one it interrupts.
  function textOf(writeValue, value) {
    const outerOut = out;
    const outerPieces = pieces;
    const outerCount = pieceCount;
    out = '';
    pieces = null;
    pieceCount = 0;
    try {
      writeValue(value, 0);
      if (pieces === null) return out;
      flush();
      pieces.length = pieceCount;
      return pieces;
    } finally {
      out = outerOut;
      pieces = outerPieces;
      pieceCount = outerCount;
    }
  }

  const reader = (value) => {
    if (value === undefined || value === null) return 'null';
    return textOf(write, value);
  };
  const copies = create(null);
  copies.copy = (value) => copy(value, 0);
  copies.textOfCopy = (copied) => textOf(writeCopy, copied);
  copies.Members = Members;
  copies.Items = Items;
  copies.NativeText = NativeText;
  return [reader, copies];
}))";

// The reader's native functions fail as the then function that runs them fails: thrown, with
// what a getter left pending staying pending.
napi_value thrown(napi_env env, Error error) {
  Error::throw_and_log(env, std::move(error), "Error in Promise.then");
  return nullptr;
}

// Texts of this many bytes or more go over as native pieces, not as JavaScript strings (which
// hold at most 2^29 - 24 UTF-16 units, fewer than a text of 2^29 bytes may need).
constexpr std::size_t kNativePieceBytes = std::size_t{1} << 26;

void delete_text(napi_env, void* data, void*) {
  delete static_cast<std::string*>(data);
}

// `text` as a JavaScript string, or, when long, as an external that holds it (a native piece).
napi_value text_value(napi_env env, std::string text) {
  napi_value out = nullptr;
  napi_status status = napi_ok;
  if (text.size() < kNativePieceBytes) {
    status = sys::napi_create_string_utf8(env, text.data(), text.size(), &out);
  } else {
    auto held = std::make_unique<std::string>(std::move(text));
    status = sys::napi_create_external(env, held.get(), delete_text, nullptr, &out);
    if (status == napi_ok) (void)held.release();
  }
  if (status != napi_ok)
    return thrown(env, napi_failure(status, "Failed to hand over a JSON text"));
  return out;
}

// `json`'s text, or thrown as the native reader failed (what it leaves pending, a getter's
// exception, stays).
napi_value text_or_throw(napi_env env, Result<JsonValue> json) {
  std::string text;
  if (json) {
    try {
      text = json->dump();
    } catch (const std::exception& e) {
      json = std::unexpected(Error(Status::GenericFailure, e.what()));
    }
  }
  if (!json) return thrown(env, std::move(json.error()));
  return text_value(env, std::move(text));
}

// The JavaScript reader's way back for what it does not read itself: (value, depth).
napi_value native_text(napi_env env, napi_callback_info info) noexcept {
  auto call = read_call_info<2>(env, info);
  std::int32_t depth = 0;
  if (!call || sys::napi_get_value_int32(env, call->args[1], &depth) != napi_ok)
    return thrown(env, Error(Status::GenericFailure));
  return text_or_throw(env, json_from_js_at(env, call->args[0], depth));
}

// The same for the refusing reader: null, with nothing thrown, when the native reader refuses the
// value without an exception pending.
napi_value native_text_or_null(napi_env env, napi_callback_info info) noexcept {
  auto call = read_call_info<2>(env, info);
  std::int32_t depth = 0;
  if (!call || sys::napi_get_value_int32(env, call->args[1], &depth) != napi_ok)
    return thrown(env, Error(Status::GenericFailure));
  Result<JsonValue> json = json_from_js_at(env, call->args[0], depth);
  bool pending = false;
  if (!json && sys::napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
    napi_value none = nullptr;
    sys::napi_get_null(env, &none);
    return none;
  }
  return text_or_throw(env, std::move(json));
}

// A long string's JSON text: (string). Node-API's UTF-8 copy replaces lone surrogates.
napi_value long_text(napi_env env, napi_callback_info info) noexcept {
  auto call = read_call_info<1>(env, info);
  if (!call) return thrown(env, Error(Status::GenericFailure));
  auto text = from_napi<std::string>(env, call->args[0]);
  if (!text) return thrown(env, std::move(text.error()));
  std::string quoted;
  quoted.reserve(text->size() + 2);
  codec::append_quoted(quoted, *text);
  return text_value(env, std::move(quoted));
}

// The whole reader, natively, for a Node that cannot run the JavaScript one: (value).
napi_value native_opt_text(napi_env env, napi_callback_info info) noexcept {
  auto call = read_call_info<1>(env, info);
  if (!call) return thrown(env, Error(Status::GenericFailure));
  auto json = resolved_as_opt_json(env, call->args[0]);
  if (!json) return thrown(env, std::move(json.error()));
  return text_or_throw(env, *json ? std::move(**json) : JsonValue(nullptr));
}

// Node's `util.types`, or nothing before Node has `process.getBuiltinModule`.
constexpr std::string_view kTypesSource = R"((() => {
  if (typeof process !== 'object' || typeof process.getBuiltinModule !== 'function') return null;
  if (typeof String.prototype.isWellFormed !== 'function') return null;
  return process.getBuiltinModule('node:util').types;
})())";

// The refusing reader's way to its native reads: `nativeTextOrNull` answers null for a refusal,
// which becomes a throw of `refused`, an object nothing else can throw.
constexpr std::string_view kRefusingSource = R"((function (nativeTextOrNull) {
  'use strict';
  const refused = Object.freeze(Object.create(null));
  const nativeText = (value, depth) => {
    const text = nativeTextOrNull(value, depth);
    if (text === null) throw refused;
    return text;
  };
  return [nativeText, refused];
}))";

// A JavaScript reader and its copies over `native`, the native reads (the reader's first
// argument); nothing when this Node cannot run it.
struct JsReader {
  napi_value reader = nullptr;
  napi_value copies = nullptr;
};

std::optional<JsReader> js_reader_over(napi_env env, napi_value native) {
  napi_value types = run_source_or_null(env, kTypesSource);
  napi_valuetype type = napi_undefined;
  if (types == nullptr || sys::napi_typeof(env, types, &type) != napi_ok || type != napi_object)
    return std::nullopt;
  napi_value maker = run_source_or_null(env, kReaderSource);
  napi_value args[4] = {native, nullptr, nullptr, nullptr};
  napi_value made = nullptr;
  JsReader out;
  if (maker == nullptr ||
      sys::napi_create_function(env, "longText", 8, long_text, nullptr, &args[1]) != napi_ok ||
      sys::napi_get_named_property(env, types, "isProxy", &args[2]) != napi_ok ||
      sys::napi_get_named_property(env, types, "isExternal", &args[3]) != napi_ok ||
      sys::napi_call_function(env, types, maker, 4, args, &made) != napi_ok ||
      sys::napi_get_element(env, made, 0, &out.reader) != napi_ok ||
      sys::napi_get_element(env, made, 1, &out.copies) != napi_ok) {
    clear_pending_exception(env);
    return std::nullopt;
  }
  return out;
}

// The JavaScript reader, whose copies it keeps in `state`.
napi_value make_js_reader(napi_env env, EnvState& state) {
  napi_value native = nullptr;
  if (sys::napi_create_function(env, "nativeText", 10, native_text, nullptr, &native) != napi_ok)
    return nullptr;
  std::optional<JsReader> made = js_reader_over(env, native);
  if (!made) return nullptr;
  if (sys::napi_create_reference(env, made->copies, 1, &state.json_copies) != napi_ok)
    state.json_copies = nullptr;
  return made->reader;
}

// The refusing reader's copies, with `refused` set on them.
napi_value make_refusing_copies(napi_env env) {
  napi_value wrapper = run_source_or_null(env, kRefusingSource);
  napi_value native_or_null = nullptr, undefined = nullptr, made = nullptr, native = nullptr,
             refused = nullptr;
  if (wrapper == nullptr ||
      sys::napi_create_function(env, "nativeText", 10, native_text_or_null, nullptr,
                                &native_or_null) != napi_ok ||
      sys::napi_get_undefined(env, &undefined) != napi_ok ||
      sys::napi_call_function(env, undefined, wrapper, 1, &native_or_null, &made) != napi_ok ||
      sys::napi_get_element(env, made, 0, &native) != napi_ok ||
      sys::napi_get_element(env, made, 1, &refused) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  std::optional<JsReader> reader = js_reader_over(env, native);
  if (!reader || sys::napi_set_named_property(env, reader->copies, "refused", refused) != napi_ok) {
    clear_pending_exception(env);
    return nullptr;
  }
  return reader->copies;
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
  reader = make_js_reader(env, *state);
  if (reader == nullptr &&
      sys::napi_create_function(env, "jsonText", 8, native_opt_text, nullptr, &reader) != napi_ok)
    return nullptr;
  if (sys::napi_create_reference(env, reader, 1, &state->json_text_function) != napi_ok)
    return nullptr;
  return reader;
}

napi_value json_copy_functions(napi_env env) {
  if (json_text_function(env) == nullptr) return nullptr;
  std::shared_ptr<EnvState> state = env_state(env);
  napi_value copies = nullptr;
  if (state->json_copies == nullptr ||
      sys::napi_get_reference_value(env, state->json_copies, &copies) != napi_ok)
    return nullptr;
  return copies;
}

napi_value json_refusing_copy_functions(napi_env env) {
  std::shared_ptr<EnvState> state = env_state(env);
  napi_value copies = nullptr;
  if (state->json_refusing_copies != nullptr) {
    if (sys::napi_get_reference_value(env, state->json_refusing_copies, &copies) != napi_ok)
      return nullptr;
    return copies;
  }
  // Only where the JavaScript reader runs: the native one makes no copies.
  if (json_copy_functions(env) == nullptr) return nullptr;
  copies = make_refusing_copies(env);
  if (copies == nullptr ||
      sys::napi_create_reference(env, copies, 1, &state->json_refusing_copies) != napi_ok)
    return nullptr;
  return copies;
}

namespace {

// Appends one piece: a string, or a native piece whose text is moved out.
Result<void> append_piece(napi_env env, napi_value piece, std::string& text) {
  napi_valuetype type = napi_undefined;
  napi_status status = sys::napi_typeof(env, piece, &type);
  if (status == napi_ok && type == napi_external) {
    void* held = nullptr;
    status = sys::napi_get_value_external(env, piece, &held);
    if (status == napi_ok) {
      // Moved out, so that a long text is not held twice until the collector runs.
      auto& piece_text = *static_cast<std::string*>(held);
      if (text.empty()) {
        text = std::move(piece_text);
      } else {
        text += piece_text;
      }
      std::string().swap(piece_text);
      return {};
    }
  }
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to read a JSON text"));
  auto part = from_napi<std::string>(env, piece);
  if (!part) return std::unexpected(std::move(part.error()));
  text += *part;
  return {};
}

}  // namespace

Result<std::string> json_text_from_js(napi_env env, napi_value written) {
  napi_valuetype type = napi_undefined;
  napi_status status = sys::napi_typeof(env, written, &type);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to read a JSON text"));
  if (type == napi_string) return from_napi<std::string>(env, written);
  std::string text;
  if (type == napi_external) {
    if (auto appended = append_piece(env, written, text); !appended)
      return std::unexpected(std::move(appended.error()));
    return text;
  }
  napi_value count_value = nullptr;
  std::uint32_t count = 0;
  status = sys::napi_get_named_property(env, written, "length", &count_value);
  if (status == napi_ok) status = sys::napi_get_value_uint32(env, count_value, &count);
  for (std::uint32_t i = 0; status == napi_ok && i < count; ++i) {
    napi_value piece = nullptr;
    status = sys::napi_get_element(env, written, i, &piece);
    if (status != napi_ok) break;
    if (auto appended = append_piece(env, piece, text); !appended)
      return std::unexpected(std::move(appended.error()));
  }
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to read a JSON text"));
  return text;
}

JsonValue json_value_of_text(std::string_view text) {
  // The codec's reader of JSON texts reads them as parse does, but for two things it leaves to
  // parse here: "-0", which it reads as the float minus zero where parse reads the integer 0
  // (a text with "-0" anywhere goes to parse), and its depth limit, past which it refuses. It
  // refuses what parse refuses too (ill-formed UTF-8, a lone surrogate's escape), whose error
  // is then parse's.
  if (text.find("-0") == std::string_view::npos) {
    codec::TextReader reader(text);
    auto value = reader.take_any();
    if (value && reader.finish()) return std::move(*value);
  }
  return JsonValue::parse(text);
}

}  // namespace vornek::napi
