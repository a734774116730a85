#include "napi/error.hpp"

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/fatal.hpp"
#include "napi/env_state.hpp"
#include "napi/error_class.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {
namespace {

Error from_js_value_at(napi_env env, napi_value value, int depth);

// Takes the referenced value out of `ref` on its own thread, giving back the error's count.
// Fails (with the status of the failing call) only on Node-API failures.
Result<napi_value> take_referenced_value(napi_env env, JsRef& ref, const char* get_failed,
                                         const char* unref_failed, const char* delete_failed) {
  napi_ref raw = ref.take();
  napi_value value;
  napi_status status = sys::napi_get_reference_value(env, raw, &value);
  if (status != napi_ok) return std::unexpected(napi_failure(status, get_failed ? get_failed : ""));
  uint32_t remaining = 0;
  status = sys::napi_reference_unref(env, raw, &remaining);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, unref_failed ? unref_failed : ""));
  if (remaining == 0) {
    status = sys::napi_delete_reference(env, raw);
    if (status != napi_ok)
      return std::unexpected(napi_failure(status, delete_failed ? delete_failed : ""));
  }
  return value;
}

napi_value plain_error(napi_env env, Status status, const std::string& reason) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  std::string_view name = status_name(status);
  sys::napi_create_string_utf8(env, name.data(), name.size(), &code);
  sys::napi_create_string_utf8(env, reason.data(), reason.size(), &message);
  sys::napi_create_error(env, code, message, &error);
  return error;
}

napi_value cause_to_napi_value(napi_env env, Error cause) {
  // A cause that was a string, number or boolean is given back as that value.
  if (cause.js_primitive) {
    auto value = field_to_napi_value(env, *cause.js_primitive);
    if (value) return *value;
  }
  if (cause.js_ref && cause.js_ref.usable_here()) {
    auto value =
        take_referenced_value(env, cause.js_ref, "Get error reference in `to_napi_value` failed",
                              "Unref error reference in `to_napi_value` failed",
                              "Delete error reference in `to_napi_value` failed");
    if (!value) {
      fatal(fmt::format("Convert cause Error to napi_value should never error: {}",
                        value.error().debug_text()));
    }
    return *value;
  }
  // A typed cause whose class cannot be made (not registered here, or a host class whose
  // constructor throws) still reaches JavaScript, as a plain error.
  return std::move(cause).to_napi_value(env);
}

}  // namespace

Error Error::from_nul_error(std::size_t position) {
  return Error(Status::GenericFailure,
               fmt::format("nul byte found in provided data at position: {}", position));
}

Error&& Error::with_field(std::string_view name, ErrorFieldValue value) && {
  properties.push_back(ErrorField{name, std::move(value)});
  return std::move(*this);
}

Error&& Error::with_class(std::string_view name) && {
  class_name = name;
  return std::move(*this);
}

std::string Error::debug_text() const {
  std::string out = "Error { status: ";
  common::debug_quote_into(out, status_name(status));
  out += ", reason: ";
  common::debug_quote_into(out, reason);
  out += " }";
  return out;
}

std::string Error::display_text() const {
  std::string out(status_name(status));
  if (!reason.empty()) {
    out += ", ";
    out += reason;
  }
  return out;
}

napi_value Error::to_napi_value(napi_env env) && {
  if (!class_name.empty() && !js_ref) {
    auto instance = materialize_error_instance(env, class_name, reason, properties);
    if (instance) {
      if (cause && typed_cause) {
        // As `new Error(message, {cause})` makes it: own, not enumerable, so the error's listed
        // properties stay its own fields.
        napi_value cause_value = cause_to_napi_value(env, std::move(*cause));
        cause.reset();
        if (cause_value != nullptr) {
          napi_property_descriptor descriptor{};
          descriptor.utf8name = "cause";
          descriptor.value = cause_value;
          descriptor.attributes =
              static_cast<napi_property_attributes>(napi_writable | napi_configurable);
          sys::napi_define_properties(env, *instance, 1, &descriptor);
        }
      }
      return *instance;
    }
  }
  if (js_ref && js_ref.usable_here()) {
    napi_value value = nullptr;
    napi_ref raw = js_ref.take();
    uint32_t remaining = 0;
    sys::napi_get_reference_value(env, raw, &value);
    sys::napi_reference_unref(env, raw, &remaining);
    if (remaining == 0) sys::napi_delete_reference(env, raw);
    bool is_error = false;
    if (value != nullptr && sys::napi_is_error(env, value, &is_error) == napi_ok && is_error) {
      return value;
    }
  }
  napi_value error = plain_error(env, status, reason);
  if (cause) {
    napi_value cause_value = cause_to_napi_value(env, std::move(*cause));
    cause.reset();
    if (cause_value != nullptr) sys::napi_set_named_property(env, error, "cause", cause_value);
  }
  return error;
}

void Error::throw_into(napi_env env) && {
  bool pending = false;
  if (sys::napi_is_exception_pending(env, &pending) != napi_ok)
    fatal("Check exception status failed");
  if (pending) {
    // An exception JavaScript raised during the native call wins over the native error.
    napi_value exception;
    if (sys::napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      fatal("Get and clear last exception failed");
    }
    sys::napi_throw(env, exception);
    return;
  }
  // A PendingException status with nothing pending is still a failure: throw it, so that the
  // call never looks successful.
  napi_value value = std::move(*this).to_napi_value(env);
  sys::napi_throw(env, value);
}

