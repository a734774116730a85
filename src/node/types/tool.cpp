/*
 * Builds the two JavaScript value classes for tools from options objects. A constructor reads its
 * options key by key, moves the values into a native struct and attaches that struct to the new
 * `this`; from then on the getters convert members of the struct for JavaScript. No setter is
 * registered and the getters take the struct as const, so an instance keeps the values it was
 * built with.
 */
#include "node/types/tool.hpp"

#include <nlohmann/json.hpp>

#include "napi/class_builder.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::JsonValue;
using napi::Result;

struct JsToolCallClass {
  static constexpr std::string_view kJsName = "ToolCall";
  static constexpr std::string_view kNativePath = "vornek_node::types::tool::JsToolCallClass";
  std::string id;
  std::string name;
  JsonValue arguments;
};

struct JsToolDefinitionClass {
  static constexpr std::string_view kJsName = "ToolDefinition";
  static constexpr std::string_view kNativePath = "vornek_node::types::tool::JsToolDefinitionClass";
  std::string name;
  std::string description;
  JsonValue parameters;
};

Result<napi_value> tool_call_constructor(napi_env env, napi_callback_info info) {
  // Native code that builds an instance brings the struct itself, so there are no options to read
  // and the constructor leaves at once.
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsToolCallClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // Keys are read in a fixed order and the first failure returns, so an empty object is reported
  // for `id`, not for `name` or `arguments`.
  napi::FieldReader read(env, call->args[0], "ToolCallOptions");
  auto id = read.required<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = read.required<std::string>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto arguments = read.required<JsonValue>("arguments");
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  // Wrapping comes last: a failed read has returned by now, so `this` never gets a half-filled
  // struct. The braces fill the struct by position, and since `id` and `name` are both strings,
  // swapping them would still compile.
  auto wrapped = napi::wrap_constructed(
      env, call->this_value,
      JsToolCallClass{std::move(*id), std::move(*name), std::move(*arguments)});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

Result<napi_value> tool_call_id(napi_env env, const JsToolCallClass& self) {
  return napi::to_napi(env, self.id);
}
Result<napi_value> tool_call_name(napi_env env, const JsToolCallClass& self) {
  return napi::to_napi(env, self.name);
}
// The conversion from the stored JSON runs again for each read of the property.
Result<napi_value> tool_call_arguments(napi_env env, const JsToolCallClass& self) {
  return napi::to_napi(env, self.arguments);
}

Result<napi_value> tool_definition_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  auto call = read_constructor_call<JsToolDefinitionClass>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi::FieldReader read(env, call->args[0], "ToolDefinitionOptions");
  auto name = read.required<std::string>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = read.required<std::string>("description");
  if (!description) return std::unexpected(std::move(description.error()));
  auto parameters = read.required<JsonValue>("parameters");
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  // Here too the order must follow the struct: `name` and `description` have the same type, so the
  // compiler would not notice a swap.
  auto wrapped = napi::wrap_constructed(
      env, call->this_value,
      JsToolDefinitionClass{std::move(*name), std::move(*description), std::move(*parameters)});
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return nullptr;
}

Result<napi_value> tool_definition_name(napi_env env, const JsToolDefinitionClass& self) {
  return napi::to_napi(env, self.name);
}
Result<napi_value> tool_definition_description(napi_env env, const JsToolDefinitionClass& self) {
  return napi::to_napi(env, self.description);
}
Result<napi_value> tool_definition_parameters(napi_env env, const JsToolDefinitionClass& self) {
  return napi::to_napi(env, self.parameters);
}

}  // namespace

void register_tool_classes() {
  constexpr auto tool_call = napi::class_id_of<JsToolCallClass>();
  constexpr auto tool_definition = napi::class_id_of<JsToolDefinitionClass>();
  // Both classes are declared before either member block is committed. The id and name given here
  // must be the ones given to `ClassBlock` below.
  napi::declare_class(tool_call, JsToolCallClass::kJsName);
  napi::declare_class(tool_definition, JsToolDefinitionClass::kJsName);
  // Members are listed alphabetically, with the constructor sorted in under the word
  // "constructor".
  napi::ClassBlock(tool_call, JsToolCallClass::kJsName)
      .getter("arguments", member_callback<JsToolCallClass, tool_call_arguments>)
      .constructor(napi::js_callback<tool_call_constructor>)
      .getter("id", member_callback<JsToolCallClass, tool_call_id>)
      .getter("name", member_callback<JsToolCallClass, tool_call_name>)
      .commit();
  napi::ClassBlock(tool_definition, JsToolDefinitionClass::kJsName)
      .constructor(napi::js_callback<tool_definition_constructor>)
      .getter("description", member_callback<JsToolDefinitionClass, tool_definition_description>)
      .getter("name", member_callback<JsToolDefinitionClass, tool_definition_name>)
      .getter("parameters", member_callback<JsToolDefinitionClass, tool_definition_parameters>)
      .commit();
}

}  // namespace vornek::node::types
