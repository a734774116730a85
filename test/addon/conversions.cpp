// Exports that run one conversion each, so the JavaScript tests can check values and messages.
#include <nlohmann/json.hpp>

#include "napi/module_register.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::from_napi;
using napi::to_napi;

// Reads and writes through the same T, so the value a script gets back has passed through both
// directions of that conversion. T has to be named by the caller, since neither argument
// determines it.
template <class T>
Result<napi_value> round_trip(napi_env env, napi_value value) {
  auto native = from_napi<T>(env, value);
  // The error from the read is passed on unchanged, so the script sees the conversion's own
  // message; nothing is written back in that case.
  if (!native) return std::unexpected(std::move(native.error()));
  return to_napi(env, std::move(*native));
}

// Hands an integer back as a JavaScript number. napi_create_int64 yields a double, exact only up
// to 2^53, which is ample for the 32-bit values js_convert passes in; its 64-bit kind goes out as
// text instead.
Result<napi_value> int_result(napi_env env, std::int64_t n) {
  napi_value out;
  napi::sys::napi_create_int64(env, n, &out);
  return out;
}

// Takes a BigInt apart into sign, words and signed 64-bit reading, so a script can check how it is
// held natively and not just that it survives a round trip.
Result<napi_value> bigint_result(napi_env env, const napi::BigInt& big) {
  napi::ResultObject out(env);
  std::vector<std::string> words;
  // Words travel as decimal text because a 64-bit word can exceed what a JavaScript number holds
  // exactly: 18446744073709551615 would arrive rounded to 18446744073709551616.
  for (auto w : big.words) words.push_back(std::to_string(w));
  // The reading comes with a flag, reported next to it, so that a value which did not fit in 64
  // signed bits can be told from one that did.
  auto [i64, lossless] = big.get_i64();
  out.required("sign", big.sign_bit)
      .required("words", std::move(words))
      .required("i64", std::to_string(i64))
      .required("lossless", lossless);
  // The chained calls above are not checked one by one; the outcome of building the object is
  // taken here.
  return out.finish();
}

