#pragma once
// The binding error: how every failure reachable from JavaScript is reported, and how it
// becomes a JavaScript value.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "napi/js_ref.hpp"
#include "napi/napi_api.hpp"
#include "napi/status.hpp"

namespace vornek::napi {

//! Value of an extra property of a typed error: null, boolean, 64-bit integer, float or text.
using ErrorFieldValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

struct ErrorField {
  std::string_view name;  //!< JavaScript property name (static text)
  ErrorFieldValue value;
};

class Error {
 public:
  Error(Status status, std::string reason) : reason(std::move(reason)), status(status) {}
  explicit Error(Status status) : status(status) {}
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  //! The failure of turning text that holds a NUL byte into a NUL-terminated string.
  static Error from_nul_error(std::size_t position);

  //! A binding error that keeps a reference to a value JavaScript threw or rejected with, so
  //! that the value itself comes back when the error returns to JavaScript. Its reason is the
  //! value as text and it copies the value's `cause` chain (up to kMaxCauseDepth levels).
  static Error from_js_value(napi_env env, napi_value value);

  //! The `cause` of a thrown object, if it has one; reading a throwing getter is an error.
  static std::expected<std::unique_ptr<Error>, Error> read_cause(napi_env env, napi_value value,
                                                                 int depth = 0);

  //! Message and stack of a caught exception as one text ("message\nstack").
  static std::expected<std::string, Error> from_js_exception(napi_env env, napi_value exception);

  //! The JavaScript value of this error: a typed class instance, the original JavaScript value,
  //! or a plain Error with `code` = the status name and a `cause` chain. Consumes the error.
  napi_value to_napi_value(napi_env env) &&;

  //! Throws this error into JavaScript, unless an exception is already pending (that one wins).
  void throw_into(napi_env env) &&;

  //! Throws a plain error: code = status name, message = reason or `fallback` when empty.
  static void throw_and_log(napi_env env, Error error, std::string_view fallback);

  //! "Error { status: "…", reason: "…" }", with both strings quoted and escaped.
  std::string debug_text() const;
  //! The status name, then ", " + the reason when there is one ("Closing",
  //! "GenericFailure, Receive value from threadsafe function sender failed").
  std::string display_text() const;

  //! Adds an extra property (typed errors only).
  Error&& with_field(std::string_view name, ErrorFieldValue value) &&;
  Error&& with_class(std::string_view name) &&;

  std::string reason;
  std::vector<ErrorField> properties;
  std::unique_ptr<Error> cause;
  JsRef js_ref;  //!< the JavaScript value this error was made from, if any
  //! A copy of the string, number or boolean it was made from (such values get no reference).
  std::optional<ErrorFieldValue> js_primitive;
  std::string_view class_name;  //!< registered JavaScript error class to become, if not empty
  //! Whether a typed error shows `cause` (non-enumerable, as `new Error(m, {cause})` makes it).
  //! Off by default: a typed error is its message and fields; model errors chained by a fallback
  //! turn it on so that no earlier failure is hidden.
  bool typed_cause = false;
  Status status = Status::GenericFailure;

  static constexpr int kMaxCauseDepth = 64;
};

template <class T>
using Result = std::expected<T, Error>;

//! An error with the mapped status of a failed Node-API call and a fixed message.
inline Error napi_failure(napi_status raw, std::string reason) {
  return Error(map_status(raw), std::move(reason));
}

//! Ok, or the mapped status of a failed call with `reason`.
inline Result<void> check(napi_status raw, std::string_view reason) {
  if (raw == napi_ok) return {};
  return std::unexpected(Error(map_status(raw), std::string(reason)));
}

//! Raises the failure of a threadsafe-function callback into JavaScript as an uncaught exception.
void report_call_failure(napi_status raw, napi_env env);

}  // namespace vornek::napi