void Error::throw_and_log(napi_env env, Error error, std::string_view fallback) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value value = nullptr;
  std::string_view name = status_name(error.status);
  std::string_view text = error.reason.empty() ? fallback : std::string_view(error.reason);
  sys::napi_create_string_latin1(env, name.data(), name.size(), &code);
  sys::napi_create_string_utf8(env, text.data(), text.size(), &message);
  sys::napi_create_error(env, code, message, &value);
  sys::napi_throw(env, value);
}

Error Error::from_js_value(napi_env env, napi_value value) {
  return from_js_value_at(env, value, 0);
}

namespace {

Error from_js_value_at(napi_env env, napi_value value, int depth) {
  // This Node-API version references only objects, functions and symbols. Other values have no
  // identity: a copy of a string, number or boolean stands in for the value itself.
  napi_valuetype type = napi_undefined;
  sys::napi_typeof(env, value, &type);
  const bool referenceable = type == napi_object || type == napi_function || type == napi_symbol;
  napi_status status = napi_ok;
  JsRef ref;
  if (referenceable) {
    ref = JsRef::create(env, value, RefKind::Error, &status);
    if (!ref) return Error(map_status(status), "Create Error reference failed");
  }

  std::string reason;
  napi_value text;
  if (sys::napi_coerce_to_string(env, value, &text) == napi_ok) {
    if (auto read = read_string_unchecked(env, text)) reason = std::move(*read);
  } else {
    // A throwing toString must not leave its exception pending behind this conversion.
    bool pending = false;
    if (sys::napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored;
      sys::napi_get_and_clear_last_exception(env, &ignored);
    }
  }

  Error error(Status::GenericFailure, std::move(reason));
  auto cause = Error::read_cause(env, value, depth);
  if (cause) error.cause = std::move(*cause);
  error.js_ref = std::move(ref);
  if (type == napi_string) {
    error.js_primitive = error.reason;
  } else if (type == napi_number) {
    double number = 0;
    if (sys::napi_get_value_double(env, value, &number) == napi_ok) error.js_primitive = number;
  } else if (type == napi_boolean) {
    bool flag = false;
    if (sys::napi_get_value_bool(env, value, &flag) == napi_ok) error.js_primitive = flag;
  }
  return error;
}

}  // namespace

std::expected<std::unique_ptr<Error>, Error> Error::read_cause(napi_env env, napi_value value,
                                                               int depth) {
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != ValueType::Object) return nullptr;
  napi_value cause;
  napi_status status = sys::napi_get_named_property(env, value, "cause", &cause);
  // A throwing getter: Node-API reports the read as a generic failure with the exception left
  // pending, so the pending exception, not the status, tells that reading threw.
  bool pending = status == napi_pending_exception;
  if (status != napi_ok && !pending && sys::napi_is_exception_pending(env, &pending) != napi_ok) {
    fatal("Check exception status failed");
  }
  if (pending) {
    napi_value thrown;
    if (sys::napi_get_and_clear_last_exception(env, &thrown) != napi_ok) {
      fatal("Get and clear last exception failed");
    }
    return std::unexpected(from_js_value_at(env, thrown, depth + 1));
  }
  if (status != napi_ok) return std::unexpected(napi_failure(status, "get_named_property error"));
  auto cause_type = type_of(env, cause);
  if (!cause_type) return std::unexpected(std::move(cause_type.error()));
  if (*cause_type == ValueType::Undefined || *cause_type == ValueType::Null) return nullptr;
  // The native copy of a chain stops here; the first error still holds the JavaScript value,
  // whose own chain comes back whole when the error returns to JavaScript.
  if (depth + 1 >= kMaxCauseDepth) {
    return std::unexpected(
        Error(Status::GenericFailure,
              fmt::format("error cause chain deeper than {} levels", kMaxCauseDepth)));
  }
  return std::make_unique<Error>(from_js_value_at(env, cause, depth + 1));
}

std::expected<std::string, Error> Error::from_js_exception(napi_env env, napi_value exception) {
  napi_value text;
  napi_status status = sys::napi_coerce_to_string(env, exception, &text);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get error message failed"));
  auto message = from_napi<std::string>(env, text);
  if (!message) return std::unexpected(std::move(message.error()));
  napi_value stack;
  status = sys::napi_get_named_property(env, exception, "stack", &stack);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Get stack trace failed"));
  napi_valuetype stack_type;
  status = sys::napi_typeof(env, stack, &stack_type);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Get stack trace type failed"));
  if (stack_type != napi_string) return *message;
  auto stack_text = from_napi<std::string>(env, stack);
  if (!stack_text) return std::unexpected(std::move(stack_text.error()));
  return *message + "\n" + *stack_text;
}

void report_call_failure(napi_status raw, napi_env env) {
  if (raw == napi_ok) return;
  napi_value error = nullptr;
  if (raw == napi_pending_exception) {
    if (sys::napi_get_and_clear_last_exception(env, &error) != napi_ok) {
      fatal("Get and clear last exception failed");
    }
  } else {
    napi_value code;
    napi_value message;
    std::string_view name = status_name(map_status(raw));
    constexpr std::string_view text = "Call JavaScript callback failed in threadsafe function";
    if (sys::napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok) return;
    if (sys::napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok) return;
    if (sys::napi_create_error(env, code, message, &error) != napi_ok) return;
  }
  napi_status status = sys::napi_fatal_exception(env, error);
  if (status != napi_ok && status != napi_pending_exception) {
    fatal(
        "assertion failed: stat == sys::Status::napi_ok || stat == "
        "sys::Status::napi_pending_exception");
  }
}

}  // namespace vornek::napi
