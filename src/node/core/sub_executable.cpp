#include "node/core/sub_executable.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "core/context.hpp"
#include "core/step.hpp"
#include "napi/class_builder.hpp"
#include "napi/guarded_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/promise.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::JsonValue;
using napi::Result;
using ExecuteResult = std::expected<JsonValue, core::WorkflowError>;
using ExecuteFunction = napi::ThreadsafeFunction<JsonValue>;

core::WorkflowError dispatch_failed(const napi::Error& error) {
  return core::WorkflowError::context("SubExecutable: `execute` dispatch failed: " +
                                      error.display_text());
}

core::WorkflowError raised(const napi::Error& error) {
  return core::WorkflowError::context("SubExecutable: `execute` raised: " + error.display_text());
}

// The one argument of `execute`: the input as a JavaScript value (JavaScript thread).
Result<std::vector<napi_value>> execute_arguments(napi_env env, JsonValue& input) {
  VORNEK_TRY_VALUE(value, napi::to_napi(env, input));
  return std::vector<napi_value>{*value};
}

// Follows the promise `execute` returned (JavaScript thread); anything else is refused.
Result<napi::PromiseReceiver<JsonValue>> follow_promise(napi_env env, napi_value returned) {
  if (returned == nullptr) return std::unexpected(napi::Error(napi::Status::GenericFailure));
  bool is_promise = false;
  napi_status status = napi::sys::napi_is_promise(env, returned, &is_promise);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Check promise failed"));
  if (!is_promise) {
    return std::unexpected(
        napi::Error(napi::Status::InvalidArg, "`execute` must return a Promise"));
  }
  auto following = napi::PromiseRaw(env, returned).then_catch_json();
  if (!following) {
    // A failed `then` or `catch` may leave an exception behind; the failure goes to the step.
    napi::clear_pending_exception(env);
  }
  return following;
}

// One call of the bound `execute`: queued to the JavaScript thread, then its promise awaited.
runtime::Awaitable<ExecuteResult> call_execute(ExecuteFunction execute, JsonValue input) {
  auto calling =
      execute.call_async<napi::PromiseReceiver<JsonValue>>(std::move(input), follow_promise);
  Result<napi::PromiseReceiver<JsonValue>> dispatched = co_await std::move(calling);
  if (!dispatched) co_return std::unexpected(dispatch_failed(dispatched.error()));
  auto settling = dispatched->recv();
  std::optional<Result<JsonValue>> settled = co_await std::move(settling);
  if (!settled) {
    // The promise's callbacks were collected without running: it can never settle.
    co_return std::unexpected(
        raised(napi::Error(napi::Status::GenericFailure, "the promise was dropped unsettled")));
  }
  if (!*settled) co_return std::unexpected(raised(settled->error()));
  JsonValue output = std::move(**settled);
  co_return output;
}

runtime::Awaitable<ExecuteResult> must_override() {
  co_return std::unexpected(
      core::WorkflowError::context("SubExecutable subclass must override `execute(input)`"));
}

// The executable of a subclass with a callable `execute`, bound to the object.
class JsSubExecutableAdapter final : public core::SubExecutable {
 public:
  explicit JsSubExecutableAdapter(ExecuteFunction execute) : execute_(std::move(execute)) {}

  std::string fmt() const override { return "JsSubExecutableAdapter { .. }"; }
  runtime::Awaitable<ExecuteResult> execute(JsonValue input, core::Context) const override {
    return call_execute(execute_, std::move(input));
  }

 private:
  ExecuteFunction execute_;
};

// The executable of an object without a callable `execute`: fails when the step runs.
class UnimplementedSubExecutable final : public core::SubExecutable {
 public:
  std::string fmt() const override { return "UnimplementedSubExecutable"; }
  runtime::Awaitable<ExecuteResult> execute(JsonValue, core::Context) const override {
    return must_override();
  }
};

// The callable `execute` of `object`, own or inherited, if it has one.
std::optional<napi::Function> execute_method(napi_env env, napi_value object) {
  napi_value key = nullptr;
  bool has = false;
  if (napi::sys::napi_create_string_utf8(env, "execute", NAPI_AUTO_LENGTH, &key) != napi_ok ||
      napi::sys::napi_has_property(env, object, key, &has) != napi_ok || !has) {
    return std::nullopt;
  }
  napi_value value = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi::sys::napi_get_property(env, object, key, &value) != napi_ok ||
      napi::sys::napi_typeof(env, value, &type) != napi_ok || type != napi_function) {
    return std::nullopt;
  }
  return napi::Function(env, value);
}

// Chooses the executable of a new object: its `execute` bound to it, else the fallback. Only
// what `this` has while the base constructor runs counts.
Result<std::shared_ptr<const core::SubExecutable>> executable_for(napi_env env, napi_value object) {
  std::optional<napi::Function> method = execute_method(env, object);
  if (!method) {
    // A failed `in` test or property read may leave an exception; the object still constructs.
    napi::clear_pending_exception(env);
    return std::make_shared<const UnimplementedSubExecutable>();
  }
  auto bound = method->bind(object);
  if (!bound) {
    return std::unexpected(napi::Error(
        napi::Status::GenericFailure,
        "SubExecutable: failed to bind `this` for `execute`: " + bound.error().display_text()));
  }
  auto function = ExecuteFunction::create(env, bound->value(), execute_arguments);
  if (!function) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    "SubExecutable: failed to build threadsafe function for `execute`: " +
                        function.error().display_text()));
  }
  return std::make_shared<const JsSubExecutableAdapter>(std::move(*function));
}

Result<napi_value> js_sub_executable_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsSubExecutable, 0>(env, info)));
  VORNEK_TRY_VALUE(executable, executable_for(env, call->this_value));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsSubExecutable{std::move(*executable)}));
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const core::SubExecutable>> sub_executable_of(napi_env env,
                                                                     napi_value value) {
  VORNEK_TRY_VALUE(object, napi::unwrap<JsSubExecutable>(env, value));
  return (*object)->executable;
}

void commit_sub_executable_members() {
  napi::ClassBlock(napi::class_id_of<JsSubExecutable>(), JsSubExecutable::kJsName)
      .constructor(napi::js_callback<js_sub_executable_constructor>)
      .commit();
}

}  // namespace vornek::node::workflow_state