// convert(kind, value): reads `value` as `kind` and hands the native value back.
Result<napi_value> js_convert(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto kind = from_napi<std::string>(env, call->args[0]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  napi_value v = call->args[1];
  // The kinds below are tried in turn and the value is read only once one matches, so an unknown
  // kind gives the same error whatever the value is.
  const std::string& k = *kind;
  if (k == "f64") return round_trip<double>(env, v);
  // A 32-bit integer always fits a double exactly, so it can go back as a plain number.
  if (k == "i32") {
    auto n = from_napi<std::int32_t>(env, v);
    if (!n) return std::unexpected(std::move(n.error()));
    return int_result(env, *n);
  }
  if (k == "i64") {
    auto n = from_napi<std::int64_t>(env, v);
    if (!n) return std::unexpected(std::move(n.error()));
    // Returned as text to show the exact native value: 9007199254740993 (2^53 + 1) would become
    // 9007199254740992 as a JavaScript number.
    return to_napi(env, std::to_string(*n));
  }
  if (k == "u32") return round_trip<std::uint32_t>(env, v);
  if (k == "u16") {
    auto n = from_napi<std::uint16_t>(env, v);
    if (!n) return std::unexpected(std::move(n.error()));
    // Widened to 32 bits before going back, which changes no value: 65535 stays 65535. The braces
    // make the compiler reject the line if the source type ever became one that could lose range.
    return to_napi(env, std::uint32_t{*n});
  }
  if (k == "bool") return round_trip<bool>(env, v);
  if (k == "string") return round_trip<std::string>(env, v);
  if (k == "json") return round_trip<napi::JsonValue>(env, v);
  if (k == "stringList") return round_trip<std::vector<std::string>>(env, v);
  if (k == "f64List") return round_trip<std::vector<double>>(env, v);
  // The way back is written out by hand here: a new object is filled key by key, and the first key
  // that can't be set ends the call with that error, leaving the partly filled object unreturned.
  if (k == "stringMap") {
    auto map = from_napi<napi::StringMap>(env, v);
    if (!map) return std::unexpected(std::move(map.error()));
    auto object = napi::Object::create(env);
    if (!object) return std::unexpected(std::move(object.error()));
    for (auto& [key, text] : *map) {
      if (auto set = object->set(key, std::move(text)); !set)
        return std::unexpected(std::move(set.error()));
    }
    return object->value();
  }
  // Reports the parts of the native value, whereas bigintRoundTrip below converts it back into a
  // BigInt.
  if (k == "bigint") {
    auto big = from_napi<napi::BigInt>(env, v);
    if (!big) return std::unexpected(std::move(big.error()));
    return bigint_result(env, *big);
  }
  if (k == "bigintRoundTrip") return round_trip<napi::BigInt>(env, v);
  if (k == "buffer") return round_trip<napi::Buffer>(env, v);
  if (k == "uint8") return round_trip<napi::Uint8Array>(env, v);
  if (k == "float32") return round_trip<napi::Float32Array>(env, v);
  if (k == "function") {
    auto fn = from_napi<napi::Function>(env, v);
    if (!fn) return std::unexpected(std::move(fn.error()));
    // No conversion back is run for a function: the result is the handle held by the wrapper.
    return fn->value();
  }
  return std::unexpected(napi::Error(napi::Status::InvalidArg, "unknown conversion kind " + k));
}

// jsonKind(value): how a value is held natively: [kind, text], kind one of null, boolean,
// unsigned, integer, float, string, array, object.
Result<napi_value> js_json_kind(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto json = from_napi<napi::JsonValue>(env, call->args[0]);
  if (!json) return std::unexpected(std::move(json.error()));
  std::string kind;
  // Reports the type the JSON library chose for storage. JavaScript has one number type while the
  // native side has three, so the unsigned, integer and float cases show which of them the
  // conversion picked.
  switch (json->type()) {
    case napi::JsonValue::value_t::null:
      kind = "null";
      break;
    case napi::JsonValue::value_t::boolean:
      kind = "boolean";
      break;
    case napi::JsonValue::value_t::number_unsigned:
      kind = "unsigned";
      break;
    case napi::JsonValue::value_t::number_integer:
      kind = "integer";
      break;
    case napi::JsonValue::value_t::number_float:
      kind = "float";
      break;
    case napi::JsonValue::value_t::string:
      kind = "string";
      break;
    case napi::JsonValue::value_t::array:
      kind = "array";
      break;
    case napi::JsonValue::value_t::object:
      kind = "object";
      break;
    // Reached by the library's remaining types, binary and discarded.
    default:
      kind = "other";
  }
  // The dump is JSON text, so a string keeps its quotes and a float stays recognisable: 1 held as
  // a float prints as 1.0, held as an integer as 1.
  return to_napi(env, std::vector<std::string>{kind, json->dump()});
}

// jsonFromText(text): parses JSON text natively and converts it to JavaScript (native numbers
// of every kind, including integers beyond 2^53).
Result<napi_value> js_json_from_text(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto text = from_napi<std::string>(env, call->args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  // The last argument turns exceptions off: bad text then yields a discarded value, which has to
  // be tested for before use. With exceptions on, a parse error would be thrown out of this
  // function instead of becoming an error result.
  auto parsed = napi::JsonValue::parse(*text, nullptr, false);
  if (parsed.is_discarded())
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "bad JSON text"));
  return to_napi(env, parsed);
}

// deepJson(depth): a native JSON value nested `depth` arrays deep, converted to JavaScript.
Result<napi_value> js_deep_json(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto depth = from_napi<std::uint32_t>(env, call->args[0]);
  if (!depth) return std::unexpected(std::move(depth.error()));
  // The innermost value. Depth 0 returns the bare number 0, and depth 2 returns [[0]].
  napi::JsonValue value = 0;
  // Wraps from the inside out in a loop, so building a deep value uses no call stack. Moving the
  // old value in avoids copying the whole nest at each level, and array() forces an array where a
  // bare brace list leaves the type to be deduced.
  for (std::uint32_t i = 0; i < *depth; ++i) value = napi::JsonValue::array({std::move(value)});
  return to_napi(env, value);
}

