/*
 * Decides whether a static factory may build its instance through the `this` it was called on, by
 * comparing that value with the class's registered constructor and then testing its `prototype`
 * for inheritance.
 */
#include "napi/factory_receiver.hpp"

#include <fmt/format.h>

#include "napi/module_register.hpp"
#include "napi/napi_api.hpp"

namespace vornek::napi {
namespace {

// Whether the constructor `receiver` makes instances of `js_name`'s class: the class itself or
// a JavaScript subclass of it.
Result<bool> receiver_makes_class(napi_env env, napi_value receiver, std::string_view js_name) {
  // Without a registered constructor nothing can match, so a function receiver is refused.
  auto ctor_ref = get_class_constructor(js_name);
  if (!ctor_ref) return false;
  napi_value ctor;
  if (sys::napi_get_reference_value(env, *ctor_ref, &ctor) != napi_ok) return false;
  bool same = false;
  if (sys::napi_strict_equals(env, receiver, ctor, &same) != napi_ok) return false;
  if (same) return true;
  // The prototype is tested, not the receiver: for `class B extends A`, `B.prototype instanceof A`
  // holds while `B instanceof A` does not.
  napi_value prototype;
  if (sys::napi_get_named_property(env, receiver, "prototype", &prototype) != napi_ok) {
    return std::unexpected(Error(Status::PendingException));
  }
  napi_valuetype type = napi_undefined;
  // An arrow function has no `prototype`, reads as undefined and so does not fit.
  if (sys::napi_typeof(env, prototype, &type) != napi_ok || type != napi_object) return false;
  bool derived = false;
  if (sys::napi_instanceof(env, prototype, ctor, &derived) != napi_ok) {
    return std::unexpected(Error(Status::PendingException));
  }
  return derived;
}

}  // namespace

Result<void> check_factory_receiver(napi_env env, napi_value receiver, std::string_view js_name) {
  napi_valuetype receiver_type = napi_undefined;
  sys::napi_typeof(env, receiver, &receiver_type);
  if (receiver_type != napi_function) return {};
  auto fits = receiver_makes_class(env, receiver, js_name);
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (!*fits) {
    return std::unexpected(
        Error(Status::InvalidArg, fmt::format("Failed to initialize class `{}`", js_name)));
  }
  return {};
}

}  // namespace vornek::napi
