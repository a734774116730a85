/*
 * Accepts a download's progress argument in two shapes and puts both behind one native progress
 * interface. A function gets plain numbers, while an object has its `onProgress` bound to it and
 * gets BigInts; from there both take the same route through a threadsafe function and differ only
 * in the builder that makes the arguments. Reports are queued as native integers and become
 * JavaScript values when the function is about to run, on the JavaScript thread. The class
 * registered here supplies a default `onProgress` that refuses, which a subclass's own method
 * shadows.
 */
#include "node/model_cache/js_progress.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/try.hpp"
#include "model_cache/download_progress.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/threadsafe_function.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"

namespace vornek::node::model_cache_area {
namespace {

using napi::Error;
using napi::Result;
using napi::Status;

// What waits in the queue: plain integers, so a report can be made on a thread that may not touch
// JavaScript values. An empty `total` reaches the callback as undefined.
struct ProgressReport {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// The function form: numbers, exact up to 2^53 bytes.
Result<std::vector<napi_value>> progress_as_numbers(napi_env env, ProgressReport& report) {
  // Past 2^53 the conversion rounds: 9007199254740993 bytes would be reported as 9007199254740992.
  VORNEK_TRY_VALUE(downloaded, napi::to_napi(env, static_cast<double>(report.downloaded)));
  VORNEK_TRY_VALUE(total, report.total ? napi::to_napi(env, static_cast<double>(*report.total))
                                       : napi::get_undefined(env));
  return std::vector<napi_value>{*downloaded, *total};
}

// The object form: BigInts, exact for every count.
Result<std::vector<napi_value>> progress_as_bigints(napi_env env, ProgressReport& report) {
  VORNEK_TRY_VALUE(downloaded, napi::to_napi(env, napi::BigInt::from_u64(report.downloaded)));
  VORNEK_TRY_VALUE(total, report.total ? napi::to_napi(env, napi::BigInt::from_u64(*report.total))
                                       : napi::get_undefined(env));
  return std::vector<napi_value>{*downloaded, *total};
}

// Queues each report without waiting: the queue is unbounded, so none is merged or lost while
// the function lives; once Node has finalized it, reports are dropped and the download goes on.
class JsDownloadProgress final : public model_cache::DownloadProgress {
 public:
  explicit JsDownloadProgress(napi::ThreadsafeFunction<ProgressReport> function)
      : function_(std::move(function)) {}

  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    (void)function_.call(ProgressReport{downloaded, total}, napi_tsfn_nonblocking);
  }

