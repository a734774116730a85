#include "napi/values/optional.hpp"

namespace vornek::napi {

Result<bool> is_nullish(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status status = sys::napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "Failed to convert napi value into rust type `Option<T>`"));
  }
  return type == napi_undefined || type == napi_null;
}

}  // namespace vornek::napi
