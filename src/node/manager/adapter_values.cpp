/*
 * Carries LoRA adapter records between native code and JavaScript in two steps. Native records
 * become plain structs that need no environment, and the converters at the end turn those structs
 * into objects or read them from objects. Keeping the steps apart lets the first one run off the
 * JavaScript thread, while the second needs an environment and must stay on it.
 */
#include "node/manager/adapter_values.hpp"

#include <utility>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/result_object.hpp"

namespace vornek::node::manager_area {

// Widening a float to double is exact, so `to_status` gets the same scale back. The directory may
// not survive the trip: replaced bytes cannot be restored.
JsAdapterStatus JsAdapterStatus::from_status(const llm::AdapterStatus& status) {
  return JsAdapterStatus{status.adapter_id, static_cast<double>(status.scale),
                         common::utf8_lossy(status.source_dir.native()),
                         napi::BigInt::from_u64(status.memory_bytes)};
}

// With the lowest word first, 2^64 + 5 has the words 5 and 1 and becomes 5. The sign is kept apart
// from the words, so -5 becomes 5 as well. `front()` relies on there being at least one word.
llm::AdapterStatus JsAdapterStatus::to_status() const {
  return llm::AdapterStatus{.adapter_id = adapter_id,
                            .source_dir = source_dir,
                            .scale = static_cast<float>(scale),
                            .memory_bytes = memory_bytes.words.front()};
}

}  // namespace vornek::node::manager_area

namespace vornek::napi {

using node::manager_area::JsAdapterHandle;
using node::manager_area::JsAdapterStatus;

// Accepts any text as the mount strategy, so a wrong one fails later, in
// `JsLifecycleModel::load_adapter`.
Result<JsAdapterHandle> FromNapiValue<JsAdapterHandle>::from_napi_value(napi_env env,
                                                                        napi_value value) {
  FieldReader read(env, value, "JsAdapterHandle");
  JsAdapterHandle handle;
  VORNEK_TRY_ASSIGN(handle.adapter_id, read.required<std::string>("adapterId"));
  VORNEK_TRY_ASSIGN(handle.memory_bytes, read.required<BigInt>("memoryBytes"));
  VORNEK_TRY_ASSIGN(handle.mount_strategy, read.required<std::string>("mountStrategy"));
  return handle;
}

// Used for each entry that a `listAdapters` hook reports; unlike in the mount options, the scale
// has no default here.
Result<JsAdapterStatus> FromNapiValue<JsAdapterStatus>::from_napi_value(napi_env env,
                                                                        napi_value value) {
  FieldReader read(env, value, "JsAdapterStatus");
  JsAdapterStatus status;
  VORNEK_TRY_ASSIGN(status.adapter_id, read.required<std::string>("adapterId"));
  VORNEK_TRY_ASSIGN(status.scale, read.required<double>("scale"));
  VORNEK_TRY_ASSIGN(status.source_dir, read.required<std::string>("sourceDir"));
  VORNEK_TRY_ASSIGN(status.memory_bytes, read.required<BigInt>("memoryBytes"));
  return status;
}

// Takes the status by value so that its strings and words can be moved into the object.
Result<napi_value> ToNapiValue<JsAdapterStatus>::to_napi_value(napi_env env,
                                                               JsAdapterStatus status) {
  ResultObject out(env);
  out.required("adapterId", std::move(status.adapter_id))
      .required("scale", status.scale)
      .required("sourceDir", std::move(status.source_dir))
      .required("memoryBytes", std::move(status.memory_bytes));
  return out.finish();
}

}  // namespace vornek::napi
