/*
 * Turns a thrown JavaScript value into an Error for a waiting caller, and an Error into an
 * uncaught exception.
 */
#include "napi/threadsafe_function.hpp"

namespace vornek::napi::detail {

Error error_from_thrown(napi_env env, napi_value exception) {
  Error error = Error::from_js_value(env, exception);
  auto text = Error::from_js_exception(env, exception);
  // When the exception's text cannot be read, that failure is returned instead of the thrown
  // value's error.
  if (!text) return std::move(text.error());
  error.reason = std::move(*text);
  error.status = Status::PendingException;
  return error;
}

napi_status raise_uncaught(napi_env env, Error error) {
  napi_value value = std::move(error).to_napi_value(env);
  return sys::napi_fatal_exception(env, value);
}

}  // namespace vornek::napi::detail
