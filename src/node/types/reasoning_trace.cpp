/*
 * Turns an options object into a native record that JavaScript reads through getters. The
 * constructor reads and checks the whole object first and only then attaches the record to `this`;
 * one getter template serves all four fields. No setter is registered.
 */
#include "node/types/reasoning_trace.hpp"

#include <optional>
#include <string>

#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// The optional fields keep "not given" apart from an empty string; the flag has no such third
// state.
struct JsReasoningTraceClass {
  static constexpr std::string_view kJsName = "ReasoningTrace";
  static constexpr std::string_view kNativePath =
      "vornek_node::types::reasoning::JsReasoningTraceClass";
  std::string text;
  std::optional<std::string> signature;
  std::optional<std::string> effort;
  bool redacted = false;
};

// Reads the keys in the options' order: text, signature, redacted, effort.
Result<JsReasoningTraceClass> read_reasoning_trace_options(napi_env env, napi_value options) {
  napi::FieldReader read(env, options, "ReasoningTraceOptions");
  auto text = read.required<std::string>("text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto signature = read.optional<std::string>("signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto redacted = read.optional<bool>("redacted");
  if (!redacted) return std::unexpected(std::move(redacted.error()));
  auto effort = read.optional<std::string>("effort");
  if (!effort) return std::unexpected(std::move(effort.error()));
  // The values follow the order of the struct, where effort stands before redacted, and not the
  // order of reading. A missing flag becomes false.
  return JsReasoningTraceClass{std::move(*text), std::move(*signature), std::move(*effort),
                               redacted->value_or(false)};
}

Result<napi_value> reasoning_trace_constructor(napi_env env, napi_callback_info info) {
  // Skips the options for an instance that is being made from a native value.
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsReasoningTraceClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto trace = read_reasoning_trace_options(env, call->args[0]);
  if (!trace) return std::unexpected(std::move(trace.error()));
  // Reached only with a complete record, so a refused option leaves the object unwrapped.
  auto wrapped = napi::wrap_constructed(env, call->this_value, std::move(*trace));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

// A getter of one field; an absent one reads null.
template <auto Field>
Result<napi_value> reasoning_field(napi_env env, const JsReasoningTraceClass& self) {
  // The member pointer is a template argument, so each field gets its own function and the field's
  // type selects the conversion.
  return napi::to_napi(env, self.*Field);
}

}  // namespace

// The class is declared before its member block is committed under the same id.
void register_reasoning_trace_class() {
  using T = JsReasoningTraceClass;
  constexpr auto id = napi::class_id_of<T>();
  napi::declare_class(id, T::kJsName);
  napi::ClassBlock(id, T::kJsName)
      .constructor(napi::js_callback<reasoning_trace_constructor>)
      .getter("effort", member_callback<T, reasoning_field<&T::effort>>)
      .getter("redacted", member_callback<T, reasoning_field<&T::redacted>>)
      .getter("signature", member_callback<T, reasoning_field<&T::signature>>)
      .getter("text", member_callback<T, reasoning_field<&T::text>>)
      .commit();
}

}  // namespace vornek::node::types
