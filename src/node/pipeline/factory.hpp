#pragma once
// Instances made by the area's static factories (`LoopStage.fromParallel`,
// `PipelineSnapshot.fromJson`): created from the class the method was called on, so subclasses
// get subclass instances, while the constructor is told not to build a value of its own.

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "napi/object_wrap.hpp"

namespace vornek::node::pipeline_area {

//! A new instance of `this_class` owning `value`. A constructor that throws leaves its exception
//! pending (status PendingException), which is what JavaScript then sees; other failures name
//! the factory method: "Failed to create instance of class `fromJson`", "Failed to initialize
//! class `fromJson`".
template <napi::JsClass T>
napi::Result<napi_value> factory_instance(napi_env env, napi_value this_class, T value,
                                          std::string_view method) {
  napi_value instance;
  napi_status status;
  {
    napi::ConstructingFromNative guard;
    status = napi::sys::napi_new_instance(env, this_class, 0, nullptr, &instance);
  }
  if (status == napi_pending_exception)
    return std::unexpected(napi::Error(napi::Status::PendingException));
  if (status != napi_ok) {
    return std::unexpected(
        napi::napi_failure(status, fmt::format("Failed to create instance of class `{}`", method)));
  }
  auto storage = napi::detail::attach<T>(env, instance, std::move(value),
                                         "Failed to initialize class `{}`", method);
  if (!storage) return std::unexpected(std::move(storage.error()));
  return instance;
}

}  // namespace vornek::node::pipeline_area