 private:
  napi::ThreadsafeFunction<ProgressReport> function_;
};

// The step both forms share. `build` alone decides whether the callback sees numbers or BigInts,
// so it has to match the form `function` came from.
Result<std::shared_ptr<model_cache::DownloadProgress>> progress_over(
    napi_env env, napi_value function, napi::ArgumentBuilder<ProgressReport> build) {
  VORNEK_TRY_VALUE(made, napi::ThreadsafeFunction<ProgressReport>::create(env, function, build));
  return std::make_shared<JsDownloadProgress>(std::move(*made));
}

// `method.bind(object)`, refusing a `bind` that is no function before calling it. A getter or a
// `bind` that throws leaves its exception pending, and that is what the caller gets.
Result<napi_value> progress_bound_method(napi_env env, napi_value method, napi_value object) {
  VORNEK_TRY_VALUE(bind,
                   napi::Object(env, method).get_named_property("bind", napi::ValueType::Function));
  napi_value bound;
  // The method is the receiver of `bind` and the object its single argument. The threadsafe
  // function is later given only a function, so without the binding `onProgress` would run without
  // its object as `this`.
  napi_status status = napi::sys::napi_call_function(env, method, *bind, 1, &object, &bound);
  if (status != napi_ok) return std::unexpected(napi::napi_failure(status, "Bind function failed"));
  return bound;
}

// Puts the failed step before the cause's text, as in "ProgressCallback.onProgress is not a
// function: ...". The status is GenericFailure whatever status the cause had.
Error progress_object_failure(std::string_view what, const Error& cause) {
  return Error(Status::GenericFailure, fmt::format("{}: {}", what, cause.display_text()));
}

// The object form: `onProgress`, looked up on the object (so a subclass's override is found
// before the default) and bound to it.
Result<std::shared_ptr<model_cache::DownloadProgress>> progress_from_object(napi_env env,
                                                                            napi_value value) {
  napi::Object object(env, value);
  // Asked separately from the typed read below, so that an object lacking the method gets a
  // message of its own. A property that exists but holds undefined passes here and fails at the
  // type check.
  VORNEK_TRY_VALUE(has, object.has_named_property("onProgress"));
  if (!*has) {
    return std::unexpected(
        Error(Status::GenericFailure,
              "ProgressCallback instance is missing onProgress(downloaded, total)"));
  }
  auto method = object.get_named_property("onProgress", napi::ValueType::Function);
  if (!method) {
    return std::unexpected(
        progress_object_failure("ProgressCallback.onProgress is not a function", method.error()));
  }
  auto bound = progress_bound_method(env, *method, value);
  if (!bound) {
    return std::unexpected(progress_object_failure(
        "failed to bind `this` on ProgressCallback.onProgress", bound.error()));
  }
  auto progress = progress_over(env, *bound, progress_as_bigints);
  if (!progress) {
    return std::unexpected(progress_object_failure(
        "failed to build threadsafe function for ProgressCallback.onProgress", progress.error()));
  }
  return progress;
}

Result<napi_value> progress_callback_constructor(napi_env env, napi_callback_info info) {
  // Leaves before the call is read or anything is wrapped, so during a native construction this
  // constructor attaches no JsProgressCallback to the object.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsProgressCallback, 0>(env, info)));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, JsProgressCallback{}));
  return wrapped->first;
}

// The default that subclasses replace: it reads its arguments as a report would bring them,
// then refuses.
Result<napi_value> progress_callback_on_progress(napi_env env, napi_callback_info info) {
  // The receiver and both arguments are converted before the refusal, so a wrong `this` or a plain
  // number for `downloaded` fails with its own conversion error instead of the override message.
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsProgressCallback>(env, call->this_value));
  VORNEK_TRY_VALUE(downloaded, napi::from_napi<napi::BigInt>(env, call->args[0]));
  VORNEK_TRY_VALUE(total, napi::from_napi<std::optional<napi::BigInt>>(env, call->args[1]));
  return std::unexpected(
      Error(Status::GenericFailure,
            "ProgressCallback subclass must override onProgress(downloaded, total)"));
}

}  // namespace

Result<std::shared_ptr<model_cache::DownloadProgress>> download_progress_from_js(napi_env env,
                                                                                 napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  // A null pointer here is a success meaning no progress was asked for, distinct from the error
  // results further down.
  if (*none) return nullptr;
  napi_valuetype type = napi_undefined;
  napi_status status = napi::sys::napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return std::unexpected(napi::napi_failure(status, "Failed to detect napi value type"));
  }
  // Node-API gives functions a type of their own, so a function that also carries an `onProgress`
  // property is called directly and gets numbers. The object form is not tested for its class: a
  // plain `{ onProgress() {} }` works as well as a subclass instance.
  if (type == napi_function) return progress_over(env, value, progress_as_numbers);
  if (type == napi_object) return progress_from_object(env, value);
  return std::unexpected(
      Error(Status::InvalidArg, "Value is none of these types `ThreadsafeFunction`, `Object`, "));
}

void declare_progress_callback_class() {
  napi::declare_class<JsProgressCallback>();
}

void register_progress_callback_members() {
  using napi::js_callback;
  // Because `onProgress` is registered as a method, a subclass that forgets to override it still
  // passes the lookup when a download starts; the refusal comes only when a report calls the
  // default.
  napi::class_block<JsProgressCallback>()
      .constructor(js_callback<progress_callback_constructor>)
      .method("onProgress", js_callback<progress_callback_on_progress>)
      .commit();
}

}  // namespace vornek::node::model_cache_area
