// Exports that make, inspect and throw binding errors.
#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "napi/error_class.hpp"
#include "napi/module_register.hpp"
#include "napi/pending_js_errors.hpp"
#include "napi/values/result_object.hpp"
#include "test_support.hpp"

namespace vornek::test {

using napi::Error;
using napi::from_napi;
using napi::to_napi;

// Names that binding errors refer to must outlive them: they are kept for the process's life.
std::string_view keep_name(std::string name) {
  // Shared by every thread that loads the addon, such as workers with their own environment, hence
  // the lock around each insertion.
  static std::mutex lock;
  // A deque, because adding at its end leaves existing elements where they are. In a vector,
  // growth would move short strings that store their text inside the object, and views handed out
  // earlier would dangle. Nothing is ever removed or looked up, so keeping the same name twice
  // stores it twice.
  static std::deque<std::string> names;
  std::lock_guard guard(lock);
  return names.emplace_back(std::move(name));
}

// Builds a native error from a plain object {status?, reason?, className?, props?, cause?}. A
// field that is absent falls back to a default or is left out, while one that cannot be read ends
// the whole build with that read's own error. Callers therefore get an error on both sides of the
// Result: the described one as the value, the reading failure as the unexpected part.
Result<Error> error_from_spec(napi_env env, napi_value spec) {
  napi::Object in(env, spec);
  auto status = in.get<std::int32_t>("status");
  if (!status) return std::unexpected(std::move(status.error()));
  auto reason = in.get<std::string>("reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  // Without a status, 9 goes through the same map_status as a given number, and without a reason
  // the text is empty, so an empty spec {} still describes an error.
  Error error(napi::map_status(status->value_or(9)), reason->value_or(""));
  auto class_name = in.get<std::string>("className");
  if (!class_name) return std::unexpected(std::move(class_name.error()));
  if (*class_name) {
    // The error refers to its class name without owning it, so the text read here, which dies with
    // this call, has to be kept first.
    error.class_name = keep_name(**class_name);
  }
  auto props = in.get_raw("props");
  if (!props) return std::unexpected(std::move(props.error()));
  if (*props) {
    napi::Object p(env, **props);
    auto keys = p.property_names();
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (const std::string& key : *keys) {
      auto field = p.get_field(key);
      if (!field) return std::unexpected(std::move(field.error()));
      auto type = napi::type_of(env, field->second);
      if (!type) return std::unexpected(std::move(type.error()));
      // A property that is neither boolean, number nor string (null or an object, say) leaves this
      // value as constructed, but it is still added under its key.
      napi::ErrorFieldValue value;
      if (*type == napi::ValueType::Boolean) {
        // Dereferenced without a check because the type was established just above; the number and
        // string branches rely on the same test.
        value = *from_napi<bool>(env, field->second);
      } else if (*type == napi::ValueType::Number) {
        double x = *from_napi<double>(env, field->second);
        // JavaScript has a single number type, so whole values are told apart by a round trip
        // through an integer: 3 comes back as 3 and is stored as an integer, 2.5 comes back as 2
        // and stays a double.
        if (x == static_cast<double>(static_cast<std::int64_t>(x))) {
          value = static_cast<std::int64_t>(x);
        } else {
          value = x;
        }
      } else if (*type == napi::ValueType::String) {
        value = *from_napi<std::string>(env, field->second);
      }
      // Property names are kept like class names, since the key list is local to this block.
      error.properties.push_back(napi::ErrorField{keep_name(key), std::move(value)});
    }
  }
  auto cause = in.get_raw("cause");
  if (!cause) return std::unexpected(std::move(cause.error()));
  if (*cause) {
    // The cause is a spec of the same shape, so chains nest to the depth given: {reason: "a",
    // cause: {reason: "b", cause: {reason: "c"}}} becomes three linked errors. A fault at an inner
    // level fails the outer build too.
    auto inner = error_from_spec(env, **cause);
    if (!inner) return std::unexpected(std::move(inner.error()));
    // Each error is the sole owner of its cause, so dropping the outermost one releases the whole
    // chain.
    error.cause = std::make_unique<Error>(std::move(*inner));
  }
  return error;
}

namespace {

// throwError(spec): throws the binding error described by `spec`.
Result<napi_value> js_throw_error(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto error = error_from_spec(env, call->args[0]);
  if (!error) return std::unexpected(std::move(error.error()));
  // The described error takes the same route as a failure to read the spec; only the content tells
  // a test which of the two it got.
  return std::unexpected(std::move(*error));
}

// makeError(spec): the JavaScript value of the described error, returned, not thrown.
Result<napi_value> js_make_error(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto error = error_from_spec(env, call->args[0]);
  if (!error) return std::unexpected(std::move(error.error()));
  // Conversion consumes the error, hence the move. The result is an ordinary return value and no
  // exception is raised.
  return std::move(*error).to_napi_value(env);
}

// throwAfterCalling(fn, spec): calls fn (which may throw and leave its exception pending), then
// fails with the described error; a pending exception wins.
Result<napi_value> js_throw_after_calling(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  napi_value undefined = *napi::get_undefined(env);
  napi_value ignored;
  // The returned status is not looked at: whether fn threw shows in the environment's pending
  // exception, which is left in place on purpose for the steps after it.
  napi::sys::napi_call_function(env, undefined, call->args[0], 0, nullptr, &ignored);
  auto error = error_from_spec(env, call->args[1]);
  if (!error) {
    // Reading the spec fails while an exception is pending; report a fixed error instead.
    return std::unexpected(Error(napi::Status::GenericFailure, "native failure"));
  }
  return std::unexpected(std::move(*error));
}

// throwAndLog(reason): a plain error thrown with the "Error in Promise.then" fallback.
Result<napi_value> js_throw_and_log(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto reason = from_napi<std::string>(env, call->args[0]);
  if (!reason) return std::unexpected(std::move(reason.error()));
  Error::throw_and_log(env, Error(napi::Status::InvalidArg, *reason), "Error in Promise.then");
  // The error was already handed to the environment by the line above, not carried in the Result,
  // so this returns success with no value.
  return nullptr;
}

// Reports an error as {reason, status, hasRef, causes} without converting it to a JavaScript
// error, so a test can see the native fields themselves. hasRef tells whether the error holds a
// reference to a JavaScript value.
Result<napi_value> describe_error(napi_env env, const Error& error) {
  std::vector<std::string> causes;
  // Starts at the first cause, so the error's own reason is not repeated: for a chain a, b, c,
  // reason is "a" and causes is ["b", "c"].
  for (const Error* c = error.cause.get(); c != nullptr; c = c->cause.get())
    causes.push_back(c->reason);
  napi::ResultObject out(env);
  out.required("reason", error.reason)
      .required("status", std::string(napi::status_name(error.status)))
      .required("hasRef", static_cast<bool>(error.js_ref))
      .required("causes", std::move(causes));
  return out.finish();
}

// inspectCall(fn, ...args): calls fn through Function::call; the binding error it made, or
// {returned}.
Result<napi_value> js_inspect_call(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto fn = from_napi<napi::Function>(env, call->args[0]);
  if (!fn) return std::unexpected(std::move(fn.error()));
  // fn always receives exactly two arguments, whatever number the test passed after it.
  std::array<napi_value, 2> rest{call->args[1], call->args[2]};
  auto result = fn->call(rest);
  bool pending = false;
  // Asked straight after the call and before any result object is built, so the answer describes
  // what Function::call left behind and not the effect of later calls into the environment.
  napi::sys::napi_is_exception_pending(env, &pending);
  if (result) {
    napi::ResultObject out(env);
    // RawValue passes fn's result through as the JavaScript value it already is.
    out.required("returned", napi::RawValue{*result}).required("pending", pending);
    return out.finish();
  }
  auto described = describe_error(env, result.error());
  if (!described) return described;
  napi::Object(env, *described).set("pending", pending);
  return described;
}

// callAndRethrow(fn): calls fn; its failure goes back to JavaScript as the binding error does.
Result<napi_value> js_call_and_rethrow(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto fn = from_napi<napi::Function>(env, call->args[0]);
  if (!fn) return std::unexpected(std::move(fn.error()));
  // Success and failure are both returned untouched, so what JavaScript catches is what the
  // binding makes of the error that Function::call reported.
  return fn->call({});
}

// errorFromValue(value): the binding error made from a thrown value, inspected.
Result<napi_value> js_error_from_value(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  Error error = Error::from_js_value(env, call->args[0]);
  // Nothing was thrown to get here, the value came in as an argument, so true would mean that the
  // conversion itself left an exception behind.
  bool pending = false;
  napi::sys::napi_is_exception_pending(env, &pending);
  auto described = describe_error(env, error);
  if (!described) return described;
  napi::Object(env, *described).set("pending", pending);
  return described;
}

// errorRoundTrip(value): from_js_value then back to JavaScript, returned.
Result<napi_value> js_error_round_trip(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  return Error::from_js_value(env, call->args[0]).to_napi_value(env);
}

// fromJsException(value): what Error::from_js_exception makes of the value, handed back to
// JavaScript; when it fails, its error is the call's failure.
Result<napi_value> js_from_js_exception(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto text = Error::from_js_exception(env, call->args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  return to_napi(env, *text);
}

// functionName(fn), bindFunction(fn, receiver)
Result<napi_value> js_function_name(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = napi::Function(env, call->args[0]).name();
  if (!name) return std::unexpected(std::move(name.error()));
  return to_napi(env, *name);
}

Result<napi_value> js_bind_function(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto bound = napi::Function(env, call->args[0]).bind(call->args[1]);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return bound->value();
}

// registerErrorClass(name, parent?) / materializeError(name, message, props?) in this addon.
Result<napi_value> js_register_error_class(napi_env env, napi_callback_info info) {
  auto call = args<2>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto name = from_napi<std::string>(env, call->args[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  std::optional<std::string_view> parent;
  auto type = napi::type_of(env, call->args[1]);
  // Anything but a string counts as no parent, undefined included, as does a failed type query;
  // the class is then registered without one.
  if (type && *type == napi::ValueType::String) {
    auto parent_name = from_napi<std::string>(env, call->args[1]);
    if (!parent_name) return std::unexpected(std::move(parent_name.error()));
    // parent is only a view and parent_name ends with this block, so the text must be kept before
    // the view is taken.
    parent = keep_name(std::move(*parent_name));
  }
  if (auto done = napi::register_error_class(env, keep_name(std::move(*name)), parent); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return napi::get_undefined(env);
}

// parkError(value): parks the error made from a thrown value; returns its key.
Result<napi_value> js_park_error(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The map takes over the error, and the key is all that JavaScript holds of it until
  // takeParkedError hands it back in.
  return to_napi(env, napi::PendingJsErrorMap::instance().insert_with_new_id(
                          Error::from_js_value(env, call->args[0])));
}

// takeParkedError(key): the parked error as JavaScript sees it, or null when it is gone.
Result<napi_value> js_take_parked_error(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto key = from_napi<std::string>(env, call->args[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  auto error = napi::PendingJsErrorMap::instance().take(*key);
  // An unknown key is an answer and not a failure: null lets a test tell a missing entry from a
  // parked error.
  if (!error) return napi::Object::get_null(env);
  return std::move(*error).to_napi_value(env);
}

// parkedErrorCount(): how many errors are parked now. The map is reached through one shared
// instance, so a test does better to compare counts before and after than to expect a fixed
// number.
Result<napi_value> js_parked_error_count(napi_env env, napi_callback_info) {
  return to_napi(env, static_cast<std::uint32_t>(napi::PendingJsErrorMap::instance().size()));
}

}  // namespace

// The strings are the names JavaScript sees. js_callback takes the function as a template
// argument, so each export gets a callback of its own and needs no data pointer to find its
// function.
void register_error_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("throwError", js_callback<js_throw_error>);
  register_function_export("makeError", js_callback<js_make_error>);
  register_function_export("throwAfterCalling", js_callback<js_throw_after_calling>);
  register_function_export("throwAndLog", js_callback<js_throw_and_log>);
  register_function_export("inspectCall", js_callback<js_inspect_call>);
  register_function_export("callAndRethrow", js_callback<js_call_and_rethrow>);
  register_function_export("errorFromValue", js_callback<js_error_from_value>);
  register_function_export("errorRoundTrip", js_callback<js_error_round_trip>);
  register_function_export("fromJsException", js_callback<js_from_js_exception>);
  register_function_export("functionName", js_callback<js_function_name>);
  register_function_export("bindFunction", js_callback<js_bind_function>);
  register_function_export("registerErrorClass", js_callback<js_register_error_class>);
  register_function_export("parkError", js_callback<js_park_error>);
  register_function_export("takeParkedError", js_callback<js_take_parked_error>);
  register_function_export("parkedErrorCount", js_callback<js_parked_error_count>);
}

}  // namespace vornek::test
