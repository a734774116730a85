/*
 * Gives JavaScript five base classes to extend and supplies the native defaults behind their
 * members. Registration declares each class and commits its block of callbacks, most of them
 * instances of a few templates that differ only in class, member name, argument types and declared
 * result. A default first checks its receiver and arguments, then throws, if synchronous, or
 * returns a promise. That promise rejects with the must-override error, except for `memoryBytes`,
 * which has a real answer.
 */
#include "node/types/abstract_bases.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/types/base_defaults.hpp"
#include "node/types/chat_message_check.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

// The native side of each base holds nothing: the wrap only marks an object as built by the
// class's constructor, which the inherited members check before anything else.
struct JsTool {
  static constexpr std::string_view kJsName = "Tool";
  static constexpr std::string_view kNativePath = "vornek_node::types::abc::JsTool";
  // Carries no state; the constructor wraps a fresh `T{}` whatever arguments a subclass passed to
  // super().
  std::uint8_t placeholder = 0;
};
struct JsImageModel {
  static constexpr std::string_view kJsName = "ImageModel";
  static constexpr std::string_view kNativePath = "vornek_node::types::abc::JsImageModel";
  std::uint8_t placeholder = 0;
};
struct JsLocalModel {
  static constexpr std::string_view kJsName = "LocalModel";
  static constexpr std::string_view kNativePath = "vornek_node::types::abc::JsLocalModel";
  std::uint8_t placeholder = 0;
};
struct JsModelRegistry {
  static constexpr std::string_view kJsName = "ModelRegistry";
  static constexpr std::string_view kNativePath = "vornek_node::types::abc::JsModelRegistry";
  std::uint8_t placeholder = 0;
};
struct JsStructuredOutput {
  static constexpr std::string_view kJsName = "StructuredOutput";
  static constexpr std::string_view kNativePath = "vornek_node::types::abc::JsStructuredOutput";
  std::uint8_t placeholder = 0;
};

// Succeeds with an empty optional, which is different from failing: the caller's promise resolves
// to null and a subclass need not define the member.
runtime::Awaitable<Result<std::optional<std::int64_t>>> no_memory_estimate() {
  co_return std::optional<std::int64_t>();
}

// A synchronous member: checks its receiver, then throws.
template <napi::JsClass T, const char* Member>
Result<napi_value> throwing_member(napi_env env, napi_callback_info info) {
  // Reads no arguments, so extra ones are ignored.
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  // Runs before the must-override error is made, so a call on a foreign object reports the wrong
  // receiver and not a missing override.
  VORNEK_TRY_VALUE(self, napi::unwrap_this<T>(env, call->this_value));
  return std::unexpected(must_override(Member));
}

// An asynchronous member whose one argument is any JSON value, declared to resolve to one.
template <napi::JsClass T, const char* Member>
constexpr auto rejecting_json_member =
    rejecting_member<T, napi::JsonValue, Member, napi::JsonValue>;

Result<napi_value> local_model_memory_bytes(napi_env env, napi_callback_info info) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsLocalModel, 0>(env, info)));
  return napi::execute_future<std::optional<std::int64_t>>(env, no_memory_estimate(),
                                                           std::move(member->keep));
}

constexpr char kExtract[] = "extract";

// The messages are checked here and not kept: the default reads none of them, so the array need
// not outlive the call. The promise is declared with a JSON value because the default never
// resolves it; a structured-output result object has no writer yet.
Result<napi_value> structured_output_extract(napi_env env, napi_callback_info info) {
  // Written out instead of using `rejecting_member` because the messages go through a check of
  // their own and not through a `from_napi` conversion.
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsStructuredOutput, 2>(env, info)));
  VORNEK_TRY_VALUE(messages, check_chat_message_array(env, member->call.args[0]));
  // Converted only so that a bad schema throws here, before any promise exists; the value is then
  // dropped. With both arguments bad, the messages' error is the one reported.
  VORNEK_TRY_VALUE(schema, napi::from_napi<napi::JsonValue>(env, member->call.args[1]));
  return napi::execute_future<napi::JsonValue>(
      env, rejects_with<napi::JsonValue>(must_override(kExtract)), std::move(member->keep));
}

// Named arrays with static storage, because a string literal cannot be a template argument. Each
// text goes into the error as it stands: `kLoad` gives "subclass must override load()", so it has
// to match the name the member is registered under.
constexpr char kDefinition[] = "definition";
constexpr char kExecute[] = "execute";
constexpr char kGenerateImage[] = "generateImage";
constexpr char kUpscaleImage[] = "upscaleImage";
constexpr char kLoad[] = "load";
constexpr char kUnload[] = "unload";
constexpr char kIsLoaded[] = "isLoaded";
constexpr char kDevice[] = "device";
constexpr char kGetModel[] = "getModel";
constexpr char kListModels[] = "listModels";

}  // namespace

// Each class is declared before its own block is committed. The declarations are not all grouped
// at the top: `Tool` is committed before `ModelRegistry` and `StructuredOutput` are declared, and
// that sequence is the load order.
void register_abstract_bases() {
  using napi::js_callback;
  napi::declare_class<JsTool>();
  napi::declare_class<JsImageModel>();
  napi::declare_class<JsLocalModel>();
  // `definition` is synchronous and throws; `execute` takes one JSON value and rejects.
  napi::class_block<JsTool>()
      .constructor(js_callback<base_constructor<JsTool>>)
      .method("definition", js_callback<throwing_member<JsTool, kDefinition>>)
      .method("execute", js_callback<rejecting_json_member<JsTool, kExecute>>)
      .commit();
  napi::declare_class<JsModelRegistry>();
  napi::declare_class<JsStructuredOutput>();
  napi::class_block<JsImageModel>()
      .constructor(js_callback<base_constructor<JsImageModel>>)
      .method("generateImage", js_callback<rejecting_json_member<JsImageModel, kGenerateImage>>)
      .method("upscaleImage", js_callback<rejecting_json_member<JsImageModel, kUpscaleImage>>)
      .commit();
  // `device` throws at the call, while `isLoaded`, `load` and `unload` return promises that
  // reject. The bool and Undefined results only give those promises a type, since no value is
  // produced.
  napi::class_block<JsLocalModel>()
      .constructor(js_callback<base_constructor<JsLocalModel>>)
      .method("device", js_callback<throwing_member<JsLocalModel, kDevice>>)
      .method("isLoaded", js_callback<rejecting_member<JsLocalModel, bool, kIsLoaded>>)
      .method("load", js_callback<rejecting_member<JsLocalModel, napi::Undefined, kLoad>>)
      .method("memoryBytes", js_callback<local_model_memory_bytes>)
      .method("unload", js_callback<rejecting_member<JsLocalModel, napi::Undefined, kUnload>>)
      .commit();
  // `getModel` converts its argument to a string first, so a value that fails this throws at once
  // instead of rejecting; `listModels` takes none.
  napi::class_block<JsModelRegistry>()
      .constructor(js_callback<base_constructor<JsModelRegistry>>)
      .method("getModel",
              js_callback<rejecting_member<JsModelRegistry, std::optional<napi::JsonValue>,
                                           kGetModel, std::string>>)
      .method(
          "listModels",
          js_callback<rejecting_member<JsModelRegistry, std::vector<napi::JsonValue>, kListModels>>)
      .commit();
  napi::class_block<JsStructuredOutput>()
      .constructor(js_callback<base_constructor<JsStructuredOutput>>)
      .method("extract", js_callback<structured_output_extract>)
      .commit();
}

}  // namespace vornek::node::types
