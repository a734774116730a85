/*
 * Lets JavaScript make a `StateValue` through one static factory per kind and look into it through
 * kind tests and readers. The factory called decides the kind, and no member changes it later. A
 * reader that does not fit the kind gives null instead of failing, so callers may try one without
 * asking for the kind first. Bytes are copied on the way in and on the way out.
 */
#include "node/core/state_value.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::Result;
using Kind = core::StateValue::Kind;

// The bytes of a Buffer argument, copied: later changes to the Buffer do not reach the value,
// and the Buffer's reference is released before the instance is made.
Result<std::vector<std::uint8_t>> copied_bytes(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(buffer, napi::from_napi<napi::Buffer>(env, value));
  auto bytes = buffer->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<napi_value> js_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  // The last argument repeats the name under which the static method is registered below; keep the
  // two alike.
  return napi::factory_instance(*call, JsStateValue{core::StateValue::json(std::move(*json))},
                                "json");
}

Result<napi_value> js_bytes(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(bytes, copied_bytes(env, call->args[0]));
  return napi::factory_instance(*call, JsStateValue{core::StateValue::bytes(std::move(*bytes))},
                                "bytes");
}

// Reads its argument exactly as `js_bytes` does. Only the kind differs, and the content is not
// checked, so any bytes are accepted as natively serialized.
Result<napi_value> js_native(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(bytes, copied_bytes(env, call->args[0]));
  return napi::factory_instance(*call, JsStateValue{core::StateValue::native(std::move(*bytes))},
                                "native");
}

Result<napi_value> kind(napi_env env, const JsStateValue& self) {
  // The enum's number is the index into the table: Bytes is 1 and reads "Bytes". A new kind needs
  // a text at the matching place, or the index runs past the three entries.
  return napi::to_napi(env, kStateValueKinds[static_cast<std::size_t>(self.value.kind())]);
}

template <Kind K>
Result<napi_value> is_kind(napi_env env, const JsStateValue& self) {
  return napi::to_napi(env, self.value.kind() == K);
}

Result<napi_value> as_json(napi_env env, const JsStateValue& self) {
  const napi::JsonValue* json = self.value.as_json();
  // The empty optional is typed so that the right conversion is chosen; it arrives as null.
  // `isJson` tells this case from a stored JSON null.
  if (json == nullptr) return napi::to_napi(env, std::optional<napi::JsonValue>());
  return napi::to_napi(env, *json);
}

// A new Buffer with a copy of the bytes of a K value, else null.
template <Kind K>
Result<napi_value> as_bytes(napi_env env, const JsStateValue& self) {
  // `as_bytes` of the native value serves both byte kinds, so this test is what keeps `asBytes`
  // from answering for a Native value and `asNative` for a Bytes one. It also guards the
  // dereference below against a Json value.
  if (self.value.kind() != K) return napi::to_napi(env, std::optional<napi::Buffer>());
  return napi::to_napi(env, napi::Buffer(*self.value.as_bytes()));
}

}  // namespace

void commit_state_value_members() {
  using napi::js_callback;
  using types::member_callback;
  using T = JsStateValue;
  // The block has no constructor; the static factories `bytes`, `json` and `native` are the ways
  // it offers to make a value.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .method("asBytes", member_callback<T, as_bytes<Kind::Bytes>>)
      .method("asJson", member_callback<T, as_json>)
      .method("asNative", member_callback<T, as_bytes<Kind::Native>>)
      .static_method("bytes", js_callback<js_bytes>)
      .method("isBytes", member_callback<T, is_kind<Kind::Bytes>>)
      .method("isJson", member_callback<T, is_kind<Kind::Json>>)
      .method("isNative", member_callback<T, is_kind<Kind::Native>>)
      .static_method("json", js_callback<js_json>)
      .getter("kind", member_callback<T, kind>)
      .static_method("native", js_callback<js_native>)
      .commit();
}

}  // namespace vornek::node::workflow_state