// Returns the native description of a value as a string, so its wording can be compared from a
// script.
Result<napi_value> js_describe(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto text = napi::describe_value(env, call->args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  return to_napi(env, *text);
}

// getField(object, name, kind): an optional field read; {present, value}.
Result<napi_value> js_get_field(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto kind = from_napi<std::string>(env, call->args[2]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  napi::Object object(env, call->args[0]);
  // Shared by the typed kinds below. Each read has two layers: the outer one says whether the read
  // worked, the inner one whether the field was there. A failed read becomes an error, while an
  // absent field is a normal answer with present false.
  auto answer = [&](auto read) -> Result<napi_value> {
    if (!read) return std::unexpected(std::move(read.error()));
    napi::ResultObject out(env);
    out.required("present", read->has_value());
    // The value key is left out entirely when the field is absent; the double dereference goes
    // through both layers.
    if (read->has_value()) out.required("value", std::move(**read));
    return out.finish();
  };
  if (*kind == "string") return answer(object.get<std::string>(*name));
  if (*kind == "u32") return answer(object.get<std::uint32_t>(*name));
  if (*kind == "i32") return answer(object.get<std::int32_t>(*name));
  if (*kind == "f64") return answer(object.get<double>(*name));
  if (*kind == "bool") return answer(object.get<bool>(*name));
  if (*kind == "json") return answer(object.get<napi::JsonValue>(*name));
  if (*kind == "stringList") return answer(object.get<std::vector<std::string>>(*name));
  // The property's handle is passed along without reading it as a native type. It needs its own
  // branch because the handle must be wrapped in RawValue before it goes into the result.
  if (*kind == "raw") {
    auto raw = object.get_raw(*name);
    if (!raw) return std::unexpected(std::move(raw.error()));
    napi::ResultObject out(env);
    out.required("present", raw->has_value());
    if (raw->has_value()) out.required("value", napi::RawValue{**raw});
    return out.finish();
  }
  return std::unexpected(napi::Error(napi::Status::InvalidArg, "unknown field kind " + *kind));
}

// getByKey(object, key): {present, value} where null and undefined are both absent.
Result<napi_value> js_get_by_key(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The key is handed over as the JavaScript value it came as, not first read as a string like the
  // names in the exports around it.
  auto found = napi::Object(env, call->args[0]).get_by_key(call->args[1]);
  if (!found) return std::unexpected(std::move(found.error()));
  napi::ResultObject out(env);
  out.required("present", found->has_value());
  if (found->has_value()) out.required("value", napi::RawValue{**found});
  return out.finish();
}

// setOptionalString(object, name, textOrUndefined)
Result<napi_value> js_set_optional_string(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  napi::Object holder(env, call->args[2]);
  std::optional<std::string> text;
  auto type = napi::type_of(env, call->args[2]);
  if (!type) return std::unexpected(std::move(type.error()));
  // Only undefined leaves the text empty. Anything else, null included, goes through the string
  // read, and a failure there is returned before the object is touched.
  if (*type != napi::ValueType::Undefined) {
    auto read = from_napi<std::string>(env, call->args[2]);
    if (!read) return std::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  if (auto set = napi::Object(env, call->args[0]).set_optional(*name, std::move(text)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Returns the very object that was passed in, so the caller can inspect the property on it.
  return call->args[0];
}

// getNamedFunction(object, name): the named property, checked to be a function.
Result<napi_value> js_get_named_function(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  // The type check belongs to the lookup itself, so its result, value or error, is returned as it
  // stands.
  return napi::Object(env, call->args[0]).get_named_property(*name, napi::ValueType::Function);
}

// Answers true or false for a name on the object; a query that fails is an error, not false.
Result<napi_value> js_has_named_property(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = from_napi<std::string>(env, call->args[1]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto has = napi::Object(env, call->args[0]).has_named_property(*name);
  if (!has) return std::unexpected(std::move(has.error()));
  // The dereference matters: testing the result itself only says that the query worked, even when
  // the answer is false.
  return to_napi(env, *has);
}

// Runs the check alone, without reading the text. Success gives undefined, so the only thing to
// observe is whether an error comes back and what it says.
Result<napi_value> js_validate_string(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  if (auto valid = napi::validate_string(env, call->args[0]); !valid)
    return std::unexpected(std::move(valid.error()));
  return napi::get_undefined(env);
}

// arraySetElement(length, index): recorded length after storing at `index` of a new array.
Result<napi_value> js_array_set_element(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto length = from_napi<std::uint32_t>(env, call->args[0]);
  auto index = from_napi<std::uint32_t>(env, call->args[1]);
  // Both reads are done before this test, and either failure is replaced by one common message.
  if (!length || !index)
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "numbers expected"));
  auto array = napi::Array::create(env, *length);
  if (!array) return std::unexpected(std::move(array.error()));
  auto value = napi::get_undefined(env);
  // The index is not compared with the length here, so a script can also try a position past the
  // end.
  if (auto set = array->set_element(*index, *value); !set)
    return std::unexpected(std::move(set.error()));
  return to_napi(env, array->length());
}

// makeBuffer(n) / makeUint8(n) / makeFloat32(n): native data handed over without a copy.
Result<napi_value> js_make_buffer(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto n = from_napi<std::uint32_t>(env, call->args[0]);
  if (!n) return std::unexpected(std::move(n.error()));
  std::vector<std::uint8_t> bytes(*n);
  // Keeps the low byte of the index, so the pattern restarts every 256 bytes: byte 255 is 255,
  // byte 256 is 0 and byte 300 is 44. A length of 0 gives an empty buffer.
  for (std::uint32_t i = 0; i < *n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return to_napi(env, napi::Buffer(std::move(bytes)));
}

// Like js_make_buffer but for a Uint8Array, with a different pattern so the two results can't be
// mistaken for each other from byte 1 on.
Result<napi_value> js_make_uint8(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto n = from_napi<std::uint32_t>(env, call->args[0]);
  if (!n) return std::unexpected(std::move(n.error()));
  std::vector<std::uint8_t> bytes(*n);
  // Steps of three, cut to the low byte: byte 85 is 255 and byte 86 is 2 (258 - 256).
  for (std::uint32_t i = 0; i < *n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3);
  return to_napi(env, napi::Uint8Array(std::move(bytes)));
}

Result<napi_value> js_make_float32(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto n = from_napi<std::uint32_t>(env, call->args[0]);
  if (!n) return std::unexpected(std::move(n.error()));
  std::vector<float> samples(*n);
  // Halves are exact in binary floating point, so a script can compare without a tolerance: sample
  // 3 is 1.5. The index itself converts exactly up to 2^24.
  for (std::uint32_t i = 0; i < *n; ++i) samples[i] = static_cast<float>(i) / 2.0f;
  return to_napi(env, napi::Float32Array(std::move(samples)));
}

// bufferSum(buffer): the bytes as seen natively, without a copy.
Result<napi_value> js_buffer_sum(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto buffer = from_napi<napi::Buffer>(env, call->args[0]);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  // Added up in a double, so the total does not wrap at 256 and stays exact up to 2^53: bytes 1, 2
  // and 255 give 258.
  double sum = 0;
  for (auto b : buffer->bytes()) sum += b;
  return to_napi(env, sum);
}

// resultObject({id, kind, mimeType?, byteSize?}): a plain result with required and optional keys.
Result<napi_value> js_result_object(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi::Object in(env, call->args[0]);
  auto id = in.get<std::string>("id");
  auto kind = in.get<std::string>("kind");
  auto mime = in.get<std::string>("mimeType");
  auto size = in.get<double>("byteSize");
  // Catches only reads that failed. A key that is merely missing passes, because each read then
  // holds an empty optional.
  if (!id || !kind || !mime || !size)
    return std::unexpected(napi::Error(napi::Status::InvalidArg, "bad input"));
  napi::ResultObject out(env);
  // A missing id or kind becomes an empty string here, so the required keys are still given a
  // value.
  out.required("id", id->value_or("")).required("kind", kind->value_or(""));
  // These two are passed on as optionals, with no fallback, so an absent input stays distinct from
  // an empty string or a size of 0.
  out.optional("mimeType", *mime).optional("byteSize", *size);
  return out.finish();
}

}  // namespace

// Ties each handler to the name scripts call it by. The handler is a template argument of
// js_callback, so it is fixed at compile time and needs the same signature as the others; a new
// conversion kind goes into js_convert and needs no entry here.
void register_conversion_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("convert", js_callback<js_convert>);
  register_function_export("jsonKind", js_callback<js_json_kind>);
  register_function_export("jsonFromText", js_callback<js_json_from_text>);
  register_function_export("deepJson", js_callback<js_deep_json>);
  register_function_export("describe", js_callback<js_describe>);
  register_function_export("getField", js_callback<js_get_field>);
  register_function_export("getByKey", js_callback<js_get_by_key>);
  register_function_export("setOptionalString", js_callback<js_set_optional_string>);
  register_function_export("getNamedFunction", js_callback<js_get_named_function>);
  register_function_export("hasNamedProperty", js_callback<js_has_named_property>);
  register_function_export("validateString", js_callback<js_validate_string>);
  register_function_export("arraySetElement", js_callback<js_array_set_element>);
  register_function_export("makeBuffer", js_callback<js_make_buffer>);
  register_function_export("makeUint8", js_callback<js_make_uint8>);
  register_function_export("makeFloat32", js_callback<js_make_float32>);
  register_function_export("bufferSum", js_callback<js_buffer_sum>);
  register_function_export("resultObject", js_callback<js_result_object>);
}

}  // namespace vornek::test
