/*
 * Gives JavaScript an immutable tool value, made by `new TypedTool` or by `typedToolSimple`, which
 * share one argument reader. Each instance holds a shared pointer to a constant record, and the
 * getters convert fields of that record on demand. Marking a tool as an exit tool builds a new
 * record and a new instance, so tools already handed out keep their state. The handler is turned
 * into a threadsafe function once, when the arguments are read, and later copies of the tool refer
 * to that same function.
 */
#include "node/providers/typed_tool.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/members.hpp"

namespace vornek::node::providers {
namespace {

using napi::JsonValue;
using napi::Result;

//! One call of a tool handler: the tool's name and the call's arguments.
struct ToolHandlerCall {
  std::string name;
  JsonValue arguments;
};

using ToolHandlerFunction = napi::ThreadsafeFunction<ToolHandlerCall>;

// A handler is called as handler(name, arguments) (JavaScript thread).
Result<std::vector<napi_value>> tool_handler_arguments(napi_env env, ToolHandlerCall& call) {
  // The vector's order is the handler's parameter order. If either conversion fails, its error is
  // returned and no argument list is produced.
  VORNEK_TRY_VALUE(name, napi::to_napi(env, call.name));
  VORNEK_TRY_VALUE(arguments, napi::to_napi(env, call.arguments));
  return std::vector<napi_value>{*name, *arguments};
}

//! What a tool is; shared by the tool and the copies `exitTool` makes, never changed.
struct TypedToolRecord {
  std::string name;
  std::string description;
  JsonValue parameters;
  // Shared so that copying a record copies a pointer and not the JavaScript function reference
  // behind it.
  std::shared_ptr<const ToolHandlerFunction> handler;
  // False for every tool read from arguments; exitTool alone sets it from its caller's value.
  bool is_exit = false;
};

struct JsTypedTool {
  static constexpr std::string_view kJsName = "TypedTool";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::typed_tool::JsTypedTool";
  // Points to a const record, so several holders can read it without one changing what another
  // sees.
  std::shared_ptr<const TypedToolRecord> record;
};

// The four arguments of the constructor and of typedToolSimple, converted in order.
Result<JsTypedTool> read_typed_tool(napi_env env, const napi::CallInfo<4>& call) {
  // The first argument that fails to convert ends the read. The handler comes last, so no
  // threadsafe function is created for a call whose name, description or parameters are bad.
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call.args[0]));
  VORNEK_TRY_VALUE(description, napi::from_napi<std::string>(env, call.args[1]));
  VORNEK_TRY_VALUE(parameters, napi::from_napi<JsonValue>(env, call.args[2]));
  // Weak: a program holding only tools can still exit.
  VORNEK_TRY_VALUE(handler, ToolHandlerFunction::create(env, call.args[3], tool_handler_arguments,
                                                        napi::ThreadsafeMode::Weak));
  return JsTypedTool{std::make_shared<const TypedToolRecord>(TypedToolRecord{
      std::move(*name), std::move(*description), std::move(*parameters),
      std::make_shared<const ToolHandlerFunction>(std::move(*handler)), false})};
}

Result<napi_value> typed_tool_constructor(napi_env env, napi_callback_info info) {
  // When native code is making the instance, there are no JavaScript arguments to read, and
  // attaching the native value is left to that code.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsTypedTool, 4>(env, info)));
  VORNEK_TRY_VALUE(tool, read_typed_tool(env, *call));
  // Run for its effect and its possible error; the value it yields is not needed.
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(*tool)));
  // A constructor has nothing to return: `new` yields the `this` that was just wrapped.
  return nullptr;
}

// Takes the constructor's four arguments without `new`; the instance is then made from the native
// side.
Result<napi_value> typed_tool_simple(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<4>(env, info));
  VORNEK_TRY_VALUE(tool, read_typed_tool(env, *call));
  return napi::instance_from_native(env, std::move(*tool));
}

Result<napi_value> typed_tool_name(napi_env env, const JsTypedTool& self) {
  return napi::to_napi(env, self.record->name);
}
Result<napi_value> typed_tool_description(napi_env env, const JsTypedTool& self) {
  return napi::to_napi(env, self.record->description);
}
// A fresh object on every read: changing one read never changes the tool.
Result<napi_value> typed_tool_parameters(napi_env env, const JsTypedTool& self) {
  return napi::to_napi(env, self.record->parameters);
}
Result<napi_value> typed_tool_is_exit(napi_env env, const JsTypedTool& self) {
  return napi::to_napi(env, self.record->is_exit);
}

// Returns a marked copy and leaves the receiver alone. For a tool t whose isExit is false,
// t.exitTool(true) gives a new tool with isExit true while t still reports false; exitTool(false)
// likewise gives a new, unmarked tool.
Result<napi_value> typed_tool_exit_tool(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsTypedTool>(env, call->this_value));
  VORNEK_TRY_VALUE(is_exit, napi::from_napi<bool>(env, call->args[0]));
  // Copies the strings and the parameters into a mutable record, which is changed here before it
  // is frozen behind a pointer to const.
  TypedToolRecord copy = *(*self)->record;  // the handler stays shared
  copy.is_exit = *is_exit;
  return napi::instance_from_native(
      env, JsTypedTool{std::make_shared<const TypedToolRecord>(std::move(copy))});
}

}  // namespace

void register_typed_tool() {
  constexpr auto id = napi::class_id_of<JsTypedTool>();
  constexpr auto kName = JsTypedTool::kJsName;
  using types::member_callback;
  napi::declare_class(id, kName);
  napi::ClassBlock(id, kName)
      .constructor(napi::js_callback<typed_tool_constructor>)
      .getter("description", member_callback<JsTypedTool, typed_tool_description>)
      .method("exitTool", napi::js_callback<typed_tool_exit_tool>)
      .getter("isExit", member_callback<JsTypedTool, typed_tool_is_exit>)
      .getter("name", member_callback<JsTypedTool, typed_tool_name>)
      .getter("parameters", member_callback<JsTypedTool, typed_tool_parameters>)
      .commit();
  napi::register_function_export("typedToolSimple", napi::js_callback<typed_tool_simple>);
}

}  // namespace vornek::node::providers
